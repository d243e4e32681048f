// The end of a support report run: once the script has exited, the collector reads the whole
// archive for its SHA-256 (sx_file_sha256, as 64 upper-case hexadecimal digits) before OK goes
// out. Measured on one archive of --size_mb MiB (default 1024) beside the same work by hand in
// the same process: the file read with read() into an 8 KiB buffer, each read handed to
// EVP_DigestUpdate with SHA-256, the digest turned into hexadecimal; wall time, after a first
// read has warmed the page cache. The baseline checks that both digests agree.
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

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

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
        if (std::system(("cat '" + std::string(pattern) + "' > /dev/null").c_str()) != 0)
            std::fprintf(stderr, "reading the report into the page cache failed\n");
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

void BM_EvpSha256Loop(benchmark::State& state)
{
    const std::string& path = archive();
    std::string digest;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = ctx && fd >= 0 && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
        unsigned char block[8192];
        for (ssize_t n; ok && (n = ::read(fd, block, sizeof block)) != 0;)
            ok = n > 0 && EVP_DigestUpdate(ctx, block, static_cast<std::size_t>(n)) == 1;
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = ok && EVP_DigestFinal_ex(ctx, sum, &length) == 1;
        if (fd >= 0)
            ::close(fd);
        EVP_MD_CTX_free(ctx);
        digest = runtime::to_hex(reinterpret_cast<const char*>(sum), ok ? length : 0, true);
        benchmark::DoNotOptimize(digest.data());
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(wall.count());
        if (!ok) {
            state.SkipWithError("the digest could not be made");
            return;
        }
    }
    const std::string sum = sx_file_sha256(path);
    if (digest != runtime::to_hex(sum.data(), sum.size(), true))
        state.SkipWithError("the digests differ");
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size_mb) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CollectorDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EvpSha256Loop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCH_RATIO_WALL(BM_CollectorDigest, BM_EvpSha256Loop);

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
