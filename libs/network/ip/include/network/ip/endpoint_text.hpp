// Texts of endpoints and sockets for descriptions and log lines:
// tcp://192.0.2.5:2193, [fe80::1%eth0]:2193, unx:///tmp/zlvsrd, and the two
// ends of a socket joined by " -> ".
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace network::ip {

// Appends [protocol "://"] (host name | address) [":" port].  The host name
// comes from a reverse lookup, whose failure raises.  An IPv6 address stands
// in brackets; a scope is the interface name for link-local addresses whose
// interface is known, else the number.
void endpoint_text(std::string& out, const boost::asio::ip::address& address, std::uint16_t port, const char* name,
                   bool with_protocol, bool with_name, bool with_port);

std::string tcp_endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint, bool with_protocol, bool with_name,
                              bool with_port);
std::string udp_endpoint_text(const boost::asio::ip::udp::endpoint& endpoint, bool with_protocol, bool with_name,
                              bool with_port);

// [name "://"] and the path exactly as stored (an abstract name keeps its
// leading NUL byte).
template <typename LocalEndpoint>
std::string local_endpoint_text(const LocalEndpoint& endpoint, const char* name, std::size_t name_length,
                                bool with_protocol)
{
    std::string out;
    if (with_protocol) {
        out.append(name, name_length);
        out += "://";
    }
    const auto* raw = reinterpret_cast<const char*>(endpoint.data());
    const std::size_t header = sizeof(unsigned short);
    if (endpoint.size() > header)
        out.append(raw + header, endpoint.size() - header);
    return out;
}

// The address, IPv6 in brackets; only the brackets when it cannot be written.
std::string bracketed_address_text(const boost::asio::ip::address& address);

} // namespace network::ip

namespace network::stream {

using tcp_socket = boost::asio::ip::tcp::socket;
using unix_socket = boost::asio::local::stream_protocol::socket;

// Alternatives 0 and 1 are TCP, the last one Unix-domain.
using stream_endpoint = std::variant<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint,
                                     boost::asio::local::stream_protocol::endpoint>;
using stream_socket_ref = std::variant<tcp_socket*, tcp_socket*, unix_socket*>;

// The stream sockets of the data sockets: the same sockets, on boost::asio::any_io_executor.
using tcp_stream = tcp_socket;
using unix_stream = unix_socket;
using stream_stream_ref = stream_socket_ref;

std::string unix_endpoint_text(const stream_endpoint& endpoint);

// The text of the peer or of the bound address; "<not_connected>" when it
// cannot be read and "<bad_endpoint>" when it cannot be written.  A failed
// reverse lookup falls back on the address.  Never raises.
std::string remote_endpoint_text(tcp_socket& socket, bool with_protocol, bool with_name, bool with_port);
std::string local_side_endpoint_text(tcp_socket& socket, bool with_protocol, bool with_name, bool with_port);
std::string remote_endpoint_text(boost::asio::ip::udp::socket& socket, bool with_protocol, bool with_name,
                                 bool with_port);
std::string local_side_endpoint_text(boost::asio::ip::udp::socket& socket, bool with_protocol, bool with_name,
                                     bool with_port);
std::string remote_endpoint_text(unix_socket& socket, bool with_protocol, bool with_name, bool with_port);
std::string local_side_endpoint_text(unix_socket& socket, bool with_protocol, bool with_name, bool with_port);

// "local -> remote" with protocol and port; raises boost::system::system_error
// when either address cannot be read.
std::string socket_pair_text(const stream_socket_ref& socket);

} // namespace network::stream
