// Compression wrappers against the raw library calls at the same settings:
// throughput (bytes_per_second) and peak heap use per call (peak_KiB), with
// the ratios of CPU time and peak heap printed at the end.  Also
// the cost of one small LZMA record, which the inventory code compresses one
// at a time.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lzma.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "heap_peak.hpp"
#include "lzma_options.hpp"
#include "ratio.hpp"
#include "runtime/compress/brotli.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/compress/zlib.hpp"

using bench_heap::peak_of;

namespace {

// Builds its 1 MiB of log-like text on the first call and returns the same string from then on, so
// the 1 MiB benchmarks work on identical bytes. The generator has a fixed seed and is reduced with
// %, not with a standard distribution, whose results may differ between libraries; changing the
// seed, the words or the order of the draws changes the data and breaks comparison with earlier
// figures.
const std::string& sample()
{
    static const std::string data = [] {
        static const char* words[] = {"station ", "agent ",     "update ", "scan ", "record ", "inventory ",
                                      "\n",       "component ", "2193 ",   "ok ",   "failed ", "0x1F "};
        std::mt19937 rng(42);
        std::string s;
        while (s.size() < (1u << 20)) {
            // The 12 must stay equal to the number of entries in words, or the index leaves the
            // array or never reaches the last ones.
            s += words[rng() % 12];
            // About one word in five is followed by a number of up to five digits, which makes the
            // text less repetitive than twelve words alone would be.
            if (rng() % 5 == 0)
                s += std::to_string(rng() % 100000);
        }
        // The loop stops at or just past the limit, so this only ever cuts the tail, leaving
        // exactly 1048576 bytes.
        s.resize(1u << 20);
        return s;
    }();
    return data;
}

// Returns a record of exactly 200 bytes, the same on each call. The fixed text is 88 bytes long
// and 28 fillers of 4 bytes bring it to 200, so the final resize cuts nothing now; it keeps the
// length right if the text is edited.
std::string small_record()
{
    std::string s = "host=ws-0042;os=Linux 6.1;cpu=x86_64;ram=16384;agent=11.1.21;components=scanner,updater;";
    while (s.size() < 200)
        s += "k=v;";
    s.resize(200);
    return s;
}

// Called once after the timing loop, when state.iterations() holds the final count. bytes is the
// uncompressed size of one iteration, for decompression too, so throughput in both directions is
// in terms of content. peak is the highest value over the iterations, not a sum: 1048576 is
// reported as 1024 KiB.
void finish(benchmark::State& state, std::size_t bytes, long long peak)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["peak_KiB"] = static_cast<double>(peak) / 1024.0;
}

// ---- LZMA ----------------------------------------------------------------------

lzma_options_lzma raw_lzma_options(std::size_t length, bool sized)
{
    // The unsized case keeps this 16 MiB dictionary whatever the input's length.
    std::uint32_t dict_size = 1u << 24;
    if (sized) {
        // The same dictionary the wrapper picks.
        dict_size = LZMA_DICT_SIZE_MIN;
        // Doubles from liblzma's minimum of 4096 until the dictionary covers the input or reaches
        // 16 MiB. A 200-byte record stays at 4096, and 1 MiB takes eight doublings to exactly
        // 1048576. Both limits are powers of two, so the result never passes the cap.
        while (dict_size < length && dict_size < (1u << 24))
            dict_size <<= 1;
    }
    return lzma_options_by_hand(dict_size);
}

// Encodes the whole input in one call into a headerless LZMA1 stream and returns its length.
// Nothing in the output records the settings or the content's size, so a decoder has to be told
// them. The output buffer and the encoder's state are both allocated here, so a caller that
// measures this function counts both.
std::size_t raw_lzma_compress(const std::string& in, std::string& out, bool sized)
{
    lzma_options_lzma opt = raw_lzma_options(in.size(), sized);
    // liblzma finds the end of a filter chain by the LZMA_VLI_UNKNOWN entry, so it has to stay
    // last.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) != LZMA_OK)
        std::abort();
    // Room for input that does not shrink: 200 bytes get 1324. There is a single lzma_code call
    // and no loop to grow the buffer, so running out of room would give a code other than
    // LZMA_STREAM_END and abort.
    out.resize(in.size() + in.size() / 2 + 1024);
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    if (lzma_code(&s, LZMA_FINISH) != LZMA_STREAM_END)
        std::abort();
    // avail_out is what the encoder left unused, so the difference is the length written.
    out.resize(out.size() - s.avail_out);
    // Frees the encoder's memory, dictionary included; without it each iteration would leak and
    // the heap figures would climb.
    lzma_end(&s);
    return out.size();
}

// Decodes a headerless LZMA1 stream whose content size the caller already knows. The lc, lp and pb
// values set here must equal those the stream was encoded with, since the stream does not carry
// them.
void raw_lzma_decompress(const std::string& raw_stream, std::string& out, std::size_t size)
{
    lzma_options_lzma opt;
    // Zeroing also sets lp to 0 and leaves no preset dictionary; the fields not assigned below
    // would otherwise be indeterminate.
    std::memset(&opt, 0, sizeof opt);
    opt.lc = 3;
    opt.pb = 2;
    // The size is capped at 16 MiB before the cast, so a large size_t cannot be truncated to 32
    // bits, and is then raised to the library's minimum. For 1 MiB this gives exactly 1 MiB. No
    // rounding to a power of two is needed, because a match cannot reach back further than the
    // content already produced.
    opt.dict_size =
        std::max<uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<uint32_t>(std::min<std::size_t>(size, 1u << 24)));
    // Lets the stream carry an end marker even though its size is declared on the next line.
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(opt, size);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK)
        std::abort();
    out.resize(size);
    s.next_in = reinterpret_cast<const uint8_t*>(raw_stream.data());
    s.avail_in = raw_stream.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s, LZMA_RUN);
    if (rc != LZMA_STREAM_END && rc != LZMA_OK)
        std::abort();
    lzma_end(&s);
}

// The pattern of the benchmarks below: out is new in each iteration, so no capacity is carried
// over and every call pays for its own output buffer. Only the work inside the lambda counts
// towards the peak, while the loop's time also includes destroying out and whatever peak_of itself
// costs, on the wrapper and raw sides alike.
void BM_lzma_compress_wrapper(benchmark::State& state)
{
    const std::string& in = sample();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { runtime::lzma::compress_buffer(in.data(), in.size(), out); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_lzma_compress_raw(benchmark::State& state)
{
    const std::string& in = sample();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        // Passing true sizes the dictionary to the input, as the wrapper does, so the pair differs
        // in the calls and not in the dictionary.
        peak = std::max(peak, peak_of([&] { raw_lzma_compress(in, out, true); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_lzma_decompress_wrapper(benchmark::State& state)
{
    const std::string& in = sample();
    std::string packed;
    // Packed once before the loop, so compression is neither timed nor counted in the peak.
    runtime::lzma::compress_buffer(in.data(), in.size(), packed);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { runtime::lzma::decompress_buffer(packed.data(), packed.size(), out); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_lzma_decompress_raw(benchmark::State& state)
{
    const std::string& in = sample();
    std::string packed;
    runtime::lzma::compress_buffer(in.data(), in.size(), packed);
    // The raw decoder takes no header, so the 13 bytes of the .lzma header are dropped: one of
    // properties, four of dictionary size and eight of content size. The size is passed as an
    // argument instead. The copy is made here to stay out of the timing.
    const std::string raw_stream = packed.substr(13);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { raw_lzma_decompress(raw_stream, out, in.size()); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}

// One 200-byte record: the wrapper sizes its dictionary to the input; the
// "fresh 16 MiB" variant is what a fixed dictionary would cost per record.
void BM_lzma_record200_wrapper(benchmark::State& state)
{
    // With only 200 bytes to compress, setting up the encoder weighs far more in the result than
    // in the 1 MiB runs.
    const std::string in = small_record();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { runtime::lzma::compress_buffer(in.data(), in.size(), out); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_lzma_record200_raw_sized(benchmark::State& state)
{
    const std::string in = small_record();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { raw_lzma_compress(in, out, true); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_lzma_record200_raw_fresh16MiB(benchmark::State& state)
{
    const std::string in = small_record();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        // false selects the fixed 16 MiB dictionary; that is the only difference from the
        // raw_sized variant.
        peak = std::max(peak, peak_of([&] { raw_lzma_compress(in, out, false); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_lzma_record200_decompress_wrapper(benchmark::State& state)
{
    const std::string in = small_record();
    std::string packed;
    runtime::lzma::compress_buffer(in.data(), in.size(), packed);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { runtime::lzma::decompress_buffer(packed.data(), packed.size(), out); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}

// ---- Brotli ----------------------------------------------------------------------

constexpr int brotli_quality = 9;

void BM_brotli_compress_wrapper(benchmark::State& state)
{
    const std::string& in = sample();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] {
                            // The context is made inside the measured lambda, because the one-shot
                            // library call on the raw side also creates and frees its encoder
                            // state each time.
                            auto ctx = runtime::brotli::context_t::make(brotli_quality, 0);
                            ctx->compress(in, out);
                        }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_brotli_compress_raw(benchmark::State& state)
{
    const std::string& in = sample();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] {
                            // size carries two meanings: it goes in as the buffer's capacity, here
                            // the library's upper bound for this input, and comes back as the
                            // length written, to which the second resize trims out. The peak
                            // therefore includes the full bound.
                            std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
                            out.resize(size);
                            BrotliEncoderCompress(brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                                  reinterpret_cast<const uint8_t*>(in.data()), &size,
                                                  reinterpret_cast<uint8_t*>(out.data()));
                            out.resize(size);
                        }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_brotli_decompress_wrapper(benchmark::State& state)
{
    const std::string& in = sample();
    std::string packed;
    runtime::brotli::context_t::make(brotli_quality, 0)->compress(in, packed);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] {
                            auto ctx = runtime::brotli::context_t::make(brotli_quality, 0);
                            if (!ctx->decompress(packed, in.size(), out))
                                std::abort();
                        }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_brotli_decompress_raw(benchmark::State& state)
{
    const std::string& in = sample();
    std::string packed;
    // Packed by the wrapper, as in the benchmark above, so both decoders read the same stream.
    runtime::brotli::context_t::make(brotli_quality, 0)->compress(in, packed);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] {
                            out.resize(in.size());
                            // Capacity on entry, decoded length on return. The buffer fits the
                            // content exactly, and a stream needing more room would give a result
                            // other than success and abort.
                            std::size_t size = out.size();
                            if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()),
                                                        &size, reinterpret_cast<uint8_t*>(out.data())) !=
                                BROTLI_DECODER_RESULT_SUCCESS)
                                std::abort();
                        }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}

// ---- zlib ------------------------------------------------------------------------

std::string wrapper_deflate(const std::string& in)
{
    runtime::z_stream_t s;
    s.init(true);
    // deflateBound depends on the stream's parameters, so init has to come first. Its bound is
    // what lets a single Z_FINISH call below complete without a loop.
    std::string out(deflateBound(&s, in.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (s.deflate(Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(out.size() - s.avail_out);
    s.end();
    return out;
}

// The same steps as wrapper_deflate through zlib directly. It also prepares the input of the
// unpack benchmarks, so they all decode identical bytes.
std::string raw_deflate(const std::string& in)
{
    // Value initialisation leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocator; deflateInit2 reads them.
    z_stream s{};
    // Level 9 with a 32 KiB window (15 bits) in zlib format, whose header uncompress expects. By
    // zlib's formula the state takes about 2^17 + 2^16 bytes, or 192 KiB, with a memory level of
    // 7; changing either number shifts the peak figures.
    if (deflateInit2(&s, 9, Z_DEFLATED, 15, 7, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&s, in.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

void BM_zlib_deflate_wrapper(benchmark::State& state)
{
    const std::string& in = sample();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        // The returned string is moved into out, so no second copy of the buffer enters the peak.
        peak = std::max(peak, peak_of([&] { out = wrapper_deflate(in); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_zlib_deflate_raw(benchmark::State& state)
{
    const std::string& in = sample();
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { out = raw_deflate(in); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_zlib_unpack_wrapper(benchmark::State& state)
{
    const std::string& in = sample();
    const std::string packed = raw_deflate(in);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        // Only the packed bytes are passed, so the content's size is not known to the call
        // beforehand, unlike in the two benchmarks that follow.
        peak = std::max(peak, peak_of([&] { out = runtime::z_stream_t::unpack(runtime::lstr_t(packed)); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
// The content's size given, as the raw call below is given it.
void BM_zlib_unpack_known_size(benchmark::State& state)
{
    const std::string& in = sample();
    const std::string packed = raw_deflate(in);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] { out = runtime::z_stream_t::unpack(runtime::lstr_t(packed), in.size()); }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}
void BM_zlib_uncompress_raw(benchmark::State& state)
{
    const std::string& in = sample();
    const std::string packed = raw_deflate(in);
    long long peak = 0;
    for (auto _ : state) {
        std::string out;
        peak = std::max(peak, peak_of([&] {
                            out.resize(in.size());
                            // Must hold the buffer's capacity before the call; uncompress
                            // overwrites it with the decoded length and fails with Z_BUF_ERROR if
                            // the room is too small.
                            uLongf size = out.size();
                            if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                                           reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK)
                                std::abort();
                        }));
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, in.size(), peak);
}

} // namespace

BENCHMARK(BM_lzma_compress_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzma_compress_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzma_decompress_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lzma_decompress_raw)->Unit(benchmark::kMillisecond);
// The record benchmarks report in microseconds, since one iteration handles 200 bytes and not 1
// MiB.
BENCHMARK(BM_lzma_record200_wrapper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lzma_record200_raw_sized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lzma_record200_raw_fresh16MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lzma_record200_decompress_wrapper)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_brotli_compress_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_brotli_compress_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_brotli_decompress_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_brotli_decompress_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_deflate_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_deflate_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_unpack_wrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_unpack_known_size)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_uncompress_raw)->Unit(benchmark::kMillisecond);

BENCH_RATIO(BM_lzma_compress_wrapper, BM_lzma_compress_raw);
BENCH_RATIO(BM_lzma_decompress_wrapper, BM_lzma_decompress_raw);
// The wrapper is paired with the sized variant, which has the same dictionary. The fixed 16 MiB
// variant and the record decompression appear only as rows of their own, without a ratio.
BENCH_RATIO(BM_lzma_record200_wrapper, BM_lzma_record200_raw_sized);
BENCH_RATIO(BM_brotli_compress_wrapper, BM_brotli_compress_raw);
BENCH_RATIO(BM_brotli_decompress_wrapper, BM_brotli_decompress_raw);
BENCH_RATIO(BM_zlib_deflate_wrapper, BM_zlib_deflate_raw);
// This ratio and the next share one baseline, so the gap between them shows what giving the
// wrapper the content's size changes.
BENCH_RATIO(BM_zlib_unpack_wrapper, BM_zlib_uncompress_raw);
BENCH_RATIO(BM_zlib_unpack_known_size, BM_zlib_uncompress_raw);
BENCH_RATIO_MAIN()
