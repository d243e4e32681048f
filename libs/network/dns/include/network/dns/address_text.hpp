// Numeric IPv4 and IPv6 address texts: parsing and printing.
//
// IPv6 texts of this library always stand in square brackets: [address], or
// [address%scope] where the scope is the interface's name when the index has
// one and the decimal index otherwise.  All functions are stateless, log
// nothing and may be called from any thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dns {

// An IPv6 address with its scope (interface index, 0 = none), as the
// resolver keeps it in answer lists and cache keys.
struct ip6pp_t {
    struct in6_addr address;
    std::int32_t scope = 0;

    explicit ip6pp_t(const struct in6_addr& a) : address(a) {}
    ip6pp_t(const struct in6_addr& a, std::int32_t s) : address(a), scope(s) {}
};

} // namespace dns

namespace network::ip {

// True when the text is a numeric IPv4 address: inet_pton's dotted quad, or
// the classic short, octal and hexadecimal forms of inet_addr (whose
// all-ones answer counts as no address).  The address is written only then.
bool parse_ipv4(const char* text, struct in_addr& out);
// parse_ipv4 as 0 (success) or -1.
int pton4(const char* text, struct in_addr& out);

// True when the text is a numeric IPv6 address, bare or in brackets, with an
// optional "%scope".  The scope is examined only when `scope` is given: a
// number (any base) or an interface name; one that names no interface, and
// the scope 0, raise exceptions_namespace::invalid_scopedid_exception.
// Without a scope text the scope is 0.  Outputs change only on success.
bool parse_ipv6_scope(const char* text, struct in6_addr& out, std::uint32_t* scope = nullptr);
// parse_ipv6_scope as 0 (success) or -1; raises as it does.
int pton6(const char* text, struct in6_addr& out, std::uint32_t* scope = nullptr);

// True when pton4 or pton6 (with the scope examined) accepts the text.
bool is_numeric_address(const std::string& text);

// Writes the dotted text of a 32-bit address into a buffer of 16 bytes and
// returns it; with network_order the value is in network byte order.
char* ipv4_text(std::uint32_t address, char* buffer, bool network_order);
void append_ipv4_text(std::uint32_t address, std::string& out, bool network_order);

// Writes "[address]" or "[address%scope]" into the buffer and returns it;
// null when the address cannot be written into `size` bytes.
char* ipv6_text(const struct in6_addr& address, char* buffer, std::size_t size, std::uint32_t scope);
// Appends the bracketed text; "[" errno text "]" when it cannot be made.
void append_address_text(const struct in6_addr& address, std::string& out, std::uint32_t scope);
// The text of a resolver IPv6 value with its scope.
void append_address_text(const dns::ip6pp_t& address, std::string& out);

} // namespace network::ip
