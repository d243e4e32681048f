// The cost of a log call: a disabled call (the common case at a call site)
// and enabled lines written to /dev/null, against snprintf + write.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/log/log_target.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/log/logging_core.hpp"

namespace {

namespace lg = runtime::logging;

void BM_DisabledLogCall(benchmark::State& state) {
    lg::startup();
    for (auto _ : state) {
        if (auto key = lg::is_enabled(lg::subsystems::filesys, lg::levels::debug3))
            lg::print(key, "opened \"%s\" with %d", "/tmp/x", 42);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledLogCall);

void BM_EnabledLinesToDevNull(benchmark::State& state) {
    lg::startup();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    lg::remove_all_targets();
    lg::add_fd_logger(nullptr, fd, true, true);
    long i = 0;
    for (auto _ : state) {
        if (auto key = lg::is_enabled(lg::subsystems::filesys, lg::levels::info))
            lg::print(key, "opened \"%s\" with %ld", "/tmp/x", ++i);
    }
    state.SetItemsProcessed(state.iterations());
    lg::remove_all_targets();
    ::close(fd);
}
BENCHMARK(BM_EnabledLinesToDevNull);

void BM_SnprintfWriteToDevNull(benchmark::State& state) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    char buffer[1024];
    long i = 0;
    for (auto _ : state) {
        const int n = std::snprintf(buffer, sizeof buffer, "opened \"%s\" with %ld\n", "/tmp/x", ++i);
        benchmark::DoNotOptimize(::write(fd, buffer, static_cast<size_t>(n)));
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}
BENCHMARK(BM_SnprintfWriteToDevNull);

}  // namespace
