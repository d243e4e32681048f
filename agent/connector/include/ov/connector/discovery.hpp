#pragma once
// The discovery responder: when the settings ask for it, the network library's datagram
// discovery server listens where the enterprise discovery setting says, and every request it
// lets through gets the station's answer:
//
//   0x00 0x01, the newbie ID text (no length, no terminator), the payload bytes
//
// The payload is what the statistics manager last handed over (its installed components, one
// 4-byte big-endian code each); it outlives reconfigurations.
//
// Threads: every operation runs on the agent's event-loop thread, as do the server's calls of
// on_request; nothing here locks.

#include <network/udp/buffer.hpp>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

namespace network::discovery {
class server;
}

// What the responder reads of the agent at each configuration and each answer.
struct ov_discovery_links_t {
    std::function<bool()> enabled;          // the agent setting `discovery`
    std::function<std::string()> setting;   // the enterprise configuration's discovery text
    std::function<std::string()> newbie_id; // the server connection's newbie ID, at answer time
};

class ov_discovery_t : public std::enable_shared_from_this<ov_discovery_t> {
public:
    // Disabled: no server, no setting text, an empty payload.
    static std::shared_ptr<ov_discovery_t> create(boost::asio::io_context& io_context, ov_discovery_links_t links);
    ~ov_discovery_t();

    ov_discovery_t(const ov_discovery_t&) = delete;
    ov_discovery_t& operator=(const ov_discovery_t&) = delete;

    // Called at every application of settings. Disabled (setting `discovery` off, an empty text,
    // or "NONE" in any letter case): the server goes. Enabled: a new text gets a new server in
    // place of the old one; the same text keeps the running one. A text that cannot be parsed,
    // or a server that cannot be made, is logged ("Couldn't run discovery service: ...") and
    // changes nothing, so the next configuration tries it again. Never throws for either.
    void configure(bool first_time);

    // Replaces the payload with a copy of the bytes; the next answer carries it.
    void set_payload(const std::string& payload);

    // The answer to one request (its content is not looked at); never null.
    network::ip::sh_vbuffer on_request();

    // Whether a server is listening, and the text it was made from (empty when none).
    bool listening() const noexcept { return server_ != nullptr; }
    const std::string& setting_text() const noexcept { return text_; }

private:
    ov_discovery_t(boost::asio::io_context& io_context, ov_discovery_links_t links);

    boost::asio::io_context& io_context_;
    ov_discovery_links_t links_;
    // The setting text the running server was made from; empty while none runs.
    std::string text_;
    // Calls on_request of this object directly: it is released before this object goes, and
    // once released it calls nothing.
    std::shared_ptr<network::discovery::server> server_;
    std::string payload_;
};
