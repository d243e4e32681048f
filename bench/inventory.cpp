// The inventory: one full pass of the collectors (collect, hash, encode with compression) beside
// the package tool alone, and the body's LZMA compression beside xz on the same bytes. Both
// baselines run other processes, so the ratios use wall time.
#include "ratio.hpp"

#include <network/proto/a2s/env_collection.hpp>
#include <network/proto/a2s/env_encode.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace network::proto::a2s;

namespace {

// This host's software body, uncompressed, in a file for xz.
struct software_body_t {
    std::string body;
    std::string path;
    software_body_t()
    {
        sw_collection_t sw;
        sw.collect();
        body = sw.encode(false);
        char name[] = "/tmp/bench-inventory-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        if (fd >= 0) {
            if (::write(fd, body.data() + 1, body.size() - 1) < 0)
                path.clear();
            ::close(fd);
        }
    }
    ~software_body_t()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

const software_body_t& software_body()
{
    static const software_body_t body;
    return body;
}

void BM_InventoryPass(benchmark::State& state)
{
    hw_collection_t hw;
    sw_collection_t sw;
    kb_collection_t kb;
    std::size_t bytes = 0;
    for (auto _ : state) {
        hw.collect();
        sw.collect();
        kb.collect();
        benchmark::DoNotOptimize(hw.hash());
        benchmark::DoNotOptimize(sw.hash());
        benchmark::DoNotOptimize(kb.hash());
        bytes = hw.encode(true).size() + sw.encode(true).size() + kb.encode(true).size();
    }
    state.counters["packages"] = static_cast<double>(sw.records().size());
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_DpkgQueryList(benchmark::State& state)
{
    for (auto _ : state)
        if (std::system("dpkg-query -l >/dev/null") != 0)
            state.SkipWithError("dpkg-query failed");
}

void BM_BodyCompress(benchmark::State& state)
{
    const std::string& body = software_body().body;
    std::size_t packed = 0;
    for (auto _ : state) {
        std::string copy = body;
        env_offer_compression(copy);
        packed = copy.size();
    }
    state.counters["in_bytes"] = static_cast<double>(body.size());
    state.counters["out_bytes"] = static_cast<double>(packed);
}

void BM_XzLzma(benchmark::State& state)
{
    const std::string command = "xz --format=lzma -c < '" + software_body().path + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("xz failed");
}

} // namespace

BENCHMARK(BM_InventoryPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpkgQueryList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyCompress)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XzLzma)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCH_RATIO_WALL(BM_InventoryPass, BM_DpkgQueryList);
BENCH_RATIO_WALL(BM_BodyCompress, BM_XzLzma);
BENCH_RATIO_MAIN()
