/*
 * Converts between numbers and text in both directions. The decimal writers produce digits from
 * the last one backwards, either into a caller's buffer, which gets no terminator, or onto the end
 * of a std::string. The integer parsers run in three steps: split_integer removes sign and prefix,
 * read_magnitude gathers an unsigned value, and a bounds check applies the limits of the type the
 * caller names. Texts with a fraction or exponent go through scan_scaled first and then become an
 * integer or a floating value. Malformed numbers raise a number format exception, which the SID
 * parser turns into an empty string.
 */
#include "runtime/text/numbers.hpp"

#include <cxxabi.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"

namespace runtime {

namespace {

// Two decimal digits per entry: "00", "01", ... "99".
constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// Writes the digits of v so that they end at `end`; returns their start.
// 32-bit values divide in 32-bit arithmetic.
template <class U> inline char* digits_backwards(char* end, U v) noexcept
{
    // Takes two digits per division: 12345 writes "45", then "23", and the remaining 1 as a single
    // digit. A value of 0 still writes one '0'. The caller needs up to 20 characters of room
    // before end for a 64-bit value.
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * r, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// Number of decimal digits of v.
template <class U> inline size_t digit_count(U v) noexcept
{
    size_t n = 1;
    for (;;) {
        if (v < 10)
            return n;
        if (v < 100)
            return n + 1;
        if (v < 1000)
            return n + 2;
        if (v < 10000)
            return n + 3;
        // Four digits are settled per round: 12345 becomes 1 with n at 5, and the next round
        // returns 5.
        v /= 10000;
        n += 4;
    }
}

// Straight into the caller's buffer, from its last digit backwards.
template <class U> inline size_t write_unsigned(char* buffer, U v) noexcept
{
    // The count fixes where the last digit goes, so the text starts exactly at buffer and needs no
    // later move.
    const size_t n = digit_count(v);
    digits_backwards(buffer + n, v);
    return n;
}

template <class S> inline size_t write_signed(char* buffer, S v) noexcept
{
    using U = std::make_unsigned_t<S>;
    if (v < 0) {
        *buffer = '-';
        // Negation happens in the unsigned type because the smallest value has no positive
        // counterpart: for -2147483648, 0 - 0x80000000 is again 0x80000000, which prints as
        // 2147483648.
        return 1 + write_unsigned(buffer + 1, static_cast<U>(0 - static_cast<U>(v)));
    }
    return write_unsigned(buffer, static_cast<U>(v));
}

template <class U> inline void append_unsigned(std::string& text, U v)
{
    char tmp[24];
    char* const end = tmp + sizeof tmp;
    const char* start = digits_backwards(end, v);
    text.append(start, static_cast<size_t>(end - start));
}

template <class S> inline void append_signed(std::string& text, S v)
{
    using U = std::make_unsigned_t<S>;
    // The longest 64-bit result is 20 characters, a sign and 19 digits, so there is room for the
    // '-' put in front.
    char tmp[24];
    char* const end = tmp + sizeof tmp;
    char* start = digits_backwards(end, v < 0 ? static_cast<U>(0 - static_cast<U>(v)) : static_cast<U>(v));
    if (v < 0)
        *--start = '-';
    text.append(start, static_cast<size_t>(end - start));
}

// The two formats are the callers' literal pairs for T ("%g"/"%f", "%Lg"/"%Lf").
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
void append_floating(std::string& text, T value, T bound, const char* big_format, const char* plain_format)
{
    char buffer[128];
    // Values beyond the bound use the exponent format, which keeps the plain one from printing
    // hundreds of digits. A NaN fails both comparisons and takes the plain format.
    const int n = (value > bound || value < -bound) ? std::snprintf(buffer, sizeof buffer, big_format, value)
                                                    : std::snprintf(buffer, sizeof buffer, plain_format, value);
    if (n < 0)
        return;
    // snprintf returns the length it wanted, not what it stored, so a longer result is cut to the
    // 127 characters that are in the buffer.
    text.append(buffer, n < static_cast<int>(sizeof buffer) ? static_cast<size_t>(n) : sizeof buffer - 1);
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------- parser helpers

std::string demangled(const std::type_info& type)
{
    int status = 0;
    // __cxa_demangle returns a malloc buffer that the caller owns, hence std::free as the deleter.
    // The mangled name serves when demangling fails.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

inline int printed_length(const lstr_t& text) noexcept
{
    // The "%.*s" precision is an int, and a negative one would count as no limit at all, so huge
    // lengths are capped instead of cast.
    return text.len > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.len);
}

[[noreturn]] void raise_empty() { exceptions_namespace::raise_number_format_exception("scanned number empty"); }

// index: 0-based offset of the bad character in the whole text.
[[noreturn]] void raise_invalid(const lstr_t& text, size_t index, const char* type)
{
    const unsigned char c = text.byte(index);
    const unsigned position = static_cast<unsigned>(index + 1);
    // A printable character is shown as itself and in hex, another one in hex alone. The first
    // branch does not return, so the second message needs no else.
    if (std::isprint(c)) {
        exceptions_namespace::raise_number_format_exception(
            "invalid character '%c' (0x%02x) in \"%s\" number \"%.*s\" at position %u", c, c, type,
            printed_length(text), text.ptr, position);
    }
    exceptions_namespace::raise_number_format_exception(
        "invalid character \\x%02x in \"%s\" number \"%.*s\" at position %u", c, type, printed_length(text), text.ptr,
        position);
}

[[noreturn]] void raise_range(const lstr_t& text, const char* type)
{
    exceptions_namespace::raise_number_format_exception("\"%s\" number \"%.*s\" out of range", type,
                                                        printed_length(text), text.ptr);
}

// Bounds of the integer types a caller may name; other types are bounded
// only by the 64-bit result.
struct bounds_t {
    // min is signed and max unsigned so that one pair can hold both the lowest int64_t and the
    // highest uint64_t.
    int64_t min;
    uint64_t max;
};

template <class T> constexpr bounds_t bounds_of()
{
    return {static_cast<int64_t>(std::numeric_limits<T>::min()), static_cast<uint64_t>(std::numeric_limits<T>::max())};
}

bounds_t bounds(const std::type_info& type) noexcept
{
    // type_info objects can be compared but not used in a switch, hence the chain. Fixed-width
    // aliases such as int64_t match the basic type they stand for.
    if (type == typeid(int))
        return bounds_of<int>();
    if (type == typeid(unsigned int))
        return bounds_of<unsigned int>();
    if (type == typeid(long))
        return bounds_of<long>();
    if (type == typeid(unsigned long))
        return bounds_of<unsigned long>();
    if (type == typeid(long long))
        return bounds_of<long long>();
    if (type == typeid(unsigned long long))
        return bounds_of<unsigned long long>();
    if (type == typeid(short))
        return bounds_of<short>();
    if (type == typeid(unsigned short))
        return bounds_of<unsigned short>();
    if (type == typeid(char))
        return bounds_of<char>();
    if (type == typeid(signed char))
        return bounds_of<signed char>();
    if (type == typeid(unsigned char))
        return bounds_of<unsigned char>();
    if (type == typeid(bool))
        return {0, 1};
    if (type == typeid(wchar_t))
        return bounds_of<wchar_t>();
    if (type == typeid(char8_t))
        return bounds_of<char8_t>();
    if (type == typeid(char16_t))
        return bounds_of<char16_t>();
    if (type == typeid(char32_t))
        return bounds_of<char32_t>();
    return {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()};
}

// The signed value of a magnitude, checked against the 64-bit range and the
// bounds of the named type.
int64_t signed_in_bounds(uint64_t mag, bool negative, const std::type_info& type, const lstr_t& text)
{
    const bounds_t b = bounds(type);
    if (negative) {
        // A negative magnitude may reach 2^63, one more than a positive one.
        if (mag > uint64_t{1} << 63)
            raise_range(text, demangled(type).c_str());
        // 2^63 has no positive int64_t form, so it is mapped to the minimum directly instead of
        // being negated.
        const int64_t v = mag == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
        // For short, -32768 passes and -32769 raises. For an unsigned type min is 0, so a minus is
        // accepted just in front of zero.
        if (v < b.min)
            raise_range(text, demangled(type).c_str());
        return v;
    }
    // The first test matters for types such as uint64_t, whose max is larger than the signed
    // result can hold.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || mag > b.max)
        raise_range(text, demangled(type).c_str());
    return static_cast<int64_t>(mag);
}

uint64_t unsigned_in_bounds(uint64_t v, const std::type_info& type, const lstr_t& text)
{
    if (v > bounds(type).max)
        raise_range(text, demangled(type).c_str());
    return v;
}

// Cuts the radix prefix (radix 0) and the sign; returns the digits to read.
struct integer_text_t {
    lstr_t digits;
    unsigned radix;
    bool negative;
};

integer_text_t split_integer(const lstr_t& text, unsigned requested_radix, bool allow_minus)
{
    if (text.empty())
        raise_empty();
    // digits starts as the whole text and is then narrowed from the front, so it stays a view into
    // text; read_magnitude relies on that to compute positions.
    integer_text_t r{text, conversion_radix(requested_radix), false};
    lstr_t& rest = r.digits;
    // Radix 0 takes the base from the prefix: "0x1F" reads as hex 31, "017" as octal 15 and "17"
    // as decimal. A plain "0" leaves no digits, which read as 0. With an explicit radix 16 the x
    // is an invalid character.
    if (requested_radix == 0 && rest[0] == '0') {
        rest.pop_front();
        r.radix = 8;
        if (!rest.empty() && (rest[0] == 'x' || rest[0] == 'X')) {
            rest.pop_front();
            r.radix = 16;
        }
        return r; // no sign after a prefix
    }
    if (rest[0] == '+') {
        rest.pop_front();
    } else if (rest[0] == '-' && allow_minus) {
        // Without allow_minus the '-' stays in the digits, where read_magnitude reports it as an
        // invalid character.
        rest.pop_front();
        r.negative = true;
    }
    return r;
}

// Reads the digits into a 64-bit magnitude; an invalid character is reported
// before an overflow.
template <class Type> uint64_t read_magnitude(const lstr_t& text, const integer_text_t& t, Type type_name)
{
    uint64_t v = 0;
    bool overflow = false;
    // Length of the removed sign or prefix, so that a reported position counts from the start of
    // the whole text: in "-12z" the z is at position 4.
    const size_t offset = static_cast<size_t>(t.digits.ptr - text.ptr);
    for (size_t i = 0; i < t.digits.size(); ++i) {
        const int d = digit_value(t.digits[i], t.radix);
        // type_name is a callable, so the demangling is paid for just when an error is reported.
        if (d < 0)
            raise_invalid(text, offset + i, type_name().c_str());
        // Tests v * radix + d against the maximum without computing it, since the product itself
        // could wrap. In radix 10, v = 1844674407370955161 may still take a 5 but not a 6. After
        // an overflow v is meaningless, and the loop goes on just to check the characters.
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / t.radix)
            overflow = true;
        v = v * t.radix + static_cast<unsigned>(d);
    }
    if (overflow)
        raise_range(text, type_name().c_str());
    return v;
}

// ---------------------------------------------------------------- scaled decimal texts

struct scaled_text_t {
    // Both digit runs are views into the scanned text, without sign, point or exponent: "-12.5e3"
    // gives "12", "5", negative and exponent 3.
    lstr_t int_digits;
    lstr_t frac_digits;
    bool negative = false;
    int64_t exponent = 0;
};

// The cap is tested before a digit is added, so the exponent stays below 10^10. Further exponent
// digits are checked but not added, which keeps int64_t from overflowing.
constexpr int64_t exponent_cap = 1000000000;

scaled_text_t scan_scaled(const lstr_t& text, const std::string& type)
{
    if (text.empty())
        raise_empty();
    scaled_text_t s;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        s.negative = text[0] == '-';
        i = 1;
    }
    enum { in_int, in_frac, in_exp } state = in_int;
    // An empty view set at the first digit's place; it grows by one per digit, which works because
    // the digits lie next to each other.
    s.int_digits = lstr_t(text.ptr + i, 0);
    bool exp_negative = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (state == in_int) {
                ++s.int_digits.len;
            } else if (state == in_frac) {
                ++s.frac_digits.len;
            } else if (s.exponent < exponent_cap) {
                s.exponent = s.exponent * 10 + (c - '0');
            }
        } else if ((c == '.' || c == ',') && state == in_int) {
            // A second point or comma, or one inside the exponent, no longer matches this branch
            // and is reported as invalid.
            state = in_frac;
            s.frac_digits = lstr_t(text.ptr + i + 1, 0);
        } else if ((c == 'E' || c == 'e') && state != in_exp) {
            // This check also keeps the read of text[i + 1] below inside the text.
            if (i + 1 == text.size())
                exceptions_namespace::raise_number_format_exception("empty exponent in \"%s\" number \"%.*s\"",
                                                                    type.c_str(), printed_length(text), text.ptr);
            state = in_exp;
            if (text[i + 1] == '+' || text[i + 1] == '-') {
                exp_negative = text[i + 1] == '-';
                // Steps over the exponent's sign so that the next round starts at its first digit.
                ++i;
            }
        } else {
            raise_invalid(text, i, type.c_str());
        }
    }
    if (exp_negative)
        s.exponent = -s.exponent;
    return s;
}

// Exactly the digits left of the decimal point after scaling by the
// exponent (fraction digits beyond it are dropped), as a 128-bit magnitude;
// false when the value does not fit below `limit`.
bool scaled_integer(const scaled_text_t& s, unsigned __int128 limit, unsigned __int128& out)
{
    const int64_t int_len = static_cast<int64_t>(s.int_digits.len);
    const int64_t all_len = int_len + static_cast<int64_t>(s.frac_digits.len);
    // Number of digits left of the point once the exponent has moved it. "12.345e1" has 2 + 1 = 3,
    // so the result is 123; "1234e-2" has 4 - 2 = 2 and gives 12. With zero or less no digit is
    // taken and the result is 0.
    const int64_t point = int_len + s.exponent;
    unsigned __int128 v = 0;
    auto push = [&](unsigned d) {
        // Same test as in read_magnitude: v can reach limit but not pass it.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
        return true;
    };
    for (int64_t k = 0; k < point && k < all_len; ++k) {
        const char c =
            k < int_len ? s.int_digits[static_cast<size_t>(k)] : s.frac_digits[static_cast<size_t>(k - int_len)];
        if (!push(static_cast<unsigned>(c - '0')))
            return false;
    }
    // Appends the zeros a large exponent asks for. The v != 0 test ends the loop at once for zero,
    // and another value hits the limit in fewer than 40 rounds, so a huge exponent costs little.
    for (int64_t k = all_len; k < point && v != 0; ++k)
        if (!push(0))
            return false;
    out = v;
    return true;
}

uint64_t scaled_magnitude(const scaled_text_t& s, const lstr_t& text, const std::type_info& type, bool& overflow)
{
    // 10^20 and above do not fit an unsigned 64-bit value.
    if ((!s.frac_digits.empty() || s.exponent != 0) && (s.exponent >= 20 || s.exponent <= -20)) {
        // Decided from the exponent alone, without looking at the digits, and in the same way for
        // -20 and below. A value that is too large with a smaller exponent raises a range error
        // below instead of setting the flag.
        overflow = true;
        return 0;
    }
    unsigned __int128 v = 0;
    if (!scaled_integer(s, std::numeric_limits<uint64_t>::max(), v))
        raise_range(text, demangled(type).c_str());
    return static_cast<uint64_t>(v);
}

template <class T> T parse_floating(const lstr_t& text)
{
    const scaled_text_t s = scan_scaled(text, demangled(typeid(T)));
    long double mantissa = 0;
    // Integer and fraction digits are read as one whole number; scale below puts the point back.
    for (size_t i = 0; i < s.int_digits.size(); ++i)
        mantissa = mantissa * 10 + (s.int_digits[i] - '0');
    for (size_t i = 0; i < s.frac_digits.size(); ++i)
        mantissa = mantissa * 10 + (s.frac_digits[i] - '0');
    long double value = mantissa;
    if (!s.frac_digits.empty() || s.exponent != 0) {
        const long double p = std::pow(10.0L, static_cast<long double>(s.exponent >= 0 ? s.exponent : -s.exponent));
        // Written as a negation so that a NaN would land here as well as an infinity.
        if (!(p <= LDBL_MAX)) {
            // Too large a power: the largest value upwards, nothing downwards.
            value = s.exponent > 0 && mantissa != 0 ? std::numeric_limits<long double>::infinity() : 0.0L;
        } else {
            // Each fraction digit made the mantissa ten times larger, which is taken back here:
            // "12.5e1" is 125 with scale 1 - 1 = 0, and "1.25" is 125 with scale -2, so it is
            // divided by 100.
            const int64_t scale = s.exponent - static_cast<int64_t>(s.frac_digits.len);
            const long double q = std::pow(10.0L, static_cast<long double>(scale >= 0 ? scale : -scale));
            // Dividing by a positive power avoids multiplying by a value such as 0.01, which has
            // no exact binary form.
            value = scale >= 0 ? mantissa * q : mantissa / q;
        }
    }
    if (std::isnan(value))
        return 0;
    // A result too large for T becomes its largest finite value. The check comes before the cast,
    // because narrowing an out of range value is undefined, and before the sign, so it covers both
    // directions.
    if (value > static_cast<long double>(std::numeric_limits<T>::max()))
        value = std::numeric_limits<T>::max();
    return static_cast<T>(s.negative ? -value : value);
}

big::number big_from(unsigned __int128 v, bool negative)
{
    big::number n(static_cast<uint64_t>(v >> 64));
    // The high 64 bits move up by two factors of 2^32, because 2^64 itself does not fit a 64-bit
    // word. The low half is added afterwards and the sign applied last, so these steps work on the
    // magnitude.
    n.mul_word(uint64_t{1} << 32);
    n.mul_word(uint64_t{1} << 32);
    n.add_word(static_cast<uint64_t>(v));
    if (negative)
        n.negate();
    return n;
}

// Values of runtime::big::number stay below 2^128 - 1.
constexpr unsigned __int128 big_limit = ~static_cast<unsigned __int128>(0) - 1;
constexpr const char* big_type_name = "runtime::big::number";

} // namespace

// ---------------------------------------------------------------- digits

int digit_value(char c, unsigned radix) noexcept
{
    // 0 to 7 are digits in the three radixes that conversion_radix returns, so the radix need not
    // be tested.
    if (c >= '0' && c <= '7')
        return c - '0';
    if (c == '8' || c == '9')
        return radix == 8 ? -1 : c - '0';
    if (radix == 16) {
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
    }
    return -1;
}

unsigned conversion_radix(unsigned radix)
{
    // 0 asks for detection by prefix and starts out as decimal; split_integer replaces it when the
    // text begins with 0.
    switch (radix) {
    case 0:
    case 10:
        return 10;
    case 8:
        return 8;
    case 16:
        return 16;
    default:
        // A bad radix comes from the calling code and not from the text, so it does not raise a
        // number format exception.
        exceptions_namespace::raise_BUG_exception("invalid conversion radix #%u", radix);
    }
}

// ---------------------------------------------------------------- decimal writers

size_t u32_to_chars(char* buffer, uint32_t value) noexcept { return write_unsigned(buffer, value); }
// Writes at most 11 characters, as for -2147483648, and returns their count.
size_t format_int(char* buffer, int32_t value) noexcept { return write_signed(buffer, value); }
size_t format_ulong(char* buffer, unsigned long value) noexcept { return write_unsigned(buffer, value); }
// unsigned long and unsigned long long are distinct types even at equal width, so having both
// overloads keeps such calls unambiguous.
size_t format_ulong(char* buffer, unsigned long long value) noexcept { return write_unsigned(buffer, value); }
size_t format_long(char* buffer, long value) noexcept { return write_signed(buffer, value); }
size_t format_long(char* buffer, long long value) noexcept { return write_signed(buffer, value); }

void append_uchar(std::string& text, unsigned char value) { append_unsigned<uint32_t>(text, value); }
// Writes the numeric value, not the character; the cast makes the byte 0xFF come out as 255 even
// where char is signed.
void append_uchar(std::string& text, char value) { append_unsigned<uint32_t>(text, static_cast<unsigned char>(value)); }
void append_ushort(std::string& text, uint16_t value) { append_unsigned<uint32_t>(text, value); }
void append_short(std::string& text, int16_t value) { append_signed<int32_t>(text, value); }
void append_uint(std::string& text, uint32_t value) { append_unsigned(text, value); }
void append_int(std::string& text, int32_t value) { append_signed(text, value); }
void append_u64(std::string& text, unsigned long value) { append_unsigned(text, value); }
void append_u64(std::string& text, unsigned long long value) { append_unsigned(text, value); }
void append_long(std::string& text, long value) { append_signed(text, value); }
void append_long(std::string& text, long long value) { append_signed(text, value); }

std::string to_string(uint64_t value)
{
    std::string s;
    append_u64(s, value);
    return s;
}

std::string to_grouped_string(uint64_t value, size_t min_width, char fill)
{
    // The fill is added after grouping and so has no separators in it: 1234567 at width 12 with a
    // '.' fill becomes ...1'234'567.
    return group_digits(to_string(value), min_width, 3, lstr_t("'", 1), fill);
}

// ---------------------------------------------------------------- other writers

void append_float(std::string& text, float value)
{
    // The bound is the float nearest to 1e20, which lies slightly above it, so 1e20f itself still
    // gets the plain format.
    append_floating<double>(text, value, static_cast<double>(1e20f), "%g", "%f");
}

void append_double(std::string& text, double value) { append_floating<double>(text, value, 1e20, "%g", "%f"); }

void append_long_double(std::string& text, long double value)
{
    append_floating<long double>(text, value, 1e20L, "%Lg", "%Lf");
}

void append_hex64(uint64_t value, std::string& text, bool lower_case, bool /*prefix*/)
{
    char buffer[18] = {'0', 'x'};
    // Fills from the right, four bits per digit, and keeps leading zeros, so the result has a
    // fixed 18 characters. buffer has no terminator, hence the append by size.
    for (int i = 17; i >= 2; --i, value >>= 4) {
        const unsigned v = static_cast<unsigned>(value & 15);
        buffer[i] = lower_case ? hex_digit(v) : hex_digit_upper(v);
    }
    text.append(buffer, sizeof buffer);
}

namespace {

// Exactly `digits` hex digits of the low bits of value, preceded by "0x" when asked.
std::string fixed_hex(uint64_t value, unsigned digits, bool lower_case, bool prefix)
{
    std::string s(prefix ? "0x" : "");
    s.resize(s.size() + digits);
    // i walks back from the end and stops before the prefix, while digits counts the rounds.
    // Higher bits of value are dropped; 0x1F in 8 digits gives 0000001F.
    for (size_t i = s.size(); digits-- > 0; value >>= 4) {
        const unsigned v = static_cast<unsigned>(value & 15);
        s[--i] = lower_case ? hex_digit(v) : hex_digit_upper(v);
    }
    return s;
}

} // namespace

std::string hex32_string(uint32_t value, bool lower_case, bool prefix)
{
    return fixed_hex(value, 8, lower_case, prefix);
}

std::string hex64_string(uint64_t value, bool lower_case, bool prefix)
{
    return fixed_hex(value, 16, lower_case, prefix);
}

std::string size_to_string(uint64_t bytes)
{
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    unsigned divisions = 0;
    uint64_t remainder = 0;
    // Five divisions reach the last entry of units, so larger sizes stay a big PiB count.
    // remainder belongs to the last division and is therefore in 1024ths of the final unit.
    while (bytes >= 1024 && divisions < 5) {
        remainder = bytes % 1024;
        bytes /= 1024;
        ++divisions;
    }
    std::string s;
    append_u64(s, bytes);
    // 1536 leaves 1 with remainder 512, and (5120 + 512) / 1024 is 5, giving "1.5KiB". A remainder
    // below 100 is not shown, so 1100 prints as "1KiB".
    if (divisions > 0 && remainder >= 100) {
        // Tenths of the unit, rounded; kept to one figure.
        uint64_t tenth = (remainder * 10 + 512) / 1024;
        // From a remainder of 973 up the rounding yields 10. The whole part is not raised, so 2047
        // prints as "1.9KiB".
        if (tenth > 9)
            tenth = 9;
        s += '.';
        s += static_cast<char>('0' + tenth);
    }
    s += units[divisions];
    return s;
}

std::string group_digits(const lstr_t& text, size_t min_width, unsigned group, const lstr_t& separator, char fill)
{
    std::string out;
    out.reserve(text.size() + (group ? text.size() / group * separator.size() : 0));
    // Length of the short leading group: 7 digits in groups of 3 give 1, as in 1'234'567. With 6
    // digits it is 0, and the first round opens a full group without a separator because out is
    // still empty. A group of 0 turns grouping off.
    size_t counter = group ? text.size() % group : 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (counter > 0) {
            --counter;
        } else if (group > 0) {
            counter = group - 1;
            if (!out.empty())
                out.append(separator.ptr, separator.size());
        }
        out += text[i];
    }
    if (min_width != 0 && out.size() < min_width)
        out.insert(0, min_width - out.size(), fill);
    return out;
}

size_t format_big(const big::number& value, char* buffer)
{
    // Room for the 39 digits of a 128-bit magnitude and a sign. The digit loop stops one place
    // early so that the '-' fits. The caller's buffer needs space for the same text and gets no
    // terminator.
    char tmp[45];
    char* const end = tmp + sizeof tmp;
    char* p = end;
    big::number m(value);
    const bool negative = m.is_negative();
    if (negative)
        m.negate();
    // div_word divides m in place and returns the remainder, so the lowest digit comes first and
    // goes in last place. Testing after the first digit gives zero its single '0'.
    do {
        *--p = static_cast<char>('0' + m.div_word(10));
    } while (!m.is_zero() && p > tmp + 1);
    if (negative)
        *--p = '-';
    const size_t n = static_cast<size_t>(end - p);
    std::memcpy(buffer, p, n);
    return n;
}

void append_big(const big::number& value, std::string& text)
{
    char buffer[45];
    // Both arguments are evaluated before append reads buffer, so the digits are in place by then.
    text.append(buffer, format_big(value, buffer));
}

std::string big_hex_string(const big::number& value, bool lower_case, bool prefix)
{
    std::string s(prefix ? "0x" : "");
    s.resize(s.size() + 32);
    big::number m(value);
    const big::number mask(15);
    // Fills the last 32 places from the right; with a prefix the loop ends at index 2 and leaves
    // the "0x" alone.
    for (size_t i = s.size(); i-- > s.size() - 32;) {
        const unsigned v = static_cast<unsigned>((m & mask).low_word());
        s[i] = lower_case ? hex_digit(v) : hex_digit_upper(v);
        m.rshift(4);
    }
    return s;
}

// ---------------------------------------------------------------- parsers

uint64_t parse_number(const lstr_t& text, unsigned radix, const std::type_info& type)
{
    const integer_text_t t = split_integer(text, radix, false);
    const uint64_t v = read_magnitude(text, t, [&] { return demangled(type); });
    // The magnitude fits 64 bits here, but the named type may be narrower: "300" for unsigned char
    // raises a range error.
    return unsigned_in_bounds(v, type, text);
}

int64_t parse_signed_number(const lstr_t& text, unsigned radix, const std::type_info& type)
{
    const integer_text_t t = split_integer(text, radix, true);
    const uint64_t v = read_magnitude(text, t, [&] { return demangled(type); });
    return signed_in_bounds(v, t.negative, type, text);
}

big::number parse_big_number(const lstr_t& text, unsigned radix)
{
    const integer_text_t t = split_integer(text, radix, true);
    // Same steps as read_magnitude, with a 128-bit accumulator and big_limit as the ceiling.
    unsigned __int128 v = 0;
    bool overflow = false;
    const size_t offset = static_cast<size_t>(t.digits.ptr - text.ptr);
    for (size_t i = 0; i < t.digits.size(); ++i) {
        const int d = digit_value(t.digits[i], t.radix);
        if (d < 0)
            raise_invalid(text, offset + i, big_type_name);
        if (v > (big_limit - static_cast<unsigned>(d)) / t.radix)
            overflow = true;
        v = v * t.radix + static_cast<unsigned>(d);
    }
    if (overflow)
        raise_range(text, big_type_name);
    return big_from(v, t.negative);
}

uint32_t parse_hex(const lstr_t& text)
{
    if (text.empty())
        exceptions_namespace::raise_number_format_exception("empty string");
    uint32_t v = 0;
    bool overflow = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const int d = hex_digit_value(text[i]);
        if (d < 0)
            exceptions_namespace::raise_number_format_exception("illegal char 0x%02x in string \"%.*s\" at position %u",
                                                                text.byte(i), printed_length(text), text.ptr,
                                                                static_cast<unsigned>(i + 1));
        // The next shift would push out these top four bits if one is set. Testing the value and
        // not the length lets a text with leading zeros exceed 8 digits.
        if (v >> 28)
            overflow = true;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (overflow)
        exceptions_namespace::raise_number_format_exception("hex string \"%.*s\" out of range", printed_length(text),
                                                            text.ptr);
    return v;
}

int64_t parse_scaled_long(const lstr_t& text, const std::type_info& type, bool& overflow)
{
    overflow = false;
    const scaled_text_t s = scan_scaled(text, demangled(type));
    const uint64_t mag = scaled_magnitude(s, text, type, overflow);
    // The caller has to test overflow, because the 0 returned with it cannot be told from a parsed
    // zero.
    if (overflow)
        return 0;
    return signed_in_bounds(mag, s.negative, type, text);
}

uint64_t parse_scaled_ulong(const lstr_t& text, const std::type_info& type, bool& overflow)
{
    overflow = false;
    const scaled_text_t s = scan_scaled(text, demangled(type)); // a sign is skipped and ignored
    const uint64_t mag = scaled_magnitude(s, text, type, overflow);
    if (overflow)
        return 0;
    return unsigned_in_bounds(mag, type, text);
}

big::number parse_scaled_big(const lstr_t& text)
{
    const scaled_text_t s = scan_scaled(text, big_type_name);
    unsigned __int128 v = 0;
    if (!scaled_integer(s, big_limit, v))
        raise_range(text, big_type_name);
    return big_from(v, s.negative);
}

float parse_float(const lstr_t& text) { return parse_floating<float>(text); }
double parse_double(const lstr_t& text) { return parse_floating<double>(text); }
long double parse_long_double(const lstr_t& text) { return parse_floating<long double>(text); }

// ---------------------------------------------------------------- text reference conversions

int lstr_t::to_int(unsigned radix) const { return static_cast<int>(parse_signed_number(*this, radix, typeid(int))); }

long lstr_t::to_long(unsigned radix) const { return parse_signed_number(*this, radix, typeid(long)); }

unsigned long lstr_t::to_ulong(unsigned radix) const { return parse_number(*this, radix, typeid(unsigned long)); }

long double lstr_t::to_long_double() const { return parse_long_double(*this); }

unsigned long parse_ulong(const lstr_t& text, unsigned radix) { return text.to_ulong(radix); }

// ---------------------------------------------------------------- identifiers

bool sid_is_valid(const lstr_t& bytes) noexcept
{
    // Eight fixed bytes and four for each sub-authority counted in byte 1: with 5 of them, (5 + 2)
    // * 4 = 28. The length test comes first so that the byte reads stay inside the text.
    return bytes.len > 7 && bytes.byte(0) == 1 && bytes.len == (uint64_t{bytes.byte(1)} + 2) * 4;
}

std::string sid_to_string(const lstr_t& sid)
{
    if (!sid_is_valid(sid))
        return std::string();
    std::string s("S-");
    append_uint(s, sid.byte(0));
    // Bytes 2 to 7 hold the 48-bit authority, high byte first. If its top two bytes are zero the
    // rest fits a uint32_t and is written in decimal, otherwise the six bytes go out in hex.
    if (sid.byte(2) != 0 || sid.byte(3) != 0) {
        s += "-0x";
        s += to_hex(sid.ptr + 2, 6, true);
    } else {
        s += '-';
        append_uint(s,
                    (uint32_t{sid.byte(4)} << 24) | (uint32_t{sid.byte(5)} << 16) | (uint32_t{sid.byte(6)} << 8) |
                        sid.byte(7));
    }
    const unsigned count = sid.byte(1);
    for (unsigned k = 0; k < count; ++k) {
        // Sub-authorities start after the 8 fixed bytes and are stored low byte first, opposite to
        // the authority.
        const size_t at = 8 + 4 * size_t{k};
        s += '-';
        append_uint(s,
                    uint32_t{sid.byte(at)} | (uint32_t{sid.byte(at + 1)} << 8) | (uint32_t{sid.byte(at + 2)} << 16) |
                        (uint32_t{sid.byte(at + 3)} << 24));
    }
    return s;
}

std::string sid_from_string(const lstr_t& text)
{
    std::vector<lstr_t> tokens;
    text.split_to_vector('-', tokens);
    // Needs "S", revision 1, an authority and at least one sub-authority. The upper limit keeps
    // their number within the single byte that stores it.
    if (tokens.size() < 4 || tokens.size() - 3 >= 256 || !tokens[0].equals("S") || !tokens[1].equals("1"))
        return std::string();
    std::string out;
    try {
        // Radix 0 lets the "0x" form written by sid_to_string be read back; it also means that a
        // number with a leading 0 is octal.
        const uint64_t authority = parse_number(tokens[2], 0, typeid(uint64_t));
        if (authority >= uint64_t{1} << 48)
            return std::string();
        out += static_cast<char>(1);
        out += static_cast<char>(tokens.size() - 3);
        // High byte first here and low byte first for the sub-authorities below, the layout
        // sid_to_string reads.
        for (int shift = 40; shift >= 0; shift -= 8)
            out += static_cast<char>((authority >> shift) & 0xFF);
        for (size_t k = 3; k < tokens.size(); ++k) {
            const uint64_t sub = parse_number(tokens[k], 0, typeid(uint64_t));
            if (sub >= uint64_t{1} << 32)
                return std::string();
            for (int shift = 0; shift < 32; shift += 8)
                out += static_cast<char>((sub >> shift) & 0xFF);
        }
    } catch (const exceptions::impl::exception::shell&) {
        // A malformed number gives the same empty result as the other failures, and the bytes
        // gathered so far are dropped.
        return std::string();
    }
    return out;
}

std::string guid_to_string(const unsigned char* b)
{
    // Source index for each output byte, with -1 for a dash. The first three fields are stored low
    // byte first and so are read in reverse; the last eight bytes keep their order. b must point
    // to 16 readable bytes.
    static constexpr int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    std::string s;
    s.reserve(36);
    for (const int i : order) {
        if (i < 0) {
            s += '-';
        } else {
            s += hex_digit_upper(b[i] >> 4);
            s += hex_digit_upper(b[i] & 15);
        }
    }
    return s;
}

std::string escape_filter_value(const lstr_t& text)
{
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text.byte(i);
        // "(a*)" becomes "\28a\2A\29". The test works on bytes, so a multibyte UTF-8 character
        // turns into one escape for each of its bytes, while 0x7F passes through.
        if (c < 0x20 || c >= 0x80 || c == '(' || c == ')' || c == '*' || c == '\\') {
            s += '\\';
            s += hex_digit_upper(c >> 4);
            s += hex_digit_upper(c & 15);
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

} // namespace runtime
