// The report queue's cost per report and of its stored form, each beside a baseline in the same run.
//
// Delivery: a burst of 10k VIRUS reports added while the first is out, then each accepted in turn
// by a ready 3.62 session of the protocol client (a fake one that keeps the last line written):
// adding, the command machine, the line, the acceptance and the next head. Beside it 10k round
// trips of a line as long as the queue's VIRUS line through a socat echo on loopback: the least a
// server's ACCEPTED costs. Both in wall time (socat is another process). The queue's periodic save
// does not run: the event loop is not run, and a burst this short stays within one save period.
//
// Stored form: the queue's save of 1, 1k and 100k VIRUS reports (the archive, the state merged,
// sealed, written, synced and renamed) and a restart's load (opening the state store and reading
// the queue back), beside the bare boost text archive of the same deque written to and read from
// memory. CPU time; the peak heap of both is printed beside the ratio.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <ov/cache/manager.hpp>
#include <ov/connector/msg_queue.hpp>
#include <ov/core/config.hpp>
#include <ov/core/inventory.hpp>

#include <framework/log.hpp>
#include <network/proto/a2s/client.hpp>
#include <runtime/sys/startup.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include "capturing_session.hpp"
#include "heap_peak.hpp"
#include "ratio.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

namespace a2s = network::proto::a2s;

// The level the agent runs at unless told to debug.
void quiet_log() { sx_log_threshold.store(SX_LOG_NOTICE); }

using bench_session::capturing_session_t;

// The agent object over a state directory, and its report queue once the state store is open.
struct agent_setup_t {
    explicit agent_setup_t(const std::string& dir)
    {
        (void)runtime::switches();
        agent = ov_inventory_t::create(io);
        zl::OVAgentConfig settings;
        settings.set_var_lib_dir(dir);
        agent->config().set_config(settings);
    }
    ~agent_setup_t()
    {
        queue.reset();
        agent.reset();
    }

    // Opens the state store and makes the queue, as the agent's first configuration does.
    void open()
    {
        agent->cache_manager().configure(true);
        queue = msg_queue_t::create(*agent);
        queue->configure(true);
    }

    boost::asio::io_context io;
    boost::shared_ptr<ov_inventory_t> agent;
    boost::shared_ptr<msg_queue_t> queue;
};

// A threat as a scan reports it: a path with blanks, names, hashes.
void add_virus(msg_queue_t& queue)
{
    queue.add_virus("0f8fad5b-d9cb-469f-a165-70867728950e", 1001, 2, 1, "Trojan.Generic.Dropper",
                    "/home/user/Downloads/invoice 2024 (copy).pdf.exe", "user", "",
                    "0123456789abcdef0123456789abcdef01234567",
                    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

// ---- delivery

void BM_QueueVirusBurst(benchmark::State& state)
{
    quiet_log();
    const auto reports = std::size_t(state.range(0));
    test_support::temp_dir_t dir("msg-queue-bench");
    agent_setup_t s(dir.path());
    s.open();
    auto session = std::make_shared<capturing_session_t>();
    auto client = a2s::client::make(s.io.get_executor(), session);
    client->on_connected(a2s::ce_ready, "connected successfully");
    s.queue->set_sender([&client](const msg_queue_t::command_ptr& command) { client->send(command); });
    for (auto _ : state) {
        for (std::size_t i = 0; i < reports; ++i)
            add_virus(*s.queue);
        // Each ACCEPTED ends the head, and the queue sends the next one from its completion.
        for (std::size_t i = 0; i < reports && !s.queue->queue().empty(); ++i)
            client->got_reply(0, true);
        if (!s.queue->queue().empty()) {
            state.SkipWithError("reports left in the queue");
            break;
        }
        benchmark::DoNotOptimize(session->last.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The VIRUS line the queue writes for add_virus.
std::string virus_line()
{
    test_support::temp_dir_t dir("msg-queue-bench");
    agent_setup_t s(dir.path());
    s.open();
    std::string line;
    s.queue->set_sender([&line](const msg_queue_t::command_ptr& command) {
        command->build_cmd().copy_to(line);
        command->accepted = true;
    });
    add_virus(*s.queue);
    return line;
}

// A TCP connection on loopback whose other end a socat process echoes back through a pipe.
class socat_echo_t {
public:
    socat_echo_t()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool listening = listener >= 0 && ::bind(listener, (sockaddr*)&address, sizeof address) == 0 &&
            ::listen(listener, 1) == 0 && ::getsockname(listener, (sockaddr*)&address, &length) == 0;
        near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int far = listening && near_ >= 0 && ::connect(near_, (sockaddr*)&address, sizeof address) == 0
            ? ::accept4(listener, nullptr, nullptr, 0)
            : -1;
        if (listener >= 0)
            ::close(listener);
        if (far < 0)
            return;
        const int on = 1;
        ::setsockopt(near_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(far, 3);
            ::execlp("socat", "socat", "FD:3", "PIPE", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(far);
    }
    ~socat_echo_t()
    {
        if (near_ >= 0)
            ::close(near_); // socat reads the end of the stream and exits
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    socat_echo_t(const socat_echo_t&) = delete;
    socat_echo_t& operator=(const socat_echo_t&) = delete;

    // Sends the line and reads it back whole; false when the echo failed.
    bool round_trip(const std::string& line, std::string& buffer)
    {
        if (pid_ <= 0 || ::write(near_, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        for (std::size_t got = 0; got < line.size();) {
            const ssize_t n = ::read(near_, buffer.data() + got, line.size() - got);
            if (n <= 0)
                return false;
            got += std::size_t(n);
        }
        return true;
    }

private:
    int near_ = -1;
    pid_t pid_ = -1;
};

void BM_SocatPingPong(benchmark::State& state)
{
    const std::string line = virus_line();
    std::string buffer(line.size(), '\0');
    socat_echo_t echo;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i)
            if (!echo.round_trip(line, buffer)) {
                state.SkipWithError("socat echo failed");
                return;
            }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetLabel(std::to_string(line.size()) + "-byte line");
}

BENCHMARK(BM_QueueVirusBurst)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatPingPong)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCH_RATIO_WALL(BM_QueueVirusBurst, BM_SocatPingPong);

// ---- the stored form

// A queue of that many VIRUS reports over the state directory, all waiting: the first is out and
// never answered.
struct filled_queue_t {
    filled_queue_t(const std::string& dir, std::size_t reports) : s(dir)
    {
        s.open();
        s.queue->set_sender([this](const msg_queue_t::command_ptr& command) { held.push_back(command); });
        for (std::size_t i = 0; i < reports; ++i)
            add_virus(*s.queue);
    }

    ~filled_queue_t()
    {
        // The held head ends unanswered; its error line would only fill the output.
        sx_log_threshold.store(SX_LOG_ERROR + 1);
        held.clear();
        quiet_log();
    }

    agent_setup_t s;
    std::vector<msg_queue_t::command_ptr> held;
};

void BM_QueueSave(benchmark::State& state)
{
    quiet_log();
    test_support::temp_dir_t dir("msg-queue-bench");
    filled_queue_t filled(dir.path(), std::size_t(state.range(0)));
    long long peak = 0;
    for (auto _ : state)
        peak = std::max(peak, bench_heap::peak_of([&] { filled.s.queue->save(); }));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

void BM_ArchiveSave(benchmark::State& state)
{
    quiet_log();
    test_support::temp_dir_t dir("msg-queue-bench");
    filled_queue_t filled(dir.path(), std::size_t(state.range(0)));
    long long peak = 0;
    for (auto _ : state)
        peak = std::max(peak, bench_heap::peak_of([&] {
                            benchmark::DoNotOptimize(ov::connector::write_queue_archive(filled.s.queue->queue()));
                        }));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

void BM_QueueLoad(benchmark::State& state)
{
    quiet_log();
    const auto reports = std::size_t(state.range(0));
    test_support::temp_dir_t dir("msg-queue-bench");
    filled_queue_t(dir.path(), reports).s.queue->save();
    long long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<agent_setup_t>(dir.path());
        state.ResumeTiming();
        peak = std::max(peak, bench_heap::peak_of([&] { s->open(); }));
        state.PauseTiming();
        if (s->queue->queue().size() != reports)
            state.SkipWithError("the queue did not load whole");
        s.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

void BM_ArchiveLoad(benchmark::State& state)
{
    quiet_log();
    std::string archive;
    {
        test_support::temp_dir_t dir("msg-queue-bench");
        archive = ov::connector::write_queue_archive(
            filled_queue_t(dir.path(), std::size_t(state.range(0))).s.queue->queue());
    }
    long long peak = 0;
    for (auto _ : state) {
        ov::connector::report_queue_t queue;
        peak = std::max(peak, bench_heap::peak_of([&] { queue = ov::connector::read_queue_archive(archive); }));
        state.PauseTiming();
        if (queue.size() != std::size_t(state.range(0)))
            state.SkipWithError("the archive did not load whole");
        queue.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["peak_KiB"] = double(peak) / 1024;
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int reports : {1, 1000, int(msg_queue_t::max_reports)})
        b->Arg(reports);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_QueueSave)->Apply(sizes);
BENCHMARK(BM_ArchiveSave)->Apply(sizes);
BENCHMARK(BM_QueueLoad)->Apply(sizes);
BENCHMARK(BM_ArchiveLoad)->Apply(sizes);
BENCH_RATIO(BM_QueueSave, BM_ArchiveSave);
BENCH_RATIO(BM_QueueLoad, BM_ArchiveLoad);

} // namespace

BENCH_RATIO_MAIN();
