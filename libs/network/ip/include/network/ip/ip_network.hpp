// IPv4 and IPv6 networks (an address and a prefix length) and their parsers.
// Stateless; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"

namespace network::ip {

// What the network parsers throw instead of their exceptions when the caller
// asks for codes.
enum network_parse_errors_t : int {
    bad_prefix_number = 3,
    bad_ip4_address = 4,
    bad_ip6_address = 5,
    ip4_prefix_too_long = 6,
    ip6_prefix_too_long = 7,
};

struct ip4_network_t {
    std::uint32_t address = 0; // first octet in the most significant byte
    std::uint8_t prefix = 0;   // 0..32

    // True when every address of `other` lies in this network: this prefix is
    // 0, or `other` is not wider and both agree in the first `prefix` bits.
    bool contains(const ip4_network_t& other) const noexcept;
    // "a.b.c.d/prefix"
    void append_text(std::string& out) const;
};

struct ip6_network_t {
    std::array<std::uint8_t, 16> address{}; // network byte order
    std::uint8_t prefix = 0;                // 0..128

    bool contains(const ip6_network_t& other) const noexcept;
    // "[address]/prefix"; the system error text stands between the brackets
    // when the address cannot be written.
    void append_text(std::string& out) const;
    // True for ::ffff:a.b.c.d/96 and longer; `out` then receives a.b.c.d with
    // the prefix less 96.
    bool mapped_ip4(ip4_network_t& out) const noexcept;
};

// "address[/prefix]" with the prefix `default_prefix` when none is written.
// IPv4: dotted quad, one decimal number, or a "0x" number (the number's low
// 32 bits), optionally in parentheses.  IPv6: optionally in brackets, a
// "%scope" ignored.  Failures raise ip_format_exception (bad address) or
// ip_network_format_exception (bad prefix); with `codes` they throw the
// network_parse_errors_t value instead.
void parse_ip4_network(ip4_network_t& out, runtime::lstr_t text, unsigned default_prefix, bool codes);
void parse_ip6_network(ip6_network_t& out, runtime::lstr_t text, unsigned default_prefix, bool codes);

} // namespace network::ip
