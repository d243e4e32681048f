// Helpers of the connection-layer tests: an event loop on its own thread, a
// recorder of layer events with bounded waits, free and refusing loopback
// ports, and peer programs (python3, socat, ncat) whose output is watched.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "netns.hpp"
#include "network/layers/discovery_layer.hpp"
#include "network/layers/transport_layer.hpp"

namespace layers_test {

using namespace std::chrono_literals;

// An io_context run by one thread until the loop is dropped.
class loop {
public:
    loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~loop()
    {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;
    boost::asio::any_io_executor executor() { return boost::asio::any_io_executor(io_.get_executor()); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// One event as text: "connected", "failed <reason>", "disconnected <reason>",
// "recv <bytes>", "handshake".
class recorder : public network::discovery_layer_events {
public:
    void on_connected(bool ok, const std::string& reason) override { push(ok ? "connected" : "failed " + reason); }
    void on_disconnected(const std::string& reason) override { push("disconnected " + reason); }
    void on_recv(network::request_queue& data) override
    {
        std::string text;
        data.copy_to(text);
        std::lock_guard<std::mutex> g(m_);
        received_ += text;
        cv_.notify_all();
    }
    void on_handshake_done() override { push("handshake"); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    // Waits up to `limit` for at least n events.
    bool wait_events(std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return events_.size() >= n; });
    }
    // Waits until the received bytes contain the text.
    bool wait_received(const std::string& text, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return received_.find(text) != std::string::npos; });
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }

private:
    void push(std::string event)
    {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(std::move(event));
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::string received_;
};

// A loopback port where nobody listens: bound and closed again.
inline unsigned short refusing_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string read_all(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A peer program with its output in a file of the scratch directory.
class peer {
public:
    explicit peer(std::string output) : output_(std::move(output)) {}
    bool start(const std::vector<std::string>& argv, std::string& why) { return child_.start(argv, output_, why); }
    // Waits (bounded) until the output contains the text.
    bool wait_output(const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string output() { return read_all(output_); }
    // The number after "port " in the output, once written; 0 on time-out.
    unsigned short port()
    {
        if (!wait_output("port "))
            return 0;
        if (!wait_output("\n"))
            return 0;
        const std::string text = output();
        return static_cast<unsigned short>(std::stoi(text.substr(text.find("port ") + 5)));
    }
    void stop() { child_.stop(); }
    pid_t pid() const { return child_.pid(); }

private:
    std::string output_;
    test_netns::child_t child_;
};

inline std::string stream_peer_script() { return AGENT_STREAM_PEER; }

// A TCP listener on 127.0.0.1 at a free port, socat or ncat, each echoing
// every connection through cat.  `port` is 0 when it
// could not be started.
class listener {
public:
    enum kind { socat, ncat };
    listener(kind k, const std::string& dir)
        : peer_(dir + (k == socat ? "/socat-" : "/ncat-") + std::to_string(++count_))
    {
        port = refusing_port();
        const std::string p = std::to_string(port);
        std::vector<std::string> argv = k == socat
            ? std::vector<std::string>{"socat", "-d", "-d", "TCP-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr,fork",
                                       "EXEC:cat"}
            : std::vector<std::string>{"ncat", "-v", "-l", "-k", "-e", "/bin/cat", "127.0.0.1", p};
        std::string why;
        if (!peer_.start(argv, why) || !peer_.wait_output(k == socat ? "listening on" : "Listening on"))
            port = 0;
    }
    unsigned short port = 0;

private:
    static inline int count_ = 0;
    peer peer_;
};

// "tcp/127.0.0.1:<port>" and its endpoint text "tcp://127.0.0.1:<port>".
inline std::string tcp_spec(unsigned short port) { return "tcp/127.0.0.1:" + std::to_string(port); }
inline std::string tcp_text(unsigned short port) { return "tcp://127.0.0.1:" + std::to_string(port); }

} // namespace layers_test
