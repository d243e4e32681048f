// Making, filling and releasing a request, with the request pools on and off,
// against malloc + memcpy + free of the same bytes in the same run.  A 100-byte
// request is served by the pools; a 4 KiB one is above the largest class and
// always allocated plainly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "network/queue/request.hpp"
#include "network/queue/request_pools.hpp"
#include "ratio.hpp"

namespace {

const std::vector<char>& source_bytes()
{
    static const std::vector<char> bytes(4096, 'q');
    return bytes;
}

void BM_malloc_memcpy_free(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const char* source = source_bytes().data();
    for (auto _ : state) {
        char* p = static_cast<char*>(std::malloc(n));
        std::memcpy(p, source, n);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        std::free(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_request(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const char* source = source_bytes().data();
    // No request exists between runs; the threads start the loop together.
    if (state.thread_index() == 0)
        network::impl::request_pools::set_pooling(state.range(1) != 0);
    for (auto _ : state) {
        network::request_queue q = network::impl::request_alloc(n);
        network::queue::request& r = q.back();
        std::memcpy(r.mutable_data(), source, n);
        r.commit(n);
        benchmark::DoNotOptimize(r.view());
        q.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void shapes(benchmark::internal::Benchmark* b, bool with_pools)
{
    for (int bytes : {100, 4096}) {
        if (with_pools) {
            for (int pools : {1, 0})
                b->Args({bytes, pools});
        } else {
            b->Args({bytes});
        }
    }
    b->ArgNames(with_pools ? std::vector<std::string>{"bytes", "pools"} : std::vector<std::string>{"bytes"});
    b->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
}

} // namespace

BENCHMARK(BM_malloc_memcpy_free)->Apply([](benchmark::internal::Benchmark* b) { shapes(b, false); });
BENCHMARK(BM_request)->Apply([](benchmark::internal::Benchmark* b) { shapes(b, true); });

int main(int argc, char** argv)
{
    const bool pooling = network::impl::request_pools::pooling();
    benchmark::Initialize(&argc, argv);
    bench_ratio::per_run_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    network::impl::request_pools::set_pooling(pooling);
    // Each request run against the baseline of the same size and threads.
    const std::regex pools_arg("/pools:[01]");
    for (const auto& [name, time] : reporter.seconds) {
        if (name.rfind("BM_request/", 0) != 0)
            continue;
        std::string baseline = std::regex_replace(name, pools_arg, "");
        baseline.replace(0, std::strlen("BM_request"), "BM_malloc_memcpy_free");
        const auto it = reporter.seconds.find(baseline);
        if (it != reporter.seconds.end() && it->second > 0)
            std::printf("%s / malloc+memcpy+free: %.3f\n", name.c_str(), time / it->second);
    }
    benchmark::Shutdown();
    return 0;
}
