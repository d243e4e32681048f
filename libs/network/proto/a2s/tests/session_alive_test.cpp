// A long-running incoming command over a ready session: while its body trickles in from the
// stand-in central server, the keep-alive sender on its handler sends one ALIVE per interval
// through the session, and none once the handler is gone.
#include "session_fixture.hpp"

#include <network/proto/shaper/alive_sender.hpp>

#include <gtest/gtest.h>

using namespace session_test;

namespace {

constexpr std::int64_t ms = 100'000; // 10-ns ticks
constexpr std::int64_t interval = 200 * ms;

// A top layer over the session with one command that takes a body and keeps itself alive.
class trickle_layer_t
    : public network::proto::app_layer_base<trickle_layer_t, network::proto::a2s::session_layer_iface> {
public:
    explicit trickle_layer_t(std::shared_ptr<network::proto::a2s::session_layer_iface> session,
                             boost::asio::any_io_executor on)
        : app_layer_base(std::move(session)), executor(std::move(on))
    {
    }
    boost::asio::any_io_executor executor;
    int completed = 0;
};

class cmd_trickle : public network::proto::cmd::handler::base<cmd_trickle, trickle_layer_t> {
public:
    static constexpr std::string_view name = "TRICKLE";
    using base::base;
    bool has_body() const override { return true; }
    void header(std::uint32_t, const std::optional<std::uint64_t>&, runtime::lstr_t) override
    {
        std::weak_ptr<network::proto::a2s::session_layer_iface> session = layer().lower();
        add_watcher(network::proto::alive_sender::make(
            layer().executor, "update",
            [session](network::request_queue& line) {
                if (auto alive = session.lock())
                    alive->send_app_data(line);
            },
            interval));
    }
    void execute() override { ++layer().completed; }
};

} // namespace

TEST(SessionAlive, OneAlivePerIntervalWhileTheBodyTricklesInAndNoneAfter)
{
    standin::standin_run_t standin({"trickle"});
    ASSERT_NE(standin.port(), 0);
    agent_t agent(road_t::login);
    auto top = std::make_shared<trickle_layer_t>(agent.session, agent.loop.get_executor());
    top->subscribe();
    ASSERT_TRUE(agent.run_until("disconnected", standin.endpoint())) << agent.text();
    EXPECT_EQ(top->completed, 1);

    const auto record = standin.finish();
    double started = -1, ended = -1;
    std::vector<double> alives;
    for (const auto& e : record) {
        const std::string event = e.value("event", std::string());
        if (event == "sent" && e.value("keyword", std::string()) == "TRICKLE")
            started = e["at"].get<double>();
        else if (event == "trickle_end")
            ended = e["at"].get<double>();
        else if (event == "received" && e.value("keyword", std::string()) == "ALIVE") {
            alives.push_back(e["at"].get<double>());
            EXPECT_EQ(e["params"].size(), 3u);
            EXPECT_EQ(e["params"][2], "update");
        }
    }
    ASSERT_GT(started, 0);
    ASSERT_GT(ended, started);
    // About 1.2 s of body at one ALIVE per 0.2 s; none later than the end of the body (plus a
    // little for the last one on its way).
    EXPECT_GE(alives.size(), 4u);
    EXPECT_LE(alives.size(), 7u);
    for (double at : alives) {
        EXPECT_GT(at, started);
        EXPECT_LT(at, ended + 0.1);
    }
}
