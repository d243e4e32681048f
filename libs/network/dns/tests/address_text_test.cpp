/*
 * Checks that address texts are parsed and printed as expected, for IPv4 and for IPv6 with scopes.
 * The parsing tests walk tables of cases and preset outputs to catch writes made for a rejected
 * text. The IPv6 tests look up a network interface named "lo", and the parsing one cannot go on
 * without it.
 */
#include "network/dns/address_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>

#include "runtime/log/exceptions.hpp"

namespace {

using namespace network::ip;

in6_addr v6(const char* text)
{
    in6_addr a;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// The short and prefixed forms follow the rules of inet_aton: in "10.1" the last number fills the
// remaining three bytes, "0x7f" is hexadecimal 127 and "010" is octal 8.
TEST(AddressText, Ipv4Parsing)
{
    const struct {
        const char* text;
        const char* address; // null: no address
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"10.1", "10.0.0.1"},
        {"0x7f.1", "127.0.0.1"},    {"255.255.255.255", "255.255.255.255"},
        {"010.0.0.1", "8.0.0.1"},   {"", nullptr},
        {"1.2.3.4.5", nullptr},     {"www.test", nullptr},
        {"::1", nullptr},
    };
    for (const auto& c : cases) {
        in_addr a;
        a.s_addr = 0xdeadbeef;
        const bool ok = parse_ipv4(c.text, a);
        EXPECT_EQ(ok, c.address != nullptr) << c.text;
        EXPECT_EQ(pton4(c.text, a), ok ? 0 : -1);
        if (c.address == nullptr) {
            EXPECT_EQ(a.s_addr, 0xdeadbeefu) << "untouched: " << c.text;
            continue;
        }
        char buffer[16];
        EXPECT_STREQ(ipv4_text(a.s_addr, buffer, true), c.address) << c.text;
    }
    char buffer[16];
    // The flag tells the byte order of the number: false takes it in host order, true in network
    // order, hence the htonl below. The bytes 0xC0, 0xA8, 1 and 2 are 192, 168, 1 and 2.
    EXPECT_STREQ(ipv4_text(0xC0A80102u, buffer, false), "192.168.1.2");
    std::string text = "at ";
    append_ipv4_text(htonl(0xC0A80102u), text, true);
    EXPECT_EQ(text, "at 192.168.1.2");
}

TEST(AddressText, Ipv6ParsingAndScopes)
{
    // Looked up at run time because the "%lo" case must give this same number; 0 would mean that
    // there is no such interface.
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const struct {
        const char* text;
        bool numeric;
        const char* address;
        unsigned scope;
    } cases[] = {
        {"::1", true, "::1", 0},
        {"[::1]", true, "::1", 0},
        {"fe80::1%2", true, "fe80::1", 2},
        {"[fe80::1%0x10]", true, "fe80::1", 16},
        {"fe80::1%lo", true, "fe80::1", lo},
        {"[]", false, nullptr, 0},
        {"[::1", false, nullptr, 0},
        {"::1]", false, nullptr, 0},
        {"", false, nullptr, 0},
        {"[::1]:80", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        in6_addr a = v6("1::2");
        // 99 is a marker: a rejected text must leave it, while "::1" must overwrite it with 0.
        std::uint32_t scope = 99;
        EXPECT_EQ(parse_ipv6_scope(c.text, a, &scope), c.numeric);
        EXPECT_EQ(is_numeric_address(c.text), c.numeric);
        if (!c.numeric) {
            EXPECT_EQ(scope, 99u);
            continue;
        }
        const in6_addr expected = v6(c.address);
        EXPECT_EQ(std::memcmp(&a, &expected, sizeof a), 0);
        EXPECT_EQ(scope, c.scope);
    }
    EXPECT_TRUE(is_numeric_address("127.0.0.1"));
    EXPECT_FALSE(is_numeric_address("www.test"));
    // A scope that names no interface, and scope 0, raise; without the
    // scope out the scope text is not read.
    for (const char* text : {"fe80::1%nosuch0", "[fe80::1%0]"}) {
        in6_addr a;
        std::uint32_t scope = 0;
        EXPECT_THROW(parse_ipv6_scope(text, a, &scope), exceptions_namespace::invalid_scopedid_exception::shell)
            << text;
        EXPECT_THROW(is_numeric_address(text), exceptions_namespace::invalid_scopedid_exception::shell);
        EXPECT_TRUE(parse_ipv6_scope(text, a));
    }
    // The loop above already demands the throw; this part checks the message, which names the
    // scope and the whole text.
    try {
        in6_addr a;
        std::uint32_t scope = 0;
        parse_ipv6_scope("fe80::1%nosuch0", a, &scope);
    } catch (const exceptions_namespace::invalid_scopedid_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unknown interface/scoped ID \"nosuch0\" in IPv6 address \"fe80::1%nosuch0\"");
    }
}

TEST(AddressText, Ipv6Texts)
{
    const unsigned lo = ::if_nametoindex("lo");
    char buffer[66];
    EXPECT_STREQ(ipv6_text(in6addr_loopback, buffer, sizeof buffer, 0), "[::1]");
    EXPECT_STREQ(ipv6_text(in6addr_loopback, buffer, sizeof buffer, lo), "[::1%lo]");
    // An index without an interface name is printed as a number; 4000000 is taken to belong to
    // none.
    EXPECT_STREQ(ipv6_text(v6("fe80::1"), buffer, sizeof buffer, 4000000), "[fe80::1%4000000]");
    char small[8];
    // "[fe80::1:2:3]" needs 13 characters and the terminator, so 8 bytes are too few and null
    // comes back.
    EXPECT_EQ(ipv6_text(v6("fe80::1:2:3"), small, sizeof small, 0), nullptr);
    std::string text;
    append_address_text(dns::ip6pp_t(v6("fd00::4"), 0), text);
    EXPECT_EQ(text, "[fd00::4]");
}

} // namespace
