// Helpers of the socket tests: an event loop on its own threads, a recorder
// of a data socket's events, free loopback ports and socat as the peer.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "network/stream/data_socket.hpp"
#include "runtime/log/logging.hpp"
#include <test_support/temp_dir.hpp>

#include "tls_test_support.hpp"

namespace socket_test {

using namespace std::chrono_literals;

constexpr runtime::logging::subsystem_id_t subsystem = runtime::logging::subsystems::socket;

// An io_context run by `threads` threads until the loop is dropped.
class loop {
public:
    explicit loop(int threads = 1) : work_(io_.get_executor())
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~loop()
    {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;
    boost::asio::any_io_executor executor() { return boost::asio::any_io_executor(io_.get_executor()); }
    boost::asio::io_context& io() { return io_; }
    // Runs `f` on a thread of the loop and waits for it: what must run on a
    // socket's event-loop thread (the option setters) runs there.
    void run_on_loop(const std::function<void()>& f)
    {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// What a data socket reported, with waits bounded in time.
class recorder {
public:
    network::stream::on_connected_t connected()
    {
        return [this](const network::stream::sh_data_socket&) {
            std::lock_guard<std::mutex> g(m_);
            ++connects;
            cv_.notify_all();
            return accept_connect;
        };
    }
    network::stream::on_recv_callback receive()
    {
        return [this](const network::stream::shared_data& data) {
            std::string piece;
            data->content(piece, 0);
            std::lock_guard<std::mutex> g(m_);
            bytes += piece;
            pieces.push_back(piece.size());
            cv_.notify_all();
            return keep_reading;
        };
    }
    network::stream::on_disconnected_t disconnected()
    {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> g(m_);
            errors.push_back(text);
            cv_.notify_all();
        };
    }
    network::stream::on_sent_callback sent()
    {
        return [this](unsigned long n) {
            std::lock_guard<std::mutex> g(m_);
            if (n == ~0UL)
                ++send_failures;
            else
                sent_bytes += n;
            cv_.notify_all();
            return true;
        };
    }
    // Waits until the predicate (called under the lock) holds.
    bool wait(const std::function<bool()>& until, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, timeout, until);
    }
    template <class F> auto locked(F f)
    {
        std::lock_guard<std::mutex> g(m_);
        return f();
    }

    int connects = 0;
    std::string bytes;
    std::vector<std::size_t> pieces;
    std::vector<std::string> errors;
    std::uint64_t sent_bytes = 0;
    int send_failures = 0;
    bool accept_connect = true;
    bool keep_reading = true;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

// A loopback port that nothing listens on right now.
inline unsigned short free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True once a socket listens on the TCP port (read from /proc/net/tcp, so
// no connection is used up).
inline bool wait_listening(unsigned short port, std::chrono::milliseconds timeout = 3000ms)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::istringstream lines(test_support::read_file(table));
            std::string line;
            while (std::getline(lines, line)) {
                // "sl local_address rem_address st ...": listening is state 0A.
                std::istringstream fields(line);
                std::string sl, local, remote, state;
                fields >> sl >> local >> remote >> state;
                if (state == "0A" && (local + " ").find(wanted) != std::string::npos)
                    return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// True once a socket listens on the Unix-domain path. The file alone says too little: a server
// creates it when it binds, before it listens. Read from /proc/net/unix, whose lines are
// "Num RefCount Protocol Flags Type St Inode Path"; a listening socket has the flags 00010000.
inline bool wait_unix_listening(const std::string& path, std::chrono::milliseconds timeout = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        std::istringstream lines(test_support::read_file("/proc/net/unix"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string num, references, protocol, flags, type, state, inode, name;
            fields >> num >> references >> protocol >> flags >> type >> state >> inode >> name;
            if (flags == "00010000" && name == path)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// socat with the two addresses, its output in a file of the scratch dir.
class socat {
public:
    socat(const std::string& left, const std::string& right, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv{"socat"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(left);
        argv.push_back(right);
        child_.emplace(argv, dir_.file("socat.log"));
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string log() const { return test_support::read_file(dir_.file("socat.log")); }
    bool wait(std::chrono::milliseconds timeout) { return child_->wait(timeout); }

private:
    test_support::temp_dir_t dir_{"socat"};
    std::optional<tls_test::child> child_;
};

// Open descriptors of this process.
inline int open_descriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

} // namespace socket_test
