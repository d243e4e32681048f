// Group joins of the server form, inside a network namespace of the test's
// own with veth interfaces (documentation addresses): one join per
// interface name and address, the leave on release, the specific-address
// form with its broadcast socket, and the failure when nothing qualifies.
// Skipped where the namespace cannot be made.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>

#include "netns.hpp"
#include "network/udp/socket.hpp"
#include "runtime/log/exceptions.hpp"
#include "test_support/run_command.hpp"
#include "test_support/tools.hpp"
#include "udp_impl.hpp"

namespace {

namespace asio = boost::asio;
using network::udp::endpoint;

std::string sh(const std::string& command) { return test_support::run_command(command + " 2>&1").out; }

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class udp_groups : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why, dir;
        TEST_SUPPORT_NEEDS_TOOL(test_netns::enter({"127.0.0.1 localhost\n", "nameserver 127.0.0.1\n"}, why, dir),
                                "no network namespace here: " + why);
        for (const char* d : {"d0", "d1", "d2"})
            sh(std::string("ip link del ") + d);
    }
    void TearDown() override
    {
        for (const char* d : {"d0", "d1", "d2"})
            sh(std::string("ip link del ") + d);
    }

    // One end of a veth pair, up and multicast-capable, with the addresses
    // (its peer stays down and bare).
    static void link(const std::string& name, std::initializer_list<const char*> addresses)
    {
        sh("ip link add " + name + " type veth peer name " + name + "p");
        for (const std::string a : addresses)
            sh("ip addr add " + a + " dev " + name + (a.find(':') != std::string::npos ? " nodad" : " brd +"));
        sh("ip link set " + name + " multicast on up");
    }

    network::udp::sh_socket server(const char* group, const char* local)
    {
        return network::udp::create_server(io.get_executor(), endpoint(asio::ip::make_address(group), 2193),
                                           endpoint(asio::ip::make_address(local), 2193), {},
                                           runtime::logging::subsystems::socket);
    }

    static const network::udp::impl& inside(const network::udp::sh_socket& s)
    {
        return static_cast<const network::udp::impl&>(*s);
    }

    asio::io_context io;
};

TEST_F(udp_groups, OneJoinPerInterfaceNameAndAddressAndTheLeave)
{
    link("d0", {"192.0.2.1/24", "192.0.2.7/24"});
    link("d1", {"192.0.2.1/32"}); // the same address on another name
    link("d2", {"203.0.113.1/24"});
    auto s = server("231.0.0.1", "0.0.0.0");
    EXPECT_EQ(s->name(), "mcast://231.0.0.1:2193");
    EXPECT_EQ(inside(s).membership_count(), 2u);
    EXPECT_EQ(inside(s).socket_count(), 1u);
    // The system picks the interface of an IPv4 join by its address: one
    // of d0 and d1.
    EXPECT_EQ(occurrences(sh("ip maddr show dev d0") + sh("ip maddr show dev d1"), "231.0.0.1"), 1u);
    EXPECT_EQ(occurrences(sh("ip maddr show dev d2"), "231.0.0.1"), 1u);
    EXPECT_EQ(occurrences(sh("ip maddr show dev lo"), "231.0.0.1"), 0u);
    s.reset();
    EXPECT_EQ(occurrences(sh("ip maddr show"), "231.0.0.1"), 0u);
}

TEST_F(udp_groups, Ipv6GroupOncePerInterfaceIndex)
{
    link("d0", {"2001:db8::1/64", "2001:db8:1::1/64"});
    link("d2", {"2001:db8:2::1/64"});
    auto s = server("ff18::231.0.0.1", "::");
    EXPECT_EQ(s->name(), "mcast://[ff18::e700:1]:2193");
    // Each interface also carries a link-local address: still one join each.
    EXPECT_EQ(inside(s).membership_count(), 2u);
    EXPECT_EQ(occurrences(sh("ip maddr show dev d0"), "ff18::e700:1"), 1u);
    EXPECT_EQ(occurrences(sh("ip maddr show dev d2"), "ff18::e700:1"), 1u);
    s.reset();
    EXPECT_EQ(occurrences(sh("ip maddr show"), "ff18::e700:1"), 0u);
}

TEST_F(udp_groups, SpecificAddressJoinsItsInterfaceAndBindsItsBroadcast)
{
    link("d0", {"192.0.2.5/24"});
    auto s = server("231.0.0.1", "192.0.2.5");
    EXPECT_EQ(s->name(), "mcast://231.0.0.1-192.0.2.5:2193");
    // 192.0.2.5:2193, then the primary on 231.0.0.1:2193, then 192.0.2.255:2193.
    EXPECT_EQ(inside(s).socket_count(), 3u);
    EXPECT_EQ(inside(s).primary_endpoint(), endpoint(asio::ip::make_address("231.0.0.1"), 2193));
    EXPECT_EQ(inside(s).membership_count(), 1u);
    const std::string bound = sh("ss -uan");
    EXPECT_NE(bound.find("192.0.2.255:2193"), std::string::npos) << bound;
    EXPECT_NE(bound.find("192.0.2.5:2193"), std::string::npos) << bound;

    // After destroy every send refuses.
    s->destroy();
    try {
        s->send(std::make_shared<network::udp::socket::output>(std::size_t{1}));
        ADD_FAILURE() << "send accepted";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "mcast://231.0.0.1-192.0.2.5:2193: 231.0.0.1<->192.0.2.5: socket closed");
    }
    EXPECT_EQ(occurrences(sh("ip maddr show dev d0"), "231.0.0.1"), 0u);
}

TEST_F(udp_groups, NothingQualifies)
{
    // Only loopback is up here.
    try {
        server("231.0.0.1", "0.0.0.0");
        ADD_FAILURE() << "made without a join";
    } catch (const exceptions_namespace::network_exception::shell& e) {
        EXPECT_STREQ(e.what(),
                     "unable to join socket mcast://231.0.0.1:2193 to multicast group 231.0.0.1 because of "
                     "all attempts were unsuccessful or there are no active network interfaces");
    }
    // A down interface does not qualify either.
    sh("ip link add d0 type veth peer name d0p && ip addr add 192.0.2.1/24 dev d0 && ip link set d0 multicast on");
    EXPECT_THROW(server("231.0.0.1", "0.0.0.0"), exceptions_namespace::network_exception::shell);
    // A group of port 0 names the local port.
    sh("ip link set d0 up");
    auto s = network::udp::create_server(io.get_executor(), endpoint(asio::ip::make_address("231.0.0.1"), 0),
                                         endpoint(asio::ip::address_v4::any(), 2194), {},
                                         runtime::logging::subsystems::socket);
    EXPECT_EQ(s->name(), "mcast://231.0.0.1:2194");
}

} // namespace
