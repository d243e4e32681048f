/*
 * Checks the regular expression wrapper: reading qr{...} text into pattern and flags, matching
 * with group offsets, templates, replacing, splitting and named groups. Matches are recorded as
 * pairs of byte offsets into the subject, so the calls that extract group text need the same
 * subject again. Failing calls run inside regex_error, which returns the message of the exception
 * for comparison.
 */
#include "runtime/text/regex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/log/exceptions.hpp"

using runtime::lstr_t;
using rx_t = runtime::regex_t;

namespace {

template <class F> std::string regex_error(F f)
{
    try {
        f();
    } catch (const exceptions_namespace::regex_exception::shell& e) {
        return e.what();
    }
    // The angle brackets mark a call that raised nothing, so the comparison fails visibly.
    return "<no error>";
}

} // namespace

TEST(RegexText, ParseExpression)
{
    std::string pattern, letters;
    uint32_t flags = 0;
    EXPECT_TRUE(rx_t::parse_expression(lstr_t("qr{ab+c}ix"), pattern, flags, letters, true));
    EXPECT_EQ(pattern, "ab+c");
    // The letters i and x add one bit each, and the two together make 0x12.
    EXPECT_EQ(flags, 0x12u);
    EXPECT_EQ(letters, "ix");
    // Parsing fails when the closing brace is missing, a letter is unknown or the qr prefix is
    // absent.
    EXPECT_FALSE(rx_t::parse_expression(lstr_t("qr{abc"), pattern, flags, letters, true));
    EXPECT_FALSE(rx_t::parse_expression(lstr_t("qr{a}q"), pattern, flags, letters, true));
    EXPECT_FALSE(rx_t::parse_expression(lstr_t("abc"), pattern, flags, letters, true));
    EXPECT_FALSE(rx_t::parse_expression(lstr_t("qr{"), pattern, flags, letters, true));
    // A repeated letter is no error and sets its bit once.
    EXPECT_TRUE(rx_t::parse_expression(lstr_t("qr{}88"), pattern, flags, letters, false));
    EXPECT_EQ(pattern, "");
    EXPECT_EQ(flags, 0x80u);
    // The extended and dotall flags get no letter in the text, so parsing it again would not
    // restore them.
    EXPECT_EQ(rx_t::expression_text("p", runtime::regex_caseless | runtime::regex_extended), "qr{p}i");
    EXPECT_EQ(rx_t::expression_text("p", 0), "qr{p}");
    EXPECT_EQ(rx_t::expression_text("p", runtime::regex_dotall | runtime::regex_utf8), "qr{p}8");
    EXPECT_EQ(runtime::regex_flags_from_pcre(runtime::regex_flags_to_pcre(0xFF)), 0xFFu);
    EXPECT_FALSE(runtime::regex_version().empty());
}

TEST(RegexMatch, BasicsAndGroups)
{
    rx_t re("^(.+?)://(.*)", 0);
    const char* url = "https://host/path";
    EXPECT_TRUE(re.match(url));
    EXPECT_FALSE(re.match("no scheme here"));
    EXPECT_TRUE(re.match(url, 9)); // "https://h"
    // The length limits the subject to https, where the separator the pattern needs is missing.
    EXPECT_FALSE(re.match(url, 5));
    rx_t::pairs_t pairs = {{7, 7}};
    ASSERT_TRUE(re.match_groups(pairs, url));
    ASSERT_EQ(pairs.size(), 4u); // appended, not cleared
    // Dropping the preset pair makes the index equal the group number again, with the whole match
    // at 0.
    pairs.erase(pairs.begin());
    std::vector<std::string> texts;
    rx_t::group_texts(texts, url, pairs);
    EXPECT_EQ(texts, (std::vector<std::string>{url, "https", "host/path"}));
    EXPECT_EQ(regex_error([&] {
                  std::string s;
                  rx_t::group_text(s, url, pairs, 3);
              }),
              "illegal substring index");
    rx_t caseless("^ABC$", runtime::regex_caseless);
    EXPECT_TRUE(caseless.match("abc"));
    rx_t optional("a(x)?b", 0);
    rx_t::pairs_t p2;
    ASSERT_TRUE(optional.match_groups(p2, "ab"));
    std::string g;
    ASSERT_EQ(p2.size(), 1u); // trailing unset groups are not reported
    rx_t middle("a(x)?(b)", 0);
    rx_t::pairs_t p3;
    ASSERT_TRUE(middle.match_groups(p3, "ab"));
    ASSERT_EQ(p3.size(), 3u);
    // An unset group before a set one keeps its place with offset -1, so group b is still at index
    // 2. Its text is empty.
    EXPECT_EQ(p3[1].first, -1);
    rx_t::group_text(g, "ab", p3, 1);
    EXPECT_EQ(g, "");
    auto views = rx_t::group_views("ab", p3);
    EXPECT_EQ(views[2].str(), "b");
}

TEST(RegexMatch, Errors)
{
    // A result of 0 from rfind means the message starts with this text; the rest is left open.
    EXPECT_EQ(regex_error([] { rx_t("a(b", 0); }).rfind("missing )", 0), 0u);
    // An error at the end of the pattern is reported with the pattern's length, one further in
    // with the remaining text, as in the next check.
    EXPECT_EQ(regex_error([] { rx_t("a[", 0); }),
              "missing terminating ] for character class at end of regular expression (2 length)");
    EXPECT_EQ(regex_error([] { rx_t("x**y", 0); }), "nothing to repeat at \"*y\"");
    rx_t empty;
    EXPECT_EQ(regex_error([&] { empty.match("x"); }), "unitialized expression");
    rx_t::pairs_t pairs;
    EXPECT_EQ(regex_error([&] { empty.match_all(pairs, "x"); }), "unitialized expression");
    EXPECT_EQ(regex_error([] { rx_t::check_exec_result(-40, "abc", 3, 1); }),
              "unknown error -40 (length=3 offset=1 'abc')");
    EXPECT_EQ(regex_error([] { rx_t::check_exec_result(-8, nullptr, 0, 0); }),
              "match limit was reached (length=0 offset=0 '<null pointer>')");
    // The subject is shown with its length, never past it.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(regex_error([&] { rx_t::check_exec_result(-10, unterminated, 3, 0); }),
              "bad UTF string (length=3 offset=0 'abc')");
    rx_t utf8(".", runtime::regex_utf8);
    // The literal is split because the a would otherwise be read as another hex digit of the
    // escape.
    EXPECT_EQ(regex_error([&] {
                  utf8.match("\xFF"
                             "a",
                             2);
              }),
              "bad UTF string (length=2 offset=0 '\xFF"
              "a')");
    rx_t ok("b", 0);
    rx_t copy(ok);
    EXPECT_TRUE(copy.match("abc"));
    rx_t moved(std::move(copy));
    EXPECT_TRUE(moved.match("abc"));
    // Moving leaves the source without an expression, so matching raises an error until something
    // is assigned to it again.
    EXPECT_EQ(regex_error([&] { copy.match("abc"); }), "unitialized expression");
    copy = moved;
    EXPECT_TRUE(copy.match("b"));
    copy.assign(lstr_t("z"));
    EXPECT_FALSE(copy.match("b"));
}

TEST(RegexMatch, TemplateReplaceSplit)
{
    rx_t re("(\\w+)@(\\w+)", 0);
    std::string out;
    const char* templ = "\\1-\\0\\\\\\#\\9\\q\\";
    ASSERT_TRUE(re.match_template(out, "me@host", -1, templ, static_cast<int64_t>(std::strlen(templ))));
    EXPECT_EQ(out, "me-me@host\\#"); // \q is group 26, \9 is unset
    EXPECT_FALSE(re.match_template(out, "nothing", -1, "x", 1));
    // A failed match clears the earlier output.
    EXPECT_EQ(out, "");
    rx_t comma(",", 0);
    EXPECT_EQ(comma.replace_all("a,b,,c", -1, ";", 1), "a;b;;c");
    EXPECT_EQ(comma.replace_all("abc", -1, ";", 1), "abc");
    std::vector<std::string> pieces;
    comma.split(pieces, "a,b,,c", false);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "c"}));
    pieces.clear();
    comma.split(pieces, "a,b,,c", true);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "", "c"}));
    pieces.clear();
    // With a limit of 2, the last piece keeps the rest unsplit.
    comma.split(pieces, "a,b,c", false, 2);
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b,c"}));
}

// An empty match does not stop the search at its place.
TEST(RegexMatch, MatchAllStepsOverEmptyMatches)
{
    rx_t star("x*", 0);
    rx_t::pairs_t pairs;
    ASSERT_TRUE(star.match_all(pairs, "axxb"));
    // After the empty match at 0 the search moves on by one and finds xx at 1 to 3, then an empty
    // match at 3. None is reported at the end of the subject, offset 4.
    EXPECT_EQ(pairs, (rx_t::pairs_t{{0, 0}, {1, 3}, {3, 3}}));
    EXPECT_EQ(star.replace_all("axxb", -1, "-", 1), "-a--b");
    rx_t look("(?=b)", 0);
    pairs.clear();
    ASSERT_TRUE(look.match_all(pairs, "abab"));
    EXPECT_EQ(pairs, (rx_t::pairs_t{{1, 1}, {3, 3}}));
    rx_t any("", runtime::regex_utf8);
    pairs.clear();
    ASSERT_TRUE(any.match_all(pairs, "\xC3\xA9z"));
    // In UTF-8 mode the step covers a whole character, so the next match is at 2, past both bytes
    // of the first one.
    EXPECT_EQ(pairs, (rx_t::pairs_t{{0, 0}, {2, 2}}));
}

TEST(RegexMatch, NamedGroups)
{
    rx_t re("(?<user>\\w+)@(?<host>\\w+)?", 0);
    rx_t::pairs_t pairs;
    ASSERT_TRUE(re.match_groups(pairs, "me@"));
    std::string out = "x";
    re.named_group(out, "me@", pairs, "user");
    EXPECT_EQ(out, "me");
    re.named_group(out, "me@", pairs, "host");
    // The host group took no part in the match, so the old text is replaced by an empty one; an
    // unknown name below does the same without an error.
    EXPECT_EQ(out, "");
    re.named_group(out, "me@", pairs, "nosuch");
    EXPECT_EQ(out, "");
}
