// The decimal writers against std::to_chars.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/text/numbers.hpp"

namespace {

// Values of every length: random mantissas scaled to 1..20 digits.
template <class T> std::vector<T> values()
{
    // The fixed seed gives each call the same sequence, so a writer and its std::to_chars baseline
    // format identical values.
    std::mt19937_64 rng(3);
    std::vector<T> v(1024);
    for (size_t i = 0; i < v.size(); ++i) {
        // Runs 0 to 19, so the largest limit is 10^19, which still fits in uint64_t.
        const unsigned digits = static_cast<unsigned>(i % 20);
        uint64_t limit = 1;
        for (unsigned d = 0; d < digits; ++d)
            limit *= 10;
        // Digits 0 would give a limit of 1 and only zeros, so it draws from 0 to 9 instead; i = 3
        // draws below 1000.
        uint64_t x = rng() % (limit == 1 ? 10 : limit);
        if constexpr (std::is_signed_v<T>) {
            // The remainder stays below the maximum of T, so the cast and the negation cannot
            // overflow; odd indexes become negative.
            v[i] = static_cast<T>(i % 2 ? -static_cast<T>(x % static_cast<uint64_t>(std::numeric_limits<T>::max()))
                                        : static_cast<T>(x % static_cast<uint64_t>(std::numeric_limits<T>::max())));
        } else {
            // For uint32_t the cast keeps the low 32 bits, so long draws wrap to at most 10
            // digits.
            v[i] = static_cast<T>(x);
        }
    }
    return v;
}

// The writer is a template parameter, so the compiler can inline it into the loop rather than call
// through a pointer.
template <class T, class F> void run(benchmark::State& state, F write)
{
    const std::vector<T> v = values<T>();
    // The runtime writers get no end pointer, so this must hold the longest text: 20 characters
    // for a 64-bit value, sign included.
    char buffer[32];
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index at 1024, the size of the table, without a division.
        benchmark::DoNotOptimize(write(buffer, v[i++ & 1023]));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_format_ulong(benchmark::State& state)
{
    run<unsigned long>(state, [](char* b, unsigned long x) { return runtime::format_ulong(b, x); });
}
void BM_to_chars_u64(benchmark::State& state)
{
    run<unsigned long>(state, [](char* b, unsigned long x) { return std::to_chars(b, b + 32, x).ptr - b; });
}
void BM_format_long(benchmark::State& state)
{
    run<long>(state, [](char* b, long x) { return runtime::format_long(b, x); });
}
void BM_to_chars_i64(benchmark::State& state)
{
    run<long>(state, [](char* b, long x) { return std::to_chars(b, b + 32, x).ptr - b; });
}
void BM_u32_to_chars(benchmark::State& state)
{
    run<uint32_t>(state, [](char* b, uint32_t x) { return runtime::u32_to_chars(b, x); });
}
void BM_to_chars_u32(benchmark::State& state)
{
    run<uint32_t>(state, [](char* b, uint32_t x) { return std::to_chars(b, b + 32, x).ptr - b; });
}
void BM_format_int(benchmark::State& state)
{
    run<int32_t>(state, [](char* b, int32_t x) { return runtime::format_int(b, x); });
}
void BM_to_chars_i32(benchmark::State& state)
{
    run<int32_t>(state, [](char* b, int32_t x) { return std::to_chars(b, b + 32, x).ptr - b; });
}

// Appending to a string, as log lines and protocol commands do.
void BM_append_u64(benchmark::State& state)
{
    const std::vector<unsigned long> v = values<unsigned long>();
    std::string s;
    size_t i = 0;
    for (auto _ : state) {
        // The string is reused, so growing it is paid for in the early rounds rather than in each
        // one.
        s.clear();
        runtime::append_u64(s, v[i++ & 1023]);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
void BM_append_to_chars_u64(benchmark::State& state)
{
    const std::vector<unsigned long> v = values<unsigned long>();
    std::string s;
    size_t i = 0;
    for (auto _ : state) {
        s.clear();
        // Exactly the 20 digits of 18446744073709551615; std::to_chars writes no terminator, so
        // the length comes from its end pointer.
        char b[20];
        s.append(b, static_cast<size_t>(std::to_chars(b, b + 20, v[i++ & 1023]).ptr - b));
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

// Registered in pairs, so each writer is reported directly above its baseline.
BENCHMARK(BM_format_ulong);
BENCHMARK(BM_to_chars_u64);
BENCHMARK(BM_format_long);
BENCHMARK(BM_to_chars_i64);
BENCHMARK(BM_u32_to_chars);
BENCHMARK(BM_to_chars_u32);
BENCHMARK(BM_format_int);
BENCHMARK(BM_to_chars_i32);
BENCHMARK(BM_append_u64);
BENCHMARK(BM_append_to_chars_u64);
