// Throughput of the GOST and AES stream ciphers and the digests against the
// raw EVP_CipherUpdate / EVP_Digest* loops, at 64 B, 8 KiB and 1 MiB; the
// ratios are printed at the end.
// Compare with `openssl speed -provider gostprov -provider default -evp gost89`
// (or `-evp md_gost94`) and `openssl speed -evp md5` / `-evp sha256`.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ratio.hpp"
#include "runtime/crypto/aes.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"

namespace {

// Measures what the runtime's cipher and digest wrappers cost on top of the OpenSSL calls a caller
// could make directly. Each benchmark takes its message size from the arguments set here, builds
// its input before timing starts, runs one call sequence over it per iteration and leaves the byte
// count to report. Digests are measured in two ways, with the object or context kept between
// messages and with a new one per message, so that setup cost shows apart from hashing cost. The
// pairs at the end tie each wrapper to its raw loop.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(8 << 10)->Arg(1 << 20); }

// Turns the iteration count into bytes, so it is called after the timing loop, when the count is
// final: 1,000 iterations at 8,192 bytes give 8,192,000. The cast comes first so that the product
// is taken in 64 bits.
void report(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GostStream(benchmark::State& state)
{
    std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
    runtime::security::gost::holder_t h;
    // The 9 is the length of the key text. The holder is set up once, outside the timing, and then
    // serves all iterations, as the raw loop's context does.
    runtime::security::gost::init(h, "bench key", 9, 1, 2);
    for (auto _ : state) {
        runtime::gost::cipher_t::encrypt(h, in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_GostStream)->Apply(sizes);

void BM_GostStreamRawEvp(benchmark::State& state)
{
    std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[32] = {1, 2, 3}, iv[8] = {1};
    // The last argument, 1, selects encryption. With the context initialised once, the key setup
    // stays out of the timing.
    EVP_CipherInit_ex(ctx, engine.cipher(), engine.engine(), key, iv, 1);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    report(state);
}
BENCHMARK(BM_GostStreamRawEvp)->Apply(sizes);

void BM_AesStream(benchmark::State& state)
{
    std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
    runtime::security::aes::holder_t h;
    runtime::security::aes::make_cipher(h, runtime::lstr_t("bench key"), 1, 2);
    for (auto _ : state) {
        runtime::security::aes::encrypt(h, in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_AesStream)->Apply(sizes);

void BM_AesStreamRawEvp(benchmark::State& state)
{
    std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[32] = {1, 2, 3}, iv[12] = {1};
    // GCM's default IV length is 12 bytes, which iv matches, so no call to set the length is
    // needed. No final call follows the updates, so producing the authentication tag is not part
    // of the timing.
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, 1);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    report(state);
}
BENCHMARK(BM_AesStreamRawEvp)->Apply(sizes);

// One digest object kept and reset for every message, against one EVP context
// initialised again for every message.
template <typename Digest> void kept_digest_loop(benchmark::State& state, Digest& d)
{
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // finalize ended the previous message, so the object is reset before it takes the next;
        // the raw loop pays for the same step with EVP_DigestInit_ex.
        d.reset();
        d.update(data.data(), data.size());
        benchmark::DoNotOptimize(d.finalize().raw_digest());
    }
    report(state);
}

void BM_Md5(benchmark::State& state)
{
    runtime::hash::md5_t d;
    kept_digest_loop(state, d);
}
BENCHMARK(BM_Md5)->Apply(sizes);
void BM_Sha256(benchmark::State& state)
{
    runtime::hash::sha256_t d;
    kept_digest_loop(state, d);
}
BENCHMARK(BM_Sha256)->Apply(sizes);
void BM_GostDigest(benchmark::State& state)
{
    // This constructor takes a message; null with length 0 gives it none, and the loop resets the
    // object before the first update anyway.
    runtime::hash::gost_t d(nullptr, 0);
    kept_digest_loop(state, d);
}
BENCHMARK(BM_GostDigest)->Apply(sizes);

void raw_digest_loop(benchmark::State& state, const EVP_MD* md, ENGINE* engine)
{
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        // Initialising a used context again starts a new message without allocating another
        // context. A null engine selects OpenSSL's default implementation; the GOST caller passes
        // its own engine.
        EVP_DigestInit_ex(ctx, md, engine);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    report(state);
}

void BM_Md5RawEvp(benchmark::State& state) { raw_digest_loop(state, EVP_md5(), nullptr); }
BENCHMARK(BM_Md5RawEvp)->Apply(sizes);
void BM_Sha256RawEvp(benchmark::State& state) { raw_digest_loop(state, EVP_sha256(), nullptr); }
BENCHMARK(BM_Sha256RawEvp)->Apply(sizes);
void BM_GostDigestRawEvp(benchmark::State& state)
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    raw_digest_loop(state, engine.digest(), engine.engine());
}
BENCHMARK(BM_GostDigestRawEvp)->Apply(sizes);

// A new digest object for every message, against a new EVP context for
// every message.
template <typename Digest> void BM_OneShot(benchmark::State& state)
{
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        Digest d;
        d.update(data.data(), data.size());
        benchmark::DoNotOptimize(d.finalize().raw_digest());
    }
    report(state);
}
void BM_Md5OneShot(benchmark::State& state) { BM_OneShot<runtime::hash::md5_t>(state); }
BENCHMARK(BM_Md5OneShot)->Apply(sizes);
void BM_Sha256OneShot(benchmark::State& state) { BM_OneShot<runtime::hash::sha256_t>(state); }
BENCHMARK(BM_Sha256OneShot)->Apply(sizes);
void BM_GostDigestOneShot(benchmark::State& state)
{
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // The constructor takes the whole message and raw_digest is read without update or
        // finalize, a different call sequence from the one in BM_OneShot.
        runtime::hash::gost_t d(data.data(), data.size());
        benchmark::DoNotOptimize(d.raw_digest());
    }
    report(state);
}
BENCHMARK(BM_GostDigestOneShot)->Apply(sizes);

void raw_one_shot_loop(benchmark::State& state, const EVP_MD* md, ENGINE* engine)
{
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        // Allocation and release belong inside the loop here: they are the counterpart of building
        // and destroying the wrapper object.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, engine);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
    report(state);
}
void BM_Md5OneShotRawEvp(benchmark::State& state) { raw_one_shot_loop(state, EVP_md5(), nullptr); }
BENCHMARK(BM_Md5OneShotRawEvp)->Apply(sizes);
void BM_Sha256OneShotRawEvp(benchmark::State& state) { raw_one_shot_loop(state, EVP_sha256(), nullptr); }
BENCHMARK(BM_Sha256OneShotRawEvp)->Apply(sizes);
void BM_GostDigestOneShotRawEvp(benchmark::State& state)
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    raw_one_shot_loop(state, engine.digest(), engine.engine());
}
BENCHMARK(BM_GostDigestOneShotRawEvp)->Apply(sizes);

// In each pair the wrapper comes first and its raw loop second.
BENCH_RATIO(BM_GostStream, BM_GostStreamRawEvp);
BENCH_RATIO(BM_AesStream, BM_AesStreamRawEvp);
BENCH_RATIO(BM_Md5, BM_Md5RawEvp);
BENCH_RATIO(BM_Sha256, BM_Sha256RawEvp);
BENCH_RATIO(BM_GostDigest, BM_GostDigestRawEvp);
BENCH_RATIO(BM_Md5OneShot, BM_Md5OneShotRawEvp);
BENCH_RATIO(BM_Sha256OneShot, BM_Sha256OneShotRawEvp);
BENCH_RATIO(BM_GostDigestOneShot, BM_GostDigestOneShotRawEvp);

} // namespace

// Stands outside the unnamed namespace, since main has to be a global function.
BENCH_RATIO_MAIN()
