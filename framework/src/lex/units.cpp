// Sizes, durations and SNMP security settings.

#include "lex_util.hpp"

#include <framework/lex/units.hpp>

#include <cstdint>
#include <limits>

using namespace sx_lex_detail;

namespace {

// Turns text into 64-bit byte or millisecond counts and back, and does the same for the two SNMP
// security messages. The size and duration parsers walk one cursor through optional parts from the
// largest unit to the smallest, sum them through add_part, and refuse whatever text is left over.
// The printers choose the largest unit that divides the value exactly, so no precision is lost in
// the text. The SNMP functions share one parser and one printer, which differ between
// authentication and privacy just in the two protocol words passed in.
constexpr std::uint64_t kKB = 1024;
constexpr std::uint64_t kMB = 1048576;
constexpr std::uint64_t kGB = 1073741824;
constexpr std::uint64_t kSecond = 1000;
constexpr std::uint64_t kMinute = 60000;
constexpr std::uint64_t kHour = 3600000;
constexpr std::uint64_t kDay = 86400000;
constexpr std::uint64_t kWeek = 604800000;

// Adds digits × unit to the total; anything beyond 64 bits is refused, never wrapped.
void add_part(std::uint64_t& total, std::string_view digits, std::uint64_t unit)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : digits) {
        const unsigned d = static_cast<unsigned>(c - '0');
        // The limit is tested before multiplying, since a wrapped product could look valid. With
        // 1844674407370955161 read so far, a final 5 still fits in 64 bits and a final 6 is
        // refused.
        if (n > (max - d) / 10)
            fail_invalid();
        n = n * 10 + d;
    }
    // The zero test keeps the division defined; a part such as "0G" adds nothing.
    if (n != 0 && unit > max / n)
        fail_invalid();
    // The product is known to fit by now, so the sum is checked by subtracting from the maximum.
    if (total > max - n * unit)
        fail_invalid();
    total += n * unit;
}

// digits letter [ "b" ], the unit letters without regard to case.
bool size_part(cursor_t& c, char unit, std::string_view& digits)
{
    // Work is done on a copy, so a part with another unit leaves the caller's cursor at its
    // digits. "512K" fails for G and M this way and is then read in full for K.
    cursor_t t = c;
    if (!t.digits(digits) || t.at_end() || upper(*t.p) != unit)
        return false;
    ++t.p;
    if (!t.at_end() && upper(*t.p) == 'B')
        ++t.p;
    t.blanks();
    c = t;
    return true;
}

// digits letter, then blanks.
bool duration_part(cursor_t& c, char unit, std::string_view& digits)
{
    cursor_t t = c;
    if (!t.digits(digits) || t.at_end() || upper(*t.p) != unit)
        return false;
    ++t.p;
    t.blanks();
    c = t;
    return true;
}

} // namespace

std::uint64_t sx_parse_size(const std::string& text)
{
    // Every part below is optional, so an empty text would otherwise pass as zero.
    if (text.empty())
        fail_invalid();
    cursor_t c(text);
    std::uint64_t total = 0;
    std::string_view digits;
    if (size_part(c, 'G', digits))
        add_part(total, digits, kGB);
    if (size_part(c, 'M', digits))
        add_part(total, digits, kMB);
    if (size_part(c, 'K', digits))
        add_part(total, digits, kKB);
    // A number without a unit letter counts bytes. "1G512M" has no such part and gives 1073741824
    // + 536870912 = 1610612736.
    if (c.digits(digits)) {
        if (!c.at_end() && upper(*c.p) == 'B')
            ++c.p;
        add_part(total, digits, 1);
    }
    // This also refuses units out of order: in "1K1M" the second 1 is taken as bytes and the M
    // stays unread.
    if (!c.at_end())
        fail_invalid();
    return total;
}

std::string sx_print_size(std::uint64_t bytes)
{
    // Zero is divisible by every unit and would otherwise come out as "0GB".
    if (bytes == 0)
        return "0";
    // The first unit that leaves a remainder decides, and the next smaller one is printed:
    // 1610612736 is no whole number of GB, so it becomes "1536MB".
    if (bytes % kKB != 0)
        return std::to_string(bytes) + "B";
    if (bytes % kMB != 0)
        return std::to_string(bytes / kKB) + "KB";
    if (bytes % kGB != 0)
        return std::to_string(bytes / kMB) + "MB";
    return std::to_string(bytes / kGB) + "GB";
}

// M means minutes here, and a last number without a letter is seconds, so "1m30" gives 60000 +
// 30000 = 90000.
std::uint64_t sx_parse_duration(const std::string& text)
{
    if (text.empty())
        fail_invalid();
    cursor_t c(text);
    std::uint64_t total = 0;
    std::string_view digits;
    if (duration_part(c, 'W', digits))
        add_part(total, digits, kWeek);
    if (duration_part(c, 'D', digits))
        add_part(total, digits, kDay);
    if (duration_part(c, 'H', digits))
        add_part(total, digits, kHour);
    if (duration_part(c, 'M', digits))
        add_part(total, digits, kMinute);
    if (c.digits(digits)) {
        add_part(total, digits, kSecond);
        // The dot is taken just when a digit follows; in "5." it stays unread and fails the end
        // check. The length test keeps c.p[1] inside the text.
        if (c.e - c.p >= 2 && *c.p == '.' && is_digit(c.p[1])) {
            ++c.p;
            std::uint64_t fraction = 0;
            std::uint64_t weight = 100;
            // Up to three decimals are weighted 100, 10 and 1, so ".25" is 200 + 50 = 250 ms. A
            // fourth digit is left unread and makes the text invalid.
            for (int i = 0; i < 3 && !c.at_end() && is_digit(*c.p); ++i, ++c.p, weight /= 10)
                fraction += static_cast<std::uint64_t>(*c.p - '0') * weight;
            add_part(total, std::to_string(fraction), 1);
        }
        if (!c.at_end() && upper(*c.p) == 'S')
            ++c.p;
        c.blanks();
    }
    if (!c.at_end())
        fail_invalid();
    return total;
}

// Zero stands for "none" in the result, so a written zero duration is refused and the two cannot
// be confused.
std::uint64_t sx_parse_optional_duration(const std::string& text)
{
    if (iequals(text, "none"))
        return 0;
    const std::uint64_t ms = sx_parse_duration(text);
    if (ms == 0)
        fail_invalid();
    return ms;
}

std::string sx_print_duration(std::uint64_t ms)
{
    if (ms == 0)
        return "0";
    // Whatever is not a whole number of minutes is printed in seconds: 90000 becomes "90s", while
    // 5400000 becomes "90m".
    if (ms % kMinute != 0) {
        std::string text = std::to_string(ms / kSecond);
        std::uint64_t fraction = ms % kSecond;
        if (fraction != 0) {
            text += '.';
            // Digits are written until the remainder is zero, which keeps leading zeros and drops
            // trailing ones: 1050 ms gives "1.05s". The remainder is zero at weight 1 at the
            // latest, so weight does not reach zero as a divisor.
            for (std::uint64_t weight = 100; fraction != 0; weight /= 10) {
                text += static_cast<char>('0' + fraction / weight);
                fraction %= weight;
            }
        }
        return text + "s";
    }
    if (ms % kHour != 0)
        return std::to_string(ms / kMinute) + "m";
    if (ms % kDay != 0)
        return std::to_string(ms / kHour) + "h";
    if (ms % kWeek != 0)
        return std::to_string(ms / kDay) + "d";
    return std::to_string(ms / kWeek) + "w";
}

std::string sx_print_optional_duration(std::uint64_t ms)
{
    return ms == 0 ? std::string("None") : sx_print_duration(ms);
}

// ---- SNMP security settings -----------------------------------------------------------

namespace {

// blanks "NONE" blanks → 1; blanks word blanks "(" phrase ")" blanks → 2 or 3; else 0.
int parse_snmp(const std::string& text, const char* second, const char* third, std::string& phrase)
{
    cursor_t c(text);
    c.blanks();
    {
        // "none" counts just when blanks alone follow it; otherwise matching restarts from the
        // saved cursor.
        cursor_t t = c;
        if (t.word_ci("none")) {
            t.blanks();
            if (t.at_end())
                return 1;
        }
    }
    int protocol = 0;
    cursor_t t = c;
    if (t.word_ci(second))
        protocol = 2;
    else if (t.word_ci(third))
        protocol = 3;
    else
        return 0;
    t.blanks();
    if (!t.ch('('))
        return 0;
    // The phrase runs to the last ")" that only blanks follow.
    const char* end = t.e;
    // Searching from the end lets the phrase hold brackets itself: "MD5(a)b)" yields "a)b".
    while (end != t.p && is_blank(end[-1]))
        --end;
    if (end == t.p || end[-1] != ')')
        return 0;
    --end;
    // An empty phrase, as in "MD5()", is refused.
    if (end == t.p)
        return 0;
    phrase.assign(t.p, end);
    return protocol;
}

template <class Snmp> void cast_snmp(Snmp* value, const sx_lex_items_t& items, const char* second, const char* third)
{
    std::string phrase;
    const int protocol = parse_snmp(last_item(items), second, third, phrase);
    // The check comes before the setters, so invalid text leaves the message unchanged. For "none"
    // the phrase is empty and replaces an earlier one.
    if (protocol == 0)
        fail_invalid();
    value->set_protocol(static_cast<typename Snmp::Protocol>(protocol));
    value->set_passphrase(phrase);
}

template <class Snmp> sx_lex_items_t print_snmp(const Snmp& value, const char* second, const char* third, bool masked)
{
    const int protocol = value.protocol();
    if (protocol == 1)
        return {"None"};
    std::string text = protocol == 2 ? second : protocol == 3 ? third : "";
    text += '(';
    // The mask has a fixed length, so it doesn't reveal that of the passphrase.
    text += masked ? std::string("***") : value.passphrase();
    text += ')';
    return {text};
}

} // namespace

template <> void sx_lex_cast<zl::SnmpAuthProtocol>(zl::SnmpAuthProtocol* value, const sx_lex_items_t& items)
{
    // The order of the words sets the stored number, 2 for the first and 3 for the second. The
    // print functions must pass them in the same order.
    cast_snmp(value, items, "MD5", "SHA");
}

template <> void sx_lex_cast<zl::SnmpPrivProtocol>(zl::SnmpPrivProtocol* value, const sx_lex_items_t& items)
{
    cast_snmp(value, items, "DES", "AES128");
}

sx_lex_items_t sx_lex_print(const zl::SnmpAuthProtocol& value) { return print_snmp(value, "MD5", "SHA", false); }
sx_lex_items_t sx_lex_print(const zl::SnmpPrivProtocol& value) { return print_snmp(value, "DES", "AES128", false); }
sx_lex_items_t sx_lex_print_masked(const zl::SnmpAuthProtocol& value) { return print_snmp(value, "MD5", "SHA", true); }
sx_lex_items_t sx_lex_print_masked(const zl::SnmpPrivProtocol& value)
{
    return print_snmp(value, "DES", "AES128", true);
}
