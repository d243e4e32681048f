// Server address texts into endpoints: the discovery setting (a datagram
// server specification) and the endpoint lists of configured servers, with
// the built-in defaults (port 2193, 127.0.0.1 or [::1], group 231.0.0.1 or
// [ff18::231.0.0.1], SRV service "zlvsr", path "/tmp/zlvsrd").  Synchronous:
// names are resolved in the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "network/ip/acl.hpp"

namespace network {

// Where a discovery responder receives, the group it joins, and who may ask.
template <typename Endpoint> struct discovery_spec {
    Endpoint endpoint = default_endpoint();
    std::optional<Endpoint> group;
    ip::acl_t acl;

private:
    static Endpoint default_endpoint()
    {
        if constexpr (std::is_same_v<Endpoint, boost::asio::ip::udp::endpoint>)
            return Endpoint(boost::asio::ip::address_v4::any(), 0);
        else
            return Endpoint();
    }
};

using ip_discovery_spec = discovery_spec<boost::asio::ip::udp::endpoint>;
using local_discovery_spec = discovery_spec<boost::asio::local::datagram_protocol::endpoint>;

// index() is the tag: 1 IP, 2 local (0 is never produced).
using datagram_server_spec = std::variant<std::monostate, ip_discovery_spec, local_discovery_spec>;

// index() is the tag: 1 TCP, 2 local stream, 4 UDP, 5 local datagram (0 and
// 3 are never produced).
using any_endpoint = std::variant<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint,
                                  boost::asio::local::stream_protocol::endpoint, boost::asio::ip::udp::endpoint,
                                  boost::asio::ip::udp::endpoint, boost::asio::local::datagram_protocol::endpoint>;

// "host[:port]" with the stream-server or the discovery-group defaults.
std::vector<boost::asio::ip::tcp::endpoint> server_stream_endpoints(std::string_view text);
std::vector<boost::asio::ip::udp::endpoint> discovery_group_endpoints(std::string_view text);

// "service[@domain]": the endpoints of every SRV target, in the resolver's order.
std::vector<boost::asio::ip::tcp::endpoint> srv_stream_endpoints(std::string_view text);

// "group[-listen]" into an IP discovery spec.
ip_discovery_spec parse_ip_discovery_spec(std::string_view text);
// One local datagram endpoint of the path ("/tmp/zlvsrd" when empty).
std::vector<boost::asio::local::datagram_protocol::endpoint> local_datagram_endpoints(std::string_view path);

// The discovery setting; raises spec_parse_error for a stream or unknown protocol.
datagram_server_spec parse_server_spec(const std::string& text);
// A server entry into the endpoints to try, in order.
std::vector<any_endpoint> parse_endpoint_list(const std::string& text);

} // namespace network
