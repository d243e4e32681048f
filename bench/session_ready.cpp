// Connect-to-ready of the session layer over the whole connection stack, against an in-process
// scripted server on loopback (PROTOCOL, the signature of the agent's challenge, CHALLENGE,
// AUTHORIZE OK), beside a bare socket exchange of the same bytes: a client that writes the lines
// the agent wrote last time and reads the server's, without parsing or cryptography on its side.
// The server does the same work for both; the ratio is printed at the end (wall time from connect
// to the AUTHORIZE answer).
#include "ratio.hpp"
#include "session_outcome.hpp"

#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/c2s/challenge.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_key.hpp>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
            play(fd);
            ::close(fd);
        }
    }

    void play(int fd)
    {
        line_reader_t in(fd);
        std::vector<std::string> lines;
        const auto read = [&] {
            lines.push_back(in.next());
            return lines.back();
        };
        if (!write_all(fd, "0 PROTOCOL 3 63 AGENT,FL:OVSUITE\r\n"))
            return;
        read();
        const std::string sign_message = read();
        if (!write_all(fd, "1 SIGNATURE " + signature_of(sign_message) + "\r\n"))
            return;
        read();
        if (!write_all(fd, "2 CHALLENGE 0123456789abcdef\r\n"))
            return;
        read();
        if (!write_all(fd, "3 AUTHORIZE OK 1 2\r\n"))
            return;
        // Until the client's STOP or its close.
        for (std::string line = read(); !line.empty() && line.find(" STOP") == std::string::npos; line = read()) {}
        std::lock_guard<std::mutex> guard(mutex_);
        client_lines_ = std::move(lines);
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
};

server_t& server()
{
    static server_t made;
    return made;
}

void BM_SessionConnectToReady(benchmark::State& state)
{
    boost::asio::io_context loop;
    network::proto::c2s::connection_settings_t settings;
    settings.public_keys.push_back(server().key());
    settings.login = "station-1";
    settings.password = "s3cret";
    settings.my_compress_trafic = 0;
    settings.my_crypt_trafic = 0;
    settings.try_next_server = false;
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

} // namespace

BENCH_RATIO_WALL(BM_SessionConnectToReady, BM_BareExchangeOfTheSameBytes);
BENCH_RATIO_MAIN();
