// The end of a support report run: once the script has exited, the collector reads the whole
// archive for its SHA-256 (sx_file_sha256, as 64 upper-case hexadecimal digits) before OK goes
// out. Measured on one archive of --size_mb MiB (default 1024) beside `sha256sum` of the same
// file, wall time, after a first read has warmed the page cache.
#include "ratio.hpp"

#include <framework/utils.hpp>

#include <runtime/text/format.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

unsigned long long size_mb = 1024;

const std::string& archive()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/sysinfo-finish-XXXXXX";
        const int fd = ::mkstemp(pattern);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (unsigned long long mb = 0; mb < size_mb; ++mb) {
            block[0] = static_cast<char>(mb);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        ::close(fd);
        std::system(("cat '" + std::string(pattern) + "' > /dev/null").c_str());
        return std::string(pattern);
    }();
    return path;
}

void BM_CollectorDigest(benchmark::State& state)
{
    const std::string& path = archive();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string sum = sx_file_sha256(path);
        const std::string digest = runtime::to_hex(sum.data(), sum.size(), true);
        benchmark::DoNotOptimize(digest.data());
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(wall.count());
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size_mb) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_Sha256sum(benchmark::State& state)
{
    const std::string command = "sha256sum '" + archive() + "' > /dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(wall.count());
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size_mb) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CollectorDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCH_RATIO_WALL(BM_CollectorDigest, BM_Sha256sum);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size_mb=", 10) == 0)
            size_mb = std::strtoull(argv[i] + 10, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    std::printf("archive of %llu MiB\n", size_mb);
    const int status = bench_ratio::run_main(static_cast<int>(rest.size()), rest.data());
    ::unlink(archive().c_str());
    return status;
}
