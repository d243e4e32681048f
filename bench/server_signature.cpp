// The server signature step of the base client layer (the SIGNATURE parameters read into words,
// then the walk over the trusted keys) beside a raw EVP_PKEY_verify of the same signature with
// the same key through the GOST engine; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "network/proto/c2s/challenge.hpp"
#include "network/proto/c2s/server_signature.hpp"
#include "network/proto/cmd/params.hpp"
#include "ratio.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"

namespace {

using network::proto::c2s::challenge_t;

// A signature of a fresh challenge by a fresh key, as SIGNATURE parameters and as the engine's
// 64 bytes (S then R, big-endian).
struct fixture_t {
    fixture_t()
    {
        key = std::make_shared<runtime::security::gost_signature_t>();
        key->generate();
        network::proto::c2s::make_challenge(message);
        challenge_t r, s;
        key->sign(message.data(), r.data(), s.data());
        for (const challenge_t* half : {&r, &s})
            for (std::uint32_t word : *half) {
                char text[10];
                std::snprintf(text, sizeof text, "%s%08x", params.empty() ? "" : " ", word);
                params += text;
            }
        for (const challenge_t* half : {&s, &r})
            for (int i = 7; i >= 0; --i)
                for (int shift = 24; shift >= 0; shift -= 8)
                    signature += static_cast<char>(((*half)[static_cast<std::size_t>(i)] >> shift) & 0xff);
        for (int i = 0; i < 8; ++i)
            for (int shift = 0; shift < 32; shift += 8)
                digest += static_cast<char>((message[static_cast<std::size_t>(i)] >> shift) & 0xff);
    }
    std::shared_ptr<runtime::security::gost_signature_t> key;
    challenge_t message;
    std::string params, signature, digest;
};

const fixture_t& fixture()
{
    static const fixture_t made;
    return made;
}

void BM_SignatureStep(benchmark::State& state)
{
    const fixture_t& f = fixture();
    const network::proto::c2s::server_keys_t keys{f.key};
    for (auto _ : state) {
        const auto params = network::proto::split_params(runtime::lstr_t(f.params), true);
        challenge_t r, s;
        std::size_t position = 0;
        network::proto::c2s::parse_challenge(params, position, r);
        network::proto::c2s::parse_challenge(params, position, s);
        auto verified = network::proto::c2s::find_server_key(keys, f.message, r, s);
        if (!verified)
            state.SkipWithError("the signature does not verify");
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(BM_SignatureStep);

void BM_SignatureRawEvp(benchmark::State& state)
{
    const fixture_t& f = fixture();
    EVP_PKEY* pkey = f.key->to_pkey();
    ENGINE* engine = runtime::gost::engine_impl().engine();
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, engine);
        const int ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
                            reinterpret_cast<const unsigned char*>(f.digest.data()), f.digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok)
            state.SkipWithError("EVP_PKEY_verify refuses the signature");
    }
    EVP_PKEY_free(pkey);
}
BENCHMARK(BM_SignatureRawEvp);

} // namespace

BENCH_RATIO(BM_SignatureStep, BM_SignatureRawEvp);
BENCH_RATIO_MAIN();
