#pragma once
// What the geolocation sender reports: the host's global IPv4 addresses, and its GEOLOCATION line.

#include <network/ip/interfaces.hpp>
#include <network/queue/request.hpp>

#include <cstdint>
#include <string>

namespace network::proto::a2s {

// False for 0.0.0.0 and the private, shared, link-local, loopback, multicast and reserved, and
// documentation blocks (10/8, 172.16/12, 192.168/16, 100.64/10, 169.254/16, 127/8, 224/3,
// 192.0.2/24, 198.51.100/24, 203.0.113/24). The address in host byte order.
bool is_global_ipv4(std::uint32_t address) noexcept;

// The dotted texts of the global IPv4 addresses on interfaces that are up and not loopback,
// sorted as texts and joined by single blanks; empty when there is none.
std::string global_ipv4_payload(const utils::interface_list& interfaces);

// The report type of the address list.
inline constexpr std::int32_t geo_report_addresses = 3;

// "GEOLOCATION", the report type, the request identifier and the payload (both raw texts), each
// after one blank; CR LF. No body.
request_queue geolocation_line(const std::string& request_id, const std::string& payload, std::int32_t type);

} // namespace network::proto::a2s
