/*
 * Checks the percent quoting that turns arbitrary bytes into printable text without blanks, and
 * the reader that restores them. The helpers run a sample through the appending writer, the buffer
 * writer or the reader, so a test can demand that both writers agree and that reading gives back
 * the original. Fixed tables cover the special forms, and seeded random data covers their
 * combinations. Further tests fix what the output string holds after an error and how the
 * blank-only variants differ.
 */
#include "runtime/text/quote.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/log/exceptions.hpp"

using runtime::lstr_t;

namespace {

std::string quote_text(const std::string& raw)
{
    std::string out;
    runtime::quote_append(raw.data(), raw.size(), out);
    return out;
}

std::string unquote_text(const std::string& text)
{
    std::string out;
    runtime::unquote(text, out);
    return out;
}

std::string quote_text_to_buffer(const std::string& raw)
{
    // The 16 spare marker bytes keep buffer[n] in range even when the result is as long as
    // quoted_length allows, and they reveal a write past the returned count.
    std::string buffer(runtime::quoted_length(raw) + 16, '#');
    const size_t n = runtime::quote_to_buffer(raw.data(), raw.size(), buffer.data());
    EXPECT_LE(n, runtime::quoted_length(raw));
    EXPECT_EQ(buffer[n], '#'); // nothing written past the count
    buffer.resize(n);
    return buffer;
}

// The reason of the quoted-format error that unquote raises for text.
std::string unquote_error(const std::string& text)
{
    std::string out;
    try {
        runtime::unquote(text, out);
    } catch (const exceptions_namespace::quoted_format_exception::shell& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(Quote, Table)
{
    // Pairs win over single bytes: a carriage return directly before a newline becomes %L, and a
    // comma directly before a blank becomes %M. Otherwise each byte stands alone, so a doubled
    // carriage return before a newline gives %0D%L. Empty input becomes %Z, so the quoted text is
    // never empty.
    struct {
        std::string raw;
        std::string text;
    } cases[] = {
        {"", "%Z"},
        {"a b", "a%Sb"},
        {"50%", "50%P"},
        {"\xff", "%FF"},
        {"\r", "%0D"},
        {"\r\n", "%L"},
        {"\n\r", "%0A%0D"},
        {"x, y", "x%My"},
        {"x,\n", "x,%0A"},
        {",", ","},
        {std::string("\0", 1), "%00"},
        {"\x7f", "%7F"},
        {"\t", "%09"},
        {"!$&~", "!$&~"},
        {"a\r\n\r\nb", "a%L%Lb"},
        {"\r\r\n", "%0D%L"},
        {", , ", "%M%M"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_text(c.raw), c.text) << c.text;
        EXPECT_EQ(quote_text_to_buffer(c.raw), c.text) << c.text;
        EXPECT_EQ(unquote_text(c.text), c.raw) << c.text;
    }
}

TEST(Quote, EveryByteAlone)
{
    for (int b = 0; b < 256; ++b) {
        const std::string raw(1, static_cast<char>(b));
        const std::string text = quote_text(raw);
        // Visible ASCII other than the percent sign passes unchanged; the remaining bytes must
        // come out as visible ASCII.
        if (b > 0x20 && b < 0x7f && b != '%') {
            EXPECT_EQ(text, raw);
        } else {
            for (char c : text)
                EXPECT_TRUE(c > 0x20 && c < 0x7f) << b;
        }
        EXPECT_EQ(runtime::quoted_length(raw), text.size()) << b;
        EXPECT_EQ(runtime::needs_quoting(raw), text != raw) << b;
    }
    EXPECT_EQ(runtime::quoted_length(""), 2u);
    EXPECT_TRUE(runtime::needs_quoting(""));
    EXPECT_EQ(runtime::quoted_length("\r\n"), 6u); // an upper bound: "%L" is shorter
}

TEST(Quote, AppendKeepsExistingText)
{
    std::string out = "cmd ";
    runtime::quote("a b", 3, out);
    EXPECT_EQ(out, "cmd a%Sb");
}

TEST(Quote, ReaderOnlyForms)
{
    // The reader also takes lower-case hex digits and the short forms %N, %R and %T, for which the
    // writer produces %0A, %0D and %09.
    EXPECT_EQ(unquote_text("%0d"), "\r");
    EXPECT_EQ(unquote_text("%N%R%T"), "\n\r\t");
    EXPECT_EQ(unquote_text("%aB"), "\xab");
    std::string out = "old";
    // unquote replaces the old contents even when the input is empty, unlike unquote_append.
    runtime::unquote("", out);
    EXPECT_EQ(out, "");
}

TEST(Quote, Errors)
{
    EXPECT_EQ(unquote_error("abc%"), "single % at end: \"abc%\"");
    EXPECT_EQ(unquote_error("ab%4"), "single char after %: \"ab%4\"");
    // %Z stands for empty text when it is the whole input; after other characters it is an
    // incomplete escape.
    EXPECT_EQ(unquote_error("a%Z"), "single char after %: \"a%Z\"");
    // The number is the one-based position of the second character after the percent sign,
    // whichever of the two is bad: in xy%G1z the G is fourth, yet the message says 5.
    EXPECT_EQ(unquote_error("%4G"), "invalid quoted string \"%4G\" at 3");
    EXPECT_EQ(unquote_error("%Zab"), "invalid quoted string \"%Zab\" at 3");
    EXPECT_EQ(unquote_error("xy%G1z"), "invalid quoted string \"xy%G1z\" at 5");
}

TEST(Quote, ErrorKeepsDecodedPrefix)
{
    std::string out;
    EXPECT_THROW(runtime::unquote("ab%Sc%", out), exceptions_namespace::quoted_format_exception::shell);
    // Decoding writes as it goes, so what came before the bad escape stays in the output.
    EXPECT_EQ(out, "ab c");
}

TEST(Quote, AppendingReaderKeepsWhatWasThere)
{
    std::string out = "x|";
    for (const char* text : {"a%Sb", "plain", "%Z", ""})
        runtime::unquote_append(text, out);
    EXPECT_EQ(out, "x|a bplain");
    EXPECT_THROW(runtime::unquote_append("c%Pd%4", out), exceptions_namespace::quoted_format_exception::shell);
    EXPECT_EQ(out, "x|a bplainc%d");
}

TEST(Quote, RoundTripOfRandomBytes)
{
    // The fixed seed lets a failing round be repeated.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 300);
    // Bias towards the pair forms and the special bytes.
    const char special[] = {'\r', '\n', ',', ' ', '%', 'Z'};
    for (int round = 0; round < 2000; ++round) {
        std::string raw(static_cast<size_t>(length(rng)), '\0');
        // About 96 of 256 draws, three in eight, take a special byte, so neighbouring pairs turn
        // up often.
        for (auto& c : raw)
            c = static_cast<char>(byte(rng) < 96 ? special[byte(rng) % 6] : byte(rng));
        const std::string text = quote_text(raw);
        // The length 4 brings the null byte into the searched set.
        ASSERT_EQ(text.find_first_of(std::string(" \r\n\0", 4)), std::string::npos);
        ASSERT_EQ(quote_text_to_buffer(raw), text);
        ASSERT_EQ(unquote_text(text), raw);
    }
    // Longer than the writer's internal chunk, with a pair across its edge.
    std::string big(10000, 'a');
    for (size_t i = 4090; i < 4110; ++i)
        big[i] = (i % 2) ? '\n' : '\r';
    EXPECT_EQ(unquote_text(quote_text(big)), big);
}

TEST(Quote, Blanks)
{
    lstr_t v("a%");
    // The call empties the lstr_t it is given, as the next check shows.
    EXPECT_EQ(runtime::quote_blanks(v), "a%P");
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(runtime::quote_blanks(lstr_t("a b\n")), "a%Sb\n");
    EXPECT_EQ(runtime::quote_blanks(lstr_t("")), "%Z");
    EXPECT_EQ(runtime::unquote_blanks("%Z"), "");
    // Unknown escapes and a trailing percent sign are kept as they are, where unquote would raise
    // an error.
    EXPECT_EQ(runtime::unquote_blanks("a%Sb%P%x%"), "a b%%x%");
    EXPECT_EQ(runtime::unquote_blanks("%Zb"), "%Zb");
}
