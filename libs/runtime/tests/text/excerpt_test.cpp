/*
 * Checks how raw bytes become readable text of bounded length. Fixed tables feed two renderers:
 * one writes control bytes and invalid UTF-8 as \xNN and keeps valid UTF-8, the other uses %
 * quoting. Both append the full byte count once something is cut.
 */
#include "runtime/text/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Excerpt, Table)
{
    // The bytes ED A0 80 would decode to a surrogate, which UTF-8 forbids, so each is escaped. The
    // input with a NUL is built with its length, or it would end after "a".
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"PING a%Sb \\x41", "PING a%Sb \\x41"},
        {"FOO\nError:\tFORGED", "FOO\\x0AError:\\x09FORGED"},
        {std::string("a\0b\r\x1b[2J\x7f", 9), "a\\x00b\\x0D\\x1B[2J\\x7F"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xff\xfe"
         "a\xc3",
         "\\xFF\\xFEa\\xC3"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::excerpt(c.in), c.out) << c.in;
}

TEST(Excerpt, LongTextIsCutWithItsLength)
{
    const std::string zeros(2u << 20, '0');
    EXPECT_EQ(runtime::excerpt(zeros), std::string(runtime::excerpt_limit, '0') + "... (2097152 bytes)");
    // This limit counts source bytes: 3 newlines pass and become 12 characters.
    EXPECT_EQ(runtime::excerpt(std::string(10, '\n'), 3), "\\x0A\\x0A\\x0A... (10 bytes)");
    EXPECT_EQ(runtime::excerpt("abc", 3), "abc");
}

// Bytes from outside in the protocol quoting: at most the limit shown, no quoted byte cut in two,
// and the count of the bytes when they are not all shown.
TEST(Excerpt, QuotedExcerptTable)
{
    // Here the limit counts quoted characters: with 3, "a%b" keeps a%P, but "ab%" would need 4 and
    // loses its last byte.
    const struct {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"", 256, "%Z"},
        {"Some Server", 256, "Some%SServer"},
        {"abcdef", 3, "abc... (6 bytes)"},
        {"a%b", 3, "a%P... (3 bytes)"},
        {"ab%", 3, "ab... (3 bytes)"},
        {"a\xff", 3, "a... (2 bytes)"},
        {std::string(60000, '\xff'), 256,
         [] {
             std::string shown;
             // A limit of 256 has room for 85 whole %FF, 255 characters; one more would need 258.
             for (int i = 0; i < 85; ++i)
                 shown += "%FF";
             return shown + "... (60000 bytes)";
         }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::quoted_excerpt(c.in.data(), c.in.size(), c.limit), c.out) << c.in.substr(0, 16);
}

TEST(Excerpt, EveryByteAloneIsPrintable)
{
    for (int b = 0; b < 256; ++b) {
        const std::string out = runtime::excerpt(std::string(1, static_cast<char>(b)));
        for (char c : out)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << b;
    }
}
