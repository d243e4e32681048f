#pragma once
// The client link tests' own helpers: a client program's end over a real Unix socket, and the
// fixture that serves a messages store through the acceptor on an event loop of its own.
#include "messages_test_support.hpp"

#include <test_support/temp_dir.hpp>

#include <ov/messages/client_acceptor.hpp>
#include <ov/messages/client_tie.hpp>
#include <ov/messages/server_messages_store.hpp>

#include <test_support/captured_log.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace client_link_test {

using messages_test::notification;
using test_support::temp_dir_t;

// A client program's end: blocking, with a receive time-out.
class client_t {
public:
    explicit client_t(const std::string& path) : client_t(connect_to(path)) {}
    // A connection made elsewhere (-1: none).
    explicit client_t(int fd) : fd_(fd), connected_(fd >= 0)
    {
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~client_t() { ::close(fd_); }

    // A connected socket, or -1.
    static int connect_to(const std::string& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        return -1;
    }

    // A connection of another user (uid 65534 unless told): made by a child process under that
    // uid and handed over.
    static std::unique_ptr<client_t> other_user(const std::string& path, uid_t uid = 65534)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return std::make_unique<client_t>(-1);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(1);
            int fd = connect_to(path);
            char byte = 0;
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof fd);
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
            ::_exit(fd >= 0 && ::sendmsg(pair[1], &message, 0) == 1 ? 0 : 1);
        }
        ::close(pair[1]);
        int fd = -1;
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (child > 0 && ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&message))
            std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof fd);
        ::close(pair[0]);
        if (child > 0)
            ::waitpid(child, nullptr, 0);
        return std::make_unique<client_t>(fd);
    }

    bool connected() const { return connected_; }

    void send_raw(const std::string& bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    void send(const ov::ClientMessage& message)
    {
        const std::string body = message.SerializeAsString();
        const std::uint32_t length = static_cast<std::uint32_t>(body.size());
        send_raw(std::string(reinterpret_cast<const char*>(&length), 4) + body);
    }

    void send(ov::ClientMessage::ClientMessageTag tag)
    {
        ov::ClientMessage m;
        m.set_tag(tag);
        send(m);
    }

    // Sends what the socket takes without waiting; returns how many bytes that was.
    std::size_t send_what_fits(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }

    // The next message; none at the end of the connection or after the time-out.
    std::optional<ov::ServerMessage> receive()
    {
        std::string header = read(4);
        if (header.size() != 4)
            return std::nullopt;
        std::uint32_t length = 0;
        std::memcpy(&length, header.data(), 4);
        ov::ServerMessage message;
        if (!message.ParseFromString(read(length)))
            return std::nullopt;
        return message;
    }

    // True when the agent closed the connection.
    bool closed()
    {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    std::string read(std::size_t count)
    {
        std::string out;
        char buffer[65536];
        while (out.size() < count) {
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    int fd_;
    bool connected_ = false;
};

inline std::string frame(const std::string& body)
{
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

struct ClientLink : ::testing::Test {
    std::shared_ptr<test_support::memory_log_t> log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    std::string socket_path = dir.file("client.sock");
    boost::asio::io_context io;
    bool show = true;
    ov_server_messages_store_t store{io, {[this] { return dir.path(); }, [] { return 0; }, [this] { return show; }}};
    std::shared_ptr<ov_client_acceptor_t> acceptor = std::make_shared<ov_client_acceptor_t>(
        io,
        ov_client_acceptor_links_t{[this] { return socket_path; },
                                   [this]() -> ov_server_messages_store_t& { return store; }});
    std::thread loop;

    void SetUp() override
    {
        store.configure(true);
        acceptor->configure(true);
        loop = std::thread([this] {
            auto work = boost::asio::make_work_guard(io);
            io.run();
        });
    }

    void TearDown() override
    {
        on_loop([this] { acceptor.reset(); });
        io.stop();
        loop.join();
    }

    // Runs fn on the event loop and waits for it.
    template <class Fn> void on_loop(Fn fn)
    {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The name of the n-th session made in this test ("Client 0x..").
    std::string session_name(std::size_t n)
    {
        std::vector<std::string> names;
        std::istringstream lines(log->text());
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 10 && line.compare(line.size() - 9, 9, ": Created") == 0)
                names.push_back(line.substr(2, line.size() - 11));
        return n < names.size() ? names[n] : "?";
    }

    // Makes the store busy for two seconds with the removal of one message, and returns a burst
    // that asks that removal and then 30 more requests: a session made after this call is limited
    // to two open requests and holds its reading after the first of them.
    std::string busy_store_burst()
    {
        on_loop([&] {
            show = false;
            store.configure(false);
            ov_server_messages_db_t::limits_t limits;
            limits.statement_time = std::chrono::seconds(2);
            store.set_database_limits(limits);
            show = true;
            store.configure(true);
            acceptor->set_session_limits({256 * 1024, 2, std::chrono::seconds(10)});
            store.add_server_message(notification("slow", 10));
        });
        for (int i = 0;
             i < 500 && messages_test::sqlite3(store.database_path(), "SELECT uuid FROM messages;\n") != "slow\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Removing `slow` keeps SQLite busy until the statement's time is up.
        messages_test::sqlite3(
            store.database_path(),
            "CREATE TRIGGER slow_delete BEFORE DELETE ON messages WHEN old.uuid = 'slow' BEGIN SELECT count(*) FROM "
            "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT x FROM "
            "c); END;\n");
        ov::ClientMessage remove;
        remove.set_tag(ov::ClientMessage::REMOVE_NOTIFICATIONS);
        remove.add_uuids("slow");
        ov::ClientMessage mark_all;
        mark_all.set_tag(ov::ClientMessage::MARK_AS_READ_NOTIFICATIONS_ALL);
        std::string burst = frame(remove.SerializeAsString());
        for (int i = 0; i < 30; ++i)
            burst += frame(mark_all.SerializeAsString());
        return burst;
    }

    // Waits up to five seconds for a log line.
    bool logged(const std::string& text, std::size_t count = 1)
    {
        for (int i = 0; i < 500 && log->count(text) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log->count(text) >= count;
    }
};

} // namespace client_link_test
