// Save and load of the sealed state store for states of 1 KB, 1 MB and 10 MB, beside the bare
// cost of the same work: protobuf serialisation plus AES-256-GCM in memory.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <ov/cache/crypto.hpp>
#include <ov/cache/store.hpp>

namespace fs = boost::filesystem;

namespace {

struct bench_dir_t {
    fs::path path = fs::temp_directory_path() / fs::unique_path("state-cache-bench-%%%%-%%%%");
    bench_dir_t() { fs::create_directories(path); }
    ~bench_dir_t() {
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
};

void fill(ov::cache::State& state, std::size_t bytes) {
    state.set_version(1);
    state.mutable_message_queue()->set_version(1);
    std::string queue(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) queue[i] = char('a' + (i * 7) % 26);
    state.mutable_message_queue()->set_queue(queue);
}

void BM_StoreSave(benchmark::State& bs) {
    bench_dir_t dir;
    ov::cache::store_t store("store");
    store.set_cache_directory(dir.path);
    fill(*store.state(), std::size_t(bs.range(0)));
    for (auto _ : bs) store.save();
    bs.SetBytesProcessed(int64_t(bs.iterations()) * bs.range(0));
}

void BM_StoreLoad(benchmark::State& bs) {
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
        if (!store.has_state()) bs.SkipWithError("load failed");
    }
    bs.SetBytesProcessed(int64_t(bs.iterations()) * bs.range(0));
}

// The floor: serialise and seal in memory, then open and parse, with no file system.
void BM_SerialiseAndGcm(benchmark::State& bs) {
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

}  // namespace

BENCHMARK(BM_StoreSave)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreLoad)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialiseAndGcm)->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
