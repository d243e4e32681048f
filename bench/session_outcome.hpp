#pragma once
// The connect-to-ready rounds of one session layer, for the connect-to-ready benchmarks: its
// outcome and end, and the timed rounds themselves.
#include <network/proto/a2s/session_layer.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace bench_session {

class recorder_t : public network::proto::a2s::session_layer::events_t {
public:
    void on_connected(network::proto::a2s::connection_errors code, const std::string&) override
    {
        ready = code == network::proto::a2s::ce_ready;
        failed = !ready;
    }
    void on_disconnected(const std::string&) override { gone = true; }
    bool ready = false, failed = false, gone = false;
};

// One round an iteration: connect, time until ready, drop the connection and wait until it is gone.
// Each wait ends after `patience` at the latest.
inline void connect_to_ready_rounds(benchmark::State& state, boost::asio::io_context& loop, const std::string& endpoint,
                                    const network::proto::c2s::connection_settings_t& settings,
                                    std::chrono::seconds patience)
{
    using clock_type = std::chrono::steady_clock;
    auto session = network::proto::a2s::session_layer::make(loop.get_executor());
    auto recorder = std::make_shared<recorder_t>();
    session->add_subscriber(recorder);
    const auto run_until = [&](const bool& flag) {
        const auto deadline = clock_type::now() + patience;
        while (!flag && !recorder->failed && clock_type::now() < deadline) {
            loop.restart();
            loop.run_one_for(std::chrono::milliseconds(100));
        }
        return flag;
    };
    for (auto _ : state) {
        *recorder = recorder_t();
        const auto start = clock_type::now();
        session->connect(endpoint, settings);
        if (!run_until(recorder->ready)) {
            state.SkipWithError("the session did not become ready");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        session->low_level_disconnect();
        run_until(recorder->gone);
    }
}

} // namespace bench_session
