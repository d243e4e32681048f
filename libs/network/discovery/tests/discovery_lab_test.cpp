// Discovery between two network namespaces of the test's own, joined by a
// veth pair (va 192.0.2.1 / 2001:db8::1 here, vb 192.0.2.2 / 2001:db8::2 in
// the other, which runs the stand-in server responder): the explorer finds
// it through both groups, the capture of va (dumpcap, read by tshark) holds the retries and the cache's
// silence, the station responder answers socat from the other side unless
// its list refuses.  Skipped where the namespaces cannot be made.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "discovery_support.hpp"
#include "netns.hpp"
#include "network/ip/server_spec.hpp"
#include "test_support/run_command.hpp"
#include "test_support/tools.hpp"

namespace {

using namespace discovery_test;
using network::discovery::explorer;

std::string sh(const std::string& command) { return test_support::run_command(command + " 2>/dev/null").out; }

bool wait_for_text(const std::string& path, const std::string& text, int limit_ms)
{
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        if (test_netns::read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class lab : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        std::string why;
        TEST_SUPPORT_NEEDS_TOOL(test_netns::enter({"127.0.0.1 localhost\n", "nameserver 127.0.0.1\n"}, why, dir),
                                "no network namespace here: " + why);
        sh("ip link del va");
        // The other side: waits for its end of the pair, sets it up, runs
        // the responder.
        const std::string script = "i=0; while ! ip link show vb >/dev/null 2>&1; do i=$((i+1)); "
                                   "[ $i -gt 500 ] && exit 3; sleep 0.01; done; "
                                   "ip link set lo up && ip addr add 192.0.2.2/24 dev vb && "
                                   "ip -6 addr add 2001:db8::2/64 dev vb nodad && ip link set vb up && "
                                   "ip route add 224.0.0.0/4 dev vb && "
                                   "exec python3 " AGENT_DISCOVERY_RESPONDER " --name Central --group 231.0.0.1 "
                                   "--group ff18::231.0.0.1 --interface vb";
        responder_log = dir + "/responder.log";
        TEST_SUPPORT_NEEDS_TOOL(other_side.start({"unshare", "-n", "sh", "-c", script}, responder_log, why),
                                "cannot start the other namespace: " + why);
        const std::string pid = std::to_string(other_side.pid());
        // The child has its own namespace only once unshare has run in it.
        const auto namespace_of = [](const std::string& p) {
            char target[64] = {};
            const ssize_t n = ::readlink(("/proc/" + p + "/ns/net").c_str(), target, sizeof target - 1);
            return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        };
        for (int i = 0; i < 1000 && namespace_of(pid) == namespace_of("self"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(namespace_of(pid), namespace_of("self"));
        sh("ip link add va type veth peer name vb netns " + pid);
        sh("ip addr add 192.0.2.1/24 dev va && ip -6 addr add 2001:db8::1/64 dev va nodad && ip link set va up && "
           "ip route add 224.0.0.0/4 dev va");
        ASSERT_TRUE(wait_for_text(responder_log, "ready", 10000))
            << "responder: " << test_netns::read_file(responder_log) << " link: " << sh("ip link show va");
        strand = network::make_strand(io.get_executor());
    }
    void TearDown() override
    {
        other_side.stop();
        if (test_netns::entered())
            sh("ip link del va");
        loop_test::TearDown();
    }

    // Runs a command in the other namespace on a thread while the loop
    // turns, and returns its output.
    std::string on_the_other_side(const std::string& command)
    {
        auto result = std::async(std::launch::async, [&] {
            return sh("nsenter -t " + std::to_string(other_side.pid()) + " -n " + command);
        });
        run_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
        return result.get();
    }

    std::shared_ptr<explorer> explore(const char* address, const explorer::settings& s, calls& into)
    {
        const udp_endpoint target(asio::ip::make_address(address), 2193);
        return explorer::create(strand, network::discovery::datagram_endpoint(target), s, into.handler());
    }

    std::string dir, responder_log;
    test_netns::child_t other_side;
    network::sh_strand strand;
};

TEST_F(lab, ExplorerFindsTheResponderThroughBothGroups)
{
    struct case_t {
        const char* group;
        const char* server;
    };
    for (const case_t c : {case_t{"231.0.0.1", "192.0.2.2"}, case_t{"ff18::231.0.0.1", "2001:db8::2"}}) {
        calls found;
        auto e = explore(c.group, explorer::settings{ms(300), 3, "central", 16, true}, found);
        ASSERT_TRUE(run_until([&] { return found.ended(); })) << c.group;
        ASSERT_EQ(found.records(), 1u) << c.group << "\n" << test_netns::read_file(responder_log);
        const auto& r = *found.list[0].found;
        const auto& tcp = std::get<0>(r.endpoint);
        EXPECT_EQ(tcp.address(), asio::ip::make_address(c.server));
        EXPECT_EQ(tcp.port(), 2193);
        EXPECT_EQ(r.name, "Central");
        EXPECT_GT(r.rtt, 0);
        EXPECT_LT(r.rtt, ms(300));
    }
}

TEST_F(lab, RetriesOnTheWireAndTheCachesSilence)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"dumpcap", "tshark"}), "dumpcap or tshark is not installed");
    // dumpcap (tshark's capture engine) writes the capture as it happens;
    // tshark decodes it afterwards.
    const std::string capture = dir + "/capture.pcap", errors = dir + "/dumpcap.log";
    test_netns::child_t dumpcap;
    std::string why;
    TEST_SUPPORT_NEEDS_TOOL(
        dumpcap.start({"dumpcap", "-i", "va", "-f", "udp and (dst port 2193 or dst port 9)", "-P", "-q", "-w", capture},
                      errors, why),
        "dumpcap cannot run: " + why);
    // Markers to port 9 until the first is in the file (past the 24-byte
    // header): then the capture runs.
    asio::ip::udp::socket marker(io, udp_endpoint(asio::ip::address_v4::any(), 0));
    bool capturing = false;
    for (int i = 0; i < 600 && !capturing; ++i) {
        marker.send_to(asio::buffer("m", 1), udp_endpoint(asio::ip::make_address("231.0.0.1"), 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        capturing = test_netns::read_file(capture).size() > 24;
    }
    ASSERT_TRUE(capturing) << test_netns::read_file(errors);

    // Nobody is called so: no answer.
    const explorer::settings nobody{ms(300), 3, "Nobody", 16, false};
    calls first;
    auto e = explore("231.0.0.1", nobody, first);
    ASSERT_TRUE(run_until([&] { return first.ended(); }));
    EXPECT_EQ(first.records(), 0u);
    calls again;
    auto e2 = explore("231.0.0.1", nobody, again);
    ASSERT_TRUE(run_until([&] { return again.ended(); }));
    run_for(300);
    dumpcap.stop();

    const auto decoded = test_support::run_command(
        "tshark -r " + capture + " -T fields -e frame.time_epoch -e ip.dst -e udp.dstport 2>/dev/null");
    TEST_SUPPORT_NEEDS_TOOL(decoded.status == 0, "tshark cannot read the capture: " + decoded.out);
    std::istringstream lines(decoded.out);
    std::vector<double> times;
    double t;
    std::string to;
    unsigned port;
    while (lines >> t >> to >> port) {
        if (port == 9)
            continue;
        EXPECT_EQ(to, "231.0.0.1");
        times.push_back(t);
    }
    ASSERT_EQ(times.size(), 3u) << decoded.out;
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.28);
        EXPECT_LT(times[i] - times[i - 1], 0.8);
    }
    // "ready" and three skipped requests.
    const std::string seen = test_netns::read_file(responder_log);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 4) << seen;
}

TEST_F(lab, StationResponderAnswersSocatAndTheExplorerIgnoresIt)
{
    const auto answer = std::string("\0\1station", 9);
    auto station = network::discovery::create_server(io.get_executor(), network::parse_server_spec("231.0.0.1"),
                                                     [&] { return bytes(answer); });
    EXPECT_NE(sh("ip maddr show dev va").find("231.0.0.1"), std::string::npos);
    EXPECT_EQ(sh("ip maddr show dev lo").find("231.0.0.1"), std::string::npos);

    // Unicast and through the group, from the other namespace.
    for (const char* to : {"192.0.2.1", "231.0.0.1"}) {
        const std::string got = on_the_other_side(
            "sh -c \"printf Central | socat -T 1 - UDP-DATAGRAM:" + std::string(to) + ":2193,bind=192.0.2.2\"");
        if (std::string(to) == "192.0.2.1")
            EXPECT_EQ(got, answer);
        else // the responder over there hears the group as well
            EXPECT_NE(got.find(answer), std::string::npos) << got;
    }

    // The explorer sends to the station on this side and hears only a
    // station's answer.
    calls found;
    auto e = explore("127.0.0.1", explorer::settings{ms(100), 2, "", 16, false}, found);
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    EXPECT_EQ(found.records(), 0u);

    station.reset();
    EXPECT_EQ(sh("ip maddr show dev va").find("231.0.0.1"), std::string::npos);
}

TEST_F(lab, RefusingListSendsNothing)
{
    auto spec = network::parse_server_spec("231.0.0.1");
    network::ip::acl_t::parse("Priority deny Allow { tcp/198.51.100.0/24 }", &std::get<1>(spec).acl);
    auto station = network::discovery::create_server(io.get_executor(), spec, [&] { return bytes("x"); });
    const std::string got =
        on_the_other_side("sh -c \"printf Central | socat -T 0.5 - UDP-DATAGRAM:192.0.2.1:2193,bind=192.0.2.2\"");
    EXPECT_EQ(got, "");
}

} // namespace
