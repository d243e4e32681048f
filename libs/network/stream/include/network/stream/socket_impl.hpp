// The implementations of socket_iface and acceptor_iface over the event
// loop's TCP and Unix-domain stream sockets.  Made only by the data-socket
// constructors, the listening sockets and the factories.
//
// Threads: no locks; callers serialise (the data socket's strand, the
// listening socket's executor).
#pragma once

#include <memory>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/stream/socket_iface.hpp"

namespace network::stream {

using sh_tcp_stream = std::shared_ptr<tcp_stream>;
using sh_unix_stream = std::shared_ptr<unix_stream>;

template <class S> class generic_socket_impl final : public socket_iface {
public:
    using socket_type = S;
    using protocol_type = typename S::protocol_type;
    using endpoint_type = typename protocol_type::endpoint;

    // A new, unopened socket on the executor, to connect to the target.
    generic_socket_impl(runtime::logging::subsystem_id_t subsystem, const boost::asio::any_io_executor& executor,
                        const endpoint_type& target);
    // Shares an existing (connected) socket; the endpoints are read at once.
    generic_socket_impl(runtime::logging::subsystem_id_t subsystem, std::shared_ptr<S> socket);
    ~generic_socket_impl() override;

    void update_endpoints() override;
    void open(boost::system::error_code& ec) override;
    void close(boost::system::error_code& ec) override;
    void shutdown(int how, boost::system::error_code& ec) override;
    void cancel() override;
    void async_connect(std::function<void(const boost::system::error_code&)> handler) override;
    void async_wait_for_data(const wait_completion& handler) override;
    void async_read_some(char* buffer, std::size_t size, std::shared_ptr<void> owner,
                         const read_completion& handler) override;
    void async_send(const sending_bufs_seq& buffers, const send_completion& handler) override;
    std::size_t write_some(const sending_bufs_seq& buffers, boost::system::error_code& ec) override;
    std::size_t read_some(void* buffer, std::size_t size, boost::system::error_code& ec) override;
    std::size_t available(boost::system::error_code& ec) override;
    void set_non_blocking(const std::string& name) override;
    void set_linger(const std::string& name, int on, int seconds) override;
    void set_syn_count(const std::string& name, int count) override;
    void set_ttl(const std::string& name, int ttl) override;
    void set_no_delay(const std::string& name, bool on) override;
    std::string_view spec_prefix(bool tls) const override;
    std::string endpoint_text(bool local, bool with_proto, bool with_name, bool with_port) const override;
    std::string local_mac_address(const network::utils::interface_list& interfaces) const override;
    std::string remote_endpoint_text(bool with_name) const override;
    std::shared_ptr<sockaddr_t> remote_address() const override;
    std::string target_text() const override;

    S& socket() noexcept { return *socket_; }

private:
    std::shared_ptr<S> socket_;
    endpoint_type target_;
    endpoint_type remote_;
    endpoint_type local_;
};

using tcp_socket_impl = generic_socket_impl<tcp_stream>;
using unix_socket_impl = generic_socket_impl<unix_stream>;

template <class S> class generic_acceptor_impl final : public acceptor_iface {
public:
    using protocol_type = typename S::protocol_type;
    using endpoint_type = typename protocol_type::endpoint;
    using acceptor_type = boost::asio::basic_socket_acceptor<protocol_type, boost::asio::any_io_executor>;

    generic_acceptor_impl(runtime::logging::subsystem_id_t subsystem, const boost::asio::any_io_executor& executor,
                          const endpoint_type& endpoint);
    ~generic_acceptor_impl() override;

    void open(boost::system::error_code& ec) override;
    void close(boost::system::error_code& ec) override;
    void cancel() override;
    void set_reuse_address(boost::system::error_code& ec) override;
    void bind(boost::system::error_code& ec) override;
    void listen(int backlog, boost::system::error_code& ec) override;
    void async_accept(const std::shared_ptr<plain_socket>& peer,
                      std::function<void(const boost::system::error_code&)> handler) override;
    std::string listen_text() const override;
    std::string local_endpoint_text() const override;
    std::string endpoint_text() const override;
    void remove_socket_file() override;
    std::shared_ptr<plain_socket> make_peer_socket(const boost::asio::any_io_executor& executor,
                                                   const std::shared_ptr<tls::context>& context, bool ssl_enabled,
                                                   runtime::logging::subsystem_id_t subsystem, bool no_peer_name_lookup,
                                                   std::uint64_t max_read, std::uint64_t max_send_chunk) override;

private:
    acceptor_type listener_;
    endpoint_type configured_;
    bool bound_ = false;
    // The socket file this listener bound: only that file is removed at close, never one a
    // newer listener has bound at the same path meanwhile.
    dev_t file_device_ = 0;
    ino_t file_inode_ = 0;
};

using tcp_acceptor_impl = generic_acceptor_impl<tcp_stream>;
using unix_acceptor_impl = generic_acceptor_impl<unix_stream>;

// chmod 0700 of the endpoint's socket file; chmod_io_error_exception
// "unable to set socket \"%s\" permission to %0o because of %s".
void set_socket_file_mode(const boost::asio::local::stream_protocol::endpoint& endpoint);

} // namespace network::stream
