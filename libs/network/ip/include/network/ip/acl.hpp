// The IP access list: networks to allow and to deny, for IPv4 and IPv6, and
// the priority that settles addresses found in both lists or in neither.  A
// discovery responder checks every requester against its list.
//
// Text form, tokens separated by blanks:
//   none                                   (the whole text: the list is off)
//   Priority allow|deny
//   Allow { tcp/10.0.0.0/8 ssl://[2001:db8::]/32 ... }
//   Deny { ... }
// A new list is not in force, with the deny priority and no entries.
//
// Threads: a list is a plain value; matching only reads it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "network/ip/ip_network.hpp"
#include "runtime/text/lstr.hpp"

namespace network::ip {

struct acl_t {
    bool enabled = false;   // false: every address is admitted
    bool deny_first = true; // the priority: true "deny", false "allow"
    std::vector<ip4_network_t> allow4;
    std::vector<ip4_network_t> deny4;
    std::vector<ip6_network_t> allow6;
    std::vector<ip6_network_t> deny6;

    // Reads the text form into `out`, appending to its lists and turning it
    // on ("none" turns it off and leaves the rest).  With `out` null only the
    // structure and the entries' transport prefixes are checked.  Raises
    // BUG_exception for a bad structure and the network parsers' exceptions
    // for bad entries; what was added before the error stays.
    static void parse(runtime::lstr_t text, acl_t* out);

    // Appends "A +IP: ... -IP: ... +IPv6: ... -IPv6: ..." (D for deny-first).
    void to_text(std::string& out) const;
    // Writes the priority, allow and deny elements, one per line, indented by
    // `indent` blanks; false at the first failed write.
    bool write_xml(FILE* out, unsigned indent) const;

    // Whether the network is admitted.  An IPv4-mapped IPv6 network
    // (::ffff:a.b.c.d) is judged as that IPv4 network.
    bool allows(const ip4_network_t& network) const noexcept;
    bool allows(const ip6_network_t& network) const noexcept;
    // A transport address text ("tcp/host:port", "udp://[v6]:port", ...):
    // its host is judged; local-socket texts ("unx/...") are refused.  Raises
    // net_address_format_exception for a text without port or of unknown
    // form, and the network parsers' exceptions for a bad host.
    bool allows_address(runtime::lstr_t text) const;

    void allow(const ip4_network_t& network) { allow4.push_back(network); }
    void allow(const ip6_network_t& network) { allow6.push_back(network); }
    void deny(const ip4_network_t& network) { deny4.push_back(network); }
    void deny(const ip6_network_t& network) { deny6.push_back(network); }
    void swap(acl_t& other) noexcept;
};

} // namespace network::ip
