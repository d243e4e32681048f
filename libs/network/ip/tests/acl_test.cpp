// The IP access list: its parser and errors, matching judged by Python's
// ipaddress module, the text and XML forms, and random texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "network/ip/acl.hpp"
#include "runtime/log/exceptions.hpp"
#include "test_support/own_devices.hpp"
#include "test_support/run_command.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/tools.hpp"

namespace {

using network::ip::acl_t;
using network::ip::ip4_network_t;
using network::ip::ip6_network_t;

// The environment variable wins over the path compiled in, so a built test can run against a
// source tree in another place.
std::string source_dir()
{
    const char* dir = std::getenv("AGENT_SOURCE_DIR");
    return dir != nullptr ? dir : AGENT_TEST_SOURCE_DIR;
}

// What the command printed reading `input`.
std::string run_with_input(const std::string& command, const std::string& input)
{
    test_support::temp_dir_t dir("acl-test");
    test_support::write_file(dir.file("input"), input);
    // The input reaches the command through a file, so quotes and line breaks in JSON or a script
    // need no shell quoting. dir must stay in scope until the command has finished.
    return test_support::run_command(command + " < " + dir.file("input")).out;
}

// "ok" or the kind and text of the error.
template <typename F> std::string outcome(F&& f)
{
    // The prefix records which exception type arrived, so a test can tell two kinds apart even
    // when their texts are alike. The first matching handler wins, which is why the general
    // std::exception stands last.
    try {
        f();
        return "ok";
    } catch (const exceptions_namespace::ip_network_format_exception::shell& e) {
        return std::string("network: ") + e.what();
    } catch (const exceptions_namespace::ip_format_exception::shell& e) {
        return std::string("ip: ") + e.what();
    } catch (const exceptions_namespace::net_address_format_exception::shell& e) {
        return std::string("address: ") + e.what();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        return std::string("bug: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

acl_t parsed(const std::string& text)
{
    acl_t acl;
    acl_t::parse(text, &acl);
    return acl;
}

bool admits(const acl_t& acl, const std::string& host)
{
    if (host.find(':') != std::string::npos) {
        ip6_network_t n;
        network::ip::parse_ip6_network(n, host, 128, false);
        return acl.allows(n);
    }
    ip4_network_t n;
    network::ip::parse_ip4_network(n, host, 32, false);
    return acl.allows(n);
}

std::string json_list(const std::vector<std::string>& texts)
{
    std::string out = "[";
    // A size above 1 means an entry already follows the bracket, so a comma is due. Nothing is
    // escaped: the texts must contain no quotes or backslashes, which holds for addresses.
    for (const auto& t : texts)
        out += (out.size() > 1 ? ",\"" : "\"") + t + "\"";
    return out + "]";
}

template <typename Network> std::vector<std::string> texts_of(const std::vector<Network>& list)
{
    std::vector<std::string> out;
    for (const auto& n : list) {
        std::string t;
        n.append_text(t);
        // Python's ipaddress takes no brackets, so "[2001:db8::]/32" is rejoined as
        // "2001:db8::/32". IPv4 texts pass unchanged.
        if (t[0] == '[')
            t = t.substr(1, t.find(']') - 1) + t.substr(t.find(']') + 1);
        out.push_back(t);
    }
    return out;
}

// One line of the oracle's input: the list and the probes.
std::string oracle_line(const acl_t& acl, const std::vector<std::string>& probes)
{
    // The oracle gets the lists as our parser filled them, so it judges the matching and not the
    // parsing. The enabled flag is not sent, so a switched-off list cannot be compared with its
    // answer.
    return std::string("{\"deny_first\":") + (acl.deny_first ? "true" : "false") +
        ",\"allow4\":" + json_list(texts_of(acl.allow4)) + ",\"deny4\":" + json_list(texts_of(acl.deny4)) +
        ",\"allow6\":" + json_list(texts_of(acl.allow6)) + ",\"deny6\":" + json_list(texts_of(acl.deny6)) +
        ",\"probes\":" + json_list(probes) + "}\n";
}

std::string oracle(const std::string& input)
{
    return run_with_input("python3 " + source_dir() + "/libs/network/ip/tests/acl_oracle.py", input);
}

TEST(AccessList, NewListIsOffWithDenyPriority)
{
    const acl_t acl;
    EXPECT_FALSE(acl.enabled);
    EXPECT_TRUE(acl.deny_first);
    // A new list is off and admits everything in spite of its deny priority. Parsing an empty text
    // switches it on, and it then refuses, as the "" case in the matching test shows.
    EXPECT_TRUE(admits(acl, "192.0.2.1"));
    EXPECT_TRUE(acl.allows_address("unx:///tmp/socket"));
}

// Matching against the lists, both priorities; Python decides every probe.
TEST(AccessList, MatchingAgreesWithPython)
{
    struct case_t {
        const char* text;
        std::vector<std::string> probes;
        const char* expected; // from the rules, one character per probe
    };
    const std::vector<case_t> cases = {
        {"Priority deny Allow { tcp/10.0.0.0/8 }", {"10.1.2.3", "192.168.0.1"}, "10"},
        {"Priority allow Allow { tcp/10.0.0.0/8 }", {"10.1.2.3", "192.168.0.1"}, "11"},
        // Without a priority a new list keeps its deny priority.
        {"Allow { tcp/10.0.0.0/8 }", {"10.1.2.3", "192.168.0.1"}, "10"},
        {"Priority allow Allow { tcp/10.0.0.0/8 } Deny { tcp/10.0.0.0/8 }", {"10.0.0.1"}, "1"},
        {"Allow { tcp/10.0.0.0/8 } Deny { tcp/10.0.0.0/8 }", {"10.0.0.1"}, "0"},
        {"Priority deny Allow { tcp/10.0.0.0/8 } Deny { tcp/10.0.0.0/8 }", {"10.0.0.1"}, "0"},
        {"Priority allow Deny { tcp/192.0.2.0/24 }", {"192.0.2.7", "198.51.100.1", "2001:db8::1"}, "011"},
        {"Priority allow", {"192.0.2.1", "2001:db8::1"}, "11"},
        {"", {"192.0.2.1", "2001:db8::1"}, "00"},
        {"Priority deny", {"192.0.2.1", "2001:db8::1"}, "00"},
        {"Priority deny Allow { tcp/0.0.0.0/0 }", {"203.0.113.9", "255.255.255.255", "2001:db8::1"}, "110"},
        {"Priority deny Allow { ssl/[::]/0 }", {"2001:db8::1", "::1", "192.0.2.1"}, "110"},
        {"Priority deny Allow { tcp/192.0.2.1 ssl://[2001:db8::1] }",
         {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"},
         "1010"},
        {"Priority deny Allow { tcp/192.0.2.0/24 }", {"192.0.2.0/16", "192.0.2.128/25"}, "01"},
        {"Priority deny Allow { tcp://[2001:db8::]/32 } Deny { tcp/[2001:db8:1::]/48 }",
         {"2001:db8::5", "2001:db8:1::5", "2001:db9::1"},
         "100"},
        {"Priority allow Allow { tcp/[2001:db8:1::]/48 } Deny { tcp/[2001:db8::]/32 }",
         {"2001:db8:1::5", "2001:db8:2::5"},
         "10"},
        // A mapped sender is judged by the IPv4 lists.
        {"Priority deny Allow { tcp/192.0.2.0/24 }", {"::ffff:192.0.2.9", "::ffff:198.51.100.1"}, "10"},
        {"Priority allow Deny { tcp/192.0.2.0/24 }", {"::ffff:192.0.2.9", "::ffff:203.0.113.1"}, "01"},
        {"Priority deny Allow { tcp/[::ffff:0:0]/96 }", {"::ffff:192.0.2.9"}, "0"},
        {"none", {"192.0.2.1"}, "1"},
        {"Priority allow Priority deny", {"192.0.2.1"}, "0"},
    };
    // All cases go to one Python process, one line each, and the answers are read back in the same
    // order.
    std::string input;
    for (const auto& c : cases)
        input += oracle_line(parsed(c.text), c.probes);
    const std::string answers = oracle(input);
    // This is the offset in answers where the next answer starts, not a line count.
    std::size_t line = 0;
    for (const auto& c : cases) {
        const acl_t acl = parsed(c.text);
        std::string ours;
        for (const auto& p : c.probes)
            ours += admits(acl, p) ? '1' : '0';
        const std::size_t end = answers.find('\n', line);
        // Stops the test here, since the offsets computed from a missing line end would be
        // meaningless.
        ASSERT_NE(end, std::string::npos) << "python gave no answer for " << c.text;
        const std::string theirs = answers.substr(line, end - line);
        line = end + 1;
        if (std::string(c.text) != "none") {
            EXPECT_EQ(ours, theirs) << c.text;
        }
        // The expected text is written by hand from the rules, so a mistake shared by our code and
        // the oracle still shows, and the "none" case is checked as well.
        EXPECT_EQ(ours, c.expected) << c.text;
    }
}

// Random lists and probes: prefixes of every length (0, /32 and /128
// among them), mapped senders, both priorities.
TEST(AccessList, RandomListsAgreeWithPython)
{
    // The fixed seed lets the same build draw the same lists on each run, so a failure can be
    // repeated.
    std::mt19937 random(20261216);
    const auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    // Addresses near each other, so that lists and probes overlap.
    const auto v4 = [&]() {
        // The first three octets have only 2 * 3 * 4 = 24 combinations, so entries with long
        // prefixes are hit as well.
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", pick(2) ? 192u : 10u, pick(3), pick(4), pick(256));
        return std::string(text);
    };
    const auto v6 = [&]() {
        // Only 3 * 4 = 12 different /64 networks can come out, for the same overlap as in IPv4.
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", pick(3), pick(4), pick(65536));
        return std::string(text);
    };
    const auto prefix = [&](unsigned max) {
        // Two of eight draws are reserved for the ends 0 and max. An even draw over 0 to 128 would
        // reach each end only about once in 129 times.
        const unsigned k = pick(8);
        return k == 0 ? 0u : k == 1 ? max : pick(max + 1);
    };
    std::vector<acl_t> lists;
    std::vector<std::vector<std::string>> probes;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        std::string text = pick(2) ? "Priority deny" : "Priority allow";
        for (const char* section : {"Allow", "Deny"}) {
            text += std::string(" ") + section + " {";
            // Each section gets 0 to 3 entries, so empty braces are part of the test too.
            for (unsigned n = pick(4); n > 0; --n)
                text += pick(2) ? " tcp/" + v4() + "/" + std::to_string(prefix(32))
                                : " ssl://[" + v6() + "]/" + std::to_string(prefix(128));
            text += " }";
        }
        std::vector<std::string> p;
        for (int k = 0; k < 8; ++k) {
            // One kind in three is a mapped sender, written as IPv6 but judged by the IPv4 lists.
            // The plain kinds carry a prefix in about half of the draws, so whole networks are
            // probed besides single hosts.
            switch (pick(3)) {
            case 0:
                p.push_back(v4() + (pick(2) ? "" : "/" + std::to_string(prefix(32))));
                break;
            case 1:
                p.push_back(v6() + (pick(2) ? "" : "/" + std::to_string(prefix(128))));
                break;
            default:
                p.push_back("::ffff:" + v4());
                break;
            }
        }
        // The list is parsed once and kept, so the oracle and the comparison below work on the
        // same entries.
        lists.push_back(parsed(text));
        probes.push_back(p);
        input += oracle_line(lists.back(), p);
    }
    const std::string answers = oracle(input);
    std::size_t line = 0, checked = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::size_t end = answers.find('\n', line);
        ASSERT_NE(end, std::string::npos) << "python gave too few answers";
        const std::string theirs = answers.substr(line, end - line);
        line = end + 1;
        std::string ours;
        for (const auto& p : probes[i]) {
            if (p.find(':') != std::string::npos) {
                ip6_network_t n;
                network::ip::parse_ip6_network(n, p, 128, false);
                ours += lists[i].allows(n) ? '1' : '0';
            } else {
                ip4_network_t n;
                network::ip::parse_ip4_network(n, p, 32, false);
                ours += lists[i].allows(n) ? '1' : '0';
            }
        }
        // The text form is built only to show the list in a failure message.
        std::string text;
        lists[i].to_text(text);
        EXPECT_EQ(ours, theirs) << text;
        checked += probes[i].size();
    }
    // 300 lists with 8 probes each make 2400, so this fails if a change to the loops drops some of
    // them.
    EXPECT_EQ(checked, 2400u);
}

TEST(AccessList, ParseErrors)
{
    struct case_t {
        const char* text;
        const char* expected;
    };
    // Section names and priorities must match in case, while "none" may be in any case but must
    // stand without a leading blank. A missing closing brace is accepted. An IPv6 address without
    // brackets goes to the IPv4 parser, hence its message. 288 is 256 + 32: cut to eight bits
    // before the range check, it would pass as 32.
    const case_t cases[] = {
        {"NONE", "ok"},
        {"None", "ok"},
        {" none", "bug: unknown ACL section none"},
        {"Allow{ tcp/1.2.3.4 }", "bug: unknown ACL section Allow{"},
        {"allow { tcp/1.2.3.4 }", "bug: unknown ACL section allow"},
        {"Allow tcp/1.2.3.4", "bug: ACL list \"Allow\" must start from '{'"},
        {"Deny", "bug: ACL list \"Deny\" must start from '{'"},
        {"Priority Deny", "bug: unknown ACL priority Deny"},
        {"Priority", "bug: unknown ACL priority "},
        {"Allow { udp/10.0.0.1 }", "bug: unknown ACL proto prefix in \"udp/10.0.0.1\""},
        {"Allow { 10.0.0.1 }", "bug: unknown ACL proto prefix in \"10.0.0.1\""},
        {"Allow { tcp/10.0.0.1", "ok"},
        {"Allow {tcp/10.0.0.1} Deny {tcp://[2001:db8::]/32}", "ok"},
        {"Allow { tcp/2001:db8::1 }",
         "ip: invalid IP address \"2001:db8::1\" because of it is not four numbers in range 0..255 delimited by "
         "period"},
        {"Allow { tcp/10.0.0.0/33 }", "network: invalid prefix length \"33\" because of it must be in range 0..32"},
        {"Allow { tcp/10.0.0.0/288 }", "network: invalid prefix length \"288\" because of it must be in range 0..32"},
        {"Allow { tcp/[::]/129 }", "network: invalid prefix length \"129\" because of it must be in range 0..128"},
        {"Allow { tcp/10.0.0.0/x }",
         "network: invalid prefix length \"x\" in IP network \"10.0.0.0/x\" because of invalid character 'x' (0x78) in "
         "\"unsigned int\" number \"x\" at position 1"},
        {"Allow { tcp/1.2.3/8 }",
         "ip: invalid address \"1.2.3\" in IP network \"1.2.3/8\" because of it is not four numbers in range "
         "0..255 delimited by period"},
        {"Allow { tcp/[2001:db8::g] }",
         "ip: invalid address \"[2001:db8::g]\" because of unable to parse IPv6 address because of invalid "
         "argument (errno=22)"},
        {"Allow { tcp/[2001:db8::1 }",
         "ip: invalid address \"[2001:db8::1\" because of unable to parse IPv6 address because of invalid argument "
         "(errno=22)"},
    };
    for (const auto& c : cases) {
        // A fresh list for each text keeps the entries and priority of one case out of the next.
        acl_t acl;
        EXPECT_EQ(outcome([&] { acl_t::parse(c.text, &acl); }), c.expected) << c.text;
    }
}

TEST(AccessList, CheckOnlyParsesNoAddress)
{
    // Without a list to fill, only the structure and the protocol prefixes are checked. An
    // impossible address or prefix length therefore passes, and "ok" does not promise that a real
    // parse will succeed.
    EXPECT_EQ(outcome([] { acl_t::parse("Allow { tcp/999.1.1.1/77 ssl://[zz] }", nullptr); }), "ok");
    EXPECT_EQ(outcome([] { acl_t::parse("Allow { udp/1.2.3.4 }", nullptr); }),
              "bug: unknown ACL proto prefix in \"udp/1.2.3.4\"");
    EXPECT_EQ(outcome([] { acl_t::parse("none", nullptr); }), "ok");
}

TEST(AccessList, ParserAppendsAndNoneKeepsLists)
{
    acl_t acl;
    acl_t::parse("Priority allow Allow { tcp/192.0.2.0/24 }", &acl);
    // The second text names no priority, so the allow priority from the first stays. Its entries
    // join those already there, giving two in allow4.
    acl_t::parse("Allow { tcp/198.51.100.0/24 } Deny { tcp/[2001:db8::]/32 }", &acl);
    EXPECT_TRUE(acl.enabled);
    EXPECT_FALSE(acl.deny_first);
    EXPECT_EQ(acl.allow4.size(), 2u);
    EXPECT_EQ(acl.deny6.size(), 1u);
    // "none" only switches the list off; the entries and their order of judgement remain in the
    // object.
    acl_t::parse("none", &acl);
    EXPECT_FALSE(acl.enabled);
    EXPECT_EQ(acl.allow4.size(), 2u);
    // An error keeps what came before it.
    acl_t broken;
    // The first address is stored before the second one fails, but the list is not switched on. A
    // new list whose parse failed is therefore still off, and an off list admits every address.
    EXPECT_NE(outcome([&] { acl_t::parse("Allow { tcp/192.0.2.1 tcp/300.0.0.1 }", &broken); }), "ok");
    EXPECT_EQ(broken.allow4.size(), 1u);
    EXPECT_FALSE(broken.enabled);
}

TEST(AccessList, NetworkParsers)
{
    struct case_t {
        const char* text;
        const char* expected; // the entry text or the error
    };
    const case_t v4[] = {
        {"10.0.0.1", "10.0.0.1/32"},
        {"167772161", "10.0.0.1/32"},
        {"0xa000001", "10.0.0.1/32"},
        {"0xA000001/8", "10.0.0.1/8"},
        {"012", "0.0.0.10/32"},
        {"(10.0.0.0)/8", "10.0.0.0/8"},
        {"10.0.0.0/0", "10.0.0.0/0"},
        {"4294967296", "0.0.0.0/32"},
        {"010.001.0.1", "10.1.0.1/32"},
        {"1.2.3",
         "ip: invalid IP address \"1.2.3\" because of it is not four numbers in range 0..255 delimited by period"},
        {"1.2.3.256",
         "ip: invalid IP address \"1.2.3.256\" because of it is not four numbers in range 0..255 delimited by period"},
        {"1.2.3.4.5",
         "ip: invalid IP address \"1.2.3.4.5\" because of it is not four numbers in range 0..255 delimited by period"},
        {"1..3.4",
         "ip: invalid IP address \"1..3.4\" because of it is not four numbers in range 0..255 delimited by period"},
        {"", "ip: invalid IP address \"\" because of it is not four numbers in range 0..255 delimited by period"},
        {"0xZZ",
         "ip: invalid IP address \"0xZZ\" because of it is not four numbers in range 0..255 delimited by period"},
        {"1.2.3.4/", "network: invalid prefix length \"\" in IP network \"1.2.3.4/\" because of scanned number empty"},
    };
    for (const auto& c : v4) {
        std::string text;
        const std::string result = outcome([&] {
            ip4_network_t n;
            network::ip::parse_ip4_network(n, c.text, 32, false);
            n.append_text(text);
        });
        // text stays empty when the parser throws, so the error is compared in its place.
        EXPECT_EQ(result == "ok" ? text : result, c.expected) << c.text;
    }
    // Brackets are optional on input and always present on output. The scope after '%' is accepted
    // but does not appear in the entry, and a mapped address keeps its IPv6 form here. A plain
    // IPv4 text is refused.
    const case_t v6[] = {
        {"2001:db8::1", "[2001:db8::1]/128"},
        {"[2001:db8::]/32", "[2001:db8::]/32"},
        {"[fe80::1%eth0]/64", "[fe80::1]/64"},
        {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]/128"},
        {"[::]/0", "[::]/0"},
        {"[]",
         "ip: invalid address \"[]\" because of unable to parse IPv6 address because of invalid argument (errno=22)"},
        {"1.2.3.4",
         "ip: invalid address \"1.2.3.4\" because of unable to parse IPv6 address because of invalid argument "
         "(errno=22)"},
    };
    for (const auto& c : v6) {
        std::string text;
        const std::string result = outcome([&] {
            ip6_network_t n;
            network::ip::parse_ip6_network(n, c.text, 128, false);
            n.append_text(text);
        });
        EXPECT_EQ(result == "ok" ? text : result, c.expected) << c.text;
    }
}

TEST(AccessList, NetworkParserCodes)
{
    // With the last argument true the parser throws a bare code instead of an exception with a
    // text. The 0 for success comes from this helper, not from the parser.
    const auto code4 = [](const char* text) {
        try {
            ip4_network_t n;
            network::ip::parse_ip4_network(n, text, 32, true);
        } catch (network::ip::network_parse_errors_t code) {
            return static_cast<int>(code);
        }
        return 0;
    };
    const auto code6 = [](const char* text) {
        try {
            ip6_network_t n;
            network::ip::parse_ip6_network(n, text, 128, true);
        } catch (network::ip::network_parse_errors_t code) {
            return static_cast<int>(code);
        }
        return 0;
    };
    // The codes tell the families apart: a bad address is 4 for IPv4 and 5 for IPv6, and a prefix
    // out of range is 6 and 7. An unreadable prefix gives 3.
    EXPECT_EQ(code4("10.0.0.0/8"), 0);
    EXPECT_EQ(code4("10.0.0.0/x"), 3);
    EXPECT_EQ(code4("10.0.0"), 4);
    EXPECT_EQ(code6("[zz]"), 5);
    EXPECT_EQ(code4("10.0.0.0/33"), 6);
    EXPECT_EQ(code6("[::]/129"), 7);
}

TEST(AccessList, Containment)
{
    const auto net4 = [](const char* text) {
        ip4_network_t n;
        network::ip::parse_ip4_network(n, text, 32, false);
        return n;
    };
    // Prefix 0 is the edge case for a mask, because shifting a 32-bit value by 32 is undefined in
    // C++. It must contain even the highest address.
    EXPECT_TRUE(net4("0.0.0.0/0").contains(net4("255.255.255.255")));
    // A network contains itself, but never a wider one: the /24 lies inside the /16 and not the
    // reverse.
    EXPECT_TRUE(net4("192.0.2.0/24").contains(net4("192.0.2.0/24")));
    EXPECT_FALSE(net4("192.0.2.0/24").contains(net4("192.0.0.0/16")));
    EXPECT_TRUE(net4("192.0.2.1/32").contains(net4("192.0.2.1")));
    EXPECT_FALSE(net4("192.0.2.1/32").contains(net4("192.0.2.0")));
}

TEST(AccessList, AllowsAddress)
{
    // Both entries are written with tcp, yet the udp addresses below are admitted, so the protocol
    // of an entry does not limit what it matches.
    const acl_t acl = parsed("Priority deny Allow { tcp/192.0.2.0/24 tcp/[2001:db8::]/32 }");
    struct case_t {
        const char* text;
        const char* expected;
    };
    // The port must be present but has no part in the decision, as port 0 shows. A missing host
    // gives the same message as a missing port. Unix addresses are refused by this list, although
    // the switched-off list in the first test admits one.
    const case_t cases[] = {
        {"tcp/192.0.2.5:2193", "1"},
        {"udp://192.0.2.5:0", "1"},
        {"ssl://198.51.100.1:443", "0"},
        {"tcp://[2001:db8::7]:2193", "1"},
        {"tcp/[2001:db9::7]:2193", "0"},
        {"udp/[::ffff:192.0.2.9]:2193", "1"},
        {"unx:///tmp/socket", "0"},
        {"udx/tmp/socket", "0"},
        {"ussl:///tmp/socket", "0"},
        {"tcp/10.0.0.1",
         "address: invalid generic address \"tcp/10.0.0.1\" because it does not contain port/socket number"},
        {"tcp/:80", "address: invalid generic address \"tcp/:80\" because it does not contain port/socket number"},
        {"", "address: invalid generic address \"\" because it does not contain port/socket number"},
        {"192.0.2.5:2193", "address: unknown generic address \"192.0.2.5:2193\""},
        {"http://192.0.2.5:80", "address: unknown generic address \"http://192.0.2.5:80\""},
        {"tcp/300.1.1.1:1",
         "ip: invalid IP address \"300.1.1.1\" because of it is not four numbers in range 0..255 delimited by "
         "period"},
    };
    for (const auto& c : cases) {
        bool admitted = false;
        // admitted is only meaningful when no exception came, so the comparison below looks at r
        // first.
        const std::string r = outcome([&] { admitted = acl.allows_address(c.text); });
        EXPECT_EQ(r == "ok" ? (admitted ? "1" : "0") : r, c.expected) << c.text;
    }
}

TEST(AccessList, TextForm)
{
    struct case_t {
        const char* text;
        const char* expected;
    };
    // The letter is the priority, A for allow and D for deny. The four labels are printed even for
    // empty lists. Mixed entries are sorted by family, and within one list they keep the order of
    // the text.
    const case_t cases[] = {
        {"Priority allow Allow { tcp/10.0.0.0/8 }", "A +IP: 10.0.0.0/8 -IP: +IPv6: -IPv6:"},
        {"Deny { tcp/[fe80::]/10 }", "D +IP: -IP: +IPv6: -IPv6: [fe80::]/10"},
        {"", "D +IP: -IP: +IPv6: -IPv6:"},
        {"Priority allow Allow { tcp/192.0.2.1 ssl/[2001:db8::1] tcp/198.51.100.0/24 } Deny { tcp/0.0.0.0/0 }",
         "A +IP: 192.0.2.1/32 198.51.100.0/24 -IP: 0.0.0.0/0 +IPv6: [2001:db8::1]/128 -IPv6:"},
    };
    for (const auto& c : cases) {
        const acl_t acl = parsed(c.text);
        std::string text;
        acl.to_text(text);
        EXPECT_EQ(text, c.expected);
        // Every entry text reads back to its network.
        const auto v4 = texts_of(acl.allow4);
        for (std::size_t i = 0; i < v4.size(); ++i) {
            ip4_network_t n;
            // Reading the printed entry back must restore both address and prefix, so the text
            // form loses nothing that matching uses.
            network::ip::parse_ip4_network(n, v4[i], 32, false);
            EXPECT_EQ(n.address, acl.allow4[i].address);
            EXPECT_EQ(n.prefix, acl.allow4[i].prefix);
        }
        for (const auto& e : acl.allow6) {
            std::string t;
            e.append_text(t);
            ip6_network_t n;
            network::ip::parse_ip6_network(n, t, 128, false);
            EXPECT_EQ(n.address, e.address);
            EXPECT_EQ(n.prefix, e.prefix);
        }
    }
}

// A list of each kind of entry, for its XML form.
const char* const xml_list =
    "Priority allow Allow { tcp/192.0.2.0/24 tcp/[2001:db8::]/32 } Deny { tcp/0.0.0.0/0 tcp/[::1] }";

TEST(AccessList, XmlFormParsesWithPython)
{
    const acl_t acl = parsed(xml_list);
    test_support::temp_dir_t dir("acl-xml");
    const std::string name = dir.file("acl.xml");
    FILE* file = std::fopen(name.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // write_xml emits the inner elements only, so the test adds the root that an XML document
    // needs.
    std::fputs("<acl>\n", file);
    EXPECT_TRUE(acl.write_xml(file, 2));
    std::fputs("</acl>\n", file);
    // Closing flushes the buffered output; Python opens the file by name and would otherwise read
    // it incomplete.
    std::fclose(file);
    const std::string script = "import sys, xml.etree.ElementTree as E\n"
                               "r = E.parse(sys.argv[1]).getroot()\n"
                               "print(r.find('priority').get('mode'))\n"
                               "for s in ('allow', 'deny'):\n"
                               "    print(s, ' '.join(e.tag + '=' + e.get('address') for e in r.find(s)))\n";
    // The lone dash makes Python read the script from standard input, which leaves sys.argv[1] for
    // the name of the XML file.
    const std::string answer = run_with_input(std::string("python3 - ") + name, script);
    EXPECT_EQ(answer,
              "allow\n"
              "allow ip=192.0.2.0/24 ip6=[2001:db8::]/32\n"
              "deny ip=0.0.0.0/0 ip6=[::1]/128\n");
    const std::string raw = test_support::read_file(name);
    // The parser above ignores layout, so the raw text is checked as well: the indent of 2 passed
    // in, and two more blanks for each level below.
    EXPECT_NE(raw.find("  <priority mode=\"allow\"/>\n  <allow>\n    <ip address=\"192.0.2.0/24\"/>\n"),
              std::string::npos)
        << raw;
}

TEST(AccessList, FailedXmlWriteIsReported)
{
    const acl_t acl = parsed(xml_list);
    const test_support::full_device_t device;
    // The test needs a device on which writes fail, and the macro is given the reason when there
    // is none to use.
    TEST_SUPPORT_NEEDS_TOOL(device.usable(), device.why());
    FILE* full = std::fopen(device.path().c_str(), "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer each write reaches the device at once. A small text would otherwise sit in
    // the buffer and fail only in fclose, after write_xml had returned its result.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(acl.write_xml(full, 0));
    std::fclose(full);
}

// Random texts built from the grammar's pieces give a list or one of the
// parsers' errors, nothing else.
TEST(AccessList, RandomTextsGiveOnlyTheirErrors)
{
    // Good words are mixed with near misses such as "/33", "udp/" and a lone bracket, so that many
    // texts get past the first word before they fail.
    const char* pieces[] = {"Priority", "allow", "deny",     "Allow", "Deny", "{",  "}", " ",          "  ",    "tcp/",
                            "ssl://",   "udp/",  "10.0.0.1", "/8",    "/33",  "[",  "]", "2001:db8::", "%eth0", "(",
                            ")",        "0x",    "ff",       ":",     "none", "\t", "x", "999",        ".",     "/"};
    std::mt19937 random(4711);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        // Takes 0 to 11 pieces, so the empty text is tried too. The count is drawn once, before
        // the loop starts.
        for (unsigned n = random() % 12; n > 0; --n)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        acl_t acl;
        const std::string result = outcome([&] { acl_t::parse(text, &acl); });
        // The "address: " and "other: " outcomes are left out on purpose: any exception type
        // beyond these three kinds fails the test.
        EXPECT_TRUE(result == "ok" || result.starts_with("bug: ") || result.starts_with("ip: ") ||
                    result.starts_with("network: "))
            << text << " -> " << result;
        const std::string checked = outcome([&] { acl_t::parse(text, nullptr); });
        // With no list to fill, no address or prefix is parsed, so only the structural "bug: "
        // errors can come up.
        EXPECT_TRUE(checked == "ok" || checked.starts_with("bug: ")) << text << " -> " << checked;
        std::string out;
        // The list may be half filled after an error, and it must still print without throwing.
        // The text itself is not compared.
        acl.to_text(out);
    }
}

} // namespace
