// The discovery layer between two network namespaces of the test's own,
// joined by a veth pair (va 192.0.2.1 / 2001:db8::1 here, vb 192.0.2.2 /
// 2001:db8::2 in the other, which runs the stand-in server's discovery
// responder and a TCP listener on port 2193).  An empty address text
// explores the default groups and connects to the server that answers.
// Skipped where the namespaces cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "layers_test_support.hpp"
#include "test_support/run_command.hpp"
#include "test_support/tools.hpp"

namespace {

using namespace layers_test;

constexpr std::int64_t ms = 100'000; // 10-ns ticks

std::string sh(const std::string& command) { return test_support::run_command(command + " 2>/dev/null").out; }

std::string namespace_of(const std::string& pid)
{
    char target[64] = {};
    const ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof target - 1);
    return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

class DiscoveryLayerLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before any thread of the test starts.
        std::string why;
        TEST_SUPPORT_NEEDS_TOOL(test_netns::enter({"127.0.0.1 localhost\n", "nameserver 127.0.0.1\n"}, why, dir_),
                                "no network namespace here: " + why);
        sh("ip link del va");
        const std::string script =
            "i=0; while ! ip link show vb >/dev/null 2>&1; do i=$((i+1)); "
            "[ $i -gt 500 ] && exit 3; sleep 0.01; done; "
            "ip link set lo up && ip addr add 192.0.2.2/24 dev vb && "
            "ip -6 addr add 2001:db8::2/64 dev vb nodad && ip link set vb up && "
            "ip route add 224.0.0.0/4 dev vb && "
            "{ /usr/bin/python3 " AGENT_STREAM_PEER " --host 0.0.0.0 --port 2193 --mode hello & } && "
            "exec /usr/bin/python3 " AGENT_DISCOVERY_RESPONDER " --name Central "
            "--group 231.0.0.1 --group ff18::231.0.0.1 --interface vb";
        other_side_ = std::make_unique<peer>(dir_ + "/other-side.log");
        // A process namespace of its own as well: the stream peer started in the background goes
        // with the responder when the test stops it.
        TEST_SUPPORT_NEEDS_TOOL(
            other_side_->start({"unshare", "-n", "-p", "-f", "--kill-child", "sh", "-c", script}, why),
            "cannot start the other namespace: " + why);
        started_ = true;
        const std::string pid = std::to_string(other_side_->pid());
        for (int i = 0; i < 1000 && namespace_of(pid) == namespace_of("self"); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(namespace_of(pid), namespace_of("self"));
        sh("ip link add va type veth peer name vb netns " + pid);
        sh("ip addr add 192.0.2.1/24 dev va && ip -6 addr add 2001:db8::1/64 dev va nodad && ip link set va up && "
           "ip route add 224.0.0.0/4 dev va");
        ASSERT_TRUE(other_side_->wait_output("ready")) << other_side_->output();
        ASSERT_TRUE(other_side_->wait_output("port 2193")) << other_side_->output();

        loop_ = std::make_unique<loop>();
        network::layer_common_t settings;
        settings.idle_timeout = INT64_MAX;
        settings.discovery = {300 * ms, 2, {}, 16, false};
        events_ = std::make_shared<recorder>();
        layer_ = network::discovery_layer::create(loop_->executor(), settings);
        layer_->subscribe(events_);
    }
    void TearDown() override
    {
        layer_.reset();
        loop_.reset();
        if (other_side_)
            other_side_->stop();
        if (started_)
            sh("ip link del va");
    }

    std::string dir_;
    bool started_ = false;
    std::unique_ptr<peer> other_side_;
    std::unique_ptr<loop> loop_;
    std::shared_ptr<recorder> events_;
    std::shared_ptr<network::discovery_layer> layer_;
};

TEST_F(DiscoveryLayerLab, AnEmptyAddressTextDiscoversAndConnectsOverTcp)
{
    std::size_t count = 0;
    for (const char* text : {"", " \t "}) {
        SCOPED_TRACE(std::string("<") + text + ">");
        layer_->connect(text);
        // A second connect first ends the connection of the first.
        count += count == 0 ? 1 : 2;
        ASSERT_TRUE(events_->wait_events(count)) << other_side_->output();
        EXPECT_EQ(events_->events().back(), "connected");
        EXPECT_EQ(layer_->socket_text(false, false, true), "192.0.2.2:2193");
        ASSERT_TRUE(events_->wait_received(count == 1 ? "hello\n" : "hello\nhello\n"));
    }
    // The IPv4 group answered; nobody asked the IPv6 one.
    const std::string log = other_side_->output();
    EXPECT_NE(log.find("192.0.2.1 "), std::string::npos) << log;
    EXPECT_EQ(log.find("2001:db8::1 "), std::string::npos) << log;
}

} // namespace
