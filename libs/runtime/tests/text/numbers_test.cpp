/*
 * Checks number writers, parsers and identifier formatters of the runtime by comparing exact text,
 * values and error messages. Writers append to a string or fill a caller's buffer and return a
 * count, and the expected texts fix their width, case and rounding. Parser tests pass a radix and
 * a typeid, and failing calls run inside number_error, which turns the raised exception into a
 * string that can be compared. Big values go through big_text for the same reason. The tests share
 * no state, so they can run in any order.
 */
#include "runtime/text/numbers.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "runtime/log/exceptions.hpp"

using runtime::lstr_t;

namespace {

// Runs f and returns the reason of the number-format error it raises.
template <class F> std::string number_error(F f)
{
    try {
        f();
    } catch (const exceptions_namespace::number_format_exception::shell& e) {
        // The text is copied into the returned string, so it outlives the exception object.
        return e.what();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        // The prefix keeps a caller's mistake, such as radix 2, apart from malformed input;
        // without it a test could not tell which exception type was raised.
        return std::string("BUG: ") + e.what();
    }
    // Reached when f returns normally, so a missing exception shows up as a text mismatch.
    // Exceptions of other types pass through and fail the test in gtest.
    return "no error";
}

std::string big_text(const runtime::big::number& n)
{
    // append_big adds to the end of its target, so the string has to start empty for the result to
    // be the number alone.
    std::string s;
    runtime::append_big(n, s);
    return s;
}

} // namespace

// ---------------------------------------------------------------- writers

TEST(Numbers, DecimalWriters)
{
    // The writers append, which is why s is cleared between checks and why several results can
    // later be joined with blanks and compared in one go.
    std::string s;
    runtime::append_int(s, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(s, "-2147483648");
    s.clear();
    // The expected text assumes a 64-bit long; on a platform where long has 32 bits this check
    // would fail.
    runtime::append_long(s, std::numeric_limits<long>::min());
    EXPECT_EQ(s, "-9223372036854775808");
    s.clear();
    runtime::append_long(s, std::numeric_limits<long long>::max());
    EXPECT_EQ(s, "9223372036854775807");
    s.clear();
    runtime::append_u64(s, 0UL);
    EXPECT_EQ(s, "0");
    s.clear();
    runtime::append_u64(s, std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(s, "18446744073709551615");
    s.clear();
    runtime::append_uint(s, 4294967295u);
    s += ' ';
    runtime::append_short(s, -32768);
    s += ' ';
    runtime::append_ushort(s, 65535);
    s += ' ';
    // A char of -1 must print as the byte value 255, whether plain char is signed or not on the
    // platform.
    runtime::append_uchar(s, static_cast<char>(-1));
    s += ' ';
    runtime::append_uchar(s, static_cast<unsigned char>(7));
    EXPECT_EQ(s, "4294967295 -32768 65535 255 7");

    char buffer[32];
    // The buffer writers report how many characters they wrote. The checks build their strings
    // from that count and do not rely on a terminating null.
    EXPECT_EQ(runtime::format_int(buffer, -5), 2u);
    EXPECT_EQ(std::string(buffer, 2), "-5");
    EXPECT_EQ(runtime::u32_to_chars(buffer, 4294967295u), 10u);
    EXPECT_EQ(std::string(buffer, 10), "4294967295");
    EXPECT_EQ(runtime::format_ulong(buffer, 18446744073709551615ULL), 20u);
    // Written as a subtraction because 9223372036854775808 does not fit in long, and the minus
    // sign is applied after the literal has been read.
    EXPECT_EQ(runtime::format_long(buffer, -9223372036854775807L - 1), 20u);
    EXPECT_EQ(std::string(buffer, 20), "-9223372036854775808");
    EXPECT_EQ(runtime::format_int(buffer, 0), 1u);
    EXPECT_EQ(buffer[0], '0');
    // Every digit count, against the standard library.
    uint64_t v = 1;
    // v runs through 1, 11, 112, 1123 up to the 20-digit 11234567890123456789, which still fits in
    // 64 bits. In the first pass v - 1 covers zero. The step after the last pass wraps, which is
    // well defined for unsigned values, and its result is not compared.
    for (int i = 0; i < 20; ++i, v = v * 10 + (i % 10)) {
        EXPECT_EQ(runtime::to_string(v), std::to_string(v));
        EXPECT_EQ(runtime::to_string(v - 1), std::to_string(v - 1));
    }
}

TEST(Numbers, HexWriters)
{
    // The first flag selects lower-case letters and the second adds the 0x prefix. The width is
    // fixed at 8 digits for 32 bits and 16 for 64 bits, padded with zeros.
    EXPECT_EQ(runtime::hex32_string(31, false, true), "0x0000001F");
    EXPECT_EQ(runtime::hex32_string(0xabcdef12u), "ABCDEF12");
    EXPECT_EQ(runtime::hex64_string(0xABCu), "0000000000000ABC");
    EXPECT_EQ(runtime::hex64_string(0xABCu, true, true), "0x0000000000000abc");
    std::string s;
    // The flags do not have the meaning they have in hex64_string: true and false there would
    // leave out the prefix, while here 0x appears in both calls and just the letter case changes.
    runtime::append_hex64(255, s, true, false);
    EXPECT_EQ(s, "0x00000000000000ff");
    s.clear();
    runtime::append_hex64(255, s, false, true);
    EXPECT_EQ(s, "0x00000000000000FF");
    EXPECT_EQ(runtime::hex_digit(11), 'b');
    EXPECT_EQ(runtime::hex_digit_upper(11), 'B');
}

TEST(Numbers, SizeToString)
{
    // One decimal is shown unless it is zero. 1124 bytes are about 1.098 KiB and give 1.1, while
    // 2047 bytes are about 1.999 KiB and give 1.9, so the fraction does not carry into the whole
    // part. PiB is the unit even for 2^62 bytes: 2^62 / 2^50 = 4096.
    struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1KiB"},
        {1124, "1.1KiB"},
        {1536, "1.5KiB"},
        {2047, "1.9KiB"},
        {1048576, "1MiB"},
        {5 * 1048576ULL, "5MiB"},
        {1ULL << 40, "1TiB"},
        {1ULL << 62, "4096PiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::size_to_string(c.bytes), c.text) << c.bytes;
}

TEST(Numbers, Grouping)
{
    EXPECT_EQ(runtime::group_digits("1234567", 0, 3, "'", ' '), "1'234'567");
    EXPECT_EQ(runtime::group_digits("123", 0, 3, "'", ' '), "123");
    // The width counts separators too: 1,234 has five characters, so a width of 6 adds one fill
    // character. A width of 0 adds none.
    EXPECT_EQ(runtime::group_digits("1234", 6, 3, ",", '*'), "*1,234");
    // Nine characters including the two separators, padded with two blanks to reach 11.
    EXPECT_EQ(runtime::to_grouped_string(1234567, 11, ' '), "  1'234'567");
    EXPECT_EQ(runtime::to_grouped_string(0), "0");
    EXPECT_EQ(runtime::to_string(42), "42");
}

TEST(Numbers, FloatingWriters)
{
    std::string s;
    // Values are written with six decimals up to a bound and in exponent form above it. The
    // magnitude decides, so -1e21 switches form just as 1e21 does, and the same rule holds for
    // long double.
    runtime::append_double(s, 1.5);
    s += ' ';
    runtime::append_double(s, 1e21);
    s += ' ';
    runtime::append_double(s, -1e21);
    s += ' ';
    runtime::append_float(s, 2.5f);
    s += ' ';
    runtime::append_long_double(s, 0.25L);
    s += ' ';
    runtime::append_long_double(s, 1e30L);
    s += ' ';
    runtime::append_double(s, std::numeric_limits<double>::infinity());
    EXPECT_EQ(s, "1.500000 1e+21 -1e+21 2.500000 0.250000 1e+30 inf");
    s.clear();
    runtime::append_double(s, 1e20); // not above the bound
    EXPECT_EQ(s, "100000000000000000000.000000");
}

// ---------------------------------------------------------------- integer parsers

TEST(Numbers, ParseNumberEveryRadix)
{
    // Radix 0 lets the text choose: 0x means hex, a leading 0 octal and the rest decimal, so 017
    // gives 1 * 8 + 7 = 15. An explicit radix reads a leading zero as a plain digit, so 010 in
    // radix 16 is 16. A lone sign or a bare 0x counts as zero, not as an error. The long octal row
    // is a 1 followed by 21 sevens, 1 + 21 * 3 = 64 set bits.
    struct {
        const char* text;
        unsigned radix;
        uint64_t value;
    } cases[] = {
        {"0x1F", 0, 31},
        {"0X1f", 0, 31},
        {"017", 0, 15},
        {"0", 0, 0},
        {"0x", 0, 0},
        {"+42", 0, 42},
        {"42", 0, 42},
        {"+", 0, 0},
        {"777", 8, 511},
        {"+17", 8, 15},
        {"0017", 8, 15},
        {"123", 10, 123},
        {"0123", 10, 123},
        {"ff", 16, 255},
        {"FF", 16, 255},
        {"+a", 16, 10},
        {"010", 16, 16},
        {"99", 0, 99},
        {"18446744073709551615", 10, UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX},
        {"01777777777777777777777", 0, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::parse_number(c.text, c.radix, typeid(unsigned long)), c.value) << c.text << " #" << c.radix;
}

TEST(Numbers, ParseSignedNumber)
{
    // The sign is applied to the whole magnitude: -17 in radix 8 is -(8 + 7) = -15. The most
    // negative value has a magnitude one above INT64_MAX, so it must be accepted here although the
    // same digits without the minus are refused in OutOfRange.
    struct {
        const char* text;
        unsigned radix;
        int64_t value;
    } cases[] = {
        {"-12", 0, -12},
        {"-", 0, 0},
        {"-0", 10, 0},
        {"-17", 8, -15},
        {"-ff", 16, -255},
        {"0x10", 0, 16},
        {"-9223372036854775808", 10, INT64_MIN},
        {"9223372036854775807", 10, INT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::parse_signed_number(c.text, c.radix, typeid(long)), c.value) << c.text;
}

TEST(Numbers, ParseErrors)
{
    // Positions count from 1. A printable byte is shown quoted with its hex code, other bytes as a
    // two-digit \x form. In 08 the leading zero has already selected octal, which makes the 8
    // invalid. A 0x prefix is not recognised after a minus, nor is a sign after the prefix. Empty
    // text is reported before the radix is checked, as the two rows with radix 2 show.
    struct {
        const char* text;
        unsigned radix;
        bool is_signed;
        const char* error;
    } cases[] = {
        {"08", 0, false, "invalid character '8' (0x38) in \"unsigned long\" number \"08\" at position 2"},
        {"-1", 0, false, "invalid character '-' (0x2d) in \"unsigned long\" number \"-1\" at position 1"},
        {" 1", 0, false, "invalid character ' ' (0x20) in \"unsigned long\" number \" 1\" at position 1"},
        {"12a", 0, false, "invalid character 'a' (0x61) in \"unsigned long\" number \"12a\" at position 3"},
        {"1\t", 10, false, "invalid character \\x09 in \"unsigned long\" number \"1\t\" at position 2"},
        {"1\xff", 16, false, "invalid character \\xff in \"unsigned long\" number \"1\xff\" at position 2"},
        {"-0x10", 0, true, "invalid character 'x' (0x78) in \"long\" number \"-0x10\" at position 3"},
        {"0x-1", 0, true, "invalid character '-' (0x2d) in \"long\" number \"0x-1\" at position 3"},
        {"0x1f", 16, false, "invalid character 'x' (0x78) in \"unsigned long\" number \"0x1f\" at position 2"},
        {"78", 8, false, "invalid character '8' (0x38) in \"unsigned long\" number \"78\" at position 2"},
        {"1f", 10, true, "invalid character 'f' (0x66) in \"long\" number \"1f\" at position 2"},
        {"fg", 16, false, "invalid character 'g' (0x67) in \"unsigned long\" number \"fg\" at position 2"},
        {"1 ", 10, false, "invalid character ' ' (0x20) in \"unsigned long\" number \"1 \" at position 2"},
        {"", 0, false, "scanned number empty"},
        {"", 2, false, "scanned number empty"},
        {"", 16, true, "scanned number empty"},
        {"12", 2, false, "BUG: invalid conversion radix #2"},
        {"12", 36, true, "BUG: invalid conversion radix #36"},
    };
    for (const auto& c : cases) {
        const lstr_t text(c.text);
        EXPECT_EQ(number_error([&] {
                      // Both the parser and the typeid follow is_signed, since the message quotes
                      // the name of the type passed in.
                      if (c.is_signed)
                          runtime::parse_signed_number(text, c.radix, typeid(long));
                      else
                          runtime::parse_number(text, c.radix, typeid(unsigned long));
                  }),
                  c.error)
            << c.text;
    }
}

// Values that do not fit 64 bits, or the type the caller names, are errors,
// never wrapped or truncated.
TEST(Numbers, OutOfRange)
{
    // This is 2^64, one past the largest value; the hex row below, a 1 and sixteen zeros, is the
    // same number.
    EXPECT_EQ(number_error([] { runtime::parse_number("18446744073709551616", 10, typeid(unsigned long)); }),
              "\"unsigned long\" number \"18446744073709551616\" out of range");
    EXPECT_EQ(number_error([] { runtime::parse_number("0x10000000000000000", 0, typeid(unsigned long)); }),
              "\"unsigned long\" number \"0x10000000000000000\" out of range");
    // The parser yields a 64-bit result, so the narrower limit comes from the typeid alone: 2^32
    // is refused for unsigned int, and 2^32 - 1 in the next check is accepted.
    EXPECT_EQ(number_error([] { runtime::parse_number("4294967296", 10, typeid(unsigned int)); }),
              "\"unsigned int\" number \"4294967296\" out of range");
    EXPECT_EQ(runtime::parse_number("4294967295", 10, typeid(unsigned int)), 4294967295u);
    EXPECT_EQ(number_error([] { runtime::parse_number("65536", 10, typeid(unsigned short)); }),
              "\"unsigned short\" number \"65536\" out of range");
    EXPECT_EQ(number_error([] { runtime::parse_signed_number("9223372036854775808", 10, typeid(long)); }),
              "\"long\" number \"9223372036854775808\" out of range");
    EXPECT_EQ(number_error([] { runtime::parse_signed_number("-9223372036854775809", 10, typeid(long)); }),
              "\"long\" number \"-9223372036854775809\" out of range");
    // The minus is valid syntax for the signed parser, so the failure is one of range: -1 lies
    // below zero, the least unsigned int.
    EXPECT_EQ(number_error([] { runtime::parse_signed_number("-1", 10, typeid(unsigned int)); }),
              "\"unsigned int\" number \"-1\" out of range");
    EXPECT_EQ(runtime::parse_signed_number("-2147483648", 10, typeid(int)), INT32_MIN);
    EXPECT_EQ(number_error([] { lstr_t("2147483648").to_int(); }), "\"int\" number \"2147483648\" out of range");
    EXPECT_EQ(number_error([] { lstr_t("-2147483649").to_int(); }), "\"int\" number \"-2147483649\" out of range");
    // A bad character is reported before an overflow.
    EXPECT_EQ(number_error([] { runtime::parse_number("99999999999999999999x", 10, typeid(unsigned long)); }),
              "invalid character 'x' (0x78) in \"unsigned long\" number \"99999999999999999999x\" at position 21");
}

TEST(Numbers, TextReferenceConversions)
{
    EXPECT_EQ(lstr_t("-42").to_int(), -42);
    EXPECT_EQ(lstr_t("0x10").to_int(0), 16);
    EXPECT_EQ(lstr_t("-42").to_long(), -42L);
    EXPECT_EQ(lstr_t("42").to_ulong(), 42UL);
    EXPECT_EQ(lstr_t("ff").to_ulong(16), 255UL);
    EXPECT_EQ(runtime::parse_ulong("017", 0), 15UL);
    EXPECT_EQ(lstr_t("2.5").to_long_double(), 2.5L);
    // An unsigned conversion refuses the minus sign as a character; it does not wrap -1 to a huge
    // value.
    EXPECT_EQ(number_error([] { lstr_t("-1").to_ulong(); }),
              "invalid character '-' (0x2d) in \"unsigned long\" number \"-1\" at position 1");
}

TEST(Numbers, DigitValues)
{
    // The result is the digit's value, or -1 when the character is no digit in that radix. Letters
    // count in either case, so F gives 15 in radix 16, while a is refused in radix 10.
    EXPECT_EQ(runtime::digit_value('7', 8), 7);
    EXPECT_EQ(runtime::digit_value('8', 8), -1);
    EXPECT_EQ(runtime::digit_value('9', 10), 9);
    EXPECT_EQ(runtime::digit_value('a', 10), -1);
    EXPECT_EQ(runtime::digit_value('a', 16), 10);
    EXPECT_EQ(runtime::digit_value('F', 16), 15);
    EXPECT_EQ(runtime::digit_value('g', 16), -1);
    // Zero maps to 10 here, although the parsers given radix 0 look at the prefix first. An
    // unsupported radix is a caller error and raises the BUG exception.
    EXPECT_EQ(runtime::conversion_radix(0), 10u);
    EXPECT_EQ(runtime::conversion_radix(16), 16u);
    EXPECT_THROW(runtime::conversion_radix(3), exceptions_namespace::BUG_exception::shell);
}

TEST(Numbers, ParseHex)
{
    EXPECT_EQ(runtime::parse_hex("1a2B"), 0x1A2Bu);
    EXPECT_EQ(runtime::parse_hex("FFFFFFFF"), 0xFFFFFFFFu);
    // Nine characters are fine because the limit applies to the value, not to the length; leading
    // zeros cost nothing.
    EXPECT_EQ(runtime::parse_hex("000000001"), 1u);
    // No prefix is accepted, so the x itself is the offending character, at position 2 counted
    // from 1.
    EXPECT_EQ(number_error([] { runtime::parse_hex("0x10"); }), "illegal char 0x78 in string \"0x10\" at position 2");
    EXPECT_EQ(number_error([] { runtime::parse_hex("-1"); }), "illegal char 0x2d in string \"-1\" at position 1");
    EXPECT_EQ(number_error([] { runtime::parse_hex(""); }), "empty string");
    // More than 32 bits of value is an error rather than the last eight digits.
    EXPECT_EQ(number_error([] { runtime::parse_hex("123456789"); }), "hex string \"123456789\" out of range");
}

// ---------------------------------------------------------------- big numbers

TEST(Numbers, BigNumbers)
{
    // This is 2^128 - 2, the largest value the parser accepts.
    EXPECT_EQ(big_text(runtime::parse_big_number("340282366920938463463374607431768211454", 10)),
              "340282366920938463463374607431768211454");
    EXPECT_EQ(big_text(runtime::parse_big_number("-123", 0)), "-123");
    EXPECT_EQ(big_text(runtime::parse_big_number("0x10", 0)), "16");
    EXPECT_EQ(big_text(runtime::parse_big_number("0", 0)), "0");
    // Eighteen hex digits f are 72 set bits, so the magnitude is 2^72 - 1.
    EXPECT_EQ(big_text(runtime::parse_big_number("-ffffffffffffffffff", 16)), "-4722366482869645213695");
    EXPECT_EQ(number_error([] { runtime::parse_big_number("12z", 10); }),
              "invalid character 'z' (0x7a) in \"runtime::big::number\" number \"12z\" at position 3");
    // 2^128 - 1 equals the modulus of the arithmetic, where it would be the same as zero, so it is
    // refused although it fits in 128 bits.
    EXPECT_EQ(number_error([] { runtime::parse_big_number("340282366920938463463374607431768211455", 10); }),
              "\"runtime::big::number\" number \"340282366920938463463374607431768211455\" out of range");
    EXPECT_EQ(number_error([] { runtime::parse_big_number("", 10); }), "scanned number empty");

    const runtime::big::number n = runtime::parse_big_number("255", 10);
    // 128 bits take 32 hex digits: 30 zeros and then FF.
    EXPECT_EQ(runtime::big_hex_string(n), std::string(30, '0') + "FF");
    EXPECT_EQ(runtime::big_hex_string(n, true, true), "0x" + std::string(30, '0') + "ff");
    char buffer[45];
    const runtime::big::number neg = runtime::parse_big_number("-99", 10);
    // format_big fills the buffer while the arguments are evaluated, before the string constructor
    // reads from it. The buffer argument is just a pointer, so the order of the two arguments does
    // not matter.
    EXPECT_EQ(std::string(buffer, runtime::format_big(neg, buffer)), "-99");
    // Arithmetic stays within 128 bits: (2^128 - 2) + 3 wraps modulo 2^128 - 1.
    const runtime::big::number top = runtime::parse_big_number("340282366920938463463374607431768211454", 10);
    // The sum is 2^128 + 1, and taking away 2^128 - 1 leaves 2.
    EXPECT_EQ(big_text(top + runtime::big::number(3)), "2");
    EXPECT_EQ(big_text(runtime::big::number::power(runtime::big::number(10), runtime::big::number(3))), "1000");
    EXPECT_TRUE(runtime::big::number(2) < runtime::big::number(3));
}

// ---------------------------------------------------------------- scaled parsers

TEST(Numbers, ScaledIntegers)
{
    // The exponent is applied before the fraction is cut off towards zero: 2.25E1 is 22.5 and
    // gives 22, and its negative gives -22. That order also lets 0.000001e6 reach 1. A comma works
    // as a decimal point, and an exponent with a sign but no digits counts as zero.
    struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"12.75", 12}, {"1.5e3", 1500}, {"2.25E1", 22},    {"-2.25E1", -22}, {"3,5E2", 350},
        {"1e+", 1},    {"1.5e-1", 0},   {"150e-2", 1},     {"+7", 7},        {"0.000001e6", 1},
        {"1.e2", 100}, {"12", 12},      {"1.2345e2", 123}, {"-", 0},         {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) {
        // Starting with true proves that the parser clears the flag on success.
        bool overflow = true;
        EXPECT_EQ(runtime::parse_scaled_long(c.text, typeid(long), overflow), c.value) << c.text;
        EXPECT_FALSE(overflow) << c.text;
    }
    bool overflow = false;
    EXPECT_EQ(runtime::parse_scaled_ulong("-5", typeid(unsigned long), overflow), 5u);
    // An exponent too far out in either direction yields 0 and sets the flag without raising an
    // error. In contrast, 2e19 in ScaledErrors can be scaled but exceeds its type, and that raises
    // an exception.
    EXPECT_EQ(runtime::parse_scaled_long("1e25", typeid(long), overflow), 0);
    EXPECT_TRUE(overflow);
    EXPECT_EQ(runtime::parse_scaled_ulong("5e-20", typeid(unsigned long), overflow), 0u);
    EXPECT_TRUE(overflow);
}

TEST(Numbers, ScaledErrors)
{
    bool overflow = false;
    // A bare e is an error, whereas 1e+ is accepted in ScaledIntegers; the sign makes the
    // difference.
    EXPECT_EQ(number_error([&] { runtime::parse_scaled_long("1e", typeid(long), overflow); }),
              "empty exponent in \"long\" number \"1e\"");
    EXPECT_EQ(number_error([&] { runtime::parse_scaled_long("1.2.3", typeid(long), overflow); }),
              "invalid character '.' (0x2e) in \"long\" number \"1.2.3\" at position 4");
    EXPECT_EQ(number_error([&] { runtime::parse_scaled_long("1e5e", typeid(long), overflow); }),
              "invalid character 'e' (0x65) in \"long\" number \"1e5e\" at position 4");
    EXPECT_EQ(number_error([&] { runtime::parse_scaled_long("", typeid(long), overflow); }), "scanned number empty");
    // 2e18 fits in 64 bits, so the refusal comes from the int passed as typeid.
    EXPECT_EQ(number_error([&] { runtime::parse_scaled_long("2e18", typeid(int), overflow); }),
              "\"int\" number \"2e18\" out of range");
    // The largest unsigned 64-bit value is about 1.8e19, so 2e19 is just too big.
    EXPECT_EQ(number_error([&] { runtime::parse_scaled_ulong("2e19", typeid(unsigned long), overflow); }),
              "\"unsigned long\" number \"2e19\" out of range");
    EXPECT_EQ(number_error([] { runtime::parse_double("1,5x"); }),
              "invalid character 'x' (0x78) in \"double\" number \"1,5x\" at position 4");
    EXPECT_EQ(number_error([] { runtime::parse_float("e"); }), "empty exponent in \"float\" number \"e\"");
}

TEST(Numbers, ScaledFloating)
{
    // Scaling by a power of ten may round, so these checks allow a few units in the last place
    // instead of demanding identical bits.
    EXPECT_DOUBLE_EQ(runtime::parse_double("12.75"), 12.75);
    EXPECT_DOUBLE_EQ(runtime::parse_double("2.25E1"), 22.5);
    EXPECT_DOUBLE_EQ(runtime::parse_double("3,5E2"), 350.0);
    EXPECT_DOUBLE_EQ(runtime::parse_double("1.5e-1"), 0.15);
    EXPECT_DOUBLE_EQ(runtime::parse_double("-4"), -4.0);
    EXPECT_FLOAT_EQ(runtime::parse_float("0.5"), 0.5f);
    // Values too large for the type become its largest finite value with the sign kept, not
    // infinity, and values too small become zero. Nothing is raised in either case.
    EXPECT_EQ(runtime::parse_float("1e39"), FLT_MAX);
    EXPECT_EQ(runtime::parse_double("1e400"), DBL_MAX);
    EXPECT_EQ(runtime::parse_double("-1e400"), -DBL_MAX);
    EXPECT_EQ(runtime::parse_double("1e-400"), 0.0);
    // Needs a long double with a wider exponent range than double, because 1e400 is beyond
    // DBL_MAX. The check is on the relative error, as an absolute one would mean little at this
    // size.
    EXPECT_LT(std::fabs(runtime::parse_long_double("1e400") / 1e400L - 1), 1e-15L);
    EXPECT_EQ(big_text(runtime::parse_scaled_big("1.5e30")), "1500000000000000000000000000000");
    EXPECT_EQ(big_text(runtime::parse_scaled_big("-12.9")), "-12");
    // The limit is near 3.4e38, so 1e40 cannot be held and raises an error instead of wrapping.
    EXPECT_EQ(number_error([] { runtime::parse_scaled_big("1e40"); }),
              "\"runtime::big::number\" number \"1e40\" out of range");
}

// ---------------------------------------------------------------- identifiers

TEST(Numbers, Sids)
{
    // The length is passed because the data holds zero bytes, at which a plain C string would end.
    // The bytes are revision 1, a count of 2, a six-byte big-endian authority 5, then two
    // little-endian 32-bit values: 0x20 = 32 and 0x220 = 544.
    const std::string admins("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x20\x02\x00\x00", 16);
    EXPECT_TRUE(runtime::sid_is_valid(admins));
    EXPECT_EQ(runtime::sid_to_string(admins), "S-1-5-32-544");
    EXPECT_EQ(runtime::sid_from_string("S-1-5-32-544"), admins);
    // An authority this large is written in hex, while the small one above is decimal. Reading the
    // text back must restore the same bytes.
    const std::string wide("\x01\x01\x12\x34\x56\x78\x9a\xbc\xff\xff\xff\xff", 12);
    EXPECT_EQ(runtime::sid_to_string(wide), "S-1-0x123456789ABC-4294967295");
    EXPECT_EQ(runtime::sid_from_string("S-1-0x123456789ABC-4294967295"), wide);
    // Twelve bytes hold one 32-bit value where the count byte promises two, so the length check
    // fails.
    EXPECT_FALSE(runtime::sid_is_valid(admins.substr(0, 12)));
    EXPECT_EQ(runtime::sid_to_string(admins.substr(0, 12)), "");
    // Bad text gives an empty string, not an exception. The cases are a missing sub-value, a
    // revision other than 1, a sub-value above 32 bits, an authority above 48 bits and a
    // non-digit.
    EXPECT_EQ(runtime::sid_from_string("S-1-5"), "");
    EXPECT_EQ(runtime::sid_from_string("S-2-5-1"), "");
    EXPECT_EQ(runtime::sid_from_string("S-1-5-4294967296"), "");
    EXPECT_EQ(runtime::sid_from_string("S-1-0x1000000000000-1"), "");
    EXPECT_EQ(runtime::sid_from_string("S-1-5-x"), "");
}

TEST(Numbers, GuidAndFilter)
{
    unsigned char guid[16];
    for (int i = 0; i < 16; ++i)
        guid[i] = static_cast<unsigned char>(i * 17);
    // The bytes are 00, 11, 22 up to FF. The first four and the next two pairs are printed in
    // reverse, as little-endian fields, and the last eight in storage order.
    EXPECT_EQ(runtime::guid_to_string(guid), "33221100-5544-7766-8899-AABBCCDDEEFF");
    // Parentheses, the asterisk, the backslash, the control byte 01 and the high byte 80 become a
    // backslash and two upper-case hex digits. The blank, the tilde and 7F stay as they are.
    EXPECT_EQ(runtime::escape_filter_value(std::string("a(b)*\\\x01\x80 ~\x7f", 11)),
              "a\\28b\\29\\2A\\5C\\01\\80 ~\x7f");
}
