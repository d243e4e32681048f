// The discovery layer: turns the configured server address (an endpoint
// list text) into one working stream connection over its transport.
//
// The text is one line of specs separated by single blanks; a spec is an
// endpoint text, or a discovery name, "@" and an endpoint text.  Stream
// endpoints (TCP, Unix-domain) are tried in turn; a datagram endpoint (UDP,
// Unix-domain datagram) first runs a server exploration, and the servers that
// answer are tried in the order of their answers.  The reasons of all failed
// tries of one walk are collected, joined by "; ", into the one failure
// reported upward.  The layer never reconnects by itself: after a lost
// connection the layer above calls reconnect or connect_next.
//
// Threads: transport events, exploration reports and the posted failure
// reports run on the transport's strand; the operations are called by the
// layer above from its strand work.  Some failure reports (after reconnect,
// connect_next or a failed transport connect) are made while the layer's
// mutex is held: the receiver must not call back into this layer from
// on_connected synchronously.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "network/discovery/explorer.hpp"
#include "network/discovery/layer_common.hpp"
#include "network/layers/transport_layer.hpp"
#include "runtime/sys/lock.hpp"

namespace network {

// The events of the discovery layer: those of the transport, unchanged.
class discovery_layer_events : public transport_layer_events {};

class discovery_layer : public transport_layer_events, public std::enable_shared_from_this<discovery_layer> {
    struct private_tag {};

public:
    using sh_context = transport_layer::sh_context;
    using done_t = transport_layer::done_t;

    // A layer with its own copy of the discovery settings and a transport
    // made with the same settings; the layer subscribes to the transport.
    static std::shared_ptr<discovery_layer> create(boost::asio::any_io_executor executor,
                                                   const layer_common_t& settings);

    discovery_layer(private_tag, boost::asio::any_io_executor&& executor, const layer_common_t& settings);
    ~discovery_layer() override;
    discovery_layer(const discovery_layer&) = delete;
    discovery_layer& operator=(const discovery_layer&) = delete;

    // Sets the one receiver of the events (held weakly).
    void subscribe(const std::weak_ptr<discovery_layer_events>& events);

    // Starts a walk over a new endpoint list ("udp/ udp/[]" when blank).
    // The outcome arrives as on_connected.  Errors other than running out
    // of endpoints pass to the caller.
    void connect(const std::string& endpoints);
    // A new try at the current endpoint, or at the next one.  With wrap the
    // walk may start over at the first spec once when the specs run out.
    // Nothing while a try is in flight or an exploration runs.
    // reason: why the layer above gave the current endpoint up; it joins the
    // reasons of the walk's failure.
    void reconnect(bool wrap);
    void connect_next(bool wrap, const std::string& reason = std::string());
    // Adopts a connected socket; the walk is forgotten.
    void attach(const stream::stream_socket_ptrs& socket);
    // Closes the connection; the walk stays as it is.
    void close();
    // The settings of explorations started from now on.
    void update_settings(const discovery::explorer::settings& settings);

    // The transport's operations of the same names.
    void async_send(request_queue&& queue, done_t done);
    void ssl_handshake(request_queue&& queue, done_t done);
    void set_reading(bool on);
    void set_tls_context(const sh_context& context);
    void set_handshake_failure_handler(done_t handler);
    std::string name() const;
    std::string socket_text(bool with_scheme, bool with_name, bool with_port) const;
    std::string socket_text(const utils::interface_list& interfaces) const;
    const sh_strand& strand() const noexcept;
    void set_idle_timeout(std::int64_t timeout);
    void restart_idle_timer();
    void statistics(transport_stats_t& out) const;
    std::int64_t connected_since() const;

    // The transport's events (on the strand).
    void on_connected(bool ok, const std::string& reason) override;
    void on_disconnected(const std::string& reason) override;
    void on_recv(request_queue& data) override;
    void on_handshake_done() override;

private:
    void on_explored(const std::optional<discovery::explorer::record>& found, const boost::system::error_code& error,
                     const std::shared_ptr<discovery::explorer>& from);

    // The walk; all under the mutex.  Both raise no_usable_endpoints when
    // the specs are used up.
    void spec_walk(bool wrap);
    void connect_current(bool wrap);
    void add_reason(const std::string& message);
    void forget_endpoints();
    void retry(bool next, bool wrap, const std::string& reason);
    // Takes the failure text of the walk (the collected reasons, else the
    // given text) and clears the collection.
    std::string take_failure(const char* fallback);
    // The failure of the whole walk, posted onto the strand.
    void post_failure(std::string reason);
    std::shared_ptr<discovery_layer_events> upper() const;

    boost::asio::any_io_executor executor_;
    discovery::explorer::settings settings_;
    sh_transport_layer transport_;
    mutable runtime::spinlock_t upper_lock_;
    std::weak_ptr<discovery_layer_events> upper_;
    std::string error_text_;
    mutable runtime::mutex_t mutex_;
    std::vector<stream::stream_endpoint> endpoints_;
    std::size_t current_endpoint_ = 0;
    std::shared_ptr<discovery::explorer> exploration_;
    std::vector<std::string> specs_;
    std::size_t current_spec_ = 0;
    bool attempt_in_flight_ = false;
    // Set while this layer disconnects its own transport: the failed-connect
    // report of an abandoned try does not continue the walk.
    bool own_disconnect_ = false;
};

using sh_discovery_layer = std::shared_ptr<discovery_layer>;

} // namespace network
