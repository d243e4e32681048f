// The inventory: one full pass of the collectors (collect, hash, encode with compression) beside
// the package tool alone (another process, so wall time), and the software body's LZMA
// compression beside liblzma called by hand in the same process on the same bytes: the body
// copied, the raw LZMA1 encoder at the agent's options (preset 5 with lc=3 lp=0 pb=2, normal
// mode, bt4, 32 fast bytes, the dictionary sized to the body, no end marker) into one buffer
// behind the flag byte, the property bytes and the size (processor time). The baseline checks
// that both give the same bytes.
#include "lzma_options.hpp"
#include "ratio.hpp"

#include <network/proto/a2s/env_collection.hpp>
#include <network/proto/a2s/env_encode.hpp>

#include <benchmark/benchmark.h>

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace network::proto::a2s;

namespace {

// This host's software body, uncompressed.
struct software_body_t {
    std::string body;
    software_body_t()
    {
        sw_collection_t sw;
        sw.collect();
        body = sw.encode(false);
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

// The dictionary the agent's encoder picks: the smallest of 2^n and 3 * 2^n that holds the
// content, from 4 KiB to 16 MiB.
std::uint32_t dictionary_for(std::uint64_t length)
{
    for (unsigned i = 12; i <= 24; ++i) {
        if ((2ull << (i - 1)) >= length)
            return std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, 1u << i);
        if ((3ull << (i - 1)) >= length)
            return 3u << (i - 1);
    }
    return 1u << 24;
}

// The flag byte, the five property bytes, the content size (8 bytes little-endian) and the raw
// stream; empty when liblzma fails.
std::string lzma_by_hand(const char* data, std::size_t length)
{
    lzma_options_lzma opt = lzma_options_by_hand(dictionary_for(length));
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK)
        return {};
    constexpr std::size_t header = 1 + 5 + 8;
    std::string out(header + length + length / 2 + 1024, '\0');
    out[0] = '\x01';
    // The format's property bytes: lc=3 lp=0 pb=2 and the 16 MiB dictionary a reader needs at most.
    const unsigned char props[5] = {0x5D, 0x00, 0x00, 0x00, 0x01};
    std::memcpy(out.data() + 1, props, sizeof props);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(6 + i)] =
            static_cast<char>((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xff);
    s.next_in = reinterpret_cast<const std::uint8_t*>(data);
    s.avail_in = length;
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + header;
    s.avail_out = out.size() - header;
    const bool done = lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END;
    out.resize(done ? out.size() - s.avail_out : 0);
    lzma_end(&s);
    return out;
}

void BM_LzmaByHand(benchmark::State& state)
{
    const std::string& body = software_body().body;
    std::size_t packed = 0;
    std::string last;
    for (auto _ : state) {
        std::string copy = body;
        std::string out = lzma_by_hand(copy.data() + 1, copy.size() - 1);
        if (out.size() < copy.size())
            copy.swap(out);
        packed = copy.size();
        last.swap(copy);
    }
    std::string agent = body;
    env_offer_compression(agent);
    if (last != agent)
        state.SkipWithError("liblzma by hand gives other bytes than the agent");
    state.counters["in_bytes"] = static_cast<double>(body.size());
    state.counters["out_bytes"] = static_cast<double>(packed);
}

} // namespace

BENCHMARK(BM_InventoryPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpkgQueryList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyCompress)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaByHand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCH_RATIO_WALL(BM_InventoryPass, BM_DpkgQueryList);
BENCH_RATIO(BM_BodyCompress, BM_LzmaByHand);
BENCH_RATIO_MAIN()
