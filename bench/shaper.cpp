// The bandwidth shaper's own cost: 1k, 10k and 100k queued pieces stepped through the shaper with an
// unlimited bandwidth (enqueue, instance strands, record passes, acknowledgement), beside a bare
// loop that takes the same tokens from a channel and calls the same fake client. The idle
// benchmarks count the event-loop wake-ups per second of a controller with nothing queued and of
// one whose only record waits for an upload acknowledgement.
#include "ratio.hpp"

#include <network/proto/shaper/channel.hpp>
#include <network/proto/shaper/controller.hpp>
#include <network/queue/factories.hpp>

#include <runtime/log/logging.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace network::proto::shaper;

constexpr std::uint64_t chunk = 7168;

class counting_client : public if_client_in_t {
public:
    using if_client_in_t::if_client_in_t;
    bool is_ready() override { return true; }
    std::string name() override { return "bench"; }
    void send_ack(const sh_metadata_t&) override { ++acks; }
    std::uint64_t acks = 0;
};

class silent_uploader : public if_client_out_t {
public:
    using if_client_out_t::if_client_out_t;
    bool is_ready() override { return true; }
    std::string name() override { return "bench"; }
    network::request_queue make_chunk(if_client_out_t&, network::request_queue&& data, const sh_metadata_t&,
                                      std::uint64_t, std::uint64_t, std::uint64_t) override
    {
        return std::move(data);
    }
    bool send(const network::sh_request_queue&) override { return true; }
};

class numbered_t : public metadata_t {
public:
    explicit numbered_t(std::uint32_t n) : number(n) {}
    bool equals(const metadata_t& other) const override
    {
        return static_cast<const numbered_t&>(other).number == number;
    }
    std::size_t hash() const noexcept override { return number; }
    std::uint32_t number;
};

sh_bandwidths_t unlimited()
{
    auto b = std::make_shared<bandwidths_t>();
    b->bandwidth = unlimited_bandwidth;
    return b;
}

void BM_ShaperSteps(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    boost::asio::io_context io;
    const auto bw = unlimited();
    const auto shaper = controller::make(boost::asio::any_io_executor(io.get_executor()), bw, 0, chunk);
    const auto client = std::make_shared<counting_client>(shaper);
    std::vector<sh_metadata_t> pieces;
    for (std::uint32_t i = 0; i < n; ++i)
        pieces.push_back(std::make_shared<numbered_t>(i));
    for (auto _ : state) {
        const auto target = client->acks + n;
        for (const auto& p : pieces)
            shaper.enqueue_down(client, p, chunk, bw);
        io.restart();
        while (client->acks < target)
            io.run_one();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void BM_BareTokenLoop(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    boost::asio::io_context io;
    const auto shaper = controller::make(boost::asio::any_io_executor(io.get_executor()), unlimited(), 0, chunk);
    const auto client = std::make_shared<counting_client>(shaper);
    const auto channel = channel_t::make(boost::asio::any_io_executor(io.get_executor()), *unlimited(), chunk,
                                         runtime::logging::subsystems::text_protocol_shaper);
    std::vector<sh_metadata_t> pieces;
    for (std::uint32_t i = 0; i < n; ++i)
        pieces.push_back(std::make_shared<numbered_t>(i));
    for (auto _ : state) {
        for (const auto& p : pieces)
            if (!channel->consume(chunk).must_wait)
                client->send_ack(p);
        benchmark::DoNotOptimize(client->acks);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// Handlers the event loop ran per second while the shaper had nothing to move, after the new
// channel's bucket has filled (its emitter then stays idle).
void idle_wakeups(benchmark::State& state, bool waiting_upload)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    const auto shaper = controller::make(boost::asio::any_io_executor(io.get_executor()), unlimited(), 0, 1024);
    const auto uploader = std::make_shared<silent_uploader>(shaper);
    if (waiting_upload) {
        uploader->in_flight = 1024; // the window is full: the record waits for an acknowledgement
        const std::string entity(4096, 'b');
        shaper.enqueue_up(uploader, std::make_shared<numbered_t>(1),
                          network::queue::make_cloned_request(entity.data(), entity.size()), unlimited());
    }
    io.run_for(std::chrono::milliseconds(1200));
    double handlers = 0, seconds = 0;
    for (auto _ : state) {
        io.restart();
        const auto start = std::chrono::steady_clock::now();
        handlers += static_cast<double>(io.run_for(std::chrono::milliseconds(2000)));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["wakeups_per_s"] = handlers / seconds;
}

void BM_IdleNothingQueued(benchmark::State& state) { idle_wakeups(state, false); }
void BM_IdleUploadWaitsForAck(benchmark::State& state) { idle_wakeups(state, true); }

} // namespace

// A warm-up first: the process's first pass over 100k pieces pays the first touch of tens of MB of
// fresh memory, and alone it can fill the minimum time (one iteration then stands for the row).
BENCHMARK(BM_ShaperSteps)->Arg(1000)->Arg(10000)->Arg(100000)->MinWarmUpTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTokenLoop)->Arg(1000)->Arg(10000)->Arg(100000)->MinWarmUpTime(0.5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleNothingQueued)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleUploadWaitsForAck)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_ShaperSteps, BM_BareTokenLoop);
BENCH_RATIO_MAIN()
