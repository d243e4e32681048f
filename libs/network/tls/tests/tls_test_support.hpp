// Helpers of the TLS tests: a small PKI made with the openssl tool, queues
// from and to bytes, an engine pair pumped in memory, and OpenSSL's own
// s_server and s_client run as the other side over a Unix socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_test_support.hpp"
#include "network/queue/factories.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"

namespace tls_test {

using crypto_test::read_all;
using crypto_test::run;
using crypto_test::write_all;

inline network::request_queue queue_of(const std::string& bytes)
{
    network::request_queue q;
    q.append(network::queue::make_string_request(std::string(bytes)));
    return q;
}

// The bytes of every request, in order; the queue is emptied.
inline std::string take_text(network::request_queue& q)
{
    std::string text;
    while (!q.empty()) {
        network::request_queue one = q.pop_front();
        const auto bytes = one.front()->view();
        text.append(bytes.first, bytes.second);
    }
    return text;
}

// The bytes of each request; the queue is emptied.
inline std::vector<std::string> take_pieces(network::request_queue& q)
{
    std::vector<std::string> pieces;
    while (!q.empty()) {
        network::request_queue one = q.pop_front();
        const auto bytes = one.front()->view();
        pieces.emplace_back(bytes.first, bytes.second);
    }
    return pieces;
}

// EC P-256 certificates made once per test program: a CA, a server
// certificate it issued (with its PEM key) and an unrelated CA.
class pki {
public:
    static const pki& get()
    {
        static pki* made = new pki; // lives for the test program
        return *made;
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    pki()
    {
        const std::string d = dir_.file("");
        run("cd '" + d + "' && " +
            "openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null && "
            "openssl req -x509 -new -key ca.key -subj /CN=TestCA -days 2 -out ca.pem "
            "-addext basicConstraints=critical,CA:TRUE 2>/dev/null && "
            "openssl ecparam -name prime256v1 -genkey -noout -out other.key 2>/dev/null && "
            "openssl req -x509 -new -key other.key -subj /CN=OtherCA -days 2 -out other.pem 2>/dev/null && "
            "openssl ecparam -name prime256v1 -genkey -noout -out server.key 2>/dev/null && "
            "openssl req -new -key server.key -subj /CN=server -out server.csr 2>/dev/null && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-out server.pem 2>/dev/null");
    }
    crypto_test::scratch_dir dir_;
};

// A server context of the PKI's server certificate (file form, PEM key).
inline std::shared_ptr<network::tls::context> ec_server_context(runtime::lstr_t session_id_context = {},
                                                                runtime::lstr_t ticket_key = {})
{
    const pki& p = pki::get();
    const std::string cert = p.file("server.pem"), key = p.file("server.key");
    return network::tls::create_server_context(runtime::lstr_t(cert), runtime::lstr_t(key), session_id_context,
                                               ticket_key, runtime::lstr_t());
}

// Moves ciphertext between two engines until neither has anything to send;
// the plaintext each receives is appended to its queue.
inline void pump(network::tls::engine& client, network::tls::engine& server, network::request_queue& to_server,
                 network::request_queue& client_plain, network::request_queue& server_plain)
{
    network::request_queue to_client;
    for (int round = 0; round < 20; ++round) {
        if (to_server.empty() && to_client.empty())
            return;
        server.decrypt(to_server, server_plain, to_client);
        client.decrypt(to_client, client_plain, to_server);
    }
}

// A client and a server engine that completed their handshake in memory.
struct engine_pair {
    std::shared_ptr<network::tls::engine> client, server;

    engine_pair(const std::shared_ptr<network::tls::context>& client_context,
                const std::shared_ptr<network::tls::context>& server_context, int max_version = 0)
    {
        client = client_context->create();
        server = server_context->create();
        if (max_version)
            SSL_set_max_proto_version(client->ssl(), max_version);
        network::request_queue out, plain_c, plain_s;
        client->handshake();
        client->pending_send(out, network::tls::engine::handshake_reason);
        pump(*client, *server, out, plain_c, plain_s);
    }
};

// ---- OpenSSL's own programs

// A child process with its output in a file; killed when dropped.
class child {
public:
    child(const std::vector<std::string>& argv, const std::string& output, const std::string& input = "/dev/null")
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open(input.c_str(), O_RDONLY);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~child()
    {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    // Waits up to the time-out; false when the child still runs.
    bool wait(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

inline bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (::access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline int connect_unix(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

// Carries an engine's ciphertext over a connected socket, bounded in time.
class relay {
public:
    explicit relay(int fd) : fd_(fd) {}
    ~relay()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    void send(network::request_queue& out)
    {
        const std::string bytes = take_text(out);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    // One read of what arrives within the time-out; false on time-out or end.
    bool receive(network::request_queue& in, int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        in.append(network::queue::make_string_request(std::string(buffer, static_cast<std::size_t>(n))));
        return true;
    }
    // Feeds the engine until `until` holds, the engine fails or the time is up.
    template <typename Until>
    void drive(network::tls::engine& e, network::request_queue& plain, Until until, int timeout_ms = 3000)
    {
        network::request_queue in, out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!until() && !e.handshake_fail()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !receive(in, static_cast<int>(left)))
                return;
            e.decrypt(in, plain, out);
            send(out);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace tls_test
