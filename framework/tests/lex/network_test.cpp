// Interception settings, IP networks, addresses, sockets and proxy URLs.

#include "lex_test_util.hpp"
#include <test_support/child_process.hpp>

#include <framework/lex/network.hpp>

#include <gtest/gtest.h>

#include <sstream>

using lextest::refused_68;
using lextest::thrown;
using lextest::thrown_t;

namespace {

template <class T> T cast1(const std::string& text)
{
    T value;
    sx_lex_cast(&value, sx_lex_items_t{text});
    return value;
}

template <class T> void expect_round_trip(const std::string& text, const std::string& printed)
{
    const T first = cast1<T>(text);
    EXPECT_EQ(sx_lex_print(first), sx_lex_items_t{printed}) << text;
    T second;
    sx_lex_cast(&second, sx_lex_print(first));
    EXPECT_EQ(second.SerializeAsString(), first.SerializeAsString()) << text;
}

// Runs a Python snippet with the texts as arguments; one output line per text.
std::vector<std::string> python_lines(const std::string& script, const std::vector<std::string>& texts)
{
    std::vector<std::string> argv{FRAMEWORK_TEST_PYTHON, "-c", script};
    argv.insert(argv.end(), texts.begin(), texts.end());
    const auto result = test_support::run_program(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(LexNetwork, InterceptionMode)
{
    const auto manual = cast1<zl::InterceptionMode>("MANUAL(port:8080)");
    EXPECT_EQ(manual.mode(), zl::InterceptionMode::IM_MANUAL);
    EXPECT_EQ(manual.port(), 8080u);
    EXPECT_EQ(sx_lex_print(manual), sx_lex_items_t{"Manual (port: 8080)"});
    EXPECT_EQ(cast1<zl::InterceptionMode>("manual (port: 010)").port(), 8u);
    EXPECT_EQ(cast1<zl::InterceptionMode>("manual ( port:\t80 )").port(), 80u);
    EXPECT_TRUE(refused_68([] { cast1<zl::InterceptionMode>(" manual (port: 80)"); }));

    zl::InterceptionMode keeps;
    keeps.set_port(3128);
    sx_lex_cast(&keeps, {"auto"});
    EXPECT_EQ(keeps.mode(), zl::InterceptionMode::IM_AUTO);
    EXPECT_EQ(keeps.port(), 3128u);
    EXPECT_EQ(cast1<zl::InterceptionMode>("OFF").mode(), zl::InterceptionMode::IM_OFF);

    // A port is a port: nothing above 65535 is taken, in any radix.
    for (const char* text : {"off ", "auto x", "manual", "manual (port: )", "manual (port: 65536)",
                             "manual (port: 0200000)", "manual (port: 99999999999999999999)", ""})
        EXPECT_TRUE(refused_68([&] { cast1<zl::InterceptionMode>(text); })) << text;
    EXPECT_EQ(cast1<zl::InterceptionMode>("manual (port: 65535)").port(), 65535u);

    EXPECT_TRUE(sx_lex_print(zl::InterceptionMode()).empty());
    expect_round_trip<zl::InterceptionMode>("off", "Off");
    expect_round_trip<zl::InterceptionMode>("Auto", "Auto");
    expect_round_trip<zl::InterceptionMode>("manual(port:1)", "Manual (port: 1)");
}

TEST(LexNetwork, InterfaceInterceptionMode)
{
    const auto automatic = cast1<zl::InterfaceInterceptionMode>("Auto (interface: eth0 protected: 80,443)");
    EXPECT_EQ(automatic.mode(), zl::InterfaceInterceptionMode::IIM_AUTO);
    EXPECT_EQ(automatic.interface(), "eth0");
    EXPECT_TRUE(automatic.automatic());
    ASSERT_EQ(automatic.protected_list_size(), 2);
    EXPECT_EQ(automatic.protected_list(0), 80u);
    EXPECT_EQ(automatic.protected_list(1), 443u);
    EXPECT_EQ(sx_lex_print(automatic), sx_lex_items_t{"Auto (interface: eth0 protected: 80,443)"});

    const auto proxy = cast1<zl::InterfaceInterceptionMode>("proxy(interface:eth0 protected:1)");
    EXPECT_FALSE(proxy.automatic());
    EXPECT_EQ(sx_lex_print(proxy), sx_lex_items_t{"Proxy (interface: eth0 protected: 1)"});

    const auto manual = cast1<zl::InterfaceInterceptionMode>("manual (port: 3128 mark: 2)");
    EXPECT_EQ(manual.mode(), zl::InterfaceInterceptionMode::IIM_MANUAL);
    EXPECT_EQ(manual.port(), 3128u);
    EXPECT_EQ(manual.mark(), 2u);
    EXPECT_EQ(sx_lex_print(manual), sx_lex_items_t{"Manual (port:3128 mark:2)"});
    // Decimal: a leading zero is no radix mark here.
    EXPECT_EQ(cast1<zl::InterfaceInterceptionMode>("manual (port: 010 mark: 010)").port(), 10u);

    const auto gaps = cast1<zl::InterfaceInterceptionMode>("auto (interface: lo protected: 1,,2)");
    ASSERT_EQ(gaps.protected_list_size(), 3);
    EXPECT_EQ(gaps.protected_list(1), 0u);

    // The list grows on every parse.
    zl::InterfaceInterceptionMode grows = automatic;
    sx_lex_cast(&grows, {"auto (interface: eth1 protected: 22)"});
    EXPECT_EQ(grows.protected_list_size(), 3);
    EXPECT_EQ(grows.interface(), "eth1");

    for (const char* text :
         {"auto (interface: eth0.5 protected: 1)", "auto (interface: br-lan protected: 1)", "auto (interface: eth0)",
          "manual (port: 1)", "manual (port: 65536 mark: 1)", "manual (port: 1 mark: 4294967296)",
          "auto (interface: e protected: 4294967296)", "off ", ""})
        EXPECT_TRUE(refused_68([&] { cast1<zl::InterfaceInterceptionMode>(text); })) << text;

    EXPECT_TRUE(sx_lex_print(zl::InterfaceInterceptionMode()).empty());
    expect_round_trip<zl::InterfaceInterceptionMode>("OFF", "Off");
    expect_round_trip<zl::InterfaceInterceptionMode>("manual(port:1 mark:4294967295)",
                                                     "Manual (port:1 mark:4294967295)");
    expect_round_trip<zl::InterfaceInterceptionMode>("proxy (interface: e_1 protected: 0,65535)",
                                                     "Proxy (interface: e_1 protected: 0,65535)");
}

TEST(LexNetwork, Networks)
{
    const auto v4 = cast1<zl::IPNetwork>("10.0.0.0/8");
    EXPECT_EQ(v4.address(), "10.0.0.0");
    EXPECT_EQ(v4.mask(), 8u);
    EXPECT_EQ(cast1<zl::IPNetwork>("FD00:0::/8").address(), "FD00:0::"); // as written
    EXPECT_EQ(cast1<zl::IPNetwork>("0.0.0.0/0").mask(), 0u);
    for (const char* text : {"10.0.0.1/8", "10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/", "10.0.0.0/8/1", "x/8",
                             "/8", "10.0.0.0/x", ""})
        EXPECT_TRUE(refused_68([&] { cast1<zl::IPNetwork>(text); })) << text;

    // Cleared first, so a refused text leaves nothing behind.
    zl::IPNetwork cleared = v4;
    EXPECT_TRUE(refused_68([&] { sx_lex_cast(&cleared, {"10.0.0.1/8"}); }));
    EXPECT_FALSE(cleared.has_address());

    expect_round_trip<zl::IPNetwork>("192.168.0.0/16", "192.168.0.0/16");
    expect_round_trip<zl::IPNetwork>("2001:db8::/32", "2001:db8::/32");
}

TEST(LexNetwork, NetworksAgreeWithPython)
{
    const std::vector<std::string> texts{
        "10.0.0.0/8",    "10.0.0.1/8", "0.0.0.0/0",    "1.2.3.4/32",    "1.2.3.4/33",    "::/0",
        "::/129",        "fd00::/8",   "fd00::1/8",    "fe80::/10",     "2001:db8::/32", "2001:db8::1/128",
        "::ffff:0:0/96", "1.2.3/24",   "256.0.0.0/8",  "01.2.3.4/32",   "10.0.0.0/08",   "1:2:3:4:5:6:7:8/128",
        "1::2::3/64",    "10.0.0.0/",  "10.0.0.0/8/1", "::1.2.3.4/128", "128.0.0.0/1",   "192.0.0.0/1",
        "ff00::/7",      "FF00::/8",   "1.2.3.4 /32",
    };
    const auto expected = python_lines("import ipaddress, sys\n"
                                       "for t in sys.argv[1:]:\n"
                                       "    try:\n"
                                       "        ipaddress.ip_network(t, strict=True); print('ok')\n"
                                       "    except ValueError:\n"
                                       "        print('bad')\n",
                                       texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        zl::IPNetwork network;
        const bool ok = thrown([&] { sx_lex_cast(&network, {texts[i]}); }).kind == thrown_t::NOTHING;
        EXPECT_EQ(ok ? "ok" : "bad", expected[i]) << texts[i];
    }
}

TEST(LexNetwork, Addresses)
{
    EXPECT_EQ(cast1<zl::IPAddress>("").address(), "");
    EXPECT_EQ(cast1<zl::IPAddress>("0:0::1").address(), "0:0::1");
    EXPECT_EQ(cast1<zl::IPAddress>("10.1.2.3").address(), "10.1.2.3");
    for (const char* text : {"300.1.1.1", "localhost", "1.2.3.4/32", " 1.2.3.4"})
        EXPECT_TRUE(refused_68([&] { cast1<zl::IPAddress>(text); })) << text;
    EXPECT_EQ(sx_lex_print(cast1<zl::IPAddress>("::1")), sx_lex_items_t{"::1"});
}

TEST(LexNetwork, Sockets)
{
    const auto v4 = cast1<zl::IPSocket>("127.0.0.1:80");
    EXPECT_EQ(v4.address(), "127.0.0.1");
    EXPECT_EQ(v4.port(), 80u);
    const auto v6 = cast1<zl::IPSocket>("[0:0:0:0:0:0:0:1]:443");
    EXPECT_EQ(v6.address(), "::1");
    EXPECT_EQ(sx_lex_print(v6), sx_lex_items_t{"[::1]:443"});
    EXPECT_EQ(cast1<zl::IPSocket>("[2001:DB8:0:0:1:0:0:1]:1").address(), "2001:db8::1:0:0:1");

    EXPECT_TRUE(refused_68([] { cast1<zl::IPSocket>("127.0.0.1:0"); }));
    EXPECT_EQ(cast1<zl::IPSocketAnyPort>("127.0.0.1:0").port(), 0u);
    for (const char* text : {"::1:443", "localhost:80", "127.0.0.1", "[::1]443", "[::1]:", " 1.2.3.4:1"})
        EXPECT_TRUE(refused_68([&] { cast1<zl::IPSocket>(text); })) << text;

    // Errors that are not turned into 68.
    const thrown_t bad_address = thrown([] { cast1<zl::IPSocket>("999.1.1.1:80"); });
    EXPECT_EQ(bad_address.kind, thrown_t::SYSTEM_ERROR);
    EXPECT_NE(bad_address.category, "zl.Error");
    EXPECT_EQ(thrown([] { cast1<zl::IPSocket>("1.2.3.4:65536"); }).kind, thrown_t::BAD_LEXICAL_CAST);
    EXPECT_EQ(thrown([] { cast1<zl::IPSocketAnyPort>("[::1]:70000"); }).kind, thrown_t::BAD_LEXICAL_CAST);

    const auto empty = cast1<zl::IPSocket>("");
    EXPECT_TRUE(empty.has_address() && empty.has_port());
    EXPECT_EQ(empty.port(), 0u);
    EXPECT_EQ(sx_lex_print(empty), sx_lex_items_t{""});

    zl::IPSocket stored;
    stored.set_address("not an address");
    stored.set_port(1);
    EXPECT_EQ(thrown([&] { sx_lex_print(stored); }).kind, thrown_t::SYSTEM_ERROR);

    expect_round_trip<zl::IPSocket>("10.0.0.1:65535", "10.0.0.1:65535");
    expect_round_trip<zl::IPSocket>("[fe80::0:1]:1", "[fe80::1]:1");
    expect_round_trip<zl::IPSocketAnyPort>("[::]:0", "[::]:0");
}

TEST(LexNetwork, CanonicalIpv6AgreesWithPython)
{
    const std::vector<std::string> texts{
        "0:0:0:0:0:0:0:1",      "0:0:0:0:0:0:0:0",      "2001:DB8:0:0:0:0:0:1",
        "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1",   "fe80:0000:0000:0000:0204:61ff:fe9d:f156",
        "1:0:2:0:3:0:4:0",      "1:2:3:4:5:6:7:8",      "1::",
        "::2:3:4:5:6:7:8",      "2001:db8:0:1:1:1:1:1", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
        "0:0:1:0:0:0:0:0",      "1:0:0:2:0:0:0:3",
    };
    const auto expected = python_lines("import ipaddress, sys\n"
                                       "for t in sys.argv[1:]:\n"
                                       "    print(str(ipaddress.IPv6Address(t)))\n",
                                       texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto socket = cast1<zl::IPSocket>("[" + texts[i] + "]:1");
        EXPECT_EQ(socket.address(), expected[i]) << texts[i];
        EXPECT_EQ(sx_lex_print(socket), sx_lex_items_t{"[" + expected[i] + "]:1"});
    }
}

TEST(LexNetwork, OptionalSocket)
{
    zl::OptionalIPSocket value;
    value.mutable_socket()->set_address("1.2.3.4");
    sx_lex_cast(&value, {});
    EXPECT_FALSE(value.has_socket());
    EXPECT_EQ(sx_lex_print(value), sx_lex_items_t{""});
    value.mutable_socket();
    sx_lex_cast(&value, {""});
    EXPECT_FALSE(value.has_socket());

    sx_lex_cast(&value, {"[::1]:22"});
    ASSERT_TRUE(value.has_socket());
    EXPECT_EQ(sx_lex_print(value), sx_lex_items_t{"[::1]:22"});
    EXPECT_TRUE(refused_68([&] { sx_lex_cast(&value, {"1.2.3.4:0"}); }));
    expect_round_trip<zl::OptionalIPSocket>("1.2.3.4:5", "1.2.3.4:5");
}

TEST(LexNetwork, AnySocket)
{
    const auto local = cast1<zl::AnySocket>("/run/x.sock");
    EXPECT_EQ(local.local(), "/run/x.sock");
    EXPECT_EQ(sx_lex_print(local), sx_lex_items_t{"/run/x.sock"});
    EXPECT_TRUE(refused_68([] { cast1<zl::AnySocket>("/"); }));

    const auto ip = cast1<zl::AnySocket>("[0::1]:0");
    EXPECT_EQ(ip.ip().address(), "0::1"); // as written
    EXPECT_EQ(ip.ip().port(), 0u);
    EXPECT_EQ(sx_lex_print(ip), sx_lex_items_t{"[0::1]:0"});

    for (const char* text : {"999.1.1.1:1", "1.2.3.4:65536", "x", "", "relative/path"})
        EXPECT_TRUE(refused_68([&] { cast1<zl::AnySocket>(text); })) << text;

    zl::AnySocket switched = local;
    sx_lex_cast(&switched, {"1.2.3.4:5"});
    EXPECT_EQ(switched.type_case(), zl::AnySocket::kIp);
    EXPECT_EQ(sx_lex_print(zl::AnySocket()), sx_lex_items_t{""});
    expect_round_trip<zl::AnySocket>("10.0.0.1:8080", "10.0.0.1:8080");
    expect_round_trip<zl::AnySocket>("/tmp/a", "/tmp/a");
}

TEST(LexNetwork, Proxy)
{
    const auto none = cast1<zl::Proxy>("");
    EXPECT_TRUE(none.has_type());
    EXPECT_EQ(none.type(), zl::Proxy::PROXY_TYPE_NONE);
    EXPECT_EQ(sx_lex_print(none), sx_lex_items_t{""});

    for (const char* text : {"proxy1:3128", "HTTP://proxy1:3128", "http://proxy1:3128"}) {
        const auto p = cast1<zl::Proxy>(text);
        EXPECT_EQ(p.type(), zl::Proxy::PROXY_TYPE_HTTP) << text;
        EXPECT_EQ(p.host(), "proxy1");
        EXPECT_EQ(p.port(), 3128u);
        EXPECT_FALSE(p.has_user());
        EXPECT_EQ(sx_lex_print(p), sx_lex_items_t{"http://proxy1:3128"});
    }
    EXPECT_EQ(cast1<zl::Proxy>("a-b.example.com.:1").host(), "a-b.example.com.");
    for (const char* text : {"ftp://proxy:21", "proxy", "proxy:0", "under_score:80", "[::1]:80", "-a:1", "a-:1",
                             "a..b:1", "http://:1", "u:p@:1"})
        EXPECT_TRUE(refused_68([&] { cast1<zl::Proxy>(text); })) << text;
    EXPECT_EQ(thrown([] { cast1<zl::Proxy>("proxy:65536"); }).kind, thrown_t::BAD_LEXICAL_CAST);

    zl::Proxy secret;
    secret.set_type(zl::Proxy::PROXY_TYPE_HTTP);
    secret.set_host("proxy");
    secret.set_port(8080);
    secret.set_user("dom:user");
    secret.set_password("p@ss%3aword%x");
    const auto printed = sx_lex_print(secret);
    EXPECT_EQ(printed, sx_lex_items_t{"http://dom%3Auser:p%40ss%253aword%x@proxy:8080"});
    zl::Proxy back;
    sx_lex_cast(&back, printed);
    EXPECT_EQ(back.SerializeAsString(), secret.SerializeAsString());
    EXPECT_EQ(sx_lex_print_masked(secret), sx_lex_items_t{"http://dom%3Auser:***@proxy:8080"});

    // A user without a password prints no credentials.
    zl::Proxy user_only = secret;
    user_only.clear_password();
    EXPECT_EQ(sx_lex_print(user_only), sx_lex_items_t{"http://proxy:8080"});
    expect_round_trip<zl::Proxy>("Http://u:p@h:1", "http://u:p@h:1");
}

TEST(LexNetwork, UrlEscapes)
{
    EXPECT_EQ(sx_url_escape("a:b@c"), "a%3Ab%40c");
    EXPECT_EQ(sx_url_escape("%3a%3A%25%40%41%"), "%253a%253A%2525%2540%41%");
    EXPECT_EQ(sx_url_unescape("%3a%3A%25%40%41%2"), "::%@%41%2");
    for (const char* text : {"", "%", "%%3a", "a:b", "@@", "%25%3a", "x%4"})
        EXPECT_EQ(sx_url_unescape(sx_url_escape(text)), text) << text;
}
