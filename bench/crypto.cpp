// Throughput of the GOST stream cipher and the digests against the raw
// EVP_CipherUpdate / EVP_DigestUpdate loops, at 64 B, 8 KiB and 1 MiB.
// Compare with `openssl speed -provider gostprov -provider default -evp gost89`
// (or `-evp md_gost94`) and `openssl speed -evp md5` / `-evp sha256`.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "runtime/crypto/aes.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"

namespace {

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(8 << 10)->Arg(1 << 20); }

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GostStream(benchmark::State& state) {
  std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
  runtime::security::gost::holder_t h;
  runtime::security::gost::init(h, "bench key", 9, 1, 2);
  for (auto _ : state) {
    runtime::gost::cipher_t::encrypt(h, in.data(), out.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}
BENCHMARK(BM_GostStream)->Apply(sizes);

void BM_GostStreamRawEvp(benchmark::State& state) {
  std::vector<unsigned char> in(static_cast<std::size_t>(state.range(0)), 0x5a), out(in.size());
  runtime::gost::engine_t& engine = runtime::gost::engine_impl();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1, 2, 3}, iv[8] = {1};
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

void BM_AesStream(benchmark::State& state) {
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

template <typename Digest>
void BM_Digest(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Digest d;
    d.update(data.data(), data.size());
    benchmark::DoNotOptimize(d.finalize().raw_digest());
  }
  report(state);
}
BENCHMARK_TEMPLATE(BM_Digest, runtime::hash::md5_t)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Digest, runtime::hash::sha256_t)->Apply(sizes);

void BM_GostDigest(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    runtime::hash::gost_t d(data.data(), data.size());
    benchmark::DoNotOptimize(d.raw_digest());
  }
  report(state);
}
BENCHMARK(BM_GostDigest)->Apply(sizes);

void raw_digest_loop(benchmark::State& state, const EVP_MD* md, ENGINE* engine) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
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
void BM_GostDigestRawEvp(benchmark::State& state) {
  runtime::gost::engine_t& engine = runtime::gost::engine_impl();
  raw_digest_loop(state, engine.digest(), engine.engine());
}
BENCHMARK(BM_GostDigestRawEvp)->Apply(sizes);

}  // namespace
