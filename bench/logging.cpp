// The cost of a log call: a disabled call (the common case at a call site)
// against an empty inline call, and an enabled line written to /dev/null
// against snprintf + write of the same line (time stamp, level, process and
// thread numbers, thread name, subsystem and text).  Allocation calls per
// line are counted for both.  Ratios are printed at the end.
//
// The process-wide log's path of a line up to its sink (sx_log_write: the budget of the line's
// source, the sink's reference, the copy to the hook when there is one), into a sink that keeps
// nothing and into the file sink on /dev/null, each against the floor of any log whose sink
// another thread may swap: the sink's reference taken under a mutex, and its write of the text.
// The budget is made unbounded, so that every line goes to the sink: the budget's work is done
// for each, and none is left out.
#include <benchmark/benchmark.h>

#include <framework/log.hpp>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "heap_peak.hpp"
#include "ratio.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/log/logging_core.hpp"

namespace {

namespace lg = runtime::logging;

void BM_DisabledLogCall(benchmark::State& state)
{
    lg::startup();
    for (auto _ : state) {
        if (auto key = lg::is_enabled(lg::subsystems::filesys, lg::levels::debug3))
            lg::print(key, "opened \"%s\" with %d", "/tmp/x", 42);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledLogCall);

inline void empty_call(const char*, int) {}

void BM_EmptyInlineCall(benchmark::State& state)
{
    for (auto _ : state) {
        empty_call("/tmp/x", 42);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmptyInlineCall);

void allocations_per_line(benchmark::State& state, long long allocations)
{
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_line"] = double(allocations) / double(state.iterations());
}

void BM_EnabledLinesToDevNull(benchmark::State& state)
{
    lg::startup();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    lg::remove_all_targets();
    lg::add_fd_logger(nullptr, fd, true, true);
    long i = 0;
    long long allocations = 0;
    for (auto _ : state) {
        allocations += bench_heap::allocations_of([&] {
            if (auto key = lg::is_enabled(lg::subsystems::filesys, lg::levels::info))
                lg::print(key, "opened \"%s\" with %ld", "/tmp/x", ++i);
        });
    }
    allocations_per_line(state, allocations);
    lg::remove_all_targets();
    ::close(fd);
}
BENCHMARK(BM_EnabledLinesToDevNull);

// The same line by hand: local time stamp, level, numbers, thread name, subsystem, text.
void BM_SnprintfWriteToDevNull(benchmark::State& state)
{
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const long pid = ::getpid() % 100000, tid = ::syscall(SYS_gettid) % 100000;
    char buffer[1024];
    long i = 0;
    long long allocations = 0;
    for (auto _ : state) {
        allocations += bench_heap::allocations_of([&] {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            struct tm local {};
            ::localtime_r(&now.tv_sec, &local);
            const int n =
                std::snprintf(buffer, sizeof buffer,
                              "%04d%02d%02d.%02d%02d%02d.%02ld inf [%05ld %05ld] %-6s [%s] opened \"%s\" "
                              "with %ld\n",
                              local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, now.tv_nsec / 10000000, pid, tid, "noname", "Filesys", "/tmp/x", ++i);
            benchmark::DoNotOptimize(::write(fd, buffer, static_cast<size_t>(n)));
        });
    }
    allocations_per_line(state, allocations);
    ::close(fd);
}
BENCHMARK(BM_SnprintfWriteToDevNull);

// Keeps nothing: what a line costs before its sink writes.
class null_sink_t : public sx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override { benchmark::DoNotOptimize(level + text.size()); }
    void write_at(const char*, int, const std::string& text) override { benchmark::DoNotOptimize(text.size()); }
    void out_of_memory() noexcept override {}
};

const std::string log_text = "[Connector] Got new scan request: /home/user/Downloads/archive.zip";

// Through the log, or by the floor of a log whose sink may be swapped by another thread: the
// sink's reference taken under a lock, then its write.
void log_lines(benchmark::State& state, const std::shared_ptr<sx_log_t>& sink, bool through_log)
{
    sx_log_set_budget(runtime::logging::volume_budget_t::limits_t{});
    sx_log_set_sink(sink);
    std::mutex lock;
    long long allocations = 0;
    for (auto _ : state) {
        allocations += bench_heap::allocations_of([&] {
            if (through_log) {
                sx_log_write(SX_LOG_NOTICE, log_text);
                return;
            }
            std::shared_ptr<sx_log_t> held;
            {
                const std::lock_guard<std::mutex> guard(lock);
                held = sink;
            }
            held->write(SX_LOG_NOTICE, log_text);
        });
    }
    allocations_per_line(state, allocations);
}

std::shared_ptr<sx_log_t> dev_null_file_sink()
{
    static const std::shared_ptr<sx_log_t> sink =
        std::make_shared<sx_file_log_t>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true);
    return sink;
}

std::shared_ptr<sx_log_t> null_sink()
{
    static const std::shared_ptr<sx_log_t> sink = std::make_shared<null_sink_t>();
    return sink;
}

void BM_LogLineToNullSink(benchmark::State& state) { log_lines(state, null_sink(), true); }
BENCHMARK(BM_LogLineToNullSink);

void BM_NullSinkUnderLock(benchmark::State& state) { log_lines(state, null_sink(), false); }
BENCHMARK(BM_NullSinkUnderLock);

void BM_LogLineToFileSink(benchmark::State& state) { log_lines(state, dev_null_file_sink(), true); }
BENCHMARK(BM_LogLineToFileSink);

void BM_FileSinkUnderLock(benchmark::State& state) { log_lines(state, dev_null_file_sink(), false); }
BENCHMARK(BM_FileSinkUnderLock);

} // namespace

BENCH_RATIO(BM_DisabledLogCall, BM_EmptyInlineCall);
BENCH_RATIO(BM_LogLineToNullSink, BM_NullSinkUnderLock);
BENCH_RATIO(BM_LogLineToFileSink, BM_FileSinkUnderLock);
BENCH_RATIO(BM_EnabledLinesToDevNull, BM_SnprintfWriteToDevNull);
BENCH_RATIO_MAIN()
