// The server signature step of the base client layer (the SIGNATURE parameters read into words,
// then the walk over the trusted keys) beside a raw EVP_PKEY_verify of the same signature with
// the same key through the GOST engine; and the layer's TLS start (the validating context made
// from the trusted certificates, TLS 1.2 with the GOST suite started on an established loopback
// connection, until the handshake is done) beside python's own client handshake against the same
// python server, timed by python in the same run: once as a full handshake (a fresh context each
// time) and once as the agent reconnects (the context kept, its session resumed). The ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "network/proto/c2s/challenge.hpp"
#include "network/proto/c2s/server_signature.hpp"
#include "network/proto/cmd/params.hpp"
#include "network/proto/text/text_protocol_layer.hpp"
#include "network/tls/context.hpp"
#include "ratio.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_key.hpp"
#include "runtime/crypto/x509.hpp"

#include <boost/asio/io_context.hpp>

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

// ---- the TLS start

// The stand-in central server's keys and certificates, made once in a scratch directory that goes
// at exit.
struct scratch_pki_t {
    scratch_pki_t()
    {
        char pattern[] = "/tmp/bench_pki_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        path = made;
        const std::string command = "/usr/bin/python3 '" CENTRAL_STANDIN_DIR "/central_standin.py' pki '" + path +
            "' --sign-tool '" CENTRAL_SIGN_TOOL "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("the stand-in's certificates could not be made");
    }
    ~scratch_pki_t()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& pki()
{
    static const scratch_pki_t made;
    return made.path;
}

// The python peer (tests/peers/tls_handshake_peer.py): its TLS server, and its own client
// handshakes timed on request.
class python_peer_t {
public:
    python_peer_t()
    {
        const std::string script = CENTRAL_STANDIN_DIR "/tls_handshake_peer.py";
        const std::string& dir = pki();
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            ::execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        const std::string first = read_line();
        if (std::sscanf(first.c_str(), "PORT %d", &port_) != 1)
            throw std::runtime_error("the python peer did not start: " + first);
    }
    ~python_peer_t()
    {
        ::close(to_);
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }

    // One handshake of python's client ("full" or "resumed"); its seconds, negative on failure.
    double handshake(const char* mode)
    {
        const std::string request = std::string(mode) + "\n";
        if (::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return -1;
        const std::string answer = read_line();
        char* end = nullptr;
        const double seconds = std::strtod(answer.c_str(), &end);
        return end == answer.c_str() ? -1 : seconds;
    }

private:
    std::string read_line()
    {
        std::string line;
        char c = 0;
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1 || ::read(from_, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, port_ = 0;
};

python_peer_t& peer()
{
    static python_peer_t started;
    return started;
}

// The text protocol layer's events that the TLS start needs.
class tls_events_t : public network::proto::text_protocol_layer::events_t {
public:
    void on_connected(bool ok, const std::string&) override { connected = ok ? 1 : -1; }
    void on_handshake_done() override { done_at = std::chrono::steady_clock::now(); }
    void on_disconnected(const std::string&) override { disconnected = true; }

    int connected = 0;
    bool failed = false;
    bool disconnected = false;
    std::optional<std::chrono::steady_clock::time_point> done_at;
};

// Runs the loop until the condition holds (at most 10 s).
template <typename Condition> bool run_until(boost::asio::io_context& loop, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        if (loop.stopped())
            loop.restart();
        loop.run_one_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// One TLS start per iteration, timed from the context's making to the handshake's end; kept: the
// context of the previous iteration is reused (and its session resumed), as at a reconnection.
void tls_start(benchmark::State& state, bool kept)
{
    const int port = peer().port();
    network::tls::certificate_list_t trusted;
    auto central = std::make_shared<runtime::security::gost_certificate_t>();
    central->load_pem_file(runtime::lstr_t(pki() + "/central.crt"));
    trusted.insert(central);
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(port);
    boost::asio::io_context loop;
    std::shared_ptr<network::tls::context> context;
    for (auto _ : state) {
        auto events = std::make_shared<tls_events_t>();
        auto layer = network::proto::text_protocol_layer::make(loop.get_executor(), network::layer_common_t{});
        layer->add_subscriber(events);
        layer->set_handshake_failure_handler([raw = events.get()] { raw->failed = true; });
        layer->connect(endpoint);
        if (!run_until(loop, [&] { return events->connected != 0; }) || events->connected < 0) {
            state.SkipWithError("no connection to the python peer");
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        if (!kept)
            context.reset();
        context = network::tls::update_client_context(std::move(context), trusted, runtime::gost::server_auth_nid(),
                                                      runtime::lstr_t());
        layer->set_tls_context(context);
        layer->start_tls(network::request_queue());
        if (!run_until(loop, [&] { return events->done_at || events->failed || events->disconnected; }) ||
            !events->done_at) {
            state.SkipWithError("the TLS handshake failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*events->done_at - started).count());
        layer->close();
        run_until(loop, [&] { return events->disconnected; });
    }
}

void python_handshake(benchmark::State& state, const char* mode)
{
    for (auto _ : state) {
        const double seconds = peer().handshake(mode);
        if (seconds < 0) {
            state.SkipWithError("python's handshake failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_TlsStartFull(benchmark::State& state) { tls_start(state, false); }
void BM_TlsStartResumed(benchmark::State& state) { tls_start(state, true); }
void BM_PythonHandshakeFull(benchmark::State& state) { python_handshake(state, "full"); }
void BM_PythonHandshakeResumed(benchmark::State& state) { python_handshake(state, "resumed"); }
BENCHMARK(BM_TlsStartFull)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsStartResumed)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PythonHandshakeFull)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PythonHandshakeResumed)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCH_RATIO(BM_SignatureStep, BM_SignatureRawEvp);
BENCH_RATIO_WALL(BM_TlsStartFull, BM_PythonHandshakeFull);
BENCH_RATIO_WALL(BM_TlsStartResumed, BM_PythonHandshakeResumed);
BENCH_RATIO_MAIN();
