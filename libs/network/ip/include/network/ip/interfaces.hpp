// The host's network addresses with their interfaces, the address families
// they cover, and the host name.  The list is taken fresh on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "network/ip/sockaddr.hpp"
#include "runtime/log/logging.hpp"

namespace network::utils {

// One address of an interface.
struct interface_t {
    sockaddr_t address;           // IPv6: scope id = interface index when the system left it 0
    sockaddr_t netmask;           // family forced to the address's; empty when none
    sockaddr_t broadcast;         // empty unless the interface broadcasts and has one
    std::string hardware_address; // "00:1a:2b:3c:4d:5e"; empty when it cannot be read
    std::string name;
    std::string description;
    std::string type;
    bool up = false;
    bool loopback = false;
    bool multicast = false;
};

using interface_list = std::list<interface_t>;

// Every address of family 0 (both), AF_INET or AF_INET6, in system order.
interface_list interfaces(unsigned family = 0);

// Bit 0 (1): some address is IPv4; bit 8 (256): some address is IPv6.
unsigned address_families();

// "Null address", dotted IPv4, "[v6%ifname]" or "Invalid address".
std::string address_text(const sockaddr_t& address);

// Writes the list under the log key; nothing for key 0.
void dump_interfaces(const interface_list& list, runtime::logging::log_key_t key);

// The host name, "localhost" when it cannot be read or is empty.
std::string host_name();

// Bytes as lower-case hexadecimal pairs joined by ":".
std::string mac_text(const unsigned char* bytes, std::size_t n);

// Assigns the hardware address of the first interface that carries the
// address (an empty list: all of the host's); `out` is left alone when none
// does.
void mac_address_of(std::string& out, const boost::asio::ip::address& address, const interface_list& list);

} // namespace network::utils
