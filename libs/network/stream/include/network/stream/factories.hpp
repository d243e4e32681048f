// The socket factories: the only way the program makes data sockets and
// listening sockets.  Each logs what it was asked for (under
// ZLVSRD_STREAM_SOCKET_DEBUG), checks its input and returns the socket.
//
// A data socket made for connecting is prepared (callbacks set, descriptor
// open) but not started: the caller stores the pointer, then calls
// start_connect, so no event reaches an owner that does not know the socket
// yet.  Sockets over connected descriptors (from_socket, the pair) are
// reading on return.  Listening sockets are accepting on return.
//
// Failures: net_address_format_exception "empty specification", "empty
// path", "empty address"; spec_parse_error "unable to parse IP address ...";
// network_exception when a descriptor cannot be made, bound or listened on;
// BUG_exception "_ssl_ctx" for a TLS form without a context.  Threads: the
// caller's; the sockets run on the executors given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/ip/resolve.hpp"
#include "network/stream/data_socket.hpp"
#include "network/stream/listen_socket.hpp"
#include "network/stream/socket_impl.hpp"

namespace network::stream {

using sh_context = std::shared_ptr<tls::context>;

// Alternatives 0 and 1 are TCP, the last one Unix-domain; already connected.
using stream_socket_ptrs = std::variant<sh_tcp_stream, sh_tcp_stream, sh_unix_stream>;

// The settings every data-socket factory takes after its own arguments.
struct data_socket_args {
    boost::asio::any_io_executor executor;
    on_connected_t on_connected; // not used by the ready forms
    on_recv_callback on_recv;
    on_disconnected_t on_disconnected; // called once with the error text
    runtime::logging::subsystem_id_t log_subsystem;
    std::uint64_t max_read = 1024;       // upper bound of one read
    std::uint64_t max_send_chunk = 8192; // byte limit of one gathered write
};

// "unx/", "unx://", "ussl/", "ussl://", "tcp/", "tcp://", "ssl/", "ssl://"
// or a bare host and port (TCP); other protocols are refused.
sh_data_socket create_data_socket(const std::string& spec, std::uint16_t default_port, const sh_context& context,
                                  const data_socket_args& args);
sh_data_socket create_unix_data_socket(const std::string& path, const data_socket_args& args);
sh_data_socket create_unix_tls_data_socket(const std::string& path, const sh_context& context,
                                           const data_socket_args& args);
// "host[:port]" (optionally "tcp/" or "tcp://"); the default port when none.
sh_data_socket create_tcp_data_socket(const std::string& spec, std::uint16_t default_port,
                                      const data_socket_args& args);
// The host resolved (one endpoint picked at random, never retried).
sh_data_socket create_tcp_data_socket(const std::string& host, const std::string& port, std::uint16_t default_port,
                                      ip::address_kind kind, const data_socket_args& args);
sh_data_socket create_tcp_data_socket(const boost::asio::ip::tcp::endpoint& endpoint, const data_socket_args& args);
sh_data_socket create_tls_data_socket(const std::string& spec, std::uint16_t default_port, const sh_context& context,
                                      const data_socket_args& args);
sh_data_socket create_tls_data_socket(const std::string& host, const std::string& port, std::uint16_t default_port,
                                      const sh_context& context, ip::address_kind kind, const data_socket_args& args);
// The transport layer's form: TLS starts with the connection when
// ssl_enabled, else only when ssl_handshake is called.
sh_data_socket create_data_socket_from_endpoints(const stream_endpoint& endpoint, const sh_context& context,
                                                 bool ssl_enabled, const data_socket_args& args);
// Takes over a connected socket; it reads at once, no connected handler.
sh_data_socket create_data_socket_from_socket(const stream_socket_ptrs& socket, const sh_context& context,
                                              bool ssl_enabled, const data_socket_args& args);
// Two connected Unix-domain data sockets, reading at once; network_exception
// "unable to create pair of connected sockets because of %s".
std::pair<sh_data_socket, sh_data_socket> create_data_socket_pair(const on_recv_callback& first_recv,
                                                                  const on_recv_callback& second_recv,
                                                                  const data_socket_args& args);

// Starts the connect of a socket made by the connecting factories; nothing
// for an empty pointer.
void start_connect(const sh_data_socket& socket);

// The settings every listening factory takes after its own arguments.
struct listen_socket_args {
    boost::asio::any_io_executor executor;        // accepted sockets and timers
    boost::asio::any_io_executor listen_executor; // the listening descriptor
    sh_context context;                           // for accepted connections; empty: plain
    on_connected_t on_connected;
    runtime::logging::subsystem_id_t log_subsystem;
    std::uint64_t max_read = 1024;
    std::uint64_t max_send_chunk = 8192;
};

// "unx/", "unx://" or an absolute path: Unix-domain ("unx://" alone: the
// control socket); "tcp/", "tcp://" or anything else: TCP.
sh_listen_socket create_listen_socket(const std::string& spec, std::uint16_t default_port,
                                      const listen_socket_args& args);
sh_listen_socket create_unix_listen_socket(const std::string& path, const listen_socket_args& args);
// An empty host listens on 0.0.0.0, "[]" on [::0]; no port: the default.
sh_listen_socket create_tcp_listen_socket(const std::string& spec, std::uint16_t default_port,
                                          const listen_socket_args& args);
sh_listen_socket create_tcp_listen_socket(const std::string& host, const std::string& port, std::uint16_t default_port,
                                          ip::address_kind kind, const listen_socket_args& args);
sh_listen_socket create_tcp_listen_socket(const boost::asio::ip::tcp::endpoint& endpoint,
                                          const listen_socket_args& args);

// "unx:///tmp/zlvsr-<pid>-commands".
std::string control_socket_spec();
// "ssl://127.0.0.1".
const char* default_tls_loopback_spec();

} // namespace network::stream
