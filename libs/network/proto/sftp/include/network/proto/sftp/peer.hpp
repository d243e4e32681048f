#pragma once
// What one side of an SFTP conversation needs to send: the sender that carries a finished packet
// to the peer (wrapped into an SFTP command), the name used as the first field of every log line,
// and the negotiated protocol version.

#include <network/proto/sftp/packet.hpp>
#include <network/queue/request.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace network::proto::sftp {

class peer_impl_base_t {
public:
    using send_fn_t = std::function<void(request_queue&&)>;

    // Finishes the packet, logs "%s: snd %s (#%u, %u byte%s)" at DEBUG1 of "TextProtocol/SFTP" and
    // hands it to the sender. An empty sender is a programming error (BUG_exception).
    void send(packet_t&& packet);
    // "%s: received extension \"%s\" (%s)" at DEBUG3.
    void log_extension(const std::string& name, const std::string& data) const;

    // The peer name for log lines ("" until set).
    const char* name() const noexcept { return name_ ? name_->c_str() : ""; }

    send_fn_t send_fn;
    std::shared_ptr<const std::string> name_;
    std::uint32_t version = 0;
};

// Logs "%s: rcv %s (#%u, %u byte%s)" for a received packet header.
void log_received(const char* peer, std::uint8_t type, std::uint32_t length);

} // namespace network::proto::sftp
