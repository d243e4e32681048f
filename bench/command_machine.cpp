// Commands per second through the protocol client: send, the command machine's pass and a session
// whose send_app_data keeps a copy of each line, for commands without and with a reply (the reply
// is reported at once). Beside two baselines over the same command: building its line alone, and
// a std::deque under a std::mutex in front of the build. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/command_line.hpp>

#include <boost/asio/io_context.hpp>

#include "capturing_session.hpp"
#include "ratio.hpp"
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace a2s = network::proto::a2s;

using bench_session::capturing_session_t;

// A report of three parameters, queued again at every iteration.
class report_t final : public a2s::async_cmd {
public:
    explicit report_t(bool reply) : reply_(reply) {}
    network::request_queue build_cmd() override
    {
        a2s::command_line_t line("BASESTATUS", false, 2 * a2s::command_line_t::number_room + 16);
        line.u32(17);
        line.quoted("bases 2024");
        line.u64(123456789);
        return line.finish();
    }
    bool want_reply() const override { return reply_; }

private:
    bool reply_;
};

struct setup_t {
    boost::asio::io_context io;
    std::shared_ptr<capturing_session_t> session = std::make_shared<capturing_session_t>();
    std::shared_ptr<a2s::client> client = a2s::client::make(io.get_executor(), session);
};

void BM_Client(benchmark::State& state)
{
    const bool reply = state.range(0) != 0;
    setup_t s;
    // The session starts: the machine's channels are ready (the opening lines are written once).
    s.client->on_connected(a2s::ce_ready, "connected successfully");
    auto command = std::make_shared<report_t>(reply);
    for (auto _ : state) {
        s.client->send(command);
        if (reply)
            s.client->got_reply(0, true);
        benchmark::DoNotOptimize(s.session->last.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Client)->Arg(0)->Arg(1);

void BM_DequeUnderMutex(benchmark::State& state)
{
    setup_t s;
    auto command = std::make_shared<report_t>(state.range(0) != 0);
    std::mutex mutex;
    std::deque<std::shared_ptr<a2s::async_cmd>> queue;
    for (auto _ : state) {
        std::shared_ptr<a2s::async_cmd> next;
        {
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(command);
            next = std::move(queue.front());
            queue.pop_front();
        }
        auto line = next->build_cmd();
        s.session->send_app_data(line);
        benchmark::DoNotOptimize(s.session->last.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeUnderMutex)->Arg(0)->Arg(1);

void BM_BuildAlone(benchmark::State& state)
{
    setup_t s;
    auto command = std::make_shared<report_t>(state.range(0) != 0);
    for (auto _ : state) {
        auto line = command->build_cmd();
        s.session->send_app_data(line);
        benchmark::DoNotOptimize(s.session->last.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAlone)->Arg(0)->Arg(1);

} // namespace

BENCH_RATIO(BM_Client, BM_DequeUnderMutex);
BENCH_RATIO(BM_Client, BM_BuildAlone);
BENCH_RATIO_MAIN();
