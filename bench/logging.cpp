// The cost of a log call: a disabled call (the common case at a call site)
// against an empty inline call, and an enabled line written to /dev/null
// against snprintf + write of the same line (time stamp, level, process and
// thread numbers, thread name, subsystem and text).  Allocation calls per
// line are counted for both.  Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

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

} // namespace

BENCH_RATIO(BM_DisabledLogCall, BM_EmptyInlineCall);
BENCH_RATIO(BM_EnabledLinesToDevNull, BM_SnprintfWriteToDevNull);
BENCH_RATIO_MAIN()
