// Endpoint specification texts: the transport prefixes ("tcp://", "udp/",
// "unx://", ...) and the parsers that split a specification into protocol,
// host, port and interface.  Stateless; callable from any thread.
//
// Grammar: [prefix] address, where an IP address is host [":" port]
// ["-" interface] with host "[v6%scope]", "(ipv4-only name)" or any text up
// to the first ":", and a Unix-domain address is the whole path.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace network {

struct spec_prefix_t {
    const char* text;
    std::size_t length;
};

// The twelve prefixes: short form (protocol "/") and long form (protocol
// "://") of tcp, udp, ssl, unx, udx and ussl.
extern const std::array<spec_prefix_t, 12> spec_prefix_table;

// Length of a leading "ssl/", "tcp/", "udp/", "ssl://", "tcp://" or "udp://";
// 0 when there is none.
std::size_t ip_spec_prefix_length(std::string_view spec);

// Raises spec_parse_error when the text carries a protocol prefix ("x://" or
// "x/"); with `strict`, also when it carries none.
void parse_spec_protocol(std::string_view spec, bool strict);

// Address kinds that split_host_port returns and resolution takes.
enum : int { host_in_parentheses = 0, host_in_brackets = 1, host_plain = 2 };

// Splits "host[:port]" into host (brackets or parentheses removed) and port:
// 1 when the host was in square brackets, 0 in parentheses, 2 otherwise.
int split_host_port(std::string_view address, std::string& host, std::string& port);

// Splits a specification with an optional "tcp/" or "tcp://" prefix; an IPv6
// host keeps its brackets.  Other prefixes are refused.
namespace stream {
int split_tcp_spec(std::string_view spec, std::string& host, std::string& port);
} // namespace stream

// Takes a leading "tcp", "udp" or "ssl" prefix (any letter case) off `spec`,
// naming its protocol, then splits the rest as split_host_port does.  Without
// such a prefix `protocol` stays as it was, and a "/" in the text is refused.
int split_ip_spec(std::string_view& spec, std::string& host, std::string& port, std::string& protocol);

// Splits a whole specification into views of it.  Without a prefix the
// protocol is "tcp"; a bracketed host keeps its brackets; a Unix-domain
// specification gives its path as host.
void parse_spec(std::string_view spec, std::string_view& protocol, std::string_view& host, std::string_view& port,
                std::string_view& iface);

} // namespace network
