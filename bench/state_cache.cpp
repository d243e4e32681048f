// Save and load of the sealed state store for states of 1 KB, 1 MB and 10 MB, beside the bare
// cost of the same work: protobuf serialisation plus AES-256-GCM in memory, and the floor of a
// save (serialise, seal, write, fsync, rename, fsync of the directory; and without the rename
// and the directory's fsync).  Ratios of CPU time and of peak heap are printed at the end.
// fsync makes the wall time of a save; the CPU time is what the code adds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <ov/cache/crypto.hpp>
#include <ov/cache/store.hpp>

#include <framework/log.hpp>

#include "heap_peak.hpp"
#include "ratio.hpp"

namespace fs = boost::filesystem;

namespace {

struct bench_dir_t {
    fs::path path = fs::temp_directory_path() / fs::unique_path("state-cache-bench-%%%%-%%%%");
    bench_dir_t() { fs::create_directories(path); }
    ~bench_dir_t()
    {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
};

void fill(ov::cache::State& state, std::size_t bytes)
{
    state.set_version(1);
    state.mutable_message_queue()->set_version(1);
    std::string queue(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        queue[i] = char('a' + (i * 7) % 26);
    state.mutable_message_queue()->set_queue(queue);
}

// The level the agent runs at unless told to debug: the save's debug line is not written.
void quiet_log() { sx_log_threshold.store(SX_LOG_NOTICE); }

void BM_StoreSave(benchmark::State& bs)
{
    quiet_log();
    bench_dir_t dir;
    ov::cache::store_t store("store");
    store.set_cache_directory(dir.path);
    fill(*store.state(), std::size_t(bs.range(0)));
    long long peak = 0;
    for (auto _ : bs)
        peak = std::max(peak, bench_heap::peak_of([&] { store.save(); }));
    bs.SetBytesProcessed(int64_t(bs.iterations()) * bs.range(0));
    bs.counters["peak_KiB"] = double(peak) / 1024;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

// The two buffers of the floor, kept from one save to the next so that the allocator's page
// faults do not count against it.
struct floor_buffers_t {
    std::string plain;
    std::unique_ptr<unsigned char[]> sealed;
};

// The least a save must do: serialise, seal under a fresh nonce into a second buffer with the tag
// after it, write,
// fsync; with `replace`, by a temporary file renamed over the store and the directory's fsync.
void floor_save(const ov::cache::State& state, floor_buffers_t& buffers, const fs::path& dir, bool replace)
{
    static const unsigned char key[32] = {7};
    // A fresh nonce for every seal, as GCM needs.
    unsigned char iv[12];
    check(RAND_bytes(iv, sizeof iv) == 1, "nonce");
    const std::size_t n = state.ByteSizeLong();
    if (buffers.plain.size() != n) {
        buffers.plain.resize(n);
        buffers.sealed.reset(new unsigned char[n + 16]);
    }
    check(state.SerializeToArray(buffers.plain.data(), int(n)), "serialise");
    unsigned char* const sealed = buffers.sealed.get();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, sealed, &len, reinterpret_cast<const unsigned char*>(buffers.plain.data()),
                                int(n)) == 1 &&
              EVP_EncryptFinal_ex(ctx, sealed + len, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed + len + tail) == 1,
          "seal");
    EVP_CIPHER_CTX_free(ctx);
    const fs::path target = dir / "floor", temp = dir / ".floor.tmp";
    const int fd = ::open((replace ? temp : target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open");
    const auto size = std::size_t(len + tail) + 16;
    check(::write(fd, sealed, size) == ssize_t(size), "write");
    check(::fsync(fd) == 0 && ::close(fd) == 0, "fsync");
    if (!replace)
        return;
    check(::rename(temp.c_str(), target.c_str()) == 0, "rename");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dfd >= 0 && ::fsync(dfd) == 0 && ::close(dfd) == 0, "fsync directory");
}

void floor_benchmark(benchmark::State& bs, bool replace)
{
    bench_dir_t dir;
    ov::cache::State state;
    fill(state, std::size_t(bs.range(0)));
    floor_buffers_t buffers;
    long long peak = 0; // the first save takes the buffers
    for (auto _ : bs)
        peak = std::max(peak, bench_heap::peak_of([&] { floor_save(state, buffers, dir.path, replace); }));
    bs.SetBytesProcessed(int64_t(bs.iterations()) * bs.range(0));
    bs.counters["peak_KiB"] = double(peak) / 1024;
}

void BM_FloorSave(benchmark::State& bs) { floor_benchmark(bs, true); }
void BM_FloorWriteOnly(benchmark::State& bs) { floor_benchmark(bs, false); }

void BM_StoreLoad(benchmark::State& bs)
{
    quiet_log();
    bench_dir_t dir;
    {
        ov::cache::store_t store("store");
        store.set_cache_directory(dir.path);
        fill(*store.state(), std::size_t(bs.range(0)));
        store.save();
    }
    for (auto _ : bs) {
        ov::cache::store_t store("store");
        store.set_cache_directory(dir.path);
        if (!store.has_state())
            bs.SkipWithError("load failed");
    }
    bs.SetBytesProcessed(int64_t(bs.iterations()) * bs.range(0));
}

// The floor: serialise and seal in memory, then open and parse, with no file system.
void BM_SerialiseAndGcm(benchmark::State& bs)
{
    ov::cache::State state;
    fill(state, std::size_t(bs.range(0)));
    const unsigned char key[32] = {7};
    const unsigned char iv[16] = {3};
    for (auto _ : bs) {
        std::string plain = state.SerializeAsString();
        std::string sealed;
        ov::cache::gcm_seal(key, iv, "\x08\x01", 2, plain.data(), plain.size(),
                            [&](const void* d, unsigned long s) { sealed.assign(static_cast<const char*>(d), s); });
        ov::cache::State back;
        ov::cache::gcm_open(key, iv, "\x08\x01", 2, sealed.data(), sealed.size(),
                            [&](const void* d, unsigned long s) { back.ParseFromArray(d, int(s)); });
        benchmark::DoNotOptimize(back);
    }
    bs.SetBytesProcessed(int64_t(bs.iterations()) * bs.range(0));
}

} // namespace

BENCHMARK(BM_StoreSave)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreLoad)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialiseAndGcm)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSave)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorWriteOnly)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

BENCH_RATIO(BM_StoreSave, BM_FloorSave);
BENCH_RATIO(BM_StoreSave, BM_FloorWriteOnly);
BENCH_RATIO_MAIN()
