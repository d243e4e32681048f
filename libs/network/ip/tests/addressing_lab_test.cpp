// Interfaces, resolution and server specifications inside the DNS lab's
// network namespace (only loopback, plus a veth pair made here).
#include <net/if.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "dns_lab_fixture.hpp"
#include "network/ip/address_range.hpp"
#include "network/ip/endpoint_text.hpp"
#include "network/ip/interfaces.hpp"
#include "network/ip/mac_range.hpp"
#include "network/ip/resolve.hpp"
#include "network/ip/server_descriptor.hpp"
#include "network/ip/server_spec.hpp"
#include "network/ip/spec.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using namespace dns_test;

// These must stay equal to the addresses spelled out in the "ip link add" command of need_veth().
constexpr const char* mac0 = "02:00:5e:00:00:01";
constexpr const char* mac1 = "02:00:5e:00:00:02";

class AddressingLab : public lab_test {
protected:
    void SetUp() override
    {
        lab_test::SetUp();
        // A return from the base SetUp() does not stop this one, so a skipped or failed lab is
        // left alone here.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Only dnsmasq: the silent server would cost a second per lookup.
        dns::set_servers("127.0.0.2");
    }

    // The veth pair vt0/vt1 with fixed MACs; fe80::1 on both ends and no address the kernel makes
    // itself: with address generation on, the link-local address from the MAC appears a moment
    // after the link comes up, between one listing and the next.
    void need_veth()
    {
        // The static makes the commands run once per process; later calls reuse the stored result,
        // since a second "ip link add" for the same names would fail.
        static const bool made = [] {
            const char* commands[] = {
                "ip link add vt0 address 02:00:5e:00:00:01 type veth peer name vt1 address 02:00:5e:00:00:02",
                "sysctl -qw net.ipv6.conf.vt0.accept_dad=0 net.ipv6.conf.vt1.accept_dad=0",
                "ip link set vt0 addrgenmode none",
                "ip link set vt1 addrgenmode none",
                "ip addr add 192.0.2.1/24 broadcast 192.0.2.255 dev vt0",
                "ip addr add 2001:db8::1/64 dev vt0 nodad",
                "ip addr add fe80::1/64 dev vt0 nodad",
                "ip addr add fe80::1/64 dev vt1 nodad",
                "ip link set vt0 up",
                "ip link set vt1 up",
            };
            // The commands build on each other, so the first failure ends the set-up. Their error
            // output is dropped, and only the result is reported.
            for (const char* c : commands)
                if (std::system((std::string(c) + " 2>/dev/null").c_str()) != 0)
                    return false;
            return true;
        }();
        // Leaving this function does not end the calling test, so every caller checks IsSkipped()
        // and HasFatalFailure() right after the call.
        TEST_SUPPORT_NEEDS_TOOL(made, "cannot make a veth pair here");
    }
};

// The variant index comes first, so two alternatives with the same text stay distinct: "2
// /tmp/zlvsrd" is a stream path and "5 /tmp/zlvsrd" a datagram path.
std::string text_of(const network::any_endpoint& e)
{
    std::string out = std::to_string(e.index()) + " ";
    switch (e.index()) {
    case 1:
        return out + network::ip::tcp_endpoint_text(std::get<1>(e), false, false, true);
    case 2:
        return out + std::get<2>(e).path();
    case 4:
        return out + network::ip::udp_endpoint_text(std::get<4>(e), false, false, true);
    case 5:
        return out + std::get<5>(e).path();
    default:
        return out + "?";
    }
}

// Endpoint list texts or the failure, "|"-joined.
std::string list_outcome(const std::string& text)
{
    // The specific handler stands before the general one, so the prefix tells a parse error from
    // any other failure. The expected texts in the tables rely on these prefixes.
    try {
        std::string out;
        for (const auto& e : network::parse_endpoint_list(text))
            out += (out.empty() ? "" : "|") + text_of(e);
        return out;
    } catch (const exceptions_namespace::spec_parse_error::shell& e) {
        return std::string("spec: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Turns a server specification into one comparable line, or a prefixed error. Each IP result is
// also checked for its default access list, disabled and with deny first, so every IP row in a
// table covers that as well.
std::string spec_outcome(const std::string& text)
{
    try {
        const auto spec = network::parse_server_spec(text);
        if (spec.index() == 2)
            return "local " + std::get<2>(spec).endpoint.path();
        // A variant that holds neither alternative makes std::get throw, which ends up as an
        // "other: " text and fails the comparison.
        const auto& ip = std::get<1>(spec);
        EXPECT_FALSE(ip.acl.enabled);
        EXPECT_TRUE(ip.acl.deny_first);
        return "endpoint " + network::ip::udp_endpoint_text(ip.endpoint, false, false, true) + " group " +
            (ip.group ? network::ip::udp_endpoint_text(*ip.group, false, false, true) : "none");
    } catch (const exceptions_namespace::spec_parse_error::shell& e) {
        return std::string("spec: ") + e.what();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        return std::string("bug: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Builds the same "name family address/prefix" lines from the ip tool and from interfaces() and
// compares them as multisets, so order does not matter but a missing or doubled record does.
// Hardware address and flags are compared per interface along the way.
TEST_F(AddressingLab, InterfacesAgreeWithIp)
{
    need_veth();
    if (IsSkipped() || HasFatalFailure())
        return;
    // "name family address/prefix" from ip, and from the lister.
    std::multiset<std::string> expected, got;
    for (const auto& line : command_lines("ip -o addr show")) {
        std::istringstream in(line);
        std::string index, name, family, address;
        in >> index >> name >> family >> address;
        expected.insert(name.substr(0, name.find('@')) + " " + family + " " + address);
    }
    std::map<std::string, std::string> macs;
    std::map<std::string, bool> up;
    for (const auto& line : command_lines("ip -o link show")) {
        std::istringstream in(line);
        std::string index, name, flags, word;
        in >> index >> name >> flags;
        // The name is printed as "vt0@vt1:" for a veth end and as "lo:" for loopback, so it is cut
        // at whichever of "@" and ":" comes first.
        name = name.substr(0, name.find_first_of("@:"));
        // UP has to be matched with the "," or "<" before it, because a plain search would also
        // hit LOWER_UP.
        up[name] = flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
        // The hardware address is the word after the link type, as in "link/ether
        // 02:00:5e:00:00:01".
        while (in >> word)
            if (word.starts_with("link/")) {
                in >> macs[name];
                break;
            }
    }
    for (const auto& r : network::utils::interfaces()) {
        const bool v6 = r.address.family() == AF_INET6;
        unsigned prefix = 0;
        const auto* mask = reinterpret_cast<const unsigned char*>(r.netmask.data()) + (v6 ? 8 : 4);
        for (unsigned i = 0; i < (v6 ? 16u : 4u); ++i)
            prefix += static_cast<unsigned>(__builtin_popcount(mask[i]));
        auto text = network::utils::address_text(r.address);
        // IPv6 texts come in brackets, perhaps with a scope, while ip prints the bare address. In
        // "[fe80::1%3]" the "%" is at position 8, so 7 characters are taken from position 1,
        // giving "fe80::1".
        if (v6)
            text = text.substr(1, text.find_first_of("%]") - 1);
        got.insert(r.name + (v6 ? " inet6 " : " inet ") + text + "/" + std::to_string(prefix));
        // Looking up a name that ip did not list yields an empty string, so such an interface
        // fails here unless its own address is empty too.
        EXPECT_EQ(r.hardware_address, macs[r.name]) << r.name;
        EXPECT_EQ(r.up, up[r.name]) << r.name;
        EXPECT_EQ(r.loopback, r.name == "lo");
        if (r.name == "vt0" && !v6) {
            EXPECT_EQ(network::utils::address_text(r.broadcast), "192.0.2.255");
        }
        // Both veth ends carry fe80::1, so only the scope id tells the two records apart; it must
        // be the index of the record's own interface.
        if (v6 && text.starts_with("fe80")) {
            EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(r.address.data())->sin6_scope_id,
                      if_nametoindex(r.name.c_str()));
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(network::utils::address_families(), 257u);
    EXPECT_EQ(network::utils::interfaces(AF_INET).size(), 2u);
    // A family other than the IP ones is treated as a caller's mistake and raises an exception,
    // not an empty list.
    EXPECT_THROW(network::utils::interfaces(AF_UNIX), exceptions_namespace::BUG_exception::shell);
}

TEST_F(AddressingLab, MacOfAnAddress)
{
    need_veth();
    if (IsSkipped() || HasFatalFailure())
        return;
    using boost::asio::ip::make_address;
    // The kernel assigns the indexes, so the scoped addresses in the table are put together at run
    // time.
    const auto vt0 = std::to_string(if_nametoindex("vt0")), vt1 = std::to_string(if_nametoindex("vt1"));
    const struct {
        std::string address;
        std::string mac;
    } cases[] = {
        {"192.0.2.1", mac0},
        {"2001:db8::1", mac0},
        {"fe80::1%" + vt0, mac0},
        {"fe80::1%" + vt1, mac1},
        {"192.0.2.2", "unchanged"},
        {"2001:db8::2", "unchanged"},
        {"fe80::2%" + vt0, "unchanged"},
        {"127.0.0.1", "00:00:00:00:00:00"},
    };
    const auto all = network::utils::interfaces();
    for (const auto& c : cases) {
        // Each case runs twice, with the full list and with an empty one. The results must be
        // equal, so an empty list means that the function gets the interfaces itself.
        for (const auto* list : {&all, static_cast<const network::utils::interface_list*>(nullptr)}) {
            // The marker shows whether the output was written: an address that belongs to no
            // interface has to leave it as it was.
            std::string out = "unchanged";
            network::utils::mac_address_of(out, make_address(c.address),
                                           list ? *list : network::utils::interface_list{});
            EXPECT_EQ(out, c.mac) << c.address;
        }
    }
    // A given list is used as it is, even when it lacks the address.
    network::utils::interface_list only_lo;
    for (const auto& r : all)
        if (r.name == "lo")
            only_lo.push_back(r);
    std::string out = "unchanged";
    network::utils::mac_address_of(out, make_address("192.0.2.1"), only_lo);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(AddressingLab, ResolveHostsIntoEndpoints)
{
    // Kind 0 asks for IPv4, 1 for IPv6 and 2 for both. The texts are sorted because the order of
    // answers is not part of the check, and each is followed by a space, so no endpoints at all
    // gives an empty string. The two error classes get different prefixes.
    auto texts = [](const std::string& host, int kind) {
        try {
            std::vector<std::string> out;
            for (const auto& e : network::ip::resolve_tcp_endpoints(host, std::uint16_t{2193}, kind))
                out.push_back(network::ip::tcp_endpoint_text(e, false, false, true));
            std::sort(out.begin(), out.end());
            std::string joined;
            for (const auto& t : out)
                joined += t + " ";
            return joined;
        } catch (const exceptions_namespace::spec_parse_error::shell& e) {
            return std::string("spec: ") + e.what();
        } catch (const exceptions_namespace::network_exception::shell& e) {
            return std::string("dns: ") + e.what();
        }
    };
    EXPECT_EQ(texts("www.test", 2), "192.0.2.1:2193 [2001:db8::1]:2193 ");
    EXPECT_EQ(texts("www.test", 0), "192.0.2.1:2193 ");
    EXPECT_EQ(texts("www.test", 1), "[2001:db8::1]:2193 ");
    EXPECT_EQ(texts("v4only.test", 2), "192.0.2.5:2193 "); // the IPv6 failure is only logged
    EXPECT_EQ(texts("127.1", 2), "127.0.0.1:2193 ");
    EXPECT_EQ(texts("[::1]", 2), "[::1]:2193 ");
    // A literal of the wrong family gives an empty list without an error; resolve_tcp(), which
    // needs one endpoint, turns the same case into an exception further down.
    EXPECT_EQ(texts("[::1]", 0), "");
    EXPECT_EQ(texts("", 2), "spec: unable to resolve \":2193\" because of host name is empty");
    // With a single family the lookup error itself comes through. With both families failing, a
    // parse error is raised that joins the two reasons with " and ".
    EXPECT_TRUE(texts("nosuch.test", 0).starts_with("dns: ")) << texts("nosuch.test", 0);
    const auto both = texts("nosuch.test", 2);
    EXPECT_TRUE(both.starts_with("spec: unable to resolve \"nosuch.test:2193\" because of ")) << both;
    EXPECT_NE(both.find(" and "), std::string::npos) << both;

    boost::asio::ip::tcp::endpoint one;
    // A service given as text may be hexadecimal: 0x89a is 8*256 + 9*16 + 10 = 2202.
    network::ip::resolve_tcp(one, "multi.test", "0x89a", 0);
    EXPECT_EQ(one.port(), 2202);
    // The name has two addresses and the function stores one of them, so either is accepted.
    EXPECT_TRUE(one.address() == boost::asio::ip::make_address("192.0.2.3") ||
                one.address() == boost::asio::ip::make_address("192.0.2.4"));
    EXPECT_EQ(failure<exceptions_namespace::spec_parse_error>([&] { network::ip::resolve_tcp(one, "[::1]", 7, 0); }),
              "unable to resolve [::1]:7 because of empty response returned");
    boost::asio::ip::udp::endpoint datagram;
    const auto nested = failure<exceptions_namespace::spec_parse_error>(
        [&] { network::ip::resolve_udp(datagram, "nosuch.test", std::uint16_t{9}, 0); });
    EXPECT_TRUE(nested.starts_with("unable to resolve nosuch.test:9 because of ")) << nested;
}

TEST_F(AddressingLab, EndpointLists)
{
    // On Linux a socket path has room for 107 characters and the closing zero. Below, "/" replaces
    // the first "p", so the lengths stay 107, which must work, and 108, which must fail.
    const std::string path107(107, 'p'), path108(108, 'p');
    // The protocol may be split off with "://" or "/". An empty host becomes loopback for tcp and
    // a multicast group for udp, "[]" picks the IPv6 counterpart, and a missing port becomes 2193.
    // Protocol names are matched by case, so TCP is unknown.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "1 127.0.0.1:2193"}, // no SRV records for the default service
        {"tcp://192.0.2.10", "1 192.0.2.10:2193"},
        {"ssl/192.0.2.10:7", "1 192.0.2.10:7"},
        {"192.0.2.10:http", "1 192.0.2.10:80"},
        {":5000", "1 127.0.0.1:5000"},
        {"[::1]", "1 [::1]:2193"},
        {"[]:5", "1 [::1]:5"},
        {"(v4only.test):9", "1 192.0.2.5:9"},
        {"udp://", "4 231.0.0.1:2193"},
        {"udp/[]", "4 [ff18::e700:1]:2193"},
        {"unx://", "2 /tmp/zlvsrd"},
        {"unx:///run/a:b-c", "2 /run/a:b-c"},
        {"udx//run/x.sock", "5 /run/x.sock"},
        {"udx://", "5 /tmp/zlvsrd"},
        {"unx:///" + path107.substr(1), "2 /" + path107.substr(1)},
        {"unx:///" + path108.substr(1), "other: "},
        {"srv/@srv.test", "1 192.0.2.5:2200|1 192.0.2.3:2201|1 192.0.2.4:2201|1 [2001:db8::4]:2201"},
        {"TCP://h", "spec: unknown protocol name TCP"},
        {"udp:/x", "spec: unknown protocol name udp:"},
        {"/tmp/x", "spec: unknown protocol name "},
        {"dns/x", "spec: unknown protocol name dns"},
        {"tcp://[::1", "spec: invalid ip address \"[::1\" because of no finish bracket "},
        {"192.0.2.10:65536", "spec: unable to decode service number \"65536\" because of number is too big"},
    };
    for (const auto& c : cases) {
        auto got = list_outcome(c.text);
        // Only the prefix is compared, because the wording of a system error is not fixed by this
        // test.
        if (c.expected == "other: ")
            got = got.substr(0, 7);
        if (c.text.starts_with("srv")) {
            // Targets in priority order; one target's addresses in the resolver's order.
            auto sorted_tail = [](std::string s) {
                const auto first = s.find('|');
                std::vector<std::string> parts;
                std::istringstream in(s.substr(first + 1));
                for (std::string p; std::getline(in, p, '|');)
                    parts.push_back(p);
                std::sort(parts.begin(), parts.end());
                std::string out = s.substr(0, first);
                for (const auto& p : parts)
                    out += "|" + p;
                return out;
            };
            got = sorted_tail(got);
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST_F(AddressingLab, DiscoverySettings)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"udp://239.1.2.3:4000-192.0.2.10", "endpoint 192.0.2.10:4000 group 239.1.2.3:4000"},
        {"192.0.2.10:5000", "endpoint 192.0.2.10:5000 group none"},
        {"192.0.2.10", "endpoint 192.0.2.10:2193 group none"},
        {"239.1.2.3", "endpoint 0.0.0.0:2193 group 239.1.2.3:2193"},
        {"", "endpoint 0.0.0.0:2193 group 231.0.0.1:2193"},
        {"udp/", "endpoint 0.0.0.0:2193 group 231.0.0.1:2193"},
        {"udp://", "endpoint 0.0.0.0:2193 group 231.0.0.1:2193"},
        {"[ff18::1]:3000", "endpoint 0.0.0.0:3000 group [ff18::1]:3000"},
        {"-192.0.2.10", "endpoint 192.0.2.10:2193 group 231.0.0.1:2193"},
        {"239.1.2.3:4000-192.0.2.10:9999", "endpoint 192.0.2.10:4000 group 239.1.2.3:4000"},
        {"239.1.2.3:4000-192.0.2.10:9999-junk", "endpoint 192.0.2.10:4000 group 239.1.2.3:4000"},
        {"v4only.test:7", "endpoint 192.0.2.5:7 group none"},
        {"udx:///run/x.sock", "local /run/x.sock"},
        {"udx://", "local /tmp/zlvsrd"},
        {"tcp://192.0.2.10", "spec: stream protocol tcp in datagram server spec"},
        {"unx:///tmp/x", "spec: stream protocol unx in datagram server spec"},
        {"srv/x", "bug: server spec is not supported"},
        {"ssl://x", "spec: unknown protocol name ssl"},
        {"UDP://x", "spec: unknown protocol name UDP"},
        {"udp:/x", "spec: unknown protocol name udp:"},
        {"/x", "spec: unknown protocol name "},
        {"[::1]:0-[::1]", "endpoint [::1]:0 group [::1]:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spec_outcome(c.text), c.expected) << c.text;
    // A host name with "-" is cut at it.
    EXPECT_TRUE(spec_outcome("servfail-ok.test").starts_with("spec: ")) << spec_outcome("servfail-ok.test");
}

} // namespace

namespace {

// Random texts from the characters that steer the parsers: every call ends in
// a result or in one of the exception family's errors, never in anything else.
TEST_F(AddressingLab, RandomInputOnlyRaisesParseErrors)
{
    static constexpr char alphabet[] = "tcpudsrvxl:/[]()-.%@019afx ";
    // The fixed seed gives the same texts on every run, so a failure can be repeated. Both loops
    // draw from this one generator, so a change to the first also changes the texts of the second.
    std::mt19937 random(2193);
    auto random_text = [&] {
        std::string text;
        // Lengths run from 0 to 23, so the empty text is tried too.
        const auto n = random() % 24;
        // The size of the array counts the closing zero, which must not be drawn.
        for (unsigned i = 0; i < n; ++i)
            text += alphabet[random() % (sizeof alphabet - 1)];
        return text;
    };
    // The two accepted families are caught before std::exception, as system_error derives from it
    // and would otherwise count as a failure. The text is put in the message so that the input can
    // be tried alone.
    auto only_family_errors = [](const std::string& text, auto call) {
        try {
            call();
        } catch (const exceptions::impl::exception::shell&) {
        } catch (const boost::system::system_error&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "\"" << text << "\": " << e.what();
        }
    };
    for (int i = 0; i < 300; ++i) {
        const auto text = random_text();
        // Each parser gets its own call, so an error from one does not keep the others from seeing
        // the same text.
        only_family_errors(text, [&] {
            std::string_view protocol, host, port, iface;
            network::parse_spec(text, protocol, host, port, iface);
        });
        only_family_errors(text, [&] { network::parse_endpoint_list(text); });
        only_family_errors(text, [&] { network::parse_server_spec(text); });
    }

    // Range and descriptor texts from the pieces that steer their readers.
    static constexpr const char* pieces[] = {
        "ip",  "port",      "unix",       "name",    "discovery",   "multicast", "multicast-group",
        "yes", "No",        "(",          ")",       "(",           ")",         ",",
        ",",   " ",         "[",          "]",       "%",           "lo",        "-",
        "/",   "\"",        ":",          ".",       "0x",          "9",         "ff",
        "g",   "192.0.2.1", "2001:db8::", "fe80::1", "255.255.0.0", "www.test",  "/33"};
    auto random_pieces = [&] {
        std::string text;
        const auto n = random() % 12;
        // Brackets and commas stand twice in the table and are drawn more often, which makes
        // nested and multi-item texts likelier.
        for (unsigned i = 0; i < n; ++i)
            text += pieces[random() % std::size(pieces)];
        return text;
    };
    for (int i = 0; i < 300; ++i) {
        const auto text = random_pieces();
        only_family_errors(text, [&] {
            network::utils::address_range range(text);
            range.size();
            // The cap is needed because the pieces can form huge ranges: 2001:db8::/33 alone has
            // 2^95 addresses.
            unsigned steps = 0;
            for (range.rewind(); !range.at_end() && steps < 64; range.next(), ++steps)
                range.current();
            // The whole text is seldom a literal address, so this call mostly ends in an accepted
            // error. It stays last because nothing after it in the lambda would run.
            range.contains(text);
        });
        only_family_errors(text, [&] {
            network::utils::mac_range range(text);
            unsigned steps = 0;
            for (range.rewind(); !range.at_end() && steps < 64; range.next(), ++steps)
                range.current();
            range.size();
        });
        only_family_errors(text, [&] { network::utils::parse_mac(text); });
        only_family_errors(text, [&] { network::parse_server_descriptor(text); });
        only_family_errors(text, [&] {
            std::vector<std::pair<std::string, std::string>> pairs;
            std::istringstream chunks(text);
            for (std::string chunk; std::getline(chunks, chunk, ',');) {
                // A chunk without "(" gives npos, which std::min turns into the chunk's length, so
                // the second substr() yields an empty value instead of throwing. "ip(9),port"
                // becomes the pairs "ip" with "(9)" and "port" with an empty text.
                const auto open = std::min(chunk.find('('), chunk.size());
                pairs.emplace_back(chunk.substr(0, open), chunk.substr(open));
            }
            network::make_server_descriptor(pairs);
        });
    }
}

} // namespace
