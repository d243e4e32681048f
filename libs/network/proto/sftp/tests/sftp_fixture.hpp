#pragma once
// A server layer over one back-end, fed with raw SFTP packets and collecting the replies; and the
// process's resident size, for the tests that bound what a body makes the server hold.

#include <network/proto/sftp/server_layer.hpp>

#include <runtime/sys/process_stats.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace sftp_test {

// Packet bytes.
struct bytes_t {
    std::string data;

    bytes_t& u8(std::uint8_t v)
    {
        data += static_cast<char>(v);
        return *this;
    }
    bytes_t& u32(std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            data += static_cast<char>(v >> s);
        return *this;
    }
    bytes_t& u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v >> 32));
        return u32(static_cast<std::uint32_t>(v));
    }
    bytes_t& str(const std::string& s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        data += s;
        return *this;
    }
    // The packet: length, type, then these bytes.
    std::string packet(std::uint8_t type) const
    {
        bytes_t p;
        p.u32(static_cast<std::uint32_t>(data.size() + 1)).u8(type);
        return p.data + data;
    }
};

inline std::uint32_t be32(const std::string& s, std::size_t at)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// A reply packet taken apart.
struct reply_t {
    std::string bytes; // the whole packet
    std::uint8_t type() const { return static_cast<std::uint8_t>(bytes[4]); }
    std::uint32_t id() const { return be32(bytes, 5); }
    std::uint32_t status() const { return be32(bytes, 9); }
    std::string message() const { return bytes.substr(17, be32(bytes, 13)); }
    std::string handle() const { return bytes.substr(13, be32(bytes, 9)); }
    std::uint32_t count() const { return be32(bytes, 9); }
};

// Sends each packet as the body of one SFTP command, in pieces of the given sizes (the rest in one
// last piece), and keeps the packets of the SFTP replies.
class harness_t {
public:
    explicit harness_t(network::proto::sftp::server_layer_t::factory_map_t factories, const std::string& backend)
        : backend_(backend)
    {
        layer_ = std::make_unique<network::proto::sftp::server_layer_t>(
            std::move(factories),
            [this](network::request_queue&& command) {
                std::string text;
                command.copy_to(text);
                commands.push_back(text);
            },
            "test-connection");
    }

    void send(const std::string& packet, const std::vector<std::size_t>& pieces = {})
    {
        auto writer = layer_->make_body_writer(backend_);
        std::size_t at = 0;
        for (std::size_t n : pieces) {
            n = std::min(n, packet.size() - at);
            writer->write(packet.data() + at, n);
            at += n;
        }
        if (at < packet.size())
            writer->write(packet.data() + at, packet.size() - at);
        writer->complete();
    }

    // A body writer of its own, for tests that feed a body piece by piece.
    std::shared_ptr<network::proto::sftp::body_writer_t<network::proto::sftp::server_t>> body()
    {
        return layer_->make_body_writer(backend_);
    }

    // Sends in random pieces.
    void send_random(const std::string& packet, std::mt19937& random)
    {
        std::vector<std::size_t> pieces;
        std::size_t left = packet.size();
        while (left > 0) {
            std::size_t n = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(left, 40))(random);
            pieces.push_back(n);
            left -= n;
        }
        send(packet, pieces);
    }

    // The SFTP packets of the replies so far (the SFTP commands' bodies), taken out.
    std::vector<reply_t> take_replies()
    {
        std::vector<reply_t> out;
        for (const auto& c : commands) {
            if (c.rfind("SFTP ", 0) != 0)
                continue;
            const std::size_t header_end = c.find("\r\n");
            out.push_back({c.substr(header_end + 2, c.size() - header_end - 4)});
        }
        commands.clear();
        return out;
    }

    reply_t one_reply()
    {
        auto replies = take_replies();
        if (replies.size() != 1)
            throw std::runtime_error("expected one reply, got " + std::to_string(replies.size()));
        return replies.front();
    }

    std::vector<std::string> commands;

private:
    std::string backend_;
    std::unique_ptr<network::proto::sftp::server_layer_t> layer_;
};

inline std::uint64_t resident_bytes()
{
    runtime::process_status_t status;
    runtime::process_status(status);
    return status.resident_size;
}

inline std::string init_packet(std::uint32_t version = 3) { return bytes_t().u32(version).packet(1); }

} // namespace sftp_test
