// A loopback TCP peer on a thread of its own for the tests of the layers
// above the transport: it takes one connection at a time, keeps what arrives
// on it, sends what the test gives it and closes it when told.  Every wait is
// bounded.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace layers_test {

// A listening TCP socket on 127.0.0.1 at a port the system chooses: its descriptor, or -1 when it
// could not be made; port is set only with a descriptor.
inline int listen_on_loopback(int backlog, unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

class raw_peer {
public:
    raw_peer()
    {
        listen_ = listen_on_loopback(4, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~raw_peer()
    {
        stop_ = true;
        thread_.join();
        if (conn_ >= 0)
            ::close(conn_);
        if (listen_ >= 0)
            ::close(listen_);
    }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    unsigned short port() const { return port_; }
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

    // Bytes for the current connection (or the next one when none is open).
    void send(const std::string& bytes)
    {
        std::lock_guard<std::mutex> g(m_);
        outgoing_ += bytes;
    }
    // Closes the current connection once what was given to send has gone.
    void close_connection()
    {
        std::lock_guard<std::mutex> g(m_);
        close_asked_ = true;
    }
    // What arrived on the current (or last) connection.
    std::string received()
    {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }
    std::size_t accepted()
    {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] {
            g.unlock();
            const bool result = done();
            g.lock();
            return result;
        });
    }
    bool wait_received(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return wait([&] { return received().size() >= bytes; }, limit);
    }
    bool wait_received(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return wait([&] { return received().find(text) != std::string::npos; }, limit);
    }
    bool wait_closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return wait(
            [&] {
                std::lock_guard<std::mutex> g(m_);
                return closed_by_peer_;
            },
            limit);
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {conn_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(m_);
                if (conn_ >= 0 && !outgoing_.empty())
                    fds[1].events |= POLLOUT;
            }
            ::poll(fds, conn_ >= 0 ? 2 : 1, 10);
            std::lock_guard<std::mutex> g(m_);
            if ((fds[0].revents & POLLIN) && conn_ < 0) {
                conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn_ >= 0) {
                    ++accepted_;
                    received_.clear();
                    closed_by_peer_ = false;
                }
            }
            if (conn_ < 0) {
                cv_.notify_all();
                continue;
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                const ssize_t n = ::recv(conn_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    received_.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closed_by_peer_ = true;
                    drop();
                }
            }
            if (conn_ >= 0 && !outgoing_.empty()) {
                const ssize_t n = ::send(conn_, outgoing_.data(), outgoing_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    outgoing_.erase(0, static_cast<std::size_t>(n));
            }
            if (conn_ >= 0 && close_asked_ && outgoing_.empty())
                drop();
            cv_.notify_all();
        }
    }
    // Under the lock.
    void drop()
    {
        ::close(conn_);
        conn_ = -1;
        close_asked_ = false;
        outgoing_.clear();
    }

    int listen_ = -1;
    int conn_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::string outgoing_;
    std::string received_;
    std::size_t accepted_ = 0;
    bool close_asked_ = false;
    bool closed_by_peer_ = false;
    std::thread thread_;
};

} // namespace layers_test
