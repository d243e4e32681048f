// Base64: RFC 4648 vectors, line-broken text and malformed input.
#include <gtest/gtest.h>

#include <string>

#include "runtime/crypto/base64.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using runtime::security::base64::decode;
using runtime::security::base64::encode;

// Checks Base64 encoding and decoding against fixed pairs, round trips and bad input. Both library
// calls append to the string they are given, so enc and dec start from an empty one to return just
// the converted text.
std::string enc(const std::string& s)
{
    std::string out;
    encode(runtime::lstr_t(s), out);
    return out;
}
std::string dec(const std::string& s)
{
    std::string out;
    decode(runtime::lstr_t(s), out);
    return out;
}

TEST(Base64, Rfc4648Vectors)
{
    const char* const table[][2] = {{"", ""},
                                    {"f", "Zg=="},
                                    {"fo", "Zm8="},
                                    {"foo", "Zm9v"},
                                    {"foob", "Zm9vYg=="},
                                    {"fooba", "Zm9vYmE="},
                                    {"foobar", "Zm9vYmFy"}};
    for (const auto& row : table) {
        EXPECT_EQ(enc(row[0]), row[1]);
        EXPECT_EQ(dec(row[1]), row[0]);
    }
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once.
    const std::string binary("\x00\xff\xfe\x80\x7f", 5);
    EXPECT_EQ(dec(enc(binary)), binary);
}

TEST(Base64, NoLineBreaksAndAppends)
{
    const std::string hundred(100, '\x01');
    const std::string text = enc(hundred);
    // 100 bytes are 33 groups of three and one byte over, so 34 groups of four characters.
    EXPECT_EQ(text.size(), 136u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::string out = "prefix:";
    encode(runtime::lstr_t("foo"), out);
    EXPECT_EQ(out, "prefix:Zm9v");
    out = "x";
    decode(runtime::lstr_t("Zm9v"), out);
    EXPECT_EQ(out, "xfoo");
}

TEST(Base64, BrokenLinesAndBlanks)
{
    const std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
    const std::string text = enc(data);
    std::string broken;
    // The 56 bytes encode to 76 characters, so this makes nine lines of 8 and a last one of 4,
    // where substr stops at the end.
    for (std::size_t i = 0; i < text.size(); i += 8)
        broken += text.substr(i, 8) + "\r\n";
    EXPECT_EQ(dec(broken), data);
    EXPECT_EQ(dec(" \t\n" + text + " \n\n"), data);
}

TEST(Base64, MalformedTextRaises)
{
    // In turn: a foreign character, an incomplete group, data after padding within a group, a
    // group after a padded one, too much padding, and a bad character after a blank.
    for (const char* bad : {"Zm9v!Zm9v", "Zm9", "Zm=v", "Zm9vYg==Zm9v", "Zg===", "Zm9v Z$=="}) {
        std::string out = "keep";
        try {
            decode(runtime::lstr_t(bad), out);
            ADD_FAILURE() << bad;
        } catch (const exceptions_namespace::base64_exception::shell& e) {
            EXPECT_STREQ(e.what(), "invalid base64 data");
        }
        // Some cases begin with a valid "Zm9v", so this also shows that a failed decode adds no
        // partial result.
        EXPECT_EQ(out, "keep") << bad;
    }
}

} // namespace
