// Common helpers of the lexical value family and its keyword-and-number members: truth values,
// firewall marks, netfilter queue numbers, local users and log destinations.

#include "lex_util.hpp"

#include <framework/log.hpp>
#include <framework/utils.hpp>

#include <boost/lexical_cast.hpp>

#include <bit>
#include <cstdint>

namespace sx_lex_detail {

// Converts lists of text items into option messages and back, and supplies the helpers for errors,
// comparison and number checks that the conversions share. Each cast looks at the last item, tries
// its keywords without regard to case, and then reads the rest as a number, name or path. Each
// printer gives text in the form its cast reads, or an empty or blank result when the message
// holds no choice. Bad input is reported by exceptions, so a cast that returns has accepted its
// text.
void fail_invalid() { throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE)); }

void fail_code(zl::ErrorCode code, const char* prefix)
{
    throw boost::system::system_error(sx_make_error_code(code), prefix);
}

// The last of several items wins, and an empty list is an invalid value. The reference points into
// items and is good only as long as that list lives.
const std::string& last_item(const sx_lex_items_t& items)
{
    if (items.empty())
        fail_invalid();
    return items.back();
}

bool iequals(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

// An empty text is not a number; to_uint16 relies on this to refuse "" and a lone sign.
bool all_digits(std::string_view text) noexcept
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_digit(c))
            return false;
    return true;
}

// Reads an optional sign and decimal digits, and reports any failure as bad_lexical_cast, which
// the caller turns into its own error.
std::uint16_t to_uint16(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        text.remove_prefix(1);
    if (!all_digits(text))
        throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value at 655359 or less before the test, so the
        // 32-bit sum cannot wrap.
        if (value > 0xffff)
            throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
    }
    // A negative number wraps modulo 65536: "-1" gives 65535 and "-0" gives 0 after the cast.
    return static_cast<std::uint16_t>(negative ? 0x10000 - value : value);
}

} // namespace sx_lex_detail

using namespace sx_lex_detail;

// ---- truth values -------------------------------------------------------------------------

bool sx_parse_bool(const std::string& text)
{
    // Only these six words are known; digits such as "1" are refused.
    if (iequals(text, "on") || iequals(text, "yes") || iequals(text, "true"))
        return true;
    if (iequals(text, "off") || iequals(text, "no") || iequals(text, "false"))
        return false;
    fail_invalid();
}

std::string sx_print_on_off(bool value) { return value ? "On" : "Off"; }
std::string sx_print_yes_no(bool value) { return value ? "Yes" : "No"; }

// ---- firewall marks -----------------------------------------------------------------------

namespace {

std::uint32_t parse_fwmark_number(const std::string& text)
{
    std::uint32_t mark = 0;
    // The conversion error is replaced by one that carries the option error code and the offending
    // text. Only decimal text is read, so "0x10" fails here.
    try {
        mark = boost::lexical_cast<std::uint32_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw sx_proto_exception_t(zl::EC_INVALID_OPTION_VALUE, "Invalid fwmark value: " + text);
    }
    // A mark must be a single bit: 16 passes, while 0 and 24 (16 + 8) are refused.
    if (std::popcount(mark) != 1)
        throw sx_proto_exception_t(zl::EC_INVALID_OPTION_VALUE, "FwMark value must have exactly one non-zero bit");
    return mark;
}

} // namespace

template <> void sx_lex_cast<zl::FwMark>(zl::FwMark* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    if (iequals(text, "auto")) {
        // The mutable call is made for its side effect of selecting this member of the oneof,
        // which drops a manual mark. It is skipped when auto is already selected.
        if (value->mark_case() != zl::FwMark::kAuto)
            value->mutable_auto_();
        return;
    }
    // The number is parsed before the setter runs, so a bad one leaves the earlier mark in place.
    value->set_manual(parse_fwmark_number(text));
}

template <> void sx_lex_cast<zl::FwMarkOptional>(zl::FwMarkOptional* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    if (iequals(text, "auto")) {
        if (value->mark_case() != zl::FwMarkOptional::kAuto)
            value->mutable_auto_();
        return;
    }
    // Unlike a plain mark, the optional one can be switched off explicitly; this is a choice of
    // its own, distinct from an unset message.
    if (iequals(text, "none")) {
        if (value->mark_case() != zl::FwMarkOptional::kNone)
            value->mutable_none();
        return;
    }
    value->set_manual(parse_fwmark_number(text));
}

sx_lex_items_t sx_lex_print(const zl::FwMark& value)
{
    switch (value.mark_case()) {
    case zl::FwMark::kAuto:
        return {"Auto"};
    case zl::FwMark::kManual:
        return {std::to_string(value.manual())};
    default:
        // An unset mark gives an empty list rather than an empty word.
        return {};
    }
}

sx_lex_items_t sx_lex_print(const zl::FwMarkOptional& value)
{
    switch (value.mark_case()) {
    case zl::FwMarkOptional::kAuto:
        return {"Auto"};
    case zl::FwMarkOptional::kManual:
        return {std::to_string(value.manual())};
    case zl::FwMarkOptional::kNone:
        return {"None"};
    default:
        return {};
    }
}

// ---- netfilter queue numbers --------------------------------------------------------------

template <> void sx_lex_cast<zl::NfqueueNumber>(zl::NfqueueNumber* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    if (iequals(text, "auto")) {
        if (value->num_case() != zl::NfqueueNumber::kAuto)
            value->mutable_auto_();
        return;
    }
    std::uint16_t number = 0;
    try {
        // Every 16-bit number is accepted, zero included, with no single-bit rule as for marks.
        number = to_uint16(text);
    } catch (const boost::bad_lexical_cast&) {
        throw sx_proto_exception_t(zl::EC_INVALID_OPTION_VALUE, "Invalid nfqueue number: " + text);
    }
    value->set_manual(number);
}

sx_lex_items_t sx_lex_print(const zl::NfqueueNumber& value)
{
    switch (value.num_case()) {
    case zl::NfqueueNumber::kAuto:
        return {"Auto"};
    case zl::NfqueueNumber::kManual:
        return {std::to_string(value.manual())};
    default:
        return {};
    }
}

// ---- local users --------------------------------------------------------------------------

template <> void sx_lex_cast<zl::LocalUser>(zl::LocalUser* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    // Clearing first ensures that a uid and a name from different texts do not end up together;
    // after a failure the message is empty.
    value->Clear();
    // Digits alone mean a uid, so "1000" is user number 1000. A user whose name is 1000 has to be
    // written "name:1000".
    if (all_digits(text)) {
        value->set_uid(boost::lexical_cast<std::int64_t>(text));
        return;
    }
    cursor_t c(text);
    std::string_view name;
    if (c.word_ci("name:")) {
        c.blanks();
        if (c.word(name) && c.at_end()) {
            value->set_name(std::string(name));
            return;
        }
    }
    // A new cursor is needed because the first may have moved past "name:". The whole text must be
    // one word.
    cursor_t w(text);
    if (w.word(name) && w.at_end()) {
        value->set_name(text);
        return;
    }
    fail_invalid();
}

sx_lex_items_t sx_lex_print(const zl::LocalUser& value)
{
    if (value.has_name()) {
        // A name made of digits gets the prefix back; without it the printed text would be read as
        // a uid.
        if (all_digits(value.name()))
            return {"name:" + value.name()};
        return {value.name()};
    }
    if (value.has_uid())
        return {std::to_string(value.uid())};
    // With neither a name nor a uid the result is one empty item, not an empty list.
    return {std::string()};
}

// ---- log destinations ---------------------------------------------------------------------

template <> void sx_lex_cast<zl::Log>(zl::Log* value, const sx_lex_items_t& items)
{
    const std::string& text = last_item(items);
    std::string_view option;

    cursor_t c(text);
    if (c.word_ci("syslog")) {
        bool matched = c.at_end();
        // The option counts only if it ends the text. It is reset otherwise, since word may have
        // filled it before the end check failed.
        if (!matched && c.ch(':') && c.word(option) && c.at_end())
            matched = true;
        else
            option = {};
        if (matched) {
            value->set_type(zl::Log::SYSLOG);
            if (!option.empty()) {
                const auto* facility = sx_enum_from_lex(zl::Log::LogFacility_descriptor(), option);
                // An unknown facility is logged as a warning and does not fail the cast.
                if (facility != nullptr) {
                    value->set_facility(static_cast<zl::Log::LogFacility>(facility->number()));
                } else if (sx_log_threshold.load() <= SX_LOG_WARNING) {
                    sx_log_write(SX_LOG_WARNING, "Bad syslog facility value: '" + std::string(option) + "'");
                }
            }
            // The default applies only when no facility is present, so one already in the message
            // survives a plain "syslog".
            if (!value->has_facility())
                value->set_facility(zl::Log::DAEMON);
            return;
        }
    }

    // The syslog attempt may have moved the cursor, so matching starts over from the beginning.
    c = cursor_t(text);
    if (c.word_ci("stderr")) {
        bool matched = c.at_end();
        if (!matched && c.ch(':') && c.word(option) && c.at_end())
            matched = true;
        else
            option = {};
        if (matched) {
            value->set_type(zl::Log::STDERR);
            // The flag is written in both cases, so plain "stderr" turns off a timestamp set
            // earlier. Another word after the colon is accepted and also leaves it off.
            value->set_show_timestamp(!option.empty() && iequals(option, "showtimestamp"));
            return;
        }
    }

    if (iequals(text, "auto")) {
        value->set_type(zl::Log::AUTO);
        return;
    }

    value->set_type(zl::Log::FILE);
    // Whatever matched no keyword is taken as a file path, so a misspelled keyword such as
    // "syslogd" is reported as a path that is not absolute.
    if (text.empty() || text.front() != '/')
        fail_code(zl::EC_NOT_ABSOLUTE_PATH, "Log");
    value->set_path(text);
}

sx_lex_items_t sx_lex_print(const zl::Log& value)
{
    if (!value.has_type())
        return {};
    switch (value.type()) {
    case zl::Log::SYSLOG: {
        // The lookup gives null for a number the enum does not define; the number itself is then
        // printed.
        const auto* facility = zl::Log::LogFacility_descriptor()->FindValueByNumber(value.facility());
        return {"Syslog:" + (facility != nullptr ? sx_enum_lex(facility) : std::to_string(value.facility()))};
    }
    case zl::Log::FILE:
        return {value.path()};
    case zl::Log::STDERR:
        return {value.show_timestamp() ? "Stderr:ShowTimestamp" : "Stderr"};
    case zl::Log::AUTO:
        return {"Auto"};
    default:
        return {};
    }
}
