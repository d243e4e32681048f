// Quoting and unquoting of protocol parameters against a plain memcpy of the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "runtime/text/quote.hpp"

namespace {

// Typical parameter text: mostly printable, with blanks, ", ", line ends and
// a few bytes outside printable ASCII.
std::string mixed_text(size_t n)
{
    // The fixed seed gives every benchmark the same bytes for a given size, so their figures can
    // be set side by side.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 99), printable(0x21, 0x7e), any(0, 255);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        // The draw is 0 to 99, so the bounds read as percentages: 10 blanks, 2 comma pairs, 1 line
        // end, 2 arbitrary bytes and 85 printable characters other than the blank.
        const int p = pick(rng);
        if (p < 10) {
            s += ' ';
        } else if (p < 12) {
            s += ", ";
        } else if (p < 13) {
            s += "\r\n";
        } else if (p < 15) {
            s += static_cast<char>(any(rng));
        } else {
            s += static_cast<char>(printable(rng));
        }
    }
    // The two-character pieces can overshoot by one: with n = 64, a pair added at 63 makes 65,
    // which is cut back here.
    s.resize(n);
    return s;
}

std::string binary_text(size_t n)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any(0, 255);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(any(rng));
    return s;
}

std::string input(const benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    // The second benchmark argument picks the content: 0 for mixed text, anything else for
    // uniformly random bytes.
    return state.range(1) ? binary_text(n) : mixed_text(n);
}

void BM_memcpy(benchmark::State& state)
{
    const std::string in = input(state);
    std::string out(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so it can't drop the copy as unused
        // work.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_quote_append(benchmark::State& state)
{
    const std::string in = input(state);
    std::string out;
    for (auto _ : state) {
        // Without this the text could pile up from pass to pass. Clearing in practice keeps the
        // buffer, so later passes needn't allocate it again.
        out.clear();
        runtime::quote_append(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_quote_to_buffer(benchmark::State& state)
{
    const std::string in = input(state);
    // Sized once before the loop, so neither the length count nor the allocation is timed; the
    // writer gets only a bare pointer and can't enlarge the string.
    std::string out(runtime::quoted_length(in), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(runtime::quote_to_buffer(in.data(), in.size(), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Bytes processed are the raw (unquoted) bytes, as for the writers.
void BM_unquote(benchmark::State& state)
{
    const std::string raw = input(state);
    std::string text;
    // The quoted input is prepared once, outside the timing.
    runtime::quote_append(raw.data(), raw.size(), text);
    std::string out;
    for (auto _ : state) {
        runtime::unquote(text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void sizes(benchmark::internal::Benchmark* b)
{
    // Six runs per benchmark, three sizes up to 1 MiB for each kind of content. The order {n,
    // binary} must stay as input() reads it, range(0) then range(1).
    for (int binary : {0, 1})
        for (int n : {64, 4096, 1 << 20})
            b->Args({n, binary});
    b->ArgNames({"bytes", "binary"});
}

} // namespace

BENCHMARK(BM_memcpy)->Apply(sizes);
BENCHMARK(BM_quote_append)->Apply(sizes);
BENCHMARK(BM_quote_to_buffer)->Apply(sizes);
BENCHMARK(BM_unquote)->Apply(sizes);
