/*
 * Checks UTF-8 validation and repair, charset conversion, the cached forms of a string, collation,
 * case mapping, text boundaries and a few file system queries. Where another program can give the
 * answer, the input goes to it through a shell command and its output is compared with the
 * library's; elsewhere the expected bytes are written out by hand. Bytes are mostly compared as
 * hex, so that a failure message stays readable for ill-formed text. ICU's default converter and
 * default locale belong to the whole process, so the tests that change them do it through a guard
 * object or a fixture that restores the old value.
 */
#include "runtime/text/unicode.hpp"
#include "runtime/text/unicode_text.hpp"

#include <gtest/gtest.h>

#include <test_support/tools.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>

namespace ul = unicode::local;

namespace {

// Collects what the command writes to standard output. A non-zero exit status replaces even
// partial output by "<failed>", so half a result is not taken for a whole one; in a pipeline the
// shell reports the status of the last command. An empty result can also mean that the pipe could
// not be opened.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    if (::pclose(p) != 0)
        out = "<failed>";
    return out;
}

// Two lower-case digits per byte, the same form as Python's bytes.hex(). The loop variable must be
// unsigned: with a signed char, 0xE2 >> 4 would be negative and index before the table, instead of
// giving 14 and 'e'.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Makes ICU's default converter UTF-8 for one test and puts the old one back.
class utf8_default_t {
public:
    // The old name is copied into a string before the default is changed, so the destructor does
    // not depend on ICU's own storage for it.
    utf8_default_t() : old_(ucnv_getDefaultName()) { ucnv_setDefaultName("UTF-8"); }
    ~utf8_default_t() { ucnv_setDefaultName(old_.c_str()); }

private:
    std::string old_;
};

} // namespace

TEST(UnicodeUtf8, ValidityStrictAndLenient)
{
    EXPECT_TRUE(ul::is_valid_utf8(ul::text_view_t("", 0), true));
    EXPECT_TRUE(ul::is_valid_utf8(ul::text_view_t("a\0b", 3), true)); // NUL is ASCII
    const std::string cut = "abc\xE2";                                // lead byte last
    EXPECT_FALSE(ul::is_valid_utf8(cut, true));
    EXPECT_TRUE(ul::is_valid_utf8(cut, false));
    // The same two bad bytes are put at either end of a ten-byte text. The lenient mode refuses
    // them in front and accepts them at the end, as it does a sequence cut off by the end of the
    // text.
    const std::string start = std::string("\xC0\x80", 2) + "abcdefgh"; // ten bytes, damage first
    EXPECT_FALSE(ul::is_valid_utf8(start, true));
    EXPECT_FALSE(ul::is_valid_utf8(start, false));
    const std::string end = "abcdefgh" + std::string("\xC0\x80", 2); // damage at the end
    EXPECT_FALSE(ul::is_valid_utf8(end, true));
    EXPECT_TRUE(ul::is_valid_utf8(end, false));
    // ED A0 80 would decode to U+D800, which UTF-8 does not allow.
    EXPECT_FALSE(ul::is_valid_utf8(std::string("\xED\xA0\x80"), true)); // a surrogate
    EXPECT_TRUE(ul::is_valid_utf8(std::string("\xF0\x9F\x98\x80 \xE2\x82\xAC"), true));
    EXPECT_FALSE(ul::has_non_ascii(std::string("plain")));
    EXPECT_TRUE(ul::has_non_ascii(std::string("\xC3\xA9")));
}

TEST(UnicodeUtf8, EscapeInvalid)
{
    // Each bad byte becomes the four characters \xHH. NUL is escaped too, although it is valid
    // UTF-8. The literals are split because a hex escape takes every hex digit that follows:
    // "\xFFB" would be read as one escape.
    struct row_t {
        std::string in, out;
    } rows[] = {
        {"A\xFF"
         "B",
         "A\\xFFB"},
        {"\xE2\x82"
         "A",
         "\\xE2\\x82A"},
        {std::string("\0", 1), "\\x00"},
        {"ok \xC3\xA9", "ok \xC3\xA9"},
    };
    for (auto& r : rows) {
        std::string text = r.in;
        EXPECT_EQ(ul::escape_invalid_utf8(text), r.out) << hex(r.in);
    }
}

TEST(UnicodeUtf8, RepairCases)
{
    // A truncated but so far correct sequence becomes one U+FFFD here. F0 80 below gives two,
    // because F0 must be followed by 90 to BF: the 80 does not continue it, and each byte stands
    // alone.
    std::string a = "\xE2\x82"
                    "A";
    EXPECT_EQ(ul::repair_utf8(a),
              "\xEF\xBF\xBD"
              "A");
    std::string b = "\xF0\x80";
    EXPECT_EQ(ul::repair_utf8(b), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // The length is given because a string made from the bare literal would end at the NUL.
    std::string with_nul("a\0b", 3);
    EXPECT_EQ(ul::repaired_utf8(with_nul), with_nul);
}

// One U+FFFD per bad byte: a truncated sequence gives one for each of its bytes.
TEST(UnicodeUtf8, MakeValidReplacesEachBadByte)
{
    // U+FFFD in UTF-8. E2 82 41 gives two of them and "A" here, where repair_utf8 gives one: the
    // two functions differ on truncated sequences and cannot replace each other.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xE2\x82\x41", r + r + "A"},
        {"\xFF", r},
        {"a\xF0\x9F\x98", "a" + r + r + r},
        {"\xC0\x80", r + r},
        {"\xED\xA0\x80", r + r + r},
        {std::string("n\0\xC3(", 4), std::string("n\0", 2) + r + "("},
    };
    for (const auto& row : rows) {
        std::string text = row.in;
        EXPECT_EQ(hex(ul::make_valid_utf8(text)), hex(row.out)) << hex(row.in);
    }
}

// The repair agrees with Python's bytes.decode('utf-8', 'replace').
TEST(UnicodeUtf8, RepairAgreesWithPython)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"python3"}), "python3 is not installed");
    // Many inputs lie at the limits for the second byte: E0 needs A0 to BF, ED needs 80 to 9F, F4
    // needs 80 to 8F. ED 9F BF is the last valid character before the surrogates and must come
    // through unchanged.
    const std::vector<std::string> inputs = {
        "",
        "plain ascii",
        "\xE2\x82\x41",
        "\xF0\x80",
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80",
        "\xED\x9F\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF\xFE",
        "\x80\x81\x82",
        "a\xE2\x82",
        "\xF0\x9F\x98",
        "\xF0\x9F\x98\x80\xF0\x9F",
        "\xC3\xA9\xC3",
        "x\xE1\x80\xE2\xF0\x91\x92\xF1\xBFy",
        "\xF8\x88\x80\x80\x80",
        std::string("nul\0byte\xC3\x28", 10),
    };
    // Hex keeps NUL and ill-formed bytes intact on the command line. The quotes matter for the
    // empty input: '' is still an argument, so it gets its own output line.
    std::string args;
    for (const auto& in : inputs)
        args += " '" + hex(in) + "'";
    // The script is passed to the shell in double quotes, so it must contain no double quote,
    // dollar sign, backquote or backslash of its own.
    const std::string script = "import sys\n"
                               "for a in sys.argv[1:]:\n"
                               "    print(bytes.fromhex(a).decode('utf-8', 'replace').encode('utf-8').hex())\n";
    std::string out = run("python3 -c \"" + script + "\"" + args);
    ASSERT_NE(out, "<failed>");
    std::vector<std::string> expected;
    std::size_t start = 0;
    // Empty lines are kept, since the empty input produces one; skipping them would shift the
    // later results against their inputs.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        expected.push_back(out.substr(start, nl - start));
    // Must stop the test on a mismatch, because the loop below indexes expected by the position of
    // the input.
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // repair_utf8 gets a copy so that the input stays as it was for repaired_utf8 and for the
        // message.
        std::string text = inputs[i];
        EXPECT_EQ(hex(ul::repair_utf8(text)), expected[i]) << "input " << hex(inputs[i]);
        EXPECT_EQ(hex(ul::repaired_utf8(inputs[i])), expected[i]) << "input " << hex(inputs[i]);
    }
}

// A code-page conversion agrees with uconv (or iconv).
TEST(UnicodeConvert, CodePageAgreesWithUconv)
{
    std::string tool;
    if (test_support::have_programs({"uconv"}))
        tool = "uconv -f utf-8 -t ";
    else if (test_support::have_programs({"iconv"}))
        tool = "iconv -f UTF-8 -t ";
    TEST_SUPPORT_NEEDS_TOOL(!tool.empty(), "neither uconv nor iconv is installed");
    const std::string text = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! 123";
    for (const char* page : {"windows-1251", "KOI8-R", "IBM866"}) {
        std::string ours;
        // The target charset comes before the source charset; the call that converts back swaps
        // the two.
        ul::convert(ours, text, page, "UTF8");
        // printf '%s' adds no newline and reads no format from the text, so the tool gets exactly
        // the bytes that convert got. The text must hold no single quote. If the tool fails, the
        // comparison fails on "<failed>".
        std::string theirs = run("printf '%s' '" + text + "' | " + tool + page);
        EXPECT_EQ(hex(ours), hex(theirs)) << page;
        std::string back;
        ul::convert(back, ours, "UTF8", page);
        EXPECT_EQ(back, text) << page;
    }
    std::string latin;
    ul::convert(latin, "caf\xC3\xA9", "ISO-8859-1", "UTF8");
    EXPECT_EQ(latin, "caf\xE9");
}

TEST(UnicodeConvert, EmptyAndUnknownAndUtf16)
{
    // Starts non-empty to show that converting an empty text clears the output instead of leaving
    // or extending the old content.
    std::string out = "old";
    ul::convert(out, "", "windows-1251", "UTF8");
    EXPECT_EQ(out, "");
    EXPECT_THROW(ul::convert(out, "x", "no-such-charset-name", "UTF8"), ul::icu_exception);
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
    const unicode::u16string_t units = ul::utf8_to_utf16(text);
    // U+1F600 becomes a surrogate pair: less 0x10000 it is 0xF600, whose upper bits 0x3D give D83D
    // and whose lower ten bits 0x200 give DE00.
    EXPECT_EQ(units, (unicode::u16string_t{u'a', 0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(ul::utf16_to_utf8(units), text);
    // Longer than the inline buffers.
    std::string big(5000, 'x');
    // Puts a character of two bytes but one UTF-16 unit at the very end: 5002 bytes against 5001
    // units, so a length taken from the wrong form would show.
    big += "\xC3\xA9";
    EXPECT_EQ(ul::utf16_to_utf8(ul::utf8_to_utf16(big)), big);
}

TEST(UnicodeConvert, SameCharsetCopiesUnchanged)
{
    // With UTF-8 as the default converter both sides have the same charset. The bad bytes must
    // then pass untouched; a trip through UTF-16 would have replaced them.
    utf8_default_t utf8;
    const std::string bad = "a\xFF\xFE"
                            "b";
    EXPECT_EQ(ul::to_utf8(bad), bad);
    EXPECT_EQ(ul::from_utf8(bad), bad);
}

TEST(UnicodeUstring, FormsAreMadeOnceAndDroppedOnChange)
{
    utf8_default_t utf8;
    unicode::ustring_t s(std::string("gr\xC3\xBC\xC3\x9F"));
    const std::string& first = s.utf8();
    const std::string& second = s.utf8();
    // Compares addresses, not contents: the second call has to return the stored string instead of
    // making another.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first, "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(s.local(), "gr\xC3\xBC\xC3\x9F");
    // Assignment has to drop the stored UTF-8 form, or utf8() would still return the earlier text.
    s = unicode::u16string_t(u"new");
    EXPECT_EQ(s.utf8(), "new");
    std::string appended = "x:";
    s.append_local(appended);
    EXPECT_EQ(appended, "x:new");
    runtime::u16buffer_free(s);
    EXPECT_TRUE(s.empty());
}

// Collation by ICU's default locale, which the locale set-up chooses at
// start; "en_US" stands for it here.
class UnicodeCollate : public ::testing::Test {
protected:
    // The locale name is copied before the default changes. ICU functions do nothing when handed a
    // status that already holds an error, so it must start as U_ZERO_ERROR here and in TearDown.
    void SetUp() override
    {
        old_ = uloc_getDefault();
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
    }
    void TearDown() override
    {
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault(old_.c_str(), &status);
    }
    std::string old_;
};

TEST_F(UnicodeCollate, CaseAndOrder)
{
    EXPECT_EQ(ul::compare_nocase("lower", "LOWER"), 0);
    const unicode::u16string_t lower = u"lower", upper = u"LOWER";
    EXPECT_EQ(ul::compare_nocase(ul::u16_view_t(lower), ul::u16_view_t(upper)), 0);
    EXPECT_NE(ul::compare_case(ul::u16_view_t(lower), ul::u16_view_t(upper)), 0);
    // ICU's root collation sorts lower case first, so this result needs the comparison to ask for
    // upper case first. The sorted words below rely on the same order.
    EXPECT_EQ(ul::compare_case(ul::u16_view_t(upper), ul::u16_view_t(lower)), -1); // upper case first
    // A limit of 3 compares only "abc" with "ABC"; a limit of 4 brings in X against y, which
    // differ by more than case.
    EXPECT_EQ(ul::compare_nocase("abcX", "ABCy", 3), 0);
    EXPECT_EQ(ul::compare_nocase(u"abcX", u"ABCy", 3), 0);
    EXPECT_NE(ul::compare_nocase("abcX", "ABCy", 4), 0);
    std::vector<unicode::u16string_t> one = {u"only"};
    ul::sort(one, false, nullptr);
    EXPECT_EQ(one[0], u"only");
    // Letters weigh more than case: both forms of "a" come before either form of "b", and case
    // decides only within a letter.
    std::vector<unicode::u16string_t> words = {u"b", u"B", u"a", u"A"};
    ul::sort(words, false, "en_US");
    EXPECT_EQ(words, (std::vector<unicode::u16string_t>{u"A", u"a", u"B", u"b"}));
    std::vector<unicode::u16string_t> nocase = {u"b", u"A", u"c"};
    ul::sort(nocase, true, nullptr);
    EXPECT_EQ(nocase, (std::vector<unicode::u16string_t>{u"A", u"b", u"c"}));
    // The POSIX collation tells the cases apart even at secondary strength.
    EXPECT_NE(ul::compare_nocase(ul::u16_view_t(lower), ul::u16_view_t(upper), "en_US_POSIX"), 0);
}

TEST(UnicodeText, CaseMapping)
{
    // Upper-casing can lengthen a text: the sharp s becomes "SS", so six units turn into seven.
    EXPECT_EQ(ul::to_upper(unicode::u16string_t(u"stra\u00DFe")), u"STRASSE");
    EXPECT_EQ(ul::to_lower(unicode::u16string_t(u"ABC")), u"abc");
    EXPECT_EQ(ul::lower_first(unicode::u16string_t()), u"");
    // U+10400 lower-cases to U+10428: both surrogates are replaced.
    EXPECT_EQ(ul::lower_first(unicode::u16string_t(u"\U00010400X")), u"\U00010428X");
    EXPECT_EQ(ul::upper_first(unicode::u16string_t(u"hello")), u"Hello");
    utf8_default_t utf8;
    EXPECT_EQ(ul::to_upper(ul::text_view_t("stra\xC3\x9F"
                                           "e")),
              "STRASSE");
    EXPECT_TRUE(ul::is_upper('A'));
    EXPECT_TRUE(ul::is_space(' '));
    EXPECT_TRUE(ul::is_cntrl(7));
}

TEST(UnicodeText, Boundaries)
{
    const unicode::u16string_t text = u"ae\u0301b"; // three clusters
    // The count goes in as the number of clusters to step over and comes out as the number stepped
    // over: 5 wanted, 3 found before the end.
    std::size_t count = 5;
    const char16_t* end = ul::advance_graphemes(text.data(), text.data() + text.size(), count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(end, text.data() + text.size());
    // Two clusters take three units: "a" is one, "e" with its accent two.
    count = 2;
    EXPECT_EQ(ul::advance_graphemes(text.data(), text.data() + text.size(), count), text.data() + 3);
    // A limit between "e" and its combining accent cuts before the "e".
    const std::string utf8 = "abe\xCC\x81z";
    EXPECT_EQ(ul::utf8_grapheme_cut(utf8, 3), 2u);
    EXPECT_EQ(ul::utf8_grapheme_cut(utf8, 5), 5u);
    EXPECT_EQ(ul::utf8_grapheme_cut(utf8, 0), 0u);
    EXPECT_EQ(ul::utf8_grapheme_cut(utf8, 99), utf8.size());
    const unicode::u16string_t words = u"hello world";
    // Position 8 lies inside "world", which starts at 6. The line break call starts at 6 itself
    // and shows that a boundary at the given position counts.
    EXPECT_EQ(ul::word_break_before(ul::u16_view_t(words), 8), 6);
    EXPECT_EQ(ul::line_break_before(ul::u16_view_t(words), 6), 6);
}

// Every limit of a text of one-, two-, three- and four-byte characters and a combining mark: the
// cut is the last cluster boundary at or before the limit, never inside a character.
TEST(UnicodeText, GraphemeCutNeverSplitsACharacter)
{
    const std::string utf8 = "a\xE2\x82\xAC"
                             "b\xC3\xA9\xF0\x9F\x98\x80"
                             "e\xCC\x81x"; // a, euro, b, e-acute, emoji, e + combining acute, x
    // Byte offsets, from the lengths 1, 3, 1, 2, 4, 3 and 1. The list must be ascending, since the
    // loop below keeps the last boundary that fits: for limit 6 that is 5.
    const std::vector<std::size_t> boundaries = {0, 1, 4, 5, 7, 11, 14, 15};
    ASSERT_EQ(boundaries.back(), utf8.size());
    // Runs one past the length so that a limit beyond the end is covered too.
    for (std::size_t limit = 0; limit <= utf8.size() + 1; ++limit) {
        std::size_t expected = 0;
        for (std::size_t b : boundaries)
            if (b <= limit)
                expected = b;
        EXPECT_EQ(ul::utf8_grapheme_cut(utf8, limit), expected) << limit;
    }
    EXPECT_EQ(ul::utf8_grapheme_cut(std::string("a\xE2\x82\xAC"
                                                "b"),
                                    2),
              1u);
}

// Ill-formed UTF-8: each longest start of a well-formed sequence (at least one byte) is one
// character of its own length, so no cut passes the limit or falls inside such a sequence.
TEST(UnicodeText, GraphemeCutOfIllFormedText)
{
    struct case_t {
        std::string utf8;
        std::vector<std::size_t> boundaries;
    };
    // What counts is whether the bytes could begin a valid sequence. F0 9F 98 could, so it is one
    // piece of three bytes; E0 80 80 could not after its first byte, so it is three pieces of one
    // byte.
    const std::vector<case_t> cases = {
        {"\xF0\x9F\x98"
         "a\xE2\x82\xAC",
         {0, 3, 4, 7}}, // a four-byte sequence cut short, a, euro
        {"a\xE2\x82"
         "b\xC3\xA9",
         {0, 1, 3, 4, 6}}, // a, a three-byte sequence cut short, b, e-acute
        {"\x80\x80"
         "a",
         {0, 1, 2, 3}}, // lone continuation bytes
        {"\xC0\x80"
         "a",
         {0, 1, 2, 3}}, // an overlong form
        {"\xE0\x80\x80"
         "a",
         {0, 1, 2, 3, 4}}, // an overlong three-byte form
        {"\xED\xA0\x80"
         "b",
         {0, 1, 2, 3, 4}},            // an encoded surrogate
        {"a\xF0\x9F\x98", {0, 1, 4}}, // cut short at the end
        {"a\xE2\x82\xCC\x81"
         "b",
         {0, 1, 5, 6}}, // a combining mark joins the ill-formed sequence before it
    };
    for (const case_t& c : cases) {
        // Catches a boundary list that does not fit its text before the list is used as the
        // expected result.
        ASSERT_EQ(c.boundaries.back(), c.utf8.size());
        for (std::size_t limit = 0; limit <= c.utf8.size() + 1; ++limit) {
            std::size_t expected = 0;
            for (std::size_t b : c.boundaries)
                if (b <= limit)
                    expected = b;
            EXPECT_EQ(ul::utf8_grapheme_cut(c.utf8, limit), expected) << testing::PrintToString(c.utf8) << " " << limit;
        }
    }
}

TEST(UnicodeFs, SpaceQueries)
{
    uint64_t total = 0;
    // A null pointer may be passed for each figure that is not wanted.
    EXPECT_TRUE(runtime::fs_space("/", nullptr, nullptr, &total, nullptr));
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(runtime::fs_space("/no/such/path/h7", &total, nullptr, nullptr, nullptr));
    // A path that does not exist still gets an answer here, whereas fs_space reports failure for
    // it.
    EXPECT_TRUE(runtime::same_file_system("/no/such/path/h7", "/"));
    EXPECT_TRUE(runtime::same_file_system("/", "/"));
}

TEST(UnicodeLibrary, VersionTexts)
{
    EXPECT_NE(std::string(ul::icu_version()), "");
    // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves the
    // version number open.
    EXPECT_EQ(std::string(ul::library_version()).rfind("Zelvor UNICODE Library (ICU Version) Version ", 0), 0u);
}
