// The data socket over a socket_iface: connect or adopt, the send queue,
// reading into input blocks, TLS from the start or after ssl_handshake, and
// the one disconnect report.  tcpip_socket and unixds_socket only pick the
// protocol.  Always held by shared pointer; every asynchronous step holds
// it weakly.
//
// Threads: every handler runs on the socket's strand; the public operations
// may be called from any thread (flush not on the event loop's own).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/strand/strand.hpp"
#include "network/stream/atomic_shared.hpp"
#include "network/stream/close_guard.hpp"
#include "network/stream/data_socket.hpp"
#include "network/stream/socket_impl.hpp"
#include "network/stream/socket_queue.hpp"
#include "runtime/sys/lock.hpp"

namespace network::tls {
class engine;
} // namespace network::tls

namespace network::stream {

class plain_socket : public data_socket, public std::enable_shared_from_this<plain_socket> {
public:
    using sh_plain_socket = std::shared_ptr<plain_socket>;
    using sh_socket_iface = std::shared_ptr<socket_iface>;
    using sh_context = std::shared_ptr<tls::context>;

    // Over a socket wrapper, on the strand.  BUG_exception "_sock.get()"
    // without a wrapper.
    plain_socket(const sh_strand& strand, const sh_socket_iface& socket, const sh_context& context, bool ssl_enabled,
                 runtime::logging::subsystem_id_t log_subsystem, bool no_peer_name_lookup, std::uint64_t max_read,
                 std::uint64_t max_send_chunk, bool log_errors);
    ~plain_socket() override;

    // ---- data_socket
    void send(const shared_data& data) override;
    bool flush(const std::int64_t& timeout) override;
    void shutdown() override;
    void close() override;
    void ssl_handshake(const shared_data& first) override;
    void set_ssl_context(const sh_context& context) override;
    void set_linger(bool on, int seconds) override;
    void set_syn_count(int count) override;
    void set_ttl(int ttl) override;
    void set_no_delay(bool on) override;
    void set_reading(bool on) override;
    void set_on_sent_callback(const on_sent_callback& callback) override;
    void set_on_recv_callback(const on_recv_callback& callback) override;
    void set_on_connected(on_connected_t handler) override;
    void set_on_disconnected(on_disconnected_t handler) override;
    void set_on_handshake_done(std::function<void()> handler) override;
    void set_on_invalid_certificate(std::function<void()> handler) override;
    bool is_secure(bool active_only) const override;
    SSL* ssl_native_handle() const override;
    std::string ssl_description() const override;
    std::string local_endpoint_text(bool with_name) const override;
    std::string remote_endpoint_text(bool with_name) const override;
    std::string peer_text(bool with_scheme, bool with_name, bool with_port) const override;
    std::string local_mac_address(const network::utils::interface_list& interfaces) const override;
    std::string name() const override;
    std::string error() const override;
    std::uint64_t bytes_received() const override { return bytes_received_.load(); }
    std::uint64_t bytes_sent() const override { return bytes_sent_.load(); }
    std::shared_ptr<sockaddr_t> remote_address() const override;
    bool is_opened() const override { return opened_.load(); }

    // ---- used by the factories and the accept loop
    // Sets the callbacks, opens the descriptor (network_exception "unable to
    // create client socket because of %s"), makes the completions and runs
    // `prepare`; the connection is started by start_connect.
    static sh_plain_socket connect(sh_plain_socket socket, on_connected_t connected, const on_recv_callback& recv,
                                   on_disconnected_t disconnected,
                                   const std::function<void(const sh_plain_socket&)>& prepare);
    // For a connected descriptor: callbacks, name, completions, reading.
    static sh_plain_socket use_ready(sh_plain_socket socket, const on_recv_callback& recv,
                                     on_disconnected_t disconnected);
    // Starts the connect of a socket prepared by `connect`.
    void start_connect();
    // Name, non-blocking mode and TCP_NODELAY; the socket counts as opened.
    void finish_init();
    void create_closures();
    // Starts reading, or the TLS handshake first on a TLS socket.
    void start();

    const sh_socket_iface& socket_interface() const noexcept { return socket_; }
    const sh_strand& get_strand() const noexcept { return strand_; }

protected:
    __attribute__((format(printf, 2, 3))) void trace(const char* format, ...) const;

private:
    using read_handler_t = shared_completion<const boost::system::error_code&, std::size_t>;
    using write_handler_t = shared_completion<const boost::system::error_code&, std::size_t>;
    struct completion_deleter {
        template <class T> void operator()(T* holder) const noexcept { holder->release(); }
    };

    __attribute__((format(printf, 3, 4))) void trace_at(runtime::logging::level_t level, const char* format, ...) const;
    void set_error(const std::string& text);
    std::string error_text_now() const;
    std::string build_name() const;
    void open_client_socket();
    void on_connect_complete(const boost::system::error_code& ec, const std::string& endpoint);
    void on_disconnect();
    void process_disconnect(const std::string& text);
    void reset_callbacks();
    static void wait_close(const std::shared_ptr<void>& timer, const sh_strand& strand, const sh_socket_iface& socket,
                           const network::utils::sh_close_guard_t& guard, const boost::system::error_code& ec);
    // Drops the socket's own locker and completion holders (strand).
    void release_completions();

    // send path
    void send_later(const shared_data& data, bool raw);
    void prepare_block(bool after_new_data);
    void on_block_sent(const boost::system::error_code& ec, std::size_t bytes);
    // A write's end, whether it completed at once or later: true when the queue goes on.
    bool block_sent(const boost::system::error_code& ec, std::size_t bytes);
    void acknowledge(std::uint64_t bytes);
    // send_later from a posted job: a failure is logged, recorded and ends
    // in the disconnect report instead of reaching the event loop.
    void send_later_guarded(const shared_data& data, bool raw);
    void send_failed(const std::exception* error);

    // receive path
    void start_reading();
    void on_read_done(const boost::system::error_code& ec, std::size_t got);
    void on_read_error(const boost::system::error_code& ec);

    // TLS path
    void create_ssl_engine(const sh_context& context, const char* tag);
    void handshake_step();
    void ssl_handshake_later(const shared_data& first);
    // The delivery of one received block: none (disconnect), empty (only
    // TLS records) or the plaintext.
    shared_data tls_receive(const std::shared_ptr<ip::detail::buffer_base>& block);

    std::atomic<std::uint64_t> bytes_received_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    mutable runtime::spinlock_t handlers_lock_;
    std::string name_;
    std::string error_text_;
    mutable runtime::spinlock_t error_lock_;
    on_connected_t on_connected_;
    on_disconnected_t on_disconnected_;
    std::function<void()> on_handshake_done_;
    std::function<void()> on_invalid_certificate_;
    detail::atomic_shared<on_recv_callback> recv_callback_;
    detail::atomic_shared<on_sent_callback> sent_callback_;
    sh_strand strand_;
    sh_socket_iface socket_;
    detail::atomic_shared<tls::context> context_;
    detail::atomic_shared<tls::engine> engine_;
    detail::atomic_shared<plain_socket> handshake_keeper_;
    utils::socket_queue queue_;
    std::unique_ptr<utils::socket_queue> pending_after_handshake_;
    network::utils::sh_close_locker_t close_locker_;
    std::unique_ptr<read_handler_t, completion_deleter> read_ready_handler_;
    // The memory of the read in flight, shared with the read itself, which may outlive the socket.
    struct read_room_t {
        void* memory = nullptr;
        read_room_t() = default;
        read_room_t(const read_room_t&) = delete;
        read_room_t& operator=(const read_room_t&) = delete;
        ~read_room_t();
    };
    std::shared_ptr<read_room_t> reading_;
    std::unique_ptr<write_handler_t, completion_deleter> write_handler_;
    const std::uint64_t max_read_;
    const std::uint64_t max_send_chunk_;
    const runtime::logging::subsystem_id_t log_subsystem_;
    std::atomic<bool> has_error_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> shutdowned_{true};
    std::atomic<bool> closed_{false};
    const bool no_peer_name_lookup_;
    bool disconnect_reported_ = false;
    // Reading stopped by set_reading(false); parked: a delivery found it so
    // and no read waits (strand).
    std::atomic<bool> read_paused_{false};
    bool read_parked_ = false;
    bool writing_ = false;
    // prepare_block walks the send queue: the callbacks it runs may send (strand).
    bool preparing_ = false;
    bool handshake_finished_ = false;
    std::atomic<bool> ssl_enabled_;
    const bool log_errors_;
};

// A data socket of one protocol; its constructor makes a new strand on the
// executor and an unopened socket wrapper for the endpoint.
template <class S> class generic_socket : public plain_socket {
public:
    using endpoint_type = typename S::protocol_type::endpoint;
    using plain_socket::plain_socket;
    generic_socket(const boost::asio::any_io_executor& executor, const sh_context& context, bool ssl_enabled,
                   runtime::logging::subsystem_id_t log_subsystem, bool no_peer_name_lookup, std::uint64_t max_read,
                   std::uint64_t max_send_chunk, bool log_errors, const endpoint_type& endpoint);

private:
    generic_socket(const sh_strand& strand, const sh_context& context, bool ssl_enabled,
                   runtime::logging::subsystem_id_t log_subsystem, bool no_peer_name_lookup, std::uint64_t max_read,
                   std::uint64_t max_send_chunk, bool log_errors, const endpoint_type& endpoint);
};

class tcpip_socket final : public generic_socket<tcp_stream> {
public:
    using generic_socket<tcp_stream>::generic_socket;
};

class unixds_socket final : public generic_socket<unix_stream> {
public:
    using generic_socket<unix_stream>::generic_socket;
};

} // namespace network::stream
