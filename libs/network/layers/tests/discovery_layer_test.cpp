// The discovery layer's walk over endpoint lists, on loopback: socat and
// ncat listeners, refusing ports, and the python3 discovery responder.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>

#include "layers_test_support.hpp"
#include "network/queue/factories.hpp"
#include <test_support/temp_dir.hpp>

namespace {

using namespace layers_test;

constexpr std::int64_t ms = 100'000; // 10-ns ticks

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto cut = text.find(separator); cut != std::string::npos; cut = text.find(separator, start)) {
        parts.push_back(text.substr(start, cut - start));
        start = cut + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

class DiscoveryLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_.idle_timeout = INT64_MAX;
        settings_.discovery = {200 * ms, 1, {}, 16, false};
        events_ = std::make_shared<recorder>();
        layer_ = network::discovery_layer::create(loop_.executor(), settings_);
        layer_->subscribe(events_);
    }
    // Runs the job on the layer's strand and waits for it.
    void on_strand(std::function<void()> job)
    {
        std::promise<void> done;
        boost::asio::post(*layer_->strand(), [&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }
    // The port of the peer the layer is connected to.
    std::string peer_port() const
    {
        const std::string text = layer_->socket_text(false, false, true);
        return text.substr(text.rfind(':') + 1);
    }
    // Waits for n events and checks that no more follow for a moment.
    std::vector<std::string> settled(std::size_t n)
    {
        EXPECT_TRUE(events_->wait_events(n)) << testing::PrintToString(events_->events());
        std::this_thread::sleep_for(100ms);
        return events_->events();
    }

    test_support::temp_dir_t dir_{"discovery-layer"};
    loop loop_;
    network::layer_common_t settings_;
    std::shared_ptr<recorder> events_;
    std::shared_ptr<network::discovery_layer> layer_;
};

TEST_F(DiscoveryLayer, FirstEndpointRefusesTheSecondConnectsAndOnlySuccessIsSeen)
{
    listener up(listener::ncat, dir_.path());
    ASSERT_NE(up.port, 0);
    layer_->connect(tcp_spec(refusing_port()) + " " + tcp_spec(up.port));
    EXPECT_EQ(settled(1), (std::vector<std::string>{"connected"}));
    EXPECT_EQ(peer_port(), std::to_string(up.port));
}

TEST_F(DiscoveryLayer, WhenEverythingFailsOneFailureListsEveryReason)
{
    const unsigned short a = refusing_port();
    const unsigned short b = refusing_port();
    struct case_t {
        std::string list;
        std::vector<std::string> prefixes; // of the reasons, in order
    } cases[] = {
        {tcp_spec(a) + " " + tcp_spec(b), {tcp_text(a) + ": ", tcp_text(b) + ": "}},
        // A spec that does not parse is skipped with its reason.
        {"nosuch/x " + tcp_spec(a), {"unknown protocol name nosuch", tcp_text(a) + ": "}},
        // Blanks around the list are trimmed.
        {"  " + tcp_spec(a) + "\t", {tcp_text(a) + ": "}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        layer_->connect(c.list);
        const auto events = settled(++seen);
        ASSERT_EQ(events.size(), seen);
        const std::string& event = events.back();
        ASSERT_EQ(event.rfind("failed ", 0), 0u) << event;
        const auto reasons = split(event.substr(7), "; ");
        ASSERT_EQ(reasons.size(), c.prefixes.size()) << event;
        for (std::size_t i = 0; i < reasons.size(); ++i) {
            EXPECT_EQ(reasons[i].rfind(c.prefixes[i], 0), 0u) << reasons[i];
            if (c.prefixes[i].ends_with(": ")) {
                EXPECT_GT(reasons[i].size(), c.prefixes[i].size()) << reasons[i];
            }
        }
    }
}

TEST_F(DiscoveryLayer, ASpecWhoseEveryEndpointFailsEndsTheWalkAtOnce)
{
    listener up(listener::ncat, dir_.path());
    ASSERT_NE(up.port, 0);
    // The explorer refuses zero retries: no stream endpoint, no exploration.
    auto options = settings_.discovery;
    options.retries = 0;
    layer_->update_settings(options);
    layer_->connect("udp/127.0.0.1:" + std::to_string(refusing_port()) + " " + tcp_spec(up.port));
    const auto events = settled(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("failed ", 0), 0u);
    EXPECT_EQ(split(events[0], "; ").size(), 1u) << events[0];
}

TEST_F(DiscoveryLayer, ReconnectAndConnectNextWalkTheListWithAndWithoutWrap)
{
    listener a(listener::socat, dir_.path());
    listener b(listener::ncat, dir_.path());
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    const std::string pa = std::to_string(a.port);
    const std::string pb = std::to_string(b.port);
    layer_->connect(tcp_spec(a.port) + " " + tcp_spec(b.port));
    ASSERT_EQ(settled(1).back(), "connected");
    ASSERT_EQ(peer_port(), pa);

    struct step_t {
        const char* what;
        bool next;
        bool wrap;
        std::vector<std::string> events; // the events the step adds
        std::string port;                // connected to afterwards
    } steps[] = {
        {"reconnect", false, false, {"disconnected ", "connected"}, pa},
        {"connect_next", true, false, {"disconnected ", "connected"}, pb},
        {"connect_next at the end", true, false, {"disconnected ", "failed there are no endpoints more"}, ""},
        {"connect_next with wrap", true, true, {"connected"}, pa},
        {"connect_next", true, false, {"disconnected ", "connected"}, pb},
        {"connect_next with wrap at the end", true, true, {"disconnected ", "connected"}, pa},
    };
    std::size_t count = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.next)
            layer_->connect_next(step.wrap);
        else
            layer_->reconnect(step.wrap);
        count += step.events.size();
        const auto events = settled(count);
        ASSERT_EQ(events.size(), count);
        EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<long>(step.events.size()), events.end()),
                  step.events);
        if (!step.port.empty()) {
            EXPECT_EQ(peer_port(), step.port);
        }
    }
}

// The reason the layer above gives an endpoint up with is the one the walk's failure reports for it.
TEST_F(DiscoveryLayer, ConnectNextKeepsTheReasonOfTheEndpointGivenUp)
{
    listener a(listener::socat, dir_.path());
    ASSERT_NE(a.port, 0);
    layer_->connect(tcp_spec(a.port));
    ASSERT_EQ(settled(1).back(), "connected");
    layer_->connect_next(false, "wrong version number");
    const auto events = settled(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "disconnected ");
    EXPECT_EQ(events[2], "failed " + tcp_text(a.port) + ": wrong version number");
}

TEST_F(DiscoveryLayer, NothingHappensWhileATryIsInFlightOrAnExplorationRuns)
{
    // Before any connect there is nothing to retry.
    layer_->reconnect(true);
    ASSERT_EQ(settled(1).back(), "failed there are no endpoints more");

    listener up(listener::socat, dir_.path());
    ASSERT_NE(up.port, 0);
    on_strand([&] {
        layer_->connect(tcp_spec(up.port));
        layer_->reconnect(false);
        layer_->connect_next(true);
    });
    EXPECT_EQ(settled(2).back(), "connected");

    // A unicast exploration nobody answers ends the walk.
    on_strand([&] {
        layer_->connect("udp/127.0.0.1:" + std::to_string(refusing_port()));
        layer_->reconnect(false);
        layer_->connect_next(true);
    });
    const auto events = settled(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], "disconnected ");
    EXPECT_EQ(events[3], "failed there are no endpoints more");
}

TEST_F(DiscoveryLayer, ANewConnectAbandonsATryInFlightWithoutReportingIt)
{
    listener a(listener::socat, dir_.path());
    listener b(listener::ncat, dir_.path());
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);
    // The abandoned try ends with the transport's failed-connect report;
    // it must neither go on with the old list nor reach the layer above.
    on_strand([&] {
        layer_->connect(tcp_spec(a.port));
        layer_->connect(tcp_spec(b.port));
    });
    EXPECT_EQ(settled(1), (std::vector<std::string>{"connected"}));
    EXPECT_EQ(peer_port(), std::to_string(b.port));
}

TEST_F(DiscoveryLayer, ServersThatAnswerTheExplorationAreTried)
{
    // The responder answers from its port; the same port takes TCP.
    listener server(listener::ncat, dir_.path());
    ASSERT_NE(server.port, 0);
    const std::string port = std::to_string(server.port);
    peer responder(dir_.path() + "/responder.log");
    std::string why;
    ASSERT_TRUE(
        responder.start({"/usr/bin/python3", AGENT_DISCOVERY_RESPONDER, "--name", "Central", "--port", port}, why))
        << why;
    ASSERT_TRUE(responder.wait_output("ready"));
    // A name the server does not have gets no answer: the next spec is used.
    layer_->connect("Other@udp/127.0.0.1:" + port + " Central@udp/127.0.0.1:" + port);
    EXPECT_EQ(settled(1), (std::vector<std::string>{"connected"}));
    EXPECT_EQ(peer_port(), port);
    const std::string log = responder.output();
    EXPECT_NE(log.find(" 4f74686572 skip"), std::string::npos) << log;       // "Other"
    EXPECT_NE(log.find(" 43656e7472616c answer"), std::string::npos) << log; // "Central"
}

TEST_F(DiscoveryLayer, CloseAndForwardedOperations)
{
    listener up(listener::socat, dir_.path());
    ASSERT_NE(up.port, 0);
    layer_->connect(tcp_spec(up.port));
    ASSERT_EQ(settled(1).back(), "connected");
    std::atomic<bool> done{false};
    layer_->async_send(network::queue::make_cloned_request("echo\n", 5), [&] { done = true; });
    ASSERT_TRUE(events_->wait_received("echo\n"));
    network::transport_stats_t stats;
    layer_->statistics(stats);
    EXPECT_EQ(stats.bytes_sent, 5u);
    EXPECT_NE(layer_->connected_since(), 0);
    layer_->close();
    layer_->close();
    EXPECT_EQ(settled(2), (std::vector<std::string>{"connected", "disconnected "}));
    EXPECT_TRUE(done);
    // The walk survives a close: reconnect goes back to the same endpoint.
    layer_->reconnect(false);
    EXPECT_EQ(settled(3).back(), "connected");
}

} // namespace
