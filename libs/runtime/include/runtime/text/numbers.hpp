// Number texts: decimal and hex writers, sizes, digit grouping, and parsers of
// integer, big-integer and scaled decimal texts held in text references.
//
// Parse failures raise exceptions_namespace::number_format_exception with a
// text naming the target type, the whole input and the 1-based position of
// the bad character; a value that does not fit 64 bits, or the target type
// named by the caller, raises it as well. A bad radix raises BUG_exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "runtime/crypto/big.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {

// ---------------------------------------------------------------- digits

// '0'..'9' for 0..9, 'a'..'f' (hex_digit) or 'A'..'F' (hex_digit_upper) above.
constexpr char hex_digit(unsigned v) noexcept { return static_cast<char>(v > 9 ? v + 87 : v + '0'); }
constexpr char hex_digit_upper(unsigned v) noexcept { return static_cast<char>(v > 9 ? v + 55 : v + '0'); }

// Value of a digit character in radix 8, 10 or 16; -1 when it is none.
int digit_value(char c, unsigned radix) noexcept;

// 0 and 10 give 10, 8 gives 8, 16 gives 16; anything else raises BUG_exception.
unsigned conversion_radix(unsigned radix);

// ---------------------------------------------------------------- decimal writers
// Buffer writers write no NUL and return the number of characters written;
// the caller reserves the longest text (10, 11, 20, 20 characters).

size_t u32_to_chars(char* buffer, uint32_t value) noexcept;
size_t format_int(char* buffer, int32_t value) noexcept;
size_t format_ulong(char* buffer, unsigned long value) noexcept;
size_t format_ulong(char* buffer, unsigned long long value) noexcept;
size_t format_long(char* buffer, long value) noexcept;
size_t format_long(char* buffer, long long value) noexcept;

void append_uchar(std::string& text, unsigned char value);
void append_uchar(std::string& text, char value); // its byte value 0..255
void append_ushort(std::string& text, uint16_t value);
void append_short(std::string& text, int16_t value);
void append_uint(std::string& text, uint32_t value);
void append_int(std::string& text, int32_t value);
void append_u64(std::string& text, unsigned long value);
void append_u64(std::string& text, unsigned long long value);
void append_long(std::string& text, long value);
void append_long(std::string& text, long long value);

// The decimal text of a value; grouped by three digits with "'" and padded on
// the left with fill up to min_width.
std::string to_string(uint64_t value);
std::string to_grouped_string(uint64_t value, size_t min_width = 0, char fill = ' ');

// ---------------------------------------------------------------- other writers

void append_float(std::string& text, float value);
void append_double(std::string& text, double value);
void append_long_double(std::string& text, long double value);

// "0x" and exactly 16 hex digits (the prefix is written once, whatever prefix says).
void append_hex64(uint64_t value, std::string& text, bool lower_case = false, bool prefix = false);
// Exactly 8 (16) hex digits, preceded by "0x" when prefix is set.
std::string hex32_string(uint32_t value, bool lower_case = false, bool prefix = false);
std::string hex64_string(uint64_t value, bool lower_case = false, bool prefix = false);

// "512B", "1KiB", "1.5KiB", ... "4096PiB".
std::string size_to_string(uint64_t bytes);

// Groups text from the right by group characters with separator between the
// groups, then pads on the left with fill up to min_width (0: no padding).
std::string group_digits(const lstr_t& text, size_t min_width, unsigned group, const lstr_t& separator, char fill);

void append_big(const big::number& value, std::string& text);
size_t format_big(const big::number& value, char* buffer); // at most 45 characters, no NUL
std::string big_hex_string(const big::number& value, bool lower_case = false, bool prefix = false);

// ---------------------------------------------------------------- parsers

// type names the caller's target type in error texts and bounds the value.
// Radix 0 chooses by prefix: "0x"/"0X" hex, "0" octal, else decimal.
uint64_t parse_number(const lstr_t& text, unsigned radix, const std::type_info& type);
int64_t parse_signed_number(const lstr_t& text, unsigned radix, const std::type_info& type);
big::number parse_big_number(const lstr_t& text, unsigned radix);
// Up to eight hex digits, no prefix and no sign.
uint32_t parse_hex(const lstr_t& text);

// [sign] digits [('.' | ',') digits] [('E' | 'e') [sign] digits]. overflow is
// cleared first and set (with the result 0) when the power of ten cannot be
// represented.
int64_t parse_scaled_long(const lstr_t& text, const std::type_info& type, bool& overflow);
uint64_t parse_scaled_ulong(const lstr_t& text, const std::type_info& type, bool& overflow);
big::number parse_scaled_big(const lstr_t& text);
float parse_float(const lstr_t& text);
double parse_double(const lstr_t& text);
long double parse_long_double(const lstr_t& text);

// ---------------------------------------------------------------- identifiers

// Security identifiers in byte form: revision, count n, 6 authority bytes
// (big-endian), n little-endian 32-bit sub-authorities.
bool sid_is_valid(const lstr_t& bytes) noexcept;
std::string sid_to_string(const lstr_t& sid);    // "S-1-5-32-544"; empty for a malformed SID
std::string sid_from_string(const lstr_t& text); // byte form; empty on error
std::string guid_to_string(const unsigned char* bytes16);
std::string escape_filter_value(const lstr_t& text);

} // namespace runtime
