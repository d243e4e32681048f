#pragma once
// The text forms of sockets where the agent writes them into its reports. Parsing and
// printing of the configuration texts belong to the framework's lexical values
// (framework/lex/network.hpp); these wrap them for one-text use.

#include <socket.pb.h>

#include <string>

namespace schema_rules {

// The configuration text of the socket: "a.b.c.d:port", "[v6]:port", or the empty text
// for an empty address. Raises when the stored address is no IP address.
std::string socket_text(const zl::IPSocket& socket);

// As socket_text, but a stored address that is no IP address is written as it is, a colon
// and the port, and a warning is logged; it never raises for that.
std::string socket_text_lenient(const zl::IPSocket& socket);

// Reads one configuration word into a socket (port 1 to 65535, address made canonical).
// Raises as the framework's lexical cast does.
zl::IPSocket parse_ip_socket(const std::string& word);

} // namespace schema_rules
