// Host and port (or service) texts into TCP or UDP endpoints.  Numeric
// addresses are taken as they are; names go through the DNS front end, only
// for the address families that the host's interfaces carry.  Synchronous:
// the calling thread blocks for the lookups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace network::ip {

// 0: IPv4 only; 1: IPv6 only; 2: both (as split_host_port returns them).
using address_kind = int;

// Every endpoint of the host: IPv4 answers first, then IPv6.  Empty when
// nothing could be looked up and no lookup failed.
std::vector<boost::asio::ip::tcp::endpoint> resolve_tcp_endpoints(const std::string& host, std::uint16_t port,
                                                                  address_kind kind);
std::vector<boost::asio::ip::tcp::endpoint> resolve_tcp_endpoints(const std::string& host, const std::string& service,
                                                                  address_kind kind);
std::vector<boost::asio::ip::udp::endpoint> resolve_udp_endpoints(const std::string& host, std::uint16_t port,
                                                                  address_kind kind);
std::vector<boost::asio::ip::udp::endpoint> resolve_udp_endpoints(const std::string& host, const std::string& service,
                                                                  address_kind kind);

// One endpoint drawn at random from the list; raises spec_parse_error when
// there is none.
void resolve_tcp(boost::asio::ip::tcp::endpoint& out, const std::string& host, std::uint16_t port, address_kind kind);
void resolve_tcp(boost::asio::ip::tcp::endpoint& out, const std::string& host, const std::string& service,
                 address_kind kind);
void resolve_udp(boost::asio::ip::udp::endpoint& out, const std::string& host, std::uint16_t port, address_kind kind);
void resolve_udp(boost::asio::ip::udp::endpoint& out, const std::string& host, const std::string& service,
                 address_kind kind);

} // namespace network::ip
