#include "runtime/text/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Excerpt, Table)
{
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
    EXPECT_EQ(runtime::excerpt(std::string(10, '\n'), 3), "\\x0A\\x0A\\x0A... (10 bytes)");
    EXPECT_EQ(runtime::excerpt("abc", 3), "abc");
}

TEST(Excerpt, EveryByteAloneIsPrintable)
{
    for (int b = 0; b < 256; ++b) {
        const std::string out = runtime::excerpt(std::string(1, static_cast<char>(b)));
        for (char c : out)
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << b;
    }
}
