// Connect-to-ready of the session layer over the whole connection stack, against an in-process
// scripted server on loopback (PROTOCOL, the signature of the agent's challenge, CHALLENGE,
// AUTHORIZE OK), beside a bare socket client doing the same cryptography with raw OpenSSL calls:
// it writes the lines the agent wrote (recorded from one untimed session first), with a fresh
// challenge of eight RAND_bytes words in SIGNMESSAGE, verifies the server's SIGNATURE with
// EVP_PKEY_verify through the GOST engine and puts the HMAC-MD5 of the CHALLENGE under the
// password, made with HMAC(), into LOGIN; it parses nothing else. The server does the same work
// for both; the ratio is printed at the end (wall time from connect to the AUTHORIZE answer).
//
// PING -> PONG on a ready session (plain, its event loop on a thread of its own): the server
// writes 1 or 1,000 PING lines at once and reads as many PONGs, beside the same exchange with a
// socat echo over the same loopback (lines as long as the agent's PONG both ways: the least a
// peer that only answers can cost). Wall time. One PING with the agent's log set up as its
// program does (a file sink) at Debug beside the same at Warning, in the processor time of the
// session's event loop thread (what the log costs the command path itself; the machine's noise
// stays out); the lines written per PING are a counter.
#include "ratio.hpp"
#include "scripted_login.hpp"
#include "session_outcome.hpp"

#include <ov/core/inventory.hpp>
#include <ov/core/logger.hpp>

#include <framework/log.hpp>
#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/c2s/challenge.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_engine.hpp>
#include <runtime/crypto/gost_key.hpp>
#include <runtime/sys/startup.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

using bench_login::line_reader_t;
using bench_login::no_delay;
using bench_login::write_all;

// The scripted server: one connection at a time, the same answers whoever the client is. Keeps
// the lines the last client wrote up to LOGIN, for the bare exchange.
class server_t {
public:
    server_t()
    {
        key_ = std::make_shared<runtime::security::gost_signature_t>();
        key_->generate();
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~server_t()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    int port() const { return port_; }
    const std::shared_ptr<runtime::security::gost_signature_t>& key() const { return key_; }
    // The next connection stays open after AUTHORIZE OK (the server's next sequence number there
    // is 4) and is handed to take_kept, which gives -1 when none came within the patience.
    void keep_next()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        keep_ = true;
    }
    int take_kept(std::chrono::seconds patience)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        kept_changed_.wait_for(lock, patience, [&] { return kept_ >= 0; });
        keep_ = false;
        return std::exchange(kept_, -1);
    }
    // The client's lines of the last connection: PROTOCOL and SIGNMESSAGE, START, LOGIN, STOP.
    std::vector<std::string> client_lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return client_lines_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            no_delay(fd);
            if (!play(fd))
                ::close(fd);
        }
    }

    // True when the connection was kept for take_kept.
    bool play(int fd)
    {
        line_reader_t in(fd);
        std::vector<std::string> lines;
        if (!bench_login::play_login(fd, in, *key_, lines))
            return false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (keep_) {
                keep_ = false;
                kept_ = fd;
                kept_changed_.notify_all();
                return true;
            }
        }
        // Until the client's STOP or its close.
        for (lines.push_back(in.next()); !lines.back().empty() && lines.back().find(" STOP") == std::string::npos;
             lines.push_back(in.next())) {}
        std::lock_guard<std::mutex> guard(mutex_);
        client_lines_ = std::move(lines);
        return false;
    }

    std::shared_ptr<runtime::security::gost_signature_t> key_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> client_lines_;
    std::condition_variable kept_changed_;
    bool keep_ = false;
    int kept_ = -1;
};

server_t& server()
{
    static server_t made;
    return made;
}

// The station's log-in to the bench server, neither compressed nor encrypted, on one server only.
network::proto::c2s::connection_settings_t plain_settings()
{
    network::proto::c2s::connection_settings_t settings;
    settings.public_keys.push_back(server().key());
    settings.login = "station-1";
    settings.password = "s3cret";
    settings.my_compress_trafic = 0;
    settings.my_crypt_trafic = 0;
    settings.try_next_server = false;
    return settings;
}

void BM_SessionConnectToReady(benchmark::State& state)
{
    boost::asio::io_context loop;
    const network::proto::c2s::connection_settings_t settings = plain_settings();
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(server().port());
    bench_session::connect_to_ready_rounds(state, loop, endpoint, settings, std::chrono::seconds(10));
}
BENCHMARK(BM_SessionConnectToReady)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The agent's lines of one session, PROTOCOL and SIGNMESSAGE, START, LOGIN, STOP, recorded by the
// server: those of the last session, or of one made here untimed when none came yet.
std::vector<std::string> agent_lines()
{
    if (auto lines = server().client_lines(); lines.size() >= 5)
        return lines;
    boost::asio::io_context loop;
    auto session = network::proto::a2s::session_layer::make(loop.get_executor());
    auto recorder = std::make_shared<bench_session::recorder_t>();
    session->add_subscriber(recorder);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    const auto run_until = [&](const bool& flag) {
        while (!flag && !recorder->failed && clock_type::now() < deadline) {
            loop.restart();
            loop.run_one_for(std::chrono::milliseconds(100));
        }
        return flag;
    };
    session->connect("tcp/127.0.0.1:" + std::to_string(server().port()), plain_settings());
    if (run_until(recorder->ready)) {
        session->low_level_disconnect();
        run_until(recorder->gone);
    }
    // The server keeps the lines once it has read the end of the session.
    for (auto lines = server().client_lines(); clock_type::now() < deadline; lines = server().client_lines()) {
        if (lines.size() >= 5)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

std::string hex_text(const unsigned char* bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The HMAC-MD5 of the text under the key, lower-case hexadecimal.
std::string hmac_md5_hex(const std::string& key, const std::string& text)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), mac, &length))
        return {};
    return hex_text(mac, length);
}

// The last parameter of a line ending in CR LF.
std::string last_param(const std::string& line)
{
    const std::string text = line.substr(0, line.size() - 2);
    return text.substr(text.rfind(' ') + 1);
}

void BM_BareExchangeWithRawCrypto(benchmark::State& state)
{
    const auto lines = agent_lines();
    if (lines.size() < 5) {
        state.SkipWithError("no session of the agent to take its lines from");
        return;
    }
    // The agent's SIGNMESSAGE and LOGIN lines around what is made anew each time.
    const std::string password = plain_settings().password;
    const std::string sign_head = lines[1].substr(0, lines[1].find("SIGNMESSAGE ") + 12);
    const std::string response = hmac_md5_hex(password, "0123456789abcdef");
    const std::size_t response_at = lines[3].find(" " + response + " ");
    if (sign_head.size() < 12 || response.empty() || response_at == std::string::npos) {
        state.SkipWithError("the agent's lines are not of the form expected");
        return;
    }
    const std::string login_head = lines[3].substr(0, response_at + 1);
    const std::string login_tail = lines[3].substr(response_at + 1 + response.size());
    EVP_PKEY* key = server().key()->to_pkey();
    ENGINE* engine = runtime::gost::engine_impl().engine();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server().port()));
    for (auto _ : state) {
        const auto start = clock_type::now();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            state.SkipWithError("connect failed");
            break;
        }
        no_delay(fd);
        line_reader_t in(fd);
        in.next(); // PROTOCOL
        // The challenge: eight words of four random bytes each, as the agent draws them.
        std::uint32_t words[8];
        std::string sign = sign_head;
        for (std::uint32_t& word : words) {
            RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word);
            char hex[10];
            std::snprintf(hex, sizeof hex, "%08x ", word);
            sign += hex;
        }
        sign.back() = '\r';
        sign += '\n';
        write_all(fd, lines[0] + sign); // PROTOCOL, SIGNMESSAGE
        // SIGNATURE r0 .. r7 s0 .. s7: verified over the challenge (its words little-endian) as
        // S then R, big-endian.
        const std::string signature_line = in.next();
        const std::size_t at = signature_line.find("SIGNATURE ");
        std::uint32_t rs[16] = {};
        const char* p = at == std::string::npos ? "" : signature_line.c_str() + at + 10;
        for (std::uint32_t& word : rs) {
            char* end = nullptr;
            word = static_cast<std::uint32_t>(std::strtoul(p, &end, 16));
            p = end;
        }
        unsigned char digest[32], signature[64];
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b) {
                digest[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
                signature[4 * (7 - i) + 3 - b] = static_cast<unsigned char>(rs[8 + i] >> (8 * b));
                signature[32 + 4 * (7 - i) + 3 - b] = static_cast<unsigned char>(rs[i] >> (8 * b));
            }
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, engine);
        const bool verified = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, signature, sizeof signature, digest, sizeof digest) == 1;
        EVP_PKEY_CTX_free(ctx);
        write_all(fd, lines[2]); // START
        const std::string challenge = last_param(in.next());
        write_all(fd, login_head + hmac_md5_hex(password, challenge) + login_tail); // LOGIN
        const bool answered = !in.next().empty();                                   // AUTHORIZE
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        write_all(fd, lines[4]); // STOP
        while (!in.next().empty()) {}
        ::close(fd);
        if (!verified || !answered) {
            state.SkipWithError(verified ? "no AUTHORIZE answer" : "the server's signature does not verify");
            break;
        }
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_BareExchangeWithRawCrypto)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- PING -> PONG

// Reads until `lines` CR LF ends have come; false at the end of the stream.
bool read_lines(int fd, std::int64_t lines, std::vector<char>& buffer)
{
    while (lines > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            lines -= buffer[static_cast<std::size_t>(i)] == '\n';
    }
    return true;
}

// A ready session whose event loop runs on a thread of its own, and the server's end of its
// connection.
class ready_session_t {
public:
    ready_session_t()
    {
        const network::proto::c2s::connection_settings_t settings = plain_settings();
        server().keep_next();
        session_ = network::proto::a2s::session_layer::make(loop_.get_executor());
        session_->add_subscriber(recorder_);
        session_->connect("tcp/127.0.0.1:" + std::to_string(server().port()), settings);
        thread_ = std::thread([this] { loop_.run(); });
        fd_ = server().take_kept(std::chrono::seconds(10));
    }
    ~ready_session_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (!recorder_->gone && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        work_.reset();
        loop_.stop();
        thread_.join();
        session_.reset();
    }
    ready_session_t(const ready_session_t&) = delete;
    ready_session_t& operator=(const ready_session_t&) = delete;

    // The server's end; -1 when the session did not get there.
    int fd() const { return fd_; }
    // The processor time of the session's event loop thread so far.
    double loop_seconds()
    {
        clockid_t clock{};
        timespec t{};
        if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &t) != 0)
            return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    // The server's next sequence number.
    std::uint32_t next_number = 4;

private:
    struct recorder_t : network::proto::a2s::session_layer::events_t {
        void on_disconnected(const std::string&) override { gone = true; }
        std::atomic<bool> gone{false};
    };
    boost::asio::io_context loop_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{loop_.get_executor()};
    std::shared_ptr<network::proto::a2s::session_layer> session_;
    std::shared_ptr<recorder_t> recorder_ = std::make_shared<recorder_t>();
    std::thread thread_;
    int fd_ = -1;
};

// The server's side of the exchange: state.range(0) PINGs written at once, as many PONGs read.
// The time of an iteration is the wall time, or with loop_time the processor time the session's
// event loop thread spent in it.
void ping_pong(benchmark::State& state, bool loop_time = false)
{
    ready_session_t session;
    if (session.fd() < 0) {
        state.SkipWithError("the session did not become ready");
        return;
    }
    std::vector<char> buffer(65536);
    std::string lines;
    for (auto _ : state) {
        lines.clear();
        for (std::int64_t i = 0; i < state.range(0); ++i)
            lines += std::to_string(session.next_number++) + " PING 7\r\n";
        const auto start = clock_type::now();
        const double loop_start = loop_time ? session.loop_seconds() : 0;
        if (!write_all(session.fd(), lines) || !read_lines(session.fd(), state.range(0), buffer)) {
            state.SkipWithError("no PONG");
            break;
        }
        state.SetIterationTime(loop_time ? session.loop_seconds() - loop_start
                                         : std::chrono::duration<double>(clock_type::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PingPong(benchmark::State& state) { ping_pong(state); }
BENCHMARK(BM_PingPong)->Arg(1)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The same 1,000 as the processor time of the session's event-loop thread: the agent's own cost,
// which the scheduling of the peer and of other processes does not move.
void BM_PingPongLoopCpu(benchmark::State& state) { ping_pong(state, true); }
BENCHMARK(BM_PingPongLoopCpu)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The agent's log as its program sets it up: the bridge of the runtime's log into the
// process-wide log (made with the agent object, written by the thread that logs), a file sink, the
// threshold of the settings' level.
class agent_log_t {
public:
    explicit agent_log_t(int threshold) : dir_("session-ready-bench")
    {
        (void)runtime::switches();
        agent_ = ov_inventory_t::create(io_);
        const int fd = ::open(dir_.file("agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        sx_log_set_sink(std::make_shared<sx_file_log_t>(fd, true));
        set_threshold(threshold);
    }
    ~agent_log_t()
    {
        set_threshold(SX_LOG_NOTICE);
        sx_log_set_sink(sx_log_console_sink());
        agent_.reset();
    }
    agent_log_t(const agent_log_t&) = delete;
    agent_log_t& operator=(const agent_log_t&) = delete;

    // The lines written so far.
    std::size_t lines()
    {
        std::ifstream in(dir_.file("agent.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

private:
    static void set_threshold(int threshold)
    {
        sx_log_threshold = threshold;
        runtime::logging::set_level(runtime::logging::subsystems::root, ov_logger_t::runtime_level(threshold));
    }

    test_support::temp_dir_t dir_;
    boost::asio::io_context io_;
    boost::shared_ptr<ov_inventory_t> agent_;
};

void ping_pong_logged(benchmark::State& state, int threshold)
{
    agent_log_t log(threshold);
    const std::size_t before = log.lines();
    ping_pong(state, true);
    state.counters["log_lines"] =
        benchmark::Counter(static_cast<double>(log.lines() - before) /
                           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

void BM_PingPongAtDebug(benchmark::State& state) { ping_pong_logged(state, SX_LOG_DEBUG); }
BENCHMARK(BM_PingPongAtDebug)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_PingPongAtWarning(benchmark::State& state) { ping_pong_logged(state, SX_LOG_WARNING); }
BENCHMARK(BM_PingPongAtWarning)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A TCP connection on loopback whose other end a socat process echoes back through a pipe.
class socat_echo_t {
public:
    socat_echo_t()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const bool listening = listener >= 0 &&
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int far =
            listening && near_ >= 0 && ::connect(near_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            ? ::accept4(listener, nullptr, nullptr, 0)
            : -1;
        if (listener >= 0)
            ::close(listener);
        if (far < 0)
            return;
        no_delay(near_);
        no_delay(far);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(far, 3);
            ::execlp("socat", "socat", "FD:3", "PIPE", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(far);
    }
    ~socat_echo_t()
    {
        if (near_ >= 0)
            ::close(near_); // socat reads the end of the stream and exits
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    socat_echo_t(const socat_echo_t&) = delete;
    socat_echo_t& operator=(const socat_echo_t&) = delete;

    // Our end; -1 when socat did not start.
    int fd() const { return pid_ > 0 ? near_ : -1; }

private:
    int near_ = -1;
    pid_t pid_ = -1;
};

void BM_SocatEcho(benchmark::State& state)
{
    socat_echo_t echo;
    if (echo.fd() < 0) {
        state.SkipWithError("socat did not start");
        return;
    }
    std::vector<char> buffer(65536);
    std::string lines;
    std::uint32_t number = 4;
    for (auto _ : state) {
        // As long as the agent's answer: sequence number, PONG, the value and 18 digits of ticks.
        lines.clear();
        for (std::int64_t i = 0; i < state.range(0); ++i)
            lines += std::to_string(number++) + " PONG 7 638712345678901234\r\n";
        const auto start = clock_type::now();
        if (!write_all(echo.fd(), lines) || !read_lines(echo.fd(), state.range(0), buffer)) {
            state.SkipWithError("socat echo failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SocatEcho)->Arg(1)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCH_RATIO_WALL(BM_SessionConnectToReady, BM_BareExchangeWithRawCrypto);
BENCH_RATIO_WALL(BM_PingPong, BM_SocatEcho);
BENCH_RATIO_WALL(BM_PingPongAtDebug, BM_PingPongAtWarning);
BENCH_RATIO_MAIN();
