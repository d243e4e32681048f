// The rule language: compiling rule text, its failures, and printing rules back.

#include "lex_test_util.hpp"

#include <framework/lex/network.hpp>
#include <framework/lex/rules.hpp>
#include <framework/utils.hpp>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>

using lextest::thrown;
using lextest::thrown_t;

namespace {

// The tests here compile rule text into a zl::RuleSet, check what came out, and print sets back to
// text. Accepted texts go through parses_to, which compares the compiled set with one written in
// protobuf text format; refused texts go through failure, which hands back the error text.
// sx_rule_parse appends to the set it is given, while sx_lex_cast replaces the content and takes a
// list of texts, the form in which sx_lex_print returns its lines. The last tests join both
// directions: print, compile again, compare. Many error texts end in this constant, with or
// without a prefix that quotes the refused token.
const std::string k68 = "Invalid option value [zl.Error:68]";

// The set starts empty, so the result holds the rules of this text alone. A refused text throws
// out of the helper into the test, so texts that are meant to fail go through failure or thrown
// instead.
zl::RuleSet parse(const std::string& text)
{
    zl::RuleSet set;
    sx_rule_parse(text, set);
    return set;
}

zl::RuleSet from_text_format(const std::string& text)
{
    zl::RuleSet set;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return a set. A mistake in an expected text is thus reported together with
    // that text.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &set)) << text;
    return set;
}

::testing::AssertionResult parses_to(const std::string& text, const std::string& expected)
{
    zl::RuleSet set;
    // The exception is caught and turned into a failed result, so one refused row of a table is
    // reported with its error and the loop over the other rows goes on.
    const thrown_t t = thrown([&] { sx_rule_parse(text, set); });
    if (t.kind != thrown_t::NOTHING)
        return ::testing::AssertionFailure() << "threw '" << t.what << "'";
    // The expected text is read only after the rule text has compiled, so a refusal is reported
    // before any mistake in the expectation.
    const zl::RuleSet want = from_text_format(expected);
    if (!sx_proto_equal(set, want))
        return ::testing::AssertionFailure()
            << "got {" << set.ShortDebugString() << "} want {" << want.ShortDebugString() << "}";
    return ::testing::AssertionSuccess();
}

// Folds the kind and the text of an error into one string, so that a single EXPECT_EQ checks both.
// A text that compiles, or one that throws another kind of exception, yields a marker that equals
// none of the expected messages.
std::string failure(const std::string& text)
{
    zl::RuleSet set;
    const thrown_t t = thrown([&] { sx_rule_parse(text, set); });
    if (t.kind != thrown_t::SYSTEM_ERROR)
        return "<no system error>";
    return t.what;
}

// Ends each printed line with a newline to get one string that can be compared whole. A set
// without rules prints as one empty line, so the result is then "\n" and not an empty string.
std::string print(const zl::RuleSet& set)
{
    std::string out;
    for (const auto& line : sx_lex_print(set))
        out += line + "\n";
    return out;
}

} // namespace

// Each row pairs a rule text with the set it must compile to. The rows show that case and
// underscores in keywords do not matter (BLACK_LIST and BlackList), that the colon may be left out
// or stand alone when a rule has no condition, and that rules may follow each other with a space,
// a colon, a comma or a run of semicolons between them, or with nothing at all, as in
// "pass(proc,url)match()".
TEST(RuleLanguage, Rules)
{
    // A comma after an action starts another rule with the same conditions: "user in ('a') :
    // reject 'x', pass" gives two rules, both with the user condition. A bare reject after "reject
    // 'x'," also comes out with the description 'x'. Two nots cancel out, so "not not in" leaves
    // the condition without the negative field.
    struct {
        const char* text;
        // This is protobuf text format, which has escapes of its own: the C++ literal
        // 'caf\\303\\251' reaches it as two octal escapes, the bytes 0xC3 0xA9 that the rule text
        // holds directly. An empty string stands for a set without rules.
        const char* rules;
    } cases[] = {
        {"", ""},
        {"reject", "rule { action { reject {} } }"},
        {": reject", "rule { action { reject {} } }"},
        {" :reject ", "rule { action { reject {} } }"},
        {"reject pass", "rule { action { reject {} } } rule { action { pass {} } }"},
        {"reject;pass", "rule { action { reject {} } } rule { action { pass {} } }"},
        {"reject : pass", "rule { action { reject {} } } rule { action { pass {} } }"},
        {"reject ; ;; pass ;", "rule { action { reject {} } } rule { action { pass {} } }"},
        {"reject, pass", "rule { action { reject {} } } rule { action { pass {} } }"},
        {"reject ''", "rule { action { reject {} } }"},
        {"reject 'x'", "rule { action { reject { description: 'x' } } }"},
        {"tempfail \"t\"", "rule { action { tempfail { description: 't' } } }"},
        {"temp_fail", "rule { action { tempfail {} } }"},
        {"repack 'r'", "rule { action { repack { description: 'r' } } }"},
        {"repack as _match", "rule { action { repack_as_match {} } }"},
        {"discard ask", "rule { action { discard {} } } rule { action { ask {} } }"},
        {"block as _match\nBLOCK AS BLACK_LIST",
         "rule { action { block_as_match {} } } rule { action { block_as_blacklist {} } }"},
        {"set unwrap_ssl=true set UnwrapSSL = false",
         "rule { action { set_unwrap_ssl: true } } rule { action { set_unwrap_ssl: false } }"},
        {"set http_templates_dir = ''", "rule { action { set_http_templates_dir: '' } }"},
        {"set MailTemplatesDir= '/m'", "rule { action { set_mail_templates_dir: '/m' } }"},
        {"add_header ( 'X-A' , 'b' )", "rule { action { add_header { name: 'X-A' value: 'b' } } }"},
        {"change_header('Subject', '[x] ' + _value)",
         "rule { action { change_header { name: 'Subject' value_components { literal: '[x] ' }"
         " value_components { original_value {} } } } }"},
        {"sni_host in ('a', 'b') : pass",
         "rule { condition { sni_host_in_list { item: 'a' item: 'b' } } action { pass {} } }"},
        {"sni_host in () : pass", "rule { condition { sni_host_in_list {} } action { pass {} } }"},
        {"sni_host in a : pass", "rule { condition { sni_host_lookup: 'a' } action { pass {} } }"},
        {"sni_host in 'a' : pass", "rule { condition { sni_host_lookup: 'a' } action { pass {} } }"},
        {"user in 'user' : pass", "rule { condition { user_lookup: 'user' } action { pass {} } }"},
        {"sni_host not not in ('a') : pass",
         "rule { condition { sni_host_in_list { item: 'a' } } action { pass {} } }"},
        {"sni_host not in ('a') : pass",
         "rule { condition { negative: true sni_host_in_list { item: 'a' } } action { pass {} } }"},
        {"protocol in(http,SMTP) : pass",
         "rule { condition { protocol_in_list { item: HTTP item: SMTP } } action { pass {} } }"},
        {"protocol in file ('/p') : pass",
         "rule { condition { protocol_in_list {} list_file: '/p' } action { pass {} } }"},
        {"src_ip in file('/f'):pass",
         "rule { condition { src_ip_in_list { net_list {} addr_list {} } list_file: '/f' } action { pass {} } }"},
        {"src_ip in (10.0.0.0/8, 192.168.1.1) : pass",
         "rule { condition { src_ip_in_list { net_list { network { address: '10.0.0.0' mask: 8 } }"
         " addr_list { ip { address: '192.168.1.1' } } } } action { pass {} } }"},
        {"src_ip in (::1, fe80::/10, ::ffff:1.2.3.4) : pass",
         "rule { condition { src_ip_in_list { net_list { network { address: 'fe80::' mask: 10 } }"
         " addr_list { ip { address: '::1' } ip { address: '::ffff:1.2.3.4' } } } } action { pass {} } }"},
        {"url_host in dnsxl('z1', 'z2' : 127.0.0.2, 'z3' : mask 127.0.0.4) : pass",
         "rule { condition { url_host_dnsxl_in_list { item { zone: 'z1' mask: 0 value: 0 }"
         " item { zone: 'z2' mask: 4294967295 value: 2130706434 } item { zone: 'z3' mask: 2130706436 value: 2130706436 "
         "} } }"
         " action { pass {} } }"},
        {"src_ip not in dnsxl() : pass",
         "rule { condition { negative: true src_ip_dnsxl_in_list {} } action { pass {} } }"},
        {"total_spam_score gt 0.5 : pass", "rule { condition { total_spam_score_gt: 0.5 } action { pass {} } }"},
        {"total_spam_score lt 1.00 : pass", "rule { condition { total_spam_score_lt: 1 } action { pass {} } }"},
        {"total_spam_score gt 1. : pass", "rule { condition { total_spam_score_gt: 1 } action { pass {} } }"},
        {"direction not response, divert forward : pass",
         "rule { condition { negative: true direction: D_RESPONSE } condition { divert: D_FORWARD } action { pass {} } "
         "}"},
        {"(proc,url)match({'a','b'},{'c','d'}) : pass",
         "rule { condition { connection_match_by_url { item { first: 'a' second: 'b' } item { first: 'c' second: 'd' } "
         "} }"
         " action { pass {} } }"},
        {"( proc , dst_address ) not match 'n' : pass",
         "rule { condition { negative: true connection_match_by_ip_lookup: 'n' } action { pass {} } }"},
        {"(proc,sni_host)match n:pass",
         "rule { condition { connection_match_by_sni_host_lookup: 'n' } action { pass {} } }"},
        {"SRCIP IN (1.2.3.4) : Block As BlackList",
         "rule { condition { src_ip_in_list { net_list {} addr_list { ip { address: '1.2.3.4' } } } }"
         " action { block_as_blacklist {} } }"},
        {"smtp_rcpt_to all match ('a'), smtp_rcpt_to match('b'), smtp_mail_from match file('/f') : discard",
         "rule { condition { smtp_rcpt_to_all_match { item: 'a' } } condition { smtp_rcpt_to_match { item: 'b' } }"
         " condition { smtp_mail_from_match {} list_file: '/f' } action { discard {} } }"},
        {"url match u : pass", "rule { condition { url_match_lookup: 'u' } action { pass {} } }"},
        {"header match ('h'), body match ('b'), body_part_header match ('p'), attachment_name match ('*.exe') : reject",
         "rule { condition { header_match { item: 'h' } } condition { body_match { item: 'b' } }"
         " condition { body_part_header_match { item: 'p' } } condition { attachment_name_match { item: '*.exe' } }"
         " action { reject {} } }"},
        {"url_category in (adult_content, COPYRIGHTNOTICE, cryptocurrency_mining_pools), sni_category in c : pass",
         "rule { condition { url_category_in_list { item: UC_ADULT_CONTENT item: UC_OWNERS_NOTICE"
         " item: UC_CRYPTOCURRENCY_MINING_POOLS } } condition { sni_category_lookup: 'c' } action { pass {} } }"},
        {"threat_category in (known_virus, hacktool) : pass",
         "rule { condition { threat_category_in_list { item: VR_KNOWN_VIRUS item: VR_HACKTOOL } } action { pass {} } "
         "}"},
        {"proc in ('/bin/a', '/bin/b'), content_type in 't' : pass",
         "rule { condition { proc_in_list { path: '/bin/a' path: '/bin/b' } } condition { content_type_lookup: 't' }"
         " action { pass {} } }"},
        {"user in ('a') : reject 'x', pass",
         "rule { condition { user_in_list { item: 'a' } } action { reject { description: 'x' } } }"
         " rule { condition { user_in_list { item: 'a' } } action { pass {} } }"},
        {"user in ('a') : reject 'x', reject",
         "rule { condition { user_in_list { item: 'a' } } action { reject { description: 'x' } } }"
         " rule { condition { user_in_list { item: 'a' } } action { reject { description: 'x' } } }"},
        {"pass(proc,url)match() : ask",
         "rule { action { pass {} } } rule { condition { connection_match_by_url {} } action { ask {} } }"},
        {"reject \"it's\"", "rule { action { reject { description: \"it's\" } } }"},
        {"reject 'caf\xc3\xa9'", "rule { action { reject { description: 'caf\\303\\251' } } }"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(parses_to(c.text, c.rules)) << c.text;
}

// The colon also ends the conditions of a rule, so an IPv6 address is only read properly if the
// lexer takes it as a whole. Each address is put alone in a list and must come back as exactly one
// item.
TEST(RuleLanguage, EveryAddressFormIsOneToken)
{
    // The forms cover "::" at the start, in the middle and at the end, "::" in place of a single
    // group as in "1:2:3:4:5:6:7::", a dotted IPv4 tail after six groups or after "::", and both
    // letter cases.
    const char* addresses[] = {"::",
                               "::1",
                               "1::",
                               "1:2:3:4:5:6:7:8",
                               "1:2:3:4:5:6:7::",
                               "::2:3:4:5:6:7:8",
                               "::ffff:1.2.3.4",
                               "1:2:3:4:5:6:1.2.3.4",
                               "1::1.2.3.4",
                               "FE80::a:B",
                               "0.5.1.1",
                               "255.255.255.255",
                               "abcd:ef01:2345:6789:abcd:ef01:2345:6789"};
    for (const char* address : addresses) {
        const zl::RuleSet set = parse(std::string("src_ip in (") + address + ") : pass");
        // ASSERT stops the test here, since the indexed accesses that follow need the rule and its
        // address to exist.
        ASSERT_EQ(set.rule_size(), 1) << address;
        const auto& list = set.rule(0).condition(0).src_ip_in_list();
        ASSERT_EQ(list.addr_list().ip_size(), 1) << address;
        // The address is stored as it was written: "FE80::a:B" is neither lowercased nor expanded.
        EXPECT_EQ(list.addr_list().ip(0).address(), address);
    }
    const char* networks[] = {"::/0", "fe80::/10", "2001:db8::/32", "::ffff:0.0.0.0/96", "0.0.0.0/0", "10.0.0.0/8"};
    for (const char* network : networks) {
        const zl::RuleSet set = parse(std::string("src_ip in (") + network + ") : pass");
        const auto& list = set.rule(0).condition(0).src_ip_in_list();
        ASSERT_EQ(list.net_list().network_size(), 1) << network;
        // A network is stored as an address and a mask in separate fields, so it is compared in
        // its printed form, which joins them with a slash again.
        EXPECT_EQ(sx_lex_print(list.net_list().network(0)), sx_lex_items_t{network});
    }
    // Words that look like hexadecimal groups stay words where an address cannot end.
    EXPECT_TRUE(
        parses_to("sni_host in cafe:add_header('a', 'b')",
                  "rule { condition { sni_host_lookup: 'cafe' } action { add_header { name: 'a' value: 'b' } } }"));
    EXPECT_EQ(failure("sni_host in abc"), k68); // a word that ends the text: the condition is incomplete
    // Both names consist of hexadecimal letters only. The comma and the colon behind them end the
    // word, so they are taken as lookup names and not as the start of an address.
    EXPECT_TRUE(parses_to("sni_host in abc, user in beef : pass",
                          "rule { condition { sni_host_lookup: 'abc' } condition { user_lookup: 'beef' }"
                          " action { pass {} } }"));
}

// The value of a change_header is a list of components that grows while the text is read. A
// following change_header must start with an empty list, whichever way the two actions are
// separated.
TEST(RuleLanguage, ChangeHeaderHoldsOnlyItsOwnComponents)
{
    EXPECT_TRUE(parses_to("change_header('A', 'x' + _value) change_header('B', 'y')",
                          "rule { action { change_header { name: 'A' value_components { literal: 'x' }"
                          " value_components { original_value {} } } } }"
                          " rule { action { change_header { name: 'B' value_components { literal: 'y' } } } }"));
    // With a comma the second action shares the rule head of the first, the case in which a
    // description carries over to a bare reject. Components must not: 'B' has to end with one
    // component, where a carried list would give it three.
    EXPECT_TRUE(parses_to("change_header('A', 'x' + _value), change_header('B', _value)",
                          "rule { action { change_header { name: 'A' value_components { literal: 'x' }"
                          " value_components { original_value {} } } } }"
                          " rule { action { change_header { name: 'B' value_components { original_value {} } } } }"));
}

// The message tells where the text was refused. "syntax error" quotes a token that is valid by
// itself but not at that place, "invalid token" quotes characters that form no token, and the bare
// message stands for a text that ends too early or for an address with an impossible value, such
// as 300.1.1.1.
TEST(RuleLanguage, FailureTexts)
{
    // Some rows mark limits that are easy to miss. List items need quotes, so (a) is refused while
    // a bare a is a lookup name. A keyword cannot be a bare lookup name, but 'user' in quotes can.
    // No space may stand between dnsxl and its parenthesis, although file allows one. After a
    // comma behind an action only another action may follow.
    struct {
        // A std::string and not a char pointer, because the last row holds a NUL byte: the length
        // 7 counts the six letters of "reject" and the NUL. A backslash does not escape a quote in
        // rule text, so in "a\"" the string ends at the second quote and the third one is the
        // invalid token.
        std::string text;
        // A score is at most 1 in the rule language. In "1.5 : pass" the lexer takes "1." and
        // stumbles over the 5; when the text ends right after the 5, the message names "1."
        // instead. A plain 5 is refused at once.
        std::string what;
    } cases[] = {
        {" ", k68},
        {"\t\r\n", k68},
        {";reject", "syntax error: \";\": " + k68},
        {"sni_host in (a) : pass", "syntax error: \"a\": " + k68},
        {"user in user : pass", "syntax error: \"user\": " + k68},
        {"not sni_host in ('a') : pass", "syntax error: \"not\": " + k68},
        {"protocol in 'x' : pass", "syntax error: \"'x'\": " + k68},
        {"src_ip in (300.1.1.1) : pass", k68},
        {"src_ip in (10.0.0.1/8) : pass", k68},
        {"url_host in dnsxl ('z') : pass", "syntax error: \" \": " + k68},
        {"total_spam_score gt 1.5 : pass", "invalid token: \"5\": " + k68},
        {"total_spam_score gt 1.5", "invalid token: \"1.\": " + k68},
        {"total_spam_score gt 5 : pass", "invalid token: \"5\": " + k68},
        {"reject 'a\nb'", "invalid token: \"'\": " + k68},
        {"reject \"a\\\"\"", "invalid token: \"\"\": " + k68},
        {"reject $", "invalid token: \"$\": " + k68},
        {"reject 'x", "invalid token: \"'\": " + k68},
        {"reject pass x", "syntax error: \"x\": " + k68},
        {"reject x", "syntax error: \"x\": " + k68},
        {"reject 'a' 'b'", "syntax error: \"'b'\": " + k68},
        {"sni_host in ('a')", k68},
        {"sni_host in ('a') :", k68},
        {"sni_host in ('a'),", k68},
        {"reject,", k68},
        {"sni_host in ('a',) : pass", "syntax error: \")\": " + k68},
        {"sni_host in ('a') : pass ,, pass", "syntax error: \",\": " + k68},
        {"reject, sni_host in ('a') : pass", "syntax error: \"sni_host\": " + k68},
        {"block as blacklist2", "syntax error: \"blacklist2\": " + k68},
        {"body_part_header match ('a'), bodypart_header match ('b') : pass",
         "syntax error: \"bodypart_header\": " + k68},
        {"url_category in (black_list) : pass", "syntax error: \"black_list\": " + k68},
        {"sni_host in ('a') : pass\x01", "invalid token: \"\x01\": " + k68},
        // what() ends at the NUL byte.
        {std::string("reject\0", 7), "invalid token: \""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), c.what) << c.text;
}

// The value in a dnsxl entry has to fit 32 bits of mask and value, so IPv6 addresses, networks and
// octets above 255 are refused. These failures carry EINVAL in the "system" category, unlike the
// other refusals of this language, which report zl.Error:68.
TEST(RuleLanguage, DnsListValueMustBeDottedIpv4)
{
    for (const char* text : {"url_host in dnsxl('z' : ::1) : pass", "url_host in dnsxl('z' : 1.2.3.4/8) : pass",
                             "src_ip in dnsxl('z' : mask 300.1.1.1) : pass"}) {
        zl::RuleSet set;
        // thrown is used directly because failure returns only the text, and here the category and
        // the code are what counts.
        const thrown_t t = thrown([&] { sx_rule_parse(text, set); });
        EXPECT_EQ(t.kind, thrown_t::SYSTEM_ERROR) << text;
        EXPECT_EQ(t.category, "system") << text;
        EXPECT_EQ(t.code, EINVAL) << text;
    }
}

// Rules go straight into the caller's set while the text is read, and an error does not take them
// back. A caller that needs all or nothing has to compile into a set of its own first.
TEST(RuleLanguage, RulesStoredBeforeTheFailureStay)
{
    zl::RuleSet set;
    set.add_rule()->mutable_action()->mutable_ask();
    // The text breaks at the semicolon behind the colon, where an action is due. By then the colon
    // has closed the condition list, and so the condition is already in the set.
    EXPECT_EQ(thrown([&] { sx_rule_parse("reject; user in ('u') : ; pass", set); }).what,
              "syntax error: \";\": " + k68);
    // The earlier rule, the reject, and a rule with its condition but no action.
    ASSERT_EQ(set.rule_size(), 3);
    EXPECT_TRUE(set.rule(0).action().has_ask());
    EXPECT_TRUE(set.rule(1).action().has_reject());
    EXPECT_EQ(set.rule(2).condition_size(), 1);
    EXPECT_FALSE(set.rule(2).has_action());

    // A condition that the text ends right after is not stored.
    zl::RuleSet cut;
    // The text stops before any colon, so in contrast to the case above no half-built rule is left
    // behind the pass.
    EXPECT_EQ(thrown([&] { sx_rule_parse("pass sni_host in ('a')", cut); }).what, k68);
    ASSERT_EQ(cut.rule_size(), 1);
    EXPECT_TRUE(cut.rule(0).action().has_pass());
}

// Each item of the list is a rule text of its own, and their rules are gathered in order in one
// set.
TEST(RuleLanguage, LexCastGathersEveryItem)
{
    zl::RuleSet set;
    set.add_rule()->mutable_action()->mutable_ask();
    // The ask put in before is dropped first. The three rules are then the reject, none from the
    // empty item, and two from the last item.
    sx_lex_cast(&set, {"reject", "", "pass; discard"});
    EXPECT_EQ(set.rule_size(), 3);
    EXPECT_TRUE(set.rule(0).action().has_reject());
    EXPECT_TRUE(set.rule(2).action().has_discard());
    // A list without items is refused, although a list with one empty item is a valid empty rule
    // set.
    EXPECT_EQ(thrown([&] { sx_lex_cast(&set, {}); }).what, k68);
    EXPECT_EQ(thrown([&] { sx_lex_cast(&set, {"pass", "x"}); }).what, "syntax error: \"x\": " + k68);
    // The three rules of the earlier call are gone, and the pass read before the bad item stays: a
    // failed cast leaves the target changed.
    EXPECT_EQ(set.rule_size(), 1);
}

// Fixes the printed spelling: strings in double quotes, actions in capitals, and names of
// protocols and categories in mixed case without underscores. Conditions are also printed alone,
// from messages built by hand, which reaches values that rule text cannot express.
TEST(RulePrinter, Examples)
{
    EXPECT_EQ(print(parse("sni_host in ('a', 'b'), protocol not in (http) : reject 'x'")),
              "sni_host in (\"a\", \"b\"), protocol not in (Http) : REJECT \"x\"\n");
    // A rule without conditions keeps the separator in front of its action. The parser takes this
    // form back, as the row ": reject" in the first test shows.
    EXPECT_EQ(print(parse("pass")), " : PASS\n");
    // One empty item rather than an empty list, because sx_lex_cast refuses an empty list but
    // reads an empty item as no rules.
    EXPECT_EQ(sx_lex_print(zl::RuleSet()), sx_lex_items_t{""});
    EXPECT_EQ(parse("").rule_size(), 0);

    zl::RuleCondition score;
    score.set_total_spam_score_gt(0.25f);
    EXPECT_EQ(sx_lex_print(score), sx_lex_items_t{"total_spam_score gt 0.25"});
    score.set_total_spam_score_gt(2);
    // Scores print with two decimals. The parser does not accept a value above 1, so this one is
    // set on the message directly.
    EXPECT_EQ(sx_lex_print(score), sx_lex_items_t{"total_spam_score gt 2.00"});
    score.set_total_spam_score_lt(std::nanf(""));
    EXPECT_EQ(sx_lex_print(score), sx_lex_items_t{"total_spam_score lt 0nan"});
    score.set_total_spam_score_lt(12.5f);
    // The gt value was set on this same message earlier, yet only the lt test is printed.
    EXPECT_EQ(sx_lex_print(score), sx_lex_items_t{"total_spam_score lt 12.50"});

    zl::RuleCondition dns;
    auto* entries = dns.mutable_url_host_dnsxl_in_list();
    auto* z1 = entries->add_item();
    z1->set_zone("z");
    z1->set_mask(0xFFFFFFFFu);
    z1->set_value(0x7F000002u);
    auto* z2 = entries->add_item();
    z2->set_zone("z");
    z2->set_mask(0x7F000004u);
    z2->set_value(0x7F000004u);
    auto* z3 = entries->add_item();
    z3->set_zone("z");
    z3->set_mask(0);
    z3->set_value(0);
    EXPECT_EQ(sx_lex_print(dns), sx_lex_items_t{"url_host in dnsxl(\"z\" : 127.0.0.2, \"z\" : mask 127.0.0.4, \"z\")"});

    zl::RuleCondition pairs;
    auto* pair = pairs.mutable_connection_match_by_url()->add_item();
    pair->set_first("a");
    pair->set_second("b");
    EXPECT_EQ(sx_lex_print(pairs), sx_lex_items_t{"(proc, url) match ({\"a\", \"b\"})"});

    // The literal is quoted and _value is not, which is how the parser tells a text from the
    // original header value.
    EXPECT_EQ(sx_lex_print(parse("change_header('Subject', '[x] ' + _value)").rule(0).action()),
              sx_lex_items_t{"CHANGE_HEADER(\"Subject\", \"[x] \" + _value)"});

    zl::RuleCondition quote;
    quote.mutable_user_in_list()->add_item("a\"b");
    // A double quote inside a string is doubled. The rule parser does not read this form back, as
    // the last case of KnownLossesOfTheRoundTrip shows.
    EXPECT_EQ(sx_lex_print(quote), sx_lex_items_t{"user in (\"a\"\"b\")"});

    zl::RuleCondition categories;
    categories.mutable_url_category_in_list()->add_item(zl::UC_CRYPTOCURRENCY_MINING_POOLS);
    // This category can be printed but not written: FailureTexts has black_list refused in a rule,
    // so it is set on the message directly.
    categories.mutable_url_category_in_list()->add_item(zl::UC_BLACK_LIST);
    EXPECT_EQ(sx_lex_print(categories), sx_lex_items_t{"url_category in (CryptocurrencyMiningPools, BlackList)"});
    zl::RuleCondition threats;
    // The negative field is present but false, and no "not" may be printed for it.
    threats.set_negative(false);
    threats.mutable_threat_category_in_list()->add_item(zl::VR_VIRUS_MODIFICATION);
    EXPECT_EQ(sx_lex_print(threats), sx_lex_items_t{"threat_category in (VirusModification)"});
    zl::RuleCondition protocols;
    protocols.mutable_protocol_in_list()->add_item(zl::POP3);
    // Once a list file is named, the condition prints the file only; the POP3 item does not
    // appear.
    protocols.set_list_file("/l");
    EXPECT_EQ(sx_lex_print(protocols), sx_lex_items_t{"protocol in file(\"/l\")"});
    EXPECT_EQ(sx_lex_print(zl::RuleCondition()), sx_lex_items_t{""});
    EXPECT_EQ(sx_lex_print(zl::RuleAction()), sx_lex_items_t{""});
}

// Printing and compiling must be inverse to each other for sets that came from rule text. The
// texts run through conditions as lists, lookups and files, plain and negated, and through the
// actions, so a new condition or action belongs in this table as well.
TEST(RulePrinter, PrintedRuleSetsCompileToEqualSets)
{
    // The scores used here, 0.5, 0.25 and 1, fit into the two decimals that the printer writes and
    // stay within the range that the parser accepts.
    const char* texts[] = {
        "sni_host in ('a', 'b'), protocol not in (http, smtp, pop3, imap, ftp) : reject 'x'",
        "pass",
        "sni_host in a : pass, reject, tempfail 't', repack 'r', repack as _match, discard, ask",
        "url_category not in (infection_source, not_recommended, adult_content, violence, weapons, gambling, drugs,"
        " obscene_language, chats, terrorism, free_email, social_networks, owners_notice, online_games, anonymizers,"
        " cryptocurrency_mining_pools, jobs), sni_category in 'c' : block as _match",
        "threat_category in (known_virus, virus_modification, unknown_virus, adware, dialer, joke, riskware, hacktool),"
        " threat_category in 'l' : block as blacklist",
        "src_ip in (10.0.0.0/8, ::/0, 192.168.1.1, fe80::1), src_ip in lookup, src_ip in file('/f') : pass",
        "url_host in dnsxl('z1', 'z2' : 127.0.0.2, 'z3' : mask 127.0.0.4), src_ip not in dnsxl() : pass",
        "total_spam_score gt 0.5, total_spam_score lt 0.25, total_spam_score not gt 1 : discard",
        "direction request, direction not response, divert input, divert output, divert forward : pass",
        "(proc, dst_address) match ({'a', 'b'}), (proc, sni_host) not match 'n', (proc, url) match () : pass",
        "smtp_mail_from match ('a'), smtp_rcpt_to match file('/r'), smtp_rcpt_to all match ('b', 'c') : reject",
        "header match ('h'), body not match ('b'), url match ('u'), url match l, body_part_header match ('p'),"
        " attachment_name match ('n') : pass",
        "user in ('u'), user in u, proc in ('/p'), proc in p, content_type in ('t'), content_type in t,"
        " url_host in ('h'), url_host in h, sni_host in file('/s') : pass",
        "set unwrap_ssl = true; set unwrap_ssl = false; set http_templates_dir = '/h'; set mail_templates_dir = ''",
        "add_header('X', 'y'), change_header('S', _value + 'a' + _value)",
        "user in (\"it's\"), user in ('back\\slash') : reject 'caf\xc3\xa9'",
    };
    for (const char* text : texts) {
        const zl::RuleSet first = parse(text);
        zl::RuleSet second;
        // ASSERT, since a cast that throws would leave the second set half filled and the
        // comparisons below would only blur the real error. The printed text goes into the message
        // to show what was refused.
        ASSERT_NO_THROW(sx_lex_cast(&second, sx_lex_print(first))) << text << "\n" << print(first);
        EXPECT_TRUE(sx_proto_equal(first, second)) << text << "\n" << print(first);
        // The second print must match the first, so the printed form is stable after one pass.
        EXPECT_EQ(print(first), print(second));
    }
}

// Pins the cases where a set does not survive printing and compiling. The variable back is reused
// throughout; that works because sx_lex_cast clears it before each new reading.
TEST(RulePrinter, KnownLossesOfTheRoundTrip)
{
    // A present but empty description reads back as absent.
    zl::RuleSet set;
    set.add_rule()->mutable_action()->mutable_reject()->set_description("");
    zl::RuleSet back;
    sx_lex_cast(&back, sx_lex_print(set));
    EXPECT_FALSE(back.rule(0).action().reject().has_description());

    // A DNS entry with an arbitrary mask reads back with all ones.
    zl::RuleSet dns = parse("src_ip in dnsxl('z' : 1.2.3.4) : pass");
    // The mask is neither zero nor all ones nor equal to the value 0x01020304, so none of the
    // printed forms can carry it. The entry is printed as a plain address, which compiles to a
    // mask of all ones.
    dns.mutable_rule(0)->mutable_condition(0)->mutable_src_ip_dnsxl_in_list()->mutable_item(0)->set_mask(0xFF00FF00u);
    sx_lex_cast(&back, sx_lex_print(dns));
    EXPECT_EQ(back.rule(0).condition(0).src_ip_dnsxl_in_list().item(0).mask(), 0xFFFFFFFFu);

    // Numbers above 1 print but do not parse.
    zl::RuleSet score = parse("total_spam_score gt 1 : pass");
    // The text is compiled with 1 and the score raised afterwards, because the parser would refuse
    // a 2 in the text.
    score.mutable_rule(0)->mutable_condition(0)->set_total_spam_score_gt(2);
    EXPECT_EQ(sx_lex_print(score), sx_lex_items_t{"total_spam_score gt 2.00 : PASS"});
    EXPECT_EQ(thrown([&] { sx_lex_cast(&back, sx_lex_print(score)); }).what, "invalid token: \"2\": " + k68);

    // A string with a double quote prints but does not parse.
    zl::RuleSet quote = parse("user in ('a\"b') : pass");
    // Only the fact of a failure is checked, not its kind. The source text gets the double quote
    // in by means of single quotes, a choice the printer does not have.
    EXPECT_NE(thrown([&] { sx_lex_cast(&back, sx_lex_print(quote)); }).kind, thrown_t::NOTHING);
}
