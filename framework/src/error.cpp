// The "zl.Error" category, the framework exceptions and the mappings to suite error codes.
#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/system/errc.hpp>

#include <new>
#include <typeinfo>

namespace zl {

const char* sx_proto_error_impl_t::name() const noexcept { return "zl.Error"; }

std::string sx_proto_error_impl_t::message(int ev) const
{
    // The number may belong to no declared enum value, so it is looked up in the descriptor
    // instead of being cast. A number that is not found still gives a readable text, the category
    // name followed by the number.
    const auto* value = ErrorCode_descriptor()->FindValueByNumber(ev);
    if (value)
        return sx_enum_lex(value);
    return "zl.Error " + std::to_string(ev);
}

} // namespace zl

const boost::system::error_category& sx_proto_error_category() noexcept
{
    // Every caller gets this same object, which is what lets the category comparison in
    // sx_error_code_of recognise codes built here. It is constructed on the first call, and the
    // language makes that construction thread-safe.
    static const zl::sx_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code sx_make_error_code(zl::ErrorCode code) noexcept
{
    return {static_cast<int>(code), sx_proto_error_category()};
}

boost::system::error_condition sx_make_error_condition(zl::ErrorCode code) noexcept
{
    return {static_cast<int>(code), sx_proto_error_category()};
}

sx_exception_t::sx_exception_t(const boost::system::error_code& ec, const std::string& text)
    : std::runtime_error(text), code(ec)
{
}

sx_exception_t::~sx_exception_t() = default;

sx_proto_exception_t::sx_proto_exception_t(zl::ErrorCode c, const std::string& text) : std::runtime_error(text), code(c)
{
}

// what() becomes the escaped excerpt of the message's own text or, when it has none, the name of
// its code. The code itself is kept unchanged for sx_exception_error_code.
sx_proto_exception_t::sx_proto_exception_t(const zl::Error& error)
    : std::runtime_error(sx_error_text(error)), code(error.code())
{
}

sx_proto_exception_t::~sx_proto_exception_t() = default;

std::string sx_error_code_text(int code)
{
    const auto* value = zl::ErrorCode_descriptor()->FindValueByNumber(code);
    if (value)
        return sx_enum_lex(value);
    // Unlike the category's message(), an unknown number is returned bare, without the "zl.Error "
    // prefix.
    return std::to_string(code);
}

// Codes of the own category pass through by value. Codes of other categories are matched against
// the table from top to bottom, and whatever finds no row becomes EC_UNEXPECTED_ERROR.
zl::ErrorCode sx_error_code_of(const boost::system::error_code& ec) noexcept
{
    using boost::system::errc::errc_t;
    if (ec.category() == sx_proto_error_category()) {
        // An error_code can carry any int, so the number is checked against the enum before the
        // cast.
        if (zl::ErrorCode_IsValid(ec.value()))
            return static_cast<zl::ErrorCode>(ec.value());
        return zl::EC_UNEXPECTED_ERROR;
    }
    struct row_t {
        errc_t condition;
        zl::ErrorCode code;
    };
    static const row_t table[] = {
        {boost::system::errc::success, zl::EC_OK},
        {boost::system::errc::permission_denied, zl::EC_PERMISSION_DENIED},
        {boost::system::errc::operation_not_permitted, zl::EC_PERMISSION_DENIED},
        {boost::system::errc::no_such_file_or_directory, zl::EC_NO_SUCH_ENTRY},
        {boost::system::errc::not_a_directory, zl::EC_NOT_A_DIRECTORY},
        {boost::system::errc::read_only_file_system, zl::EC_READ_ONLY_FS},
        {boost::system::errc::invalid_argument, zl::EC_INVALID_ARGUMENT},
        {boost::system::errc::file_exists, zl::EC_FILE_EXISTS},
        {boost::system::errc::address_in_use, zl::EC_NAME_ALREADY_IN_USE},
        {boost::system::errc::cross_device_link, zl::EC_CROSS_DEVICE_LINK},
        {boost::system::errc::not_enough_memory, zl::EC_NO_MEMORY},
    };
    for (const auto& row : table) {
        // Comparing with a generic condition instead of the raw number lets the code's own
        // category take part in the match. A system "no such file" code therefore finds its row
        // and gives EC_NO_SUCH_ENTRY, and a default-constructed code matches the success row and
        // gives EC_OK.
        if (ec == boost::system::errc::make_error_condition(row.condition))
            return row.code;
    }
    return zl::EC_UNEXPECTED_ERROR;
}

// Exceptions that carry a code hand it over unchanged, still in its own category. An allocation
// failure gets EC_NO_MEMORY, and a plain std::runtime_error ends as EC_UNEXPECTED_ERROR.
boost::system::error_code sx_exception_error_code(const std::exception& e) noexcept
{
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e))
        return se->code();
    if (const auto* pe = dynamic_cast<const sx_proto_exception_t*>(&e))
        return {static_cast<int>(pe->code), sx_proto_error_category()};
    if (const auto* fe = dynamic_cast<const sx_exception_t*>(&e))
        return fe->code;
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return sx_make_error_code(zl::EC_NO_MEMORY);
    return sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
}

zl::ErrorCode sx_exception_error_value(const std::exception& e) noexcept
{
    // The first step gets the carried code and the second reduces it to the suite's enum, so a
    // system_error holding a "file exists" code comes out as EC_FILE_EXISTS.
    return sx_error_code_of(sx_exception_error_code(e));
}

boost::system::error_code sx_exception_ptr_error_code(const std::exception_ptr& ep) noexcept
{
    // A null pointer means that nothing was thrown, and so it counts as success.
    if (!ep)
        return sx_make_error_code(zl::EC_OK);
    try {
        // An exception_ptr gives no direct access to its object, so the exception is thrown again
        // here and sorted by the handlers. The last handler must stay: an exception leaving this
        // noexcept function would end the process.
        std::rethrow_exception(ep);
    } catch (const std::bad_alloc&) {
        return sx_make_error_code(zl::EC_NO_MEMORY);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (const sx_exception_t& e) {
        return e.code;
    } catch (const sx_proto_exception_t& e) {
        return {static_cast<int>(e.code), sx_proto_error_category()};
    } catch (...) {
        return sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
    }
}

zl::ErrorCode sx_exception_ptr_error_value(const std::exception_ptr& ep) noexcept
{
    return sx_error_code_of(sx_exception_ptr_error_code(ep));
}

std::exception_ptr sx_make_exception_ptr(const boost::system::error_code& ec)
{
    // Success becomes a null pointer, which sx_exception_ptr_error_code reads back as EC_OK.
    if (!ec.failed())
        return {};
    return std::make_exception_ptr(boost::system::system_error(ec));
}

std::exception_ptr sx_make_exception_ptr(const boost::system::error_code& ec, const std::string& prefix)
{
    if (!ec.failed())
        return {};
    // system_error puts the prefix before the code's message in what(), separated by ": ".
    return std::make_exception_ptr(boost::system::system_error(ec, prefix));
}

std::exception_ptr sx_error_exception_ptr(const zl::Error& error)
{
    // The code alone decides whether there is an error. A message without a code gives a null
    // pointer even when it carries a text.
    if (!error.has_code() || error.code() == zl::EC_OK)
        return {};
    return std::make_exception_ptr(sx_proto_exception_t(error));
}

std::string sx_error_text(const zl::Error& error)
{
    // The text comes from the other program: escaped and cut like any text from outside.
    if (error.has_what())
        return runtime::excerpt(error.what());
    return sx_error_code_text(error.code());
}

namespace {

bool is_word_char(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the prefix "boost::" followed by as many "word::" parts as there are; 0 when the
// text does not begin with "boost::".
std::size_t boost_prefix_length(std::string_view text) noexcept
{
    constexpr std::string_view head = "boost::";
    if (text.substr(0, head.size()) != head)
        return 0;
    std::size_t pos = head.size();
    for (;;) {
        std::size_t end = pos;
        while (end < text.size() && is_word_char(text[end]))
            ++end;
        // A word counts only when "::" follows it. In "boost::filesystem::status: failed" the scan
        // passes "filesystem::", stops at "status" and returns 19, so the function name stays in
        // the text.
        if (end == pos || text.substr(end, 2) != "::")
            break;
        pos = end + 2;
    }
    return pos;
}

} // namespace

// The result points either into the exception's own text or into a buffer of the calling thread.
// Callers must copy it before the exception is destroyed and before their next call on the same
// thread, which may overwrite the buffer.
const char* sx_exception_text(const std::exception& e) noexcept
{
    const char* what = e.what();
    try {
        std::string_view text(what);
        const std::size_t prefix = boost_prefix_length(text);
        if (prefix != 0) {
            constexpr std::string_view dir_iter = "boost::filesystem::directory_iterator::";
            constexpr std::string_view construct = "construct:";
            std::string_view rest = text.substr(prefix);
            // The name of the C++ constructor is exchanged for the system call behind it:
            // "boost::filesystem::directory_iterator::construct: failed" becomes "opendir:
            // failed".
            if (text.substr(0, prefix) == dir_iter && rest.substr(0, construct.size()) == construct) {
                thread_local std::string replaced;
                replaced.assign("opendir:");
                replaced.append(rest.substr(construct.size()));
                return replaced.c_str();
            }
            // Only the front is cut off, so the rest is still null-terminated and needs no copy.
            return what + prefix;
        }
    } catch (...) {
        // Fall through to the plain text.
    }
    // typeid matches the exact class only, so a class derived from std::bad_alloc keeps its own
    // text.
    if (typeid(e) == typeid(std::bad_alloc))
        return "Not enough memory";
    return what;
}

std::string sx_exception_ptr_text(const std::exception_ptr& ep)
{
    if (!ep)
        return sx_error_code_text(zl::EC_OK);
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        // The text is copied into the returned string while the handler still keeps the exception
        // alive.
        return sx_exception_text(e);
    } catch (zl::ErrorCode code) {
        return "ErrorCode: " + sx_error_code_text(code);
    } catch (...) {
        return "Unexpected exception";
    }
}

void sx_fill_error(zl::Error& error, const boost::system::error_code& ec)
{
    // The code is reduced to the suite's enum while the text keeps the wording of the original
    // category. An error without a row in the table therefore still tells what happened.
    error.set_code(sx_error_code_of(ec));
    error.set_what(ec.message());
}

void sx_fill_error(zl::Error& error, const std::exception& e)
{
    error.set_code(sx_exception_error_value(e));
    error.set_what(sx_exception_text(e));
}

void sx_fill_error(zl::Error& error, const std::exception_ptr& ep)
{
    error.set_code(sx_exception_ptr_error_value(ep));
    error.set_what(sx_exception_ptr_text(ep));
}
