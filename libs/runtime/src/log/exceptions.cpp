// The exception family: objects, shells, raise functions and call stacks.
#include "runtime/log/exceptions.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>

#include "runtime/sys/base.hpp"
#include "runtime/text/format.hpp"

namespace runtime::symbols {

void module_record_t::release() noexcept
{
    std::free(short_name);
    std::free(path);
    std::free(symbol);
    short_name = path = symbol = nullptr;
    base = symbol_address = nullptr;
}

bool module_of_address(module_record_t& record, const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0)
        return false;
    record.release();
    if (info.dli_fname && *info.dli_fname) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        record.short_name = ::strdup(slash ? slash + 1 : info.dli_fname);
        record.path = ::strdup(info.dli_fname);
    }
    if (info.dli_sname && *info.dli_sname)
        record.symbol = ::strdup(info.dli_sname);
    record.base = info.dli_fbase;
    record.symbol_address = info.dli_saddr;
    return true;
}

} // namespace runtime::symbols

namespace exceptions {

callstack_t::~callstack_t() = default;

void callstack_t::print(std::uint64_t, std::uint32_t, unsigned int) const
{
    runtime::raise_pure_virtual("virtual void exceptions::callstack_t::print(uint64_t, uint32_t, unsigned int) const");
}

unsigned int callstack_t::depth() const
{
    runtime::raise_pure_virtual("virtual unsigned int exceptions::callstack_t::depth() const");
}

void callstack_t::traverse(const std::function<void(std::string&&)>&) const
{
    runtime::raise_pure_virtual("virtual void exceptions::callstack_t::traverse(const std::function<void(std::__cxx11::"
                                "basic_string<char>&&)>&) const");
}

namespace impl {

bool stack_trace = false;
bool stack_trace_with_address = false;
bool stack_trace_with_module = false;

// ---- demangled names --------------------------------------------------------

demangled_name_t::~demangled_name_t() { std::free(owned_); }

demangled_name_t::demangled_name_t(const demangled_name_t& other) { *this = other; }

demangled_name_t& demangled_name_t::operator=(const demangled_name_t& other)
{
    if (this == &other)
        return *this;
    char* copy = other.owned_ ? ::strdup(other.owned_) : nullptr;
    if (other.owned_ && !copy)
        throw std::bad_alloc();
    std::free(owned_);
    owned_ = copy;
    show_ = copy ? copy : other.show_;
    return *this;
}

demangled_name_t& demangled_name_t::operator=(demangled_name_t&& other) noexcept
{
    if (this == &other)
        return *this;
    std::free(owned_);
    owned_ = other.owned_;
    show_ = other.show_;
    other.owned_ = nullptr;
    other.show_ = nullptr;
    return *this;
}

demangled_name_t& demangled_name_t::operator=(const char* raw)
{
    if (!raw)
        return *this;
    std::free(owned_);
    int status = 0;
    owned_ = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status != 0) {
        std::free(owned_);
        owned_ = nullptr;
    }
    show_ = owned_ ? owned_ : raw;
    return *this;
}

type_t::~type_t() { delete name_; }

const char* type_t::type_name(const std::type_info& type) const
{
    if (!name_) {
        name_ = new demangled_name_t;
        const char* raw = type.name();
        if (raw && *raw == '*')
            ++raw;
        *name_ = raw;
    }
    return name_->name();
}

// ---- call stacks ------------------------------------------------------------

callstack_t::~callstack_t() = default;

namespace {

struct unwind_state {
    void** addresses;
    int max;
    int count; // -1 while the collector's own frame is skipped
};

_Unwind_Reason_Code unwind_step(_Unwind_Context* context, void* argument)
{
    auto* state = static_cast<unwind_state*>(argument);
    const _Unwind_Ptr ip = _Unwind_GetIP(context);
    if (state->count >= 0) {
        if (ip == 0 || state->count >= state->max)
            return _URC_END_OF_STACK;
        state->addresses[state->count] = reinterpret_cast<void*>(ip);
    }
    ++state->count;
    return _URC_NO_REASON;
}

// The return addresses of the calling thread, innermost first, beginning in
// the caller of this function (as backtrace() gives them; unwound directly
// so that no interposed backtrace adds frames of its own).
__attribute__((noinline)) int collect_return_addresses(void** addresses, int max)
{
    unwind_state state{addresses, max, -1};
    _Unwind_Backtrace(unwind_step, &state);
    return state.count < 0 ? 0 : state.count;
}

void resolve(callstack_t& stack)
{
    for (unsigned int i = 0; i < stack.count; ++i)
        runtime::symbols::module_of_address(stack.frames[i], stack.addresses[i]);
}
} // namespace

__attribute__((noinline)) std::unique_ptr<callstack_t> capture_callstack(unsigned int skip)
{
    auto stack = std::make_unique<callstack_t>();
    if (!stack_trace)
        return stack;
    void* addresses[callstack_t::max_depth];
    const int n = collect_return_addresses(addresses, static_cast<int>(callstack_t::max_depth));
    const unsigned int drop = skip + 1;
    if (n <= 0 || static_cast<unsigned int>(n) <= drop)
        return stack;
    stack->count = static_cast<unsigned int>(n) - drop;
    for (unsigned int i = 0; i < stack->count; ++i)
        stack->addresses[i] = addresses[i + drop];
    resolve(*stack);
    return stack;
}

std::unique_ptr<callstack_t> callstack_from_addresses(const void* first, ...)
{
    auto stack = std::make_unique<callstack_t>();
    va_list args;
    va_start(args, first);
    for (const void* a = first; a && stack->count < callstack_t::max_depth; a = va_arg(args, const void*))
        stack->addresses[stack->count++] = const_cast<void*>(a);
    va_end(args);
    resolve(*stack);
    return stack;
}

void append_because(std::string& text, std::string_view message)
{
    text.append(" because of ");
    text.append(message);
}

// ---- exception and shell ----------------------------------------------------

exception::~exception() = default;

const char* exception::what() const noexcept
{
    if (!reason_.empty())
        return reason_.c_str();
    if (cause_)
        return cause_->what();
    return "NO REASON";
}

__attribute__((noinline))
exception::shell::shell(std::shared_ptr<::exceptions::impl::exception> held, const char* fmt, va_list args)
    : held_(std::move(held))
{
    if (!held_)
        return;
    held_->set_callstack(capture_callstack(1));
    held_->set_reason(d_runtime::vformat_string(fmt, args));
}

exception::shell::~shell() = default;

const char* exception::shell::what() const noexcept { return held_ ? held_->what() : "NOTHING: I am cloned shell."; }

} // namespace impl
} // namespace exceptions

// ---- the family -------------------------------------------------------------

RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, BUG_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, BUG_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, invalid_time_unit_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, invalid_time_unit_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, api_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, api_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, base64_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, base64_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, hash_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, hash_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, hash_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, io_error_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, chmod_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, chmod_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, close_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, close_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, compress_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, compress_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, compress_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, brotli_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, brotli_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, dir_create_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, dir_create_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, invalid_io_range_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, invalid_io_range_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, network_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, network_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, network_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, dns_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, dns_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, dns_timeout_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, dns_timeout_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, empty_answer_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, empty_answer_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, invalid_scopedid_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, invalid_scopedid_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, syspoll_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, syspoll_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, host_not_found_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, host_not_found_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, http_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, SSL_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, SSL_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, SSL_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, SSL_invalid_certificate_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, SSL_invalid_certificate_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, noent_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, noent_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, open_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, open_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, creat_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, creat_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, read_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, read_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, eof_io_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, eof_io_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, remove_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, remove_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, write_io_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, write_io_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, zstream_error_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, zstream_error_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, library_load_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, library_load_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, logger_create_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, logger_create_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, lwp_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, lwp_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, sync_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, condvar_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, condvar_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, mutex_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, mutex_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, spinlock_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, spinlock_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, thread_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, thread_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, bignum_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, bignum_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, zlvar_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, zlvar_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, gost_cert_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, gost_cert_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, gost_key_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, gost_key_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, number_format_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, number_format_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, parse_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, parse_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, parse_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, net_address_format_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, net_address_format_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, ip_format_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, ip_format_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, ip_network_format_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, ip_network_format_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, ip_network_format_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, no_usable_endpoints)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, no_usable_endpoints)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, spec_parse_error)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, spec_parse_error)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, spec_parse_error)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, quoted_format_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, quoted_format_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, regex_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, regex_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, timestamp_format_exception)
RUNTIME_RAISE_DEFINITION(exceptions_namespace, timestamp_format_exception)
RUNTIME_RAISE_BECAUSE_DEFINITION(exceptions_namespace, timestamp_format_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(runtime::security::aes::exceptions_namespace, crypt_exception)
RUNTIME_RAISE_DEFINITION(runtime::security::aes::exceptions_namespace, crypt_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(runtime::security::gost::locals::exceptions_namespace, gost_crypt_exception)
RUNTIME_RAISE_DEFINITION(runtime::security::gost::locals::exceptions_namespace, gost_crypt_exception)
