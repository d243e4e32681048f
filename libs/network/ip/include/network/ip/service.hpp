// Port texts, stale Unix-domain socket files.
#pragma once

#include <cstdint>

#include <boost/asio/local/stream_protocol.hpp>

#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

namespace network::ip {
// The port of a text: a number (base by prefix: "0x" hexadecimal, "0"
// octal) below 65536, else a service name of the system's database for the
// protocol ("tcp" or "udp").  Raises spec_parse_error.
std::uint16_t service_port(const runtime::lstr_t& text, const char* protocol);
} // namespace network::ip

namespace network::stream {
// Removes a stale socket file of ours before a listening socket binds the
// endpoint's path: only a Unix-domain socket owned by the effective user is
// removed; links, other files and other users' sockets stay (WARNING line).
// Never raises.
void remove_old_socket(runtime::logging::subsystem_id_t subsystem,
                       const boost::asio::local::stream_protocol::endpoint& endpoint);
} // namespace network::stream
