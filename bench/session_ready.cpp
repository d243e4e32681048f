// Connect-to-ready of the session layer over the whole connection stack, against an in-process
// scripted server on loopback (PROTOCOL, the signature of the agent's challenge, CHALLENGE,
// AUTHORIZE OK), beside a bare socket exchange of the same bytes: a client that writes the lines
// the agent wrote last time and reads the server's, without parsing or cryptography on its side.
// The server does the same work for both; the ratio is printed at the end (wall time from connect
// to the AUTHORIZE answer).
//
// PING -> PONG on a ready session (plain, its event loop on a thread of its own): the server
// writes 1 or 1,000 PING lines at once and reads as many PONGs, beside the same exchange with a
// socat echo over the same loopback (lines as long as the agent's PONG both ways: the least a
// peer that only answers can cost). Wall time. One PING with the agent's log set up as its
// program does (a file sink) at Debug beside the same at Warning, in the processor time of the
// session's event loop thread (what the log costs the command path itself; the machine's noise
// stays out); the lines written per PING are a counter.
#include "ratio.hpp"
#include "session_outcome.hpp"

#include <ov/core/inventory.hpp>
#include <ov/core/logger.hpp>

#include <framework/log.hpp>
#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/c2s/challenge.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_key.hpp>
#include <runtime/sys/startup.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

// Reads CR LF terminated lines from a socket.
class line_reader_t {
public:
    explicit line_reader_t(int fd) : fd_(fd) {}
    // The next line with its CR LF; empty at the end of the stream.
    std::string next()
    {
        for (;;) {
            if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string line = buffer_.substr(0, end + 2);
                buffer_.erase(0, end + 2);
                return line;
            }
            char block[4096];
            const ssize_t n = ::recv(fd_, block, sizeof block, 0);
            if (n <= 0)
                return {};
            buffer_.append(block, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void no_delay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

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
        const auto read = [&] {
            lines.push_back(in.next());
            return lines.back();
        };
        if (!write_all(fd, "0 PROTOCOL 3 63 AGENT,FL:OVSUITE\r\n"))
            return false;
        read();
        const std::string sign_message = read();
        if (!write_all(fd, "1 SIGNATURE " + signature_of(sign_message) + "\r\n"))
            return false;
        read();
        if (!write_all(fd, "2 CHALLENGE 0123456789abcdef\r\n"))
            return false;
        read();
        if (!write_all(fd, "3 AUTHORIZE OK 1 2\r\n"))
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
        for (std::string line = read(); !line.empty() && line.find(" STOP") == std::string::npos; line = read()) {}
        std::lock_guard<std::mutex> guard(mutex_);
        client_lines_ = std::move(lines);
        return false;
    }

    // The SIGNATURE parameters over the eight words of "N SIGNMESSAGE w0 .. w7".
    std::string signature_of(const std::string& line) const
    {
        const auto at = line.find("SIGNMESSAGE ");
        if (at == std::string::npos)
            return {};
        const auto params =
            network::proto::split_params(runtime::lstr_t(line.substr(at + 12, line.size() - at - 14)), true);
        network::proto::c2s::challenge_t words, r, s;
        std::size_t position = 0;
        network::proto::c2s::parse_challenge(params, position, words);
        key_->sign(words.data(), r.data(), s.data());
        std::string text;
        for (const auto* half : {&r, &s})
            for (std::uint32_t word : *half) {
                char hex[10];
                std::snprintf(hex, sizeof hex, "%s%08x", text.empty() ? "" : " ", word);
                text += hex;
            }
        return text;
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

void BM_BareExchangeOfTheSameBytes(benchmark::State& state)
{
    auto lines = server().client_lines();
    if (lines.size() < 5) {
        // The measured benchmark records the agent's lines; it runs first.
        state.SkipWithError("run BM_SessionConnectToReady first (it records the agent's lines)");
        return;
    }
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
        in.next();                                // PROTOCOL
        write_all(fd, lines[0] + lines[1]);       // PROTOCOL, SIGNMESSAGE
        in.next();                                // SIGNATURE
        write_all(fd, lines[2]);                  // START
        in.next();                                // CHALLENGE
        write_all(fd, lines[3]);                  // LOGIN
        const bool answered = !in.next().empty(); // AUTHORIZE
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        write_all(fd, lines[4]); // STOP
        while (!in.next().empty()) {}
        ::close(fd);
        if (!answered) {
            state.SkipWithError("no AUTHORIZE answer");
            break;
        }
    }
}
BENCHMARK(BM_BareExchangeOfTheSameBytes)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

// The agent's log as its program sets it up: the bridge of the runtime's log into the
// process-wide log (made with the agent object) and its log thread, a file sink, the threshold of
// the settings' level.
class agent_log_t {
public:
    explicit agent_log_t(int threshold) : dir_("session-ready-bench")
    {
        (void)runtime::switches();
        agent_ = ov_inventory_t::create(io_);
        ov_logger_t::start_writer();
        const int fd = ::open(dir_.file("agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        sx_log_set_sink(std::make_shared<sx_file_log_t>(fd, true));
        set_threshold(threshold);
    }
    ~agent_log_t()
    {
        ov_logger_t::stop_writer();
        set_threshold(SX_LOG_NOTICE);
        sx_log_set_sink(sx_log_console_sink());
        agent_.reset();
    }
    agent_log_t(const agent_log_t&) = delete;
    agent_log_t& operator=(const agent_log_t&) = delete;

    // The lines written so far; the log thread writes what waits first.
    std::size_t lines()
    {
        ov_logger_t::stop_writer();
        std::ifstream in(dir_.file("agent.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        ov_logger_t::start_writer();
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

BENCH_RATIO_WALL(BM_SessionConnectToReady, BM_BareExchangeOfTheSameBytes);
BENCH_RATIO_WALL(BM_PingPong, BM_SocatEcho);
BENCH_RATIO_WALL(BM_PingPongAtDebug, BM_PingPongAtWarning);
BENCH_RATIO_MAIN();
