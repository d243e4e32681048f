// The transport layer: the lowest layer of a connection to the server.
//
// It owns at most one data socket at a time (TCP or Unix-domain, plain, later
// switched to TLS in place by ssl_handshake), opens it towards one endpoint,
// keeps a name for log lines, counts traffic, drops the connection when
// nothing arrives for the idle time, and reports to exactly one subscriber.
// It does no framing: every received block goes upward unchanged, as one
// request of a request queue that refers to the block.
//
// Threads: socket callbacks, the idle timer and the posted timer tasks run on
// the transport's strand; the operations may be called from any thread (the
// upper layers call them from their strand work).  Events are emitted from
// inside those callbacks, never under the transport's lock.  Every callback
// registered elsewhere holds the transport weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "network/discovery/layer_common.hpp"
#include "network/ip/interfaces.hpp"
#include "network/queue/request.hpp"
#include "network/strand/strand.hpp"
#include "network/stream/data_socket.hpp"
#include "network/stream/factories.hpp"
#include "network/timers/steady.hpp"
#include "runtime/sys/lock.hpp"

namespace network {

// What the transport reports.  The discovery layer implements it, and the
// layer above the discovery layer gets the same events (discovery_layer_events).
class transport_layer_events {
public:
    // A connection attempt ended: ok with an empty reason when connected,
    // else not ok with the reason of the failure.
    virtual void on_connected(bool ok, const std::string& reason) = 0;
    // An established connection ended; the reason is empty after a local
    // close, "nothing received for 60 s" after an idle time-out.
    virtual void on_disconnected(const std::string& reason) = 0;
    // Data arrived; the receiver may take requests out of the queue, the
    // rest is released afterwards.
    virtual void on_recv(request_queue& data) = 0;
    // A handshake started by ssl_handshake completed.
    virtual void on_handshake_done() = 0;
    virtual ~transport_layer_events() = default;
};

// The counters of a transport, over its whole life.
struct transport_stats_t {
    std::uint32_t receive_events = 0;   // read completions delivered
    std::uint32_t send_completions = 0; // send completions reported by sockets
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
};

class transport_layer : public std::enable_shared_from_this<transport_layer> {
    struct private_tag {};

public:
    using sh_context = std::shared_ptr<tls::context>;
    using done_t = std::function<void()>;

    // A transport on the executor with its own copy of the settings (idle
    // time-out, TLS context, handshake-failure function, strand: a new one on
    // the executor when the settings have none).
    static std::shared_ptr<transport_layer> create(boost::asio::any_io_executor executor,
                                                   const layer_common_t& settings);

    transport_layer(private_tag, boost::asio::any_io_executor&& executor, const layer_common_t& settings);
    ~transport_layer();
    transport_layer(const transport_layer&) = delete;
    transport_layer& operator=(const transport_layer&) = delete;

    // Sets the one receiver of the events (held weakly), replacing an earlier one.
    void subscribe(const std::weak_ptr<transport_layer_events>& events);

    // Starts connecting a plain socket to the endpoint; the outcome arrives
    // as on_connected.  Makes the default TLS context first when there is
    // none.  Errors of the socket factory pass to the caller; nothing is
    // stored then.
    void connect(const stream::stream_endpoint& endpoint);
    // Adopts a connected socket: no on_connected; the idle timer starts.
    void attach(const stream::stream_socket_ptrs& socket);
    // Closes the connection: on_disconnected (reason) when it was
    // established, else on_connected (false, reason or the ECONNABORTED
    // text).  Nothing without a socket, so two calls report once.
    void disconnect(const std::string& reason);

    // Sends the queue; `done` (may be empty) runs once all of it was taken
    // for sending.  Dropped without a socket.
    void async_send(request_queue&& queue, done_t done);
    // Sends the queue plain, then starts TLS on the open connection; data
    // sent meanwhile goes after the handshake.  `done` runs once everything
    // before it was taken for sending.  Nothing without a socket; raises
    // network_exception when no TLS context is set.
    void ssl_handshake(request_queue&& queue, done_t done);
    // Stops reading from the current socket after the block being delivered,
    // or reads on (socket set_reading); a new socket reads.
    void set_reading(bool on);
    // The TLS context of the current socket and of later ones.
    void set_tls_context(const sh_context& context);
    // Reaches sockets made afterwards; the current one keeps its function.
    void set_handshake_failure_handler(done_t handler);

    // Both are posted onto the strand and return at once.  A time-out of
    // INT64_MAX means never.  Sending does not restart the timer.
    void set_idle_timeout(std::int64_t timeout);
    void restart_idle_timer();

    // The socket's name, else the stored one ("<unbound>", or the last
    // socket's name and "/dead").
    std::string name() const;
    void reset_name();
    // The socket's peer text; "<unbound>" without a socket.
    std::string socket_text(bool with_scheme, bool with_name, bool with_port) const;
    // The hardware address of the interface the socket's local address
    // belongs to (a fresh listing when the list is empty); "" without a socket.
    std::string socket_text(const utils::interface_list& interfaces) const;
    const sh_strand& strand() const noexcept { return strand_; }
    // The counters, the byte totals including the current socket's.
    void statistics(transport_stats_t& out) const;
    // runtime::now at the last connect report or attach; 0 before.
    std::int64_t connected_since() const;

private:
    bool on_socket_connected(const stream::sh_data_socket& socket);
    bool on_socket_recv(const stream::shared_data& data);
    void on_socket_disconnected(const std::string& reason);
    bool on_socket_sent(unsigned long bytes);
    void on_socket_handshake_done();
    void on_idle_timeout(const boost::system::error_code& error, const timers::sh_steady& timer);

    // Registers the sent, handshake-done and handshake-failure callbacks;
    // under the lock.
    void register_callbacks(const stream::sh_data_socket& socket);
    stream::data_socket_args socket_args(bool with_connect);
    void end_connection(const std::string& reason);
    void on_disconnected_int(const std::string& reason);
    void start_idle_timer();
    void apply_idle_timeout(std::int64_t timeout);
    std::shared_ptr<transport_layer_events> subscriber() const;

    boost::asio::any_io_executor executor_;
    sh_strand strand_;
    std::int64_t idle_timeout_;
    sh_context tls_context_;
    done_t handshake_failure_handler_;
    stream::sh_data_socket socket_;
    mutable runtime::spinlock_t lock_;
    timers::sh_steady idle_timer_;
    std::weak_ptr<transport_layer_events> subscriber_;
    std::atomic<std::uint32_t> receive_events_{0};
    std::atomic<std::uint32_t> send_completions_{0};
    std::atomic<std::uint64_t> bytes_received_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    std::string name_;
    std::int64_t connected_since_ = 0;
    bool connected_ = false;
};

using sh_transport_layer = std::shared_ptr<transport_layer>;

} // namespace network
