#pragma once
// A file-check daemon played by the test: a listening Unix socket at a path, one accepted
// connection, frames of 4-byte host-order lengths written and read without blocking, so the
// test runs the agent's event loop between the steps.

#include <quarrox_client_ipc.pb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class fake_quarrox_t {
public:
    explicit fake_quarrox_t(std::string path) : path_(std::move(path))
    {
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0;
    }
    ~fake_quarrox_t()
    {
        drop();
        if (listener_ >= 0)
            ::close(listener_);
        ::unlink(path_.c_str());
    }

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    bool connected() const { return peer_ >= 0; }

    // Takes a waiting connection (the earlier one is dropped); true when there is one.
    bool accept()
    {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        drop();
        peer_ = fd;
        return true;
    }

    void drop()
    {
        if (peer_ >= 0)
            ::close(peer_);
        peer_ = -1;
        input_.clear();
    }

    // A peer that has closed takes nothing (and raises no SIGPIPE).
    void send_raw(const std::string& bytes) { (void)!::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    void send(const qx::ServerMessage& message)
    {
        const std::string body = message.SerializePartialAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        send_raw(std::string(reinterpret_cast<const char*>(&length), 4) + body);
    }

    // The messages that arrived so far, appended to received.
    void drain()
    {
        char chunk[4096];
        for (ssize_t n; peer_ >= 0 && (n = ::read(peer_, chunk, sizeof chunk)) > 0;)
            input_.append(chunk, static_cast<std::size_t>(n));
        while (input_.size() >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, input_.data(), 4);
            if (input_.size() < 4 + length)
                break;
            qx::ClientMessage message;
            message.ParseFromString(input_.substr(4, length));
            received.push_back(message);
            input_.erase(0, 4 + length);
        }
    }

    // Takes the received messages with the tag.
    std::vector<qx::ClientMessage> take(qx::ClientMessage::ClientMessageTag tag)
    {
        drain();
        std::vector<qx::ClientMessage> hits, rest;
        for (auto& m : received)
            (m.tag() == tag ? hits : rest).push_back(m);
        received = rest;
        return hits;
    }

    std::vector<qx::ClientMessage> received;

private:
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
    bool ok_ = false;
    std::string input_;
};
