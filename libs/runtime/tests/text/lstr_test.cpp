/*
 * Pins down the behaviour of a text type made of a pointer and a length: comparing, searching,
 * trimming, splitting and filling containers. The splitting calls return one part and shorten the
 * object they are called on, so the tests check both, and the order of the calls matters. A flag
 * on many of them decides what happens when no separator is found. The inputs are mostly literals,
 * which outlive the temporaries, so parts that point into them stay readable.
 */
#include "runtime/text/lstr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using runtime::lstr_t;

namespace {

// Copies the bytes into a std::string, so checks compare content and print it on failure.
std::string s(const lstr_t& t) { return t.str(); }

std::vector<std::string> strings(const std::vector<lstr_t>& v)
{
    std::vector<std::string> out;
    for (const auto& t : v)
        out.push_back(t.str());
    return out;
}

} // namespace

TEST(Lstr, CTextConstructor)
{
    // A typed variable selects the C text constructor; a bare nullptr could match other overloads.
    const char* null_text = nullptr;
    const lstr_t a(null_text);
    EXPECT_TRUE(a.empty());
    const lstr_t b("abc");
    EXPECT_EQ(b.len, 3u);
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(lstr_t(with_nul).len, 3u);
}

TEST(Lstr, PopFront)
{
    lstr_t t("xyz");
    t.pop_front();
    EXPECT_EQ(s(t), "yz");
}

TEST(Lstr, Hashes)
{
    // Both hashes compute h * 31 + byte and differ in the start value. From 0, "abc" gives 97,
    // then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354. The 64-bit one starts at
    // 1125899906842597 and wraps on overflow.
    struct {
        std::string text;
        uint64_t hash;
        uint32_t hash32;
    } cases[] = {
        {"", 1125899906842597ULL, 0},
        {"a", 34902897112120604ULL, 97},
        {"abc", 15094940051038351965ULL, 96354},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lstr_t(c.text).hash(), c.hash) << c.text;
        EXPECT_EQ(lstr_t(c.text).hash32(), c.hash32) << c.text;
    }
    // Bytes count as unsigned values.
    EXPECT_EQ(lstr_t("\xff", 1).hash32(), 255u);
}

TEST(Lstr, Comparisons)
{
    EXPECT_TRUE(lstr_t("abc").equals("abc"));
    EXPECT_FALSE(lstr_t("abc").equals("abd"));
    EXPECT_TRUE(lstr_t("aBc").iequals("AbC"));
    // The result is -1, 0 or 1, not a byte difference, and a prefix sorts before the longer text.
    EXPECT_EQ(lstr_t("abc").compare("abd"), -1);
    EXPECT_EQ(lstr_t("abc").compare("ab"), 1);
    EXPECT_EQ(lstr_t("ab").compare("abc"), -1);
    EXPECT_EQ(lstr_t("\x80", 1).compare("a"), 1); // unsigned bytes
    EXPECT_EQ(lstr_t("ABC").icompare("abc"), 0);
    // '_' lies above 'A' once folded, below 'a' without folding.
    EXPECT_FALSE(lstr_t("_").iless("a"));
    EXPECT_TRUE(lstr_t("_").less("a"));
    EXPECT_TRUE(lstr_t("abc").starts_with(""));
    EXPECT_TRUE(lstr_t("abc").istarts_with("AB"));
    EXPECT_FALSE(lstr_t("ab").starts_with("abc"));
    EXPECT_TRUE(lstr_t("abc").ends_with("bc"));
    EXPECT_TRUE(lstr_t("abc").iends_with("BC"));
    EXPECT_TRUE(lstr_t("abc").ends_with(""));
    EXPECT_EQ(runtime::stricmp("abc", "ABCD"), -1);
    EXPECT_EQ(runtime::stricmp("abc", "ABC"), 0);
    EXPECT_EQ(runtime::strnicmp("abc", "ABCD", 3), 0);
    // The comparison goes on past the NUL and finds 'c' below 'd'; one that stopped there would
    // report equal.
    EXPECT_EQ(runtime::memicmp("ab\0c", "AB\0d", 4), -1);
}

TEST(Lstr, Search)
{
    const lstr_t t("hello world");
    // An empty needle has no position but does count as contained, so find(x) >= 0 cannot replace
    // contains_text(x).
    EXPECT_EQ(t.find(""), -1);
    EXPECT_TRUE(t.contains_text(""));
    EXPECT_EQ(t.find("o"), 4);
    EXPECT_EQ(t.find("world"), 6);
    EXPECT_EQ(t.find("worlds"), -1);
    EXPECT_EQ(t.ifind("WORLD"), 6);
    EXPECT_TRUE(t.icontains_text("LO W"));
    EXPECT_EQ(t.find_char('o'), 4);
    EXPECT_EQ(t.rfind_char('o'), 7);
    EXPECT_EQ(t.find_char('z'), -1);
    EXPECT_TRUE(t.contains('w'));
    EXPECT_TRUE(t.shares_any("xyz "));
    EXPECT_FALSE(t.shares_any("xyz"));
}

TEST(Lstr, IsInteger)
{
    // A sign needs a digit after it and may stand only in front; no_sign refuses it altogether.
    struct {
        const char* text;
        bool no_sign;
        bool result;
    } cases[] = {
        {"-12", false, true}, {"+0", false, true},  {"-", false, false},  {"1-2", false, false},
        {"", false, false},   {" 1", false, false}, {"-12", true, false}, {"12", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lstr_t(c.text).is_integer(c.no_sign), c.result) << c.text;
}

TEST(Lstr, TrimAndTake)
{
    EXPECT_TRUE(lstr_t(" \t\r\n\f\v").trim().empty());
    EXPECT_EQ(s(lstr_t(" a b\n").trim()), "a b");
    // 0xA0 is a blank in Latin-1 but not in ASCII, so it stays. Trimming it could also break a
    // UTF-8 sequence.
    EXPECT_EQ(s(lstr_t("\xa0x\xa0").trim()), "\xa0x\xa0");
    lstr_t v("xxabcyy");
    v.skip('x');
    v.rstrip('y');
    EXPECT_EQ(s(v), "abc");
    lstr_t w("-+a+-");
    w.skip_any("+-");
    w.rstrip_any("+-");
    EXPECT_EQ(s(w), "a");
    lstr_t n("abc");
    n.skip_any(""); // an empty set matches nothing
    EXPECT_EQ(s(n), "abc");
    lstr_t t("abcdef");
    EXPECT_EQ(s(t.take_front(2)), "ab");
    EXPECT_EQ(s(t.take_back(2)), "ef");
    EXPECT_EQ(s(t), "cd");
    // A count beyond the remaining length takes what is left.
    EXPECT_EQ(s(t.take_front(10)), "cd");
    EXPECT_TRUE(t.empty());
}

TEST(Lstr, SplitFirst)
{
    lstr_t a("a,");
    EXPECT_EQ(s(a.split_first(',', true)), "a");
    EXPECT_TRUE(a.empty());
    lstr_t b("a");
    // With true, a missing separator gives a null result and leaves the text alone; with false,
    // the whole text is handed over.
    const lstr_t none = b.split_first(',', true);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.ptr, nullptr);
    EXPECT_EQ(s(b), "a");
    EXPECT_EQ(s(b.split_first(',', false)), "a");
    EXPECT_TRUE(b.empty());
    lstr_t c("a,,b");
    EXPECT_EQ(s(c.split_first(',')), "a");
    const lstr_t middle = c.split_first(',');
    EXPECT_TRUE(middle.empty());
    // An empty field has a non-null pointer, which tells it apart from a separator that was not
    // found.
    EXPECT_NE(middle.ptr, nullptr);
    EXPECT_EQ(s(c.split_first(',')), "b");
}

TEST(Lstr, NextLine)
{
    lstr_t v("a\r\n\r\nb");
    EXPECT_EQ(s(v.next_line()), "a");
    // The whole run of CR and LF is consumed, so the blank line between "a" and "b" is never
    // returned.
    EXPECT_EQ(s(v), "b");
    lstr_t strict = v;
    EXPECT_TRUE(strict.next_line(true).empty());
    EXPECT_EQ(s(strict), "b");
    EXPECT_EQ(s(v.next_line(false)), "b");
    EXPECT_TRUE(v.empty());
    lstr_t lf("a\n");
    // With true, a line with nothing behind its line end is held back: the result is empty and "a"
    // stays, though its newline is gone.
    EXPECT_TRUE(lf.next_line(true).empty());
    EXPECT_EQ(s(lf), "a");
    lstr_t any("a;: b");
    EXPECT_EQ(s(any.split_first_any(";: ")), "a");
    EXPECT_EQ(s(any), "b");
}

TEST(Lstr, SplitLast)
{
    lstr_t p("/usr/lib/x.so");
    EXPECT_EQ(s(p.split_last('/')), "x.so");
    EXPECT_EQ(s(p), "/usr/lib");
    lstr_t q("name");
    EXPECT_TRUE(q.split_last('/', true).empty());
    EXPECT_EQ(s(q), "name");
    EXPECT_EQ(s(q.split_last('/', false)), "name");
    EXPECT_TRUE(q.empty());
    lstr_t r("a b  c");
    // Both spaces before "c" are dropped as one run.
    EXPECT_EQ(s(r.split_last_any(" ")), "c");
    EXPECT_EQ(s(r), "a b");
    lstr_t t("  c");
    // Nothing stands before the separators, so with true the result is empty and "c" stays without
    // its leading spaces; with false it is taken.
    EXPECT_TRUE(t.split_last_any(" ", true).empty());
    EXPECT_EQ(s(t), "c");
    lstr_t u("  c");
    EXPECT_EQ(s(u.split_last_any(" ", false)), "c");
    EXPECT_TRUE(u.empty());
}

TEST(Lstr, SplitText)
{
    lstr_t a("key: value: x");
    EXPECT_EQ(s(a.split_first_text(": ")), "key");
    EXPECT_EQ(s(a), "value: x");
    lstr_t b("aXYbxyc");
    EXPECT_EQ(s(b.isplit_first_text("xy")), "a");
    EXPECT_EQ(s(b), "bxyc");
    lstr_t c("abc");
    EXPECT_TRUE(c.split_first_text("zz", true).empty());
    EXPECT_EQ(s(c), "abc");
    // An empty separator hands over the whole text, even with true.
    EXPECT_EQ(s(c.split_first_text("", true)), "abc");
    EXPECT_TRUE(c.empty());
    lstr_t d("a::b::c");
    EXPECT_EQ(s(d.split_last_text("::")), "c");
    EXPECT_EQ(s(d), "a::b");
    lstr_t e("aXYbxyc");
    // Case is ignored, so the later "xy" is the match and the earlier "XY" stays in the rest.
    EXPECT_EQ(s(e.isplit_last_text("XY")), "c");
    EXPECT_EQ(s(e), "aXYb");
}

TEST(Lstr, SkipFields)
{
    lstr_t v("  a b  c d");
    // Leading spaces are skipped, then "a" and "b", and one space after "b" is consumed, so the
    // other remains. The result counts the fields still missing: 5 wanted from "a b" gives 3.
    EXPECT_EQ(v.skip_fields(2, ' '), 0u);
    EXPECT_EQ(s(v), " c d");
    lstr_t w("a b");
    EXPECT_EQ(w.skip_fields(5, ' '), 3u);
    EXPECT_TRUE(w.empty());
}

TEST(Lstr, Containers)
{
    std::vector<lstr_t> v;
    lstr_t("a,,b").split_to_vector(',', v);
    EXPECT_EQ(strings(v), (std::vector<std::string>{"a", "", "b"}));
    v.clear();
    // A separator at the end adds no empty last part, while the empty part between two commas
    // above is kept.
    lstr_t("a,").split_to_vector(',', v);
    EXPECT_EQ(strings(v), (std::vector<std::string>{"a"}));
    std::list<lstr_t> l;
    lstr_t("a,,b").split_any_to_list(",", l);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(s(l.front()), "a");
    EXPECT_EQ(s(l.back()), "b");
    v.clear();
    // For these calls an empty set means white space, unlike skip_any, where it matches nothing.
    // The leading blank yields one empty part, which the extra true drops.
    lstr_t(" a \t b\n").split_any_to_vector("", v);
    EXPECT_EQ(strings(v), (std::vector<std::string>{"", "a", "b"}));
    v.clear();
    lstr_t(" a \t b\n").split_any_to_vector("", v, true);
    EXPECT_EQ(strings(v), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lstr_t(" a \t b\n").count_tokens_any("", false), 3u);
    EXPECT_EQ(lstr_t(" a \t b\n").count_tokens_any("", true), 2u);
    std::set<lstr_t> set;
    lstr_t("b,a,b").split_to_set(',', set);
    // Equal parts at different places collapse into one, so the set orders by content and not by
    // address.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(s(*set.begin()), "a");
    std::set<std::string> sset;
    lstr_t(",,x,x").split_to_string_set(',', sset, true);
    EXPECT_EQ(sset, (std::set<std::string>{"x"}));
    std::deque<std::string> dq;
    lstr_t("1 2").split_to_string_deque(' ', dq);
    EXPECT_EQ(dq.size(), 2u);
}

TEST(Lstr, Copies)
{
    // The case changes touch ASCII letters alone; 0xE4 is a letter in Latin-1 and passes
    // unchanged.
    const lstr_t t("aZ_\xe4");
    EXPECT_EQ(t.to_upper(), "AZ_\xe4");
    EXPECT_EQ(t.to_lower(), "az_\xe4");
    EXPECT_EQ(lstr_t().str(), "");
    EXPECT_EQ(runtime::ascii_upper('q'), 'Q');
    EXPECT_EQ(runtime::ascii_lower('Q'), 'q');
}
