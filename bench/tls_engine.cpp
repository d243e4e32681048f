// The TLS engine's cost over OpenSSL itself: 16 KiB and 1 MiB moved from a
// client engine to a server engine in memory, beside the same exchange with
// plain SSL_write/SSL_read over a pair of memory BIOs, in the same run.  The
// baseline writes the same 2048-byte records as the engine (its pieces are
// fixed at 2048 bytes) and reads each with one SSL_read; its ratio, median and
// spread of three interleaved repetitions, is what the engine's buffers and
// request queues cost (the engine is handed the payload in place, as the
// baseline writes it).  The same exchange with 16 KiB
// records shows what the record size alone costs, and
// `openssl speed -evp aes-128-gcm` gives the cipher's own ceiling.
#include "ratio.hpp"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "network/queue/factories.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"

namespace {

using network::request_queue;

// A self-signed EC P-256 server certificate made with the openssl tool.
struct server_files {
    std::string dir, cert, key;
    server_files()
    {
        char pattern[] = "/tmp/bench_tls_XXXXXX";
        dir = ::mkdtemp(pattern);
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                                    "/CN=bench -days 1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "openssl req failed\n");
    }
    ~server_files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const server_files& files()
{
    static server_files made;
    return made;
}

std::string payload(std::size_t size) { return std::string(size, 'b'); }

// ---- the engine pair

struct engine_pair {
    std::shared_ptr<network::tls::engine> client, server;
    engine_pair()
    {
        auto clients = network::tls::create_client_context(0, runtime::lstr_t());
        auto servers = network::tls::create_server_context(runtime::lstr_t(files().cert), runtime::lstr_t(files().key),
                                                           runtime::lstr_t(), runtime::lstr_t(), runtime::lstr_t());
        client = clients->create();
        server = servers->create();
        SSL_set_ciphersuites(client->ssl(), "TLS_AES_128_GCM_SHA256");
        request_queue to_server, to_client, plain;
        client->handshake();
        client->pending_send(to_server, network::tls::engine::handshake_reason);
        for (int i = 0; i < 10; ++i) {
            server->decrypt(to_server, plain, to_client);
            client->decrypt(to_client, plain, to_server);
        }
    }
};

void BM_EnginePair(benchmark::State& state)
{
    engine_pair pair;
    const std::string data = payload(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        request_queue plain, cipher, received, back;
        plain.append(network::queue::make_const_request(data.data(), data.size()));
        pair.client->encrypt(plain, cipher);
        pair.server->decrypt(cipher, received, back);
        benchmark::DoNotOptimize(received.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnginePair)->Arg(16 << 10)->Arg(1 << 20);

// ---- plain OpenSSL over memory BIOs

struct plain_pair {
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL* client = nullptr;
    SSL* server = nullptr;
    BIO* to_server = BIO_new(BIO_s_mem());
    BIO* to_client = BIO_new(BIO_s_mem());

    plain_pair()
    {
        SSL_CTX_use_certificate_chain_file(server_ctx, files().cert.c_str());
        SSL_CTX_use_PrivateKey_file(server_ctx, files().key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_ciphersuites(client_ctx, "TLS_AES_128_GCM_SHA256");
        client = SSL_new(client_ctx);
        server = SSL_new(server_ctx);
        BIO_up_ref(to_server);
        BIO_up_ref(to_client);
        SSL_set_bio(client, to_client, to_server);
        SSL_set_bio(server, to_server, to_client);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        for (int i = 0; i < 10; ++i) {
            SSL_do_handshake(client);
            SSL_do_handshake(server);
        }
        ERR_clear_error();
    }
    ~plain_pair()
    {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
    }
};

// Plaintext written in records of at most `record` bytes, each read back at once.
void plain_exchange(benchmark::State& state, std::size_t record)
{
    plain_pair pair;
    const std::string data = payload(static_cast<std::size_t>(state.range(0)));
    std::vector<char> buffer(16384);
    for (auto _ : state) {
        std::size_t got = 0;
        std::size_t sent = 0;
        while (sent < data.size()) {
            const int n =
                SSL_write(pair.client, data.data() + sent, static_cast<int>(std::min(record, data.size() - sent)));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
            int r;
            while ((r = SSL_read(pair.server, buffer.data(), static_cast<int>(buffer.size()))) > 0)
                got += static_cast<std::size_t>(r);
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The engine's record size.
void BM_PlainOpenssl2048(benchmark::State& state) { plain_exchange(state, 2048); }
BENCHMARK(BM_PlainOpenssl2048)->Arg(16 << 10)->Arg(1 << 20);
BENCH_RATIO(BM_EnginePair, BM_PlainOpenssl2048);

// OpenSSL's own largest records.
void BM_PlainOpenssl16k(benchmark::State& state) { plain_exchange(state, 16384); }
BENCHMARK(BM_PlainOpenssl16k)->Arg(16 << 10)->Arg(1 << 20);
BENCH_RATIO(BM_PlainOpenssl2048, BM_PlainOpenssl16k);

// ---- the cipher's ceiling

// The bytes per second `openssl speed` reports for 16 KiB blocks.
double openssl_speed()
{
    FILE* pipe = ::popen("openssl speed -seconds 1 -bytes 16384 -evp aes-128-gcm 2>/dev/null | tail -1", "r");
    if (!pipe)
        return 0;
    char line[512] = {};
    const bool ok = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (!ok)
        return 0;
    // "AES-128-GCM   123456.78k": thousands of bytes per second.
    const char* last = std::strrchr(line, ' ');
    return last ? std::atof(last + 1) * 1000.0 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int status = bench_ratio::run_main(argc, argv);
    const double ceiling = openssl_speed();
    if (ceiling > 0)
        std::printf("openssl speed -evp aes-128-gcm, 16 KiB blocks: %.0f MB/s\n", ceiling / 1e6);
    return status;
}
