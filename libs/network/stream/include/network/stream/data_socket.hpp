// A data socket: one connected byte stream (TCP or Unix-domain, plain or
// TLS) as the connection layers see it.  Made only by the factories
// (factories.hpp) and the listening sockets (listen_socket.hpp).
//
// Events reach the owner through the callbacks and handlers set here; all of
// them run on the socket's strand.  The disconnected handler is called at
// most once, with the recorded error text ("" when none); the owner then
// calls `close`.  Every operation may be called from any thread, except
// that `flush` refuses the socket's own event-loop threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/ip/interfaces.hpp"
#include "network/ip/sockaddr.hpp"
#include "network/stream/data_buffer.hpp"

typedef struct ssl_st SSL;

namespace network::tls {
class context;
} // namespace network::tls

namespace network::stream {

class data_socket;
using sh_data_socket = std::shared_ptr<data_socket>;

// Connected (after the TLS handshake on a TLS socket): true keeps the
// connection.
using on_connected_t = std::function<bool(const sh_data_socket&)>;
// The one disconnect report, with the error text.
using on_disconnected_t = std::function<void(const std::string&)>;
// Received bytes (the buffer owns them and may be kept): false ends the
// connection.
using on_recv_callback = std::function<bool(const shared_data&)>;
// A completed write of that many bytes (all ones after a write error):
// false stops sending.
using on_sent_callback = std::function<bool(unsigned long)>;

class data_socket {
public:
    data_socket() = default;
    data_socket(const data_socket&) = delete;
    data_socket& operator=(const data_socket&) = delete;
    virtual ~data_socket() {}

    // Queues the data for writing, in order; dropped when the socket is not
    // open or has failed.
    virtual void send(const shared_data& data) = 0;
    // Waits (10-ns ticks; INT64_MAX forever) until everything sent before
    // the call is written: true when it was, false on time-out or when the
    // socket dropped it.  BUG_exception on the socket's event-loop thread.
    virtual bool flush(const std::int64_t& timeout) = 0;
    virtual void shutdown() = 0;
    // Stops everything, drops the callbacks; the descriptor is closed once
    // no handler can use it any more.
    virtual void close() = 0;
    // Switches a connected plain socket to TLS; `first` (may be empty) is
    // written plain before the handshake, data sent meanwhile after it,
    // encrypted.
    virtual void ssl_handshake(const shared_data& first) = 0;
    virtual void set_ssl_context(const std::shared_ptr<tls::context>& context) = 0;
    // The socket options: before the socket is connected, or on its
    // event-loop thread (they change the socket object's state, which its
    // reads and writes in progress use).
    virtual void set_linger(bool on, int seconds) = 0;
    virtual void set_syn_count(int count) = 0;
    virtual void set_ttl(int ttl) = 0;
    virtual void set_no_delay(bool on) = 0;
    // Stops reading after the block being delivered (the peer's sends then
    // wait in the kernel), or reads on; the last call wins.
    virtual void set_reading(bool on) = 0;
    virtual void set_on_sent_callback(const on_sent_callback& callback) = 0;
    virtual void set_on_recv_callback(const on_recv_callback& callback) = 0;
    virtual void set_on_connected(on_connected_t handler) = 0;
    virtual void set_on_disconnected(on_disconnected_t handler) = 0;
    // Called once when a later handshake (ssl_handshake) completes.
    virtual void set_on_handshake_done(std::function<void()> handler) = 0;
    // Called once when the peer's certificate is rejected.
    virtual void set_on_invalid_certificate(std::function<void()> handler) = 0;
    // active_only: speaks TLS now; else: a TLS context is configured.
    virtual bool is_secure(bool active_only) const = 0;
    virtual SSL* ssl_native_handle() const = 0;
    virtual std::string ssl_description() const = 0;
    // Scheme prefix and endpoint text with port.
    virtual std::string local_endpoint_text(bool with_name) const = 0;
    virtual std::string remote_endpoint_text(bool with_name) const = 0;
    virtual std::string peer_text(bool with_scheme, bool with_name, bool with_port) const = 0;
    virtual std::string local_mac_address(const network::utils::interface_list& interfaces) const = 0;
    // The display name of the log lines ("unconnected" until connected).
    virtual std::string name() const = 0;
    // The recorded error text, empty when none.
    virtual std::string error() const = 0;
    virtual std::uint64_t bytes_received() const = 0;
    virtual std::uint64_t bytes_sent() const = 0;
    virtual std::shared_ptr<sockaddr_t> remote_address() const = 0;
    virtual bool is_opened() const = 0;
};

} // namespace network::stream
