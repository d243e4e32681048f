// Decoding the body of an update offer (SNF_UPDATE) of 1,000 files, beside a bare memchr tokenizer
// that only finds the same tokens in the same bytes. Bytes per second of both; the ratio of their
// times per body at the end.
#include <benchmark/benchmark.h>

#include <network/proto/a2s/update_offer.hpp>

#include "ratio.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string offer_body()
{
    std::string body = "1234567 0\n";
    for (int i = 0; i < 1000; ++i)
        body += std::to_string(4096 + 17 * i) + " 0123456789abcdef0123456789abcdef bases/file-" + std::to_string(i) +
            ".lzma\n";
    return body;
}

const std::string& body()
{
    static const std::string made = offer_body();
    return made;
}

void BM_DecodeOffer(benchmark::State& state)
{
    network::proto::a2s::snf_update_t offer;
    for (auto _ : state) {
        network::proto::a2s::decode_snf_update(body(), offer);
        benchmark::DoNotOptimize(offer.files.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

// Counts the tokens between blanks and line feeds, nothing converted or kept.
void BM_MemchrTokens(benchmark::State& state)
{
    const std::string& text = body();
    for (auto _ : state) {
        std::size_t tokens = 0;
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            const char* blank = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
            const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* next = !blank ? feed : !feed ? blank : std::min(blank, feed);
            if (!next)
                next = end;
            tokens += next != p;
            p = next + 1;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_DecodeOffer);
BENCHMARK(BM_MemchrTokens);
BENCH_RATIO(BM_DecodeOffer, BM_MemchrTokens);
BENCH_RATIO_MAIN();
