// Listening sockets: accept TCP or Unix-domain connections one after the
// other and hand each as a data socket to `on_connected_` (true keeps it,
// false closes it).  A failed accept restarts the loop after 10 seconds.
// Made only by the factories (factories.hpp).
//
// Threads: the accept loop runs on a strand of the listening executor;
// set_tls_context, set_numeric_texts, name and close may be called from any
// thread.  Accepted sockets run on strands of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "network/strand/strand.hpp"
#include "network/stream/atomic_shared.hpp"
#include "network/stream/close_guard.hpp"
#include "network/stream/data_socket.hpp"
#include "network/stream/plain_socket.hpp"
#include "network/stream/socket_iface.hpp"
#include "network/timers/steady.hpp"
#include "runtime/sys/lock.hpp"

namespace network::stream {

class listen_socket {
public:
    listen_socket() = default;
    listen_socket(const listen_socket&) = delete;
    listen_socket& operator=(const listen_socket&) = delete;
    virtual ~listen_socket() {}

    // The context of later accepts; empty: plain connections.
    virtual void set_tls_context(const std::shared_ptr<tls::context>& context) = 0;
    // Numeric address and port (the configured ones for a wildcard bind),
    // or the Unix path.
    virtual std::string listen_text() const = 0;
    // With protocol and host name (TCP), or the Unix path.
    virtual std::string local_endpoint_text() const = 0;
    // Names the socket by listen_text (true) or local_endpoint_text.
    virtual void set_numeric_texts(bool numeric) = 0;
    virtual std::string name() const = 0;
    // Stops accepting; the descriptor is closed (and a Unix socket file
    // removed) once no accept handler can use it.
    virtual void close() = 0;
};
using sh_listen_socket = std::shared_ptr<listen_socket>;

class plain_acceptor : public listen_socket, public std::enable_shared_from_this<plain_acceptor> {
public:
    using sh_acceptor = std::shared_ptr<acceptor_iface>;
    using sh_context = std::shared_ptr<tls::context>;

    plain_acceptor(boost::asio::any_io_executor&& executor, const sh_strand& strand, sh_acceptor acceptor,
                   const sh_context& context, on_connected_t on_connected,
                   runtime::logging::subsystem_id_t log_subsystem, std::uint64_t max_read,
                   std::uint64_t max_send_chunk);
    ~plain_acceptor() override;

    void set_tls_context(const sh_context& context) override;
    std::string listen_text() const override;
    std::string local_endpoint_text() const override;
    void set_numeric_texts(bool numeric) override;
    std::string name() const override;
    void close() override;

    // Open, "reuse address", bind, listen (backlog 128); network_exception.
    void initialize();
    // Arms one accept (nothing once closed); network_exception "unable to
    // start accepting on \"%s\" because of %s".
    void start_async_accept();

private:
    __attribute__((format(printf, 2, 3))) void trace(const char* format, ...) const;
    void accept_handler(const sh_acceptor& socket, const plain_socket::sh_plain_socket& peer,
                        const network::utils::sh_close_locker_t& locker, const boost::system::error_code& ec);
    void connect_peer(const plain_socket::sh_plain_socket& peer, const on_connected_t& connected);
    void schedule_listen_start();
    void on_listen_start_timer(const timers::sh_steady& timer, const boost::system::error_code& ec);
    static void close_step(const timers::sh_steady& timer, const sh_strand& strand, const sh_acceptor& acceptor,
                           const network::utils::sh_close_guard_t& guard, const std::string& name,
                           runtime::logging::subsystem_id_t subsystem, const boost::system::error_code& ec);
    // Runs on the strand now when already there, else posts.
    template <class Job> void on_strand(Job&& job);

    boost::asio::any_io_executor executor_;
    sh_strand strand_;
    sh_acceptor acceptor_;
    detail::atomic_shared<tls::context> context_;
    mutable runtime::spinlock_t lock_;
    on_connected_t on_connected_;
    std::string name_;
    network::utils::sh_close_locker_t locker_;
    timers::sh_steady restart_timer_;
    const std::uint64_t max_read_;
    const std::uint64_t max_send_chunk_;
    const runtime::logging::subsystem_id_t log_subsystem_;
    std::atomic<bool> numeric_texts_{true};
    std::atomic<bool> closed_{false};
    std::atomic<bool> armed_{false};
};

template <class S> class generic_acceptor : public plain_acceptor {
public:
    using plain_acceptor::plain_acceptor;
};

class tcpip_listen final : public generic_acceptor<tcp_stream> {
public:
    using generic_acceptor<tcp_stream>::generic_acceptor;
};

class unixds_listen final : public generic_acceptor<unix_stream> {
public:
    using generic_acceptor<unix_stream>::generic_acceptor;
};

namespace detail {
// The wait before a failed accept loop starts again, in 10-ns ticks: 10
// seconds.  Tests shorten it.
extern std::int64_t listen_restart_delay;
} // namespace detail

// A listening socket on the endpoint, initialized (the Unix one after
// removing a stale socket file, and with its file at mode 0700); the
// factory arms the first accept.  network_exception when the socket cannot
// be set up, chmod_io_error_exception when the file cannot get its mode.
std::shared_ptr<plain_acceptor>
make_tcpip_listen(boost::asio::any_io_executor&& executor, const boost::asio::any_io_executor& listen_executor,
                  const boost::asio::ip::tcp::endpoint& endpoint, const std::shared_ptr<tls::context>& context,
                  on_connected_t on_connected, runtime::logging::subsystem_id_t log_subsystem, std::uint64_t max_read,
                  std::uint64_t max_send_chunk);
std::shared_ptr<plain_acceptor> make_unixds_listen(boost::asio::any_io_executor&& executor,
                                                   const boost::asio::any_io_executor& listen_executor,
                                                   const boost::asio::local::stream_protocol::endpoint& endpoint,
                                                   const std::shared_ptr<tls::context>& context,
                                                   on_connected_t on_connected,
                                                   runtime::logging::subsystem_id_t log_subsystem,
                                                   std::uint64_t max_read, std::uint64_t max_send_chunk);

} // namespace network::stream
