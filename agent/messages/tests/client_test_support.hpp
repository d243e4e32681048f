#pragma once
// A client program's end of the local client link, for the messages tests: a blocking Unix
// socket with a receive time-out, also one connected by another user.

#include <ovagent_client_ipc.pb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <grp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace messages_test {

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

} // namespace messages_test
