/*
 * Reads the host's network interfaces through getifaddrs and renders addresses, MAC bytes and
 * whole lists as text. interfaces() makes one record per IPv4 or IPv6 address, so an interface
 * with several addresses appears several times under one name. address_families() and
 * mac_address_of() walk such a list, and dump_interfaces() prints one that the caller already has.
 * Nothing is cached here: a fresh call of interfaces() asks the system again.
 */
#include "network/ip/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "network/dns/address_text.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"

namespace network::utils {

namespace {

// Frees the list on every way out of interfaces(), including an exception raised after getifaddrs
// has succeeded.
struct ifaddrs_holder {
    struct ifaddrs* list = nullptr;
    ~ifaddrs_holder()
    {
        if (list != nullptr)
            freeifaddrs(list);
    }
};

// Closes the descriptor on scope exit. Zero is a valid descriptor, so -1 marks "none" and the test
// is >= 0.
struct socket_holder {
    int fd = -1;
    ~socket_holder()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The hardware address of the named interface; empty when the query fails
// (an interface without one must not hide the others).
std::string hardware_address(int fd, const char* name)
{
    struct ifreq request {};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // null-terminated even when it is cut.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    int rc;
    do {
        rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return {};
    // Six bytes of sa_data are read whatever hardware type the kernel reports in sa_family.
    return mac_text(reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data), 6);
}

} // namespace

// Family 0 asks for both IPv4 and IPv6; a value other than 0, AF_INET or AF_INET6 is a caller's
// error. Records keep the order of the system's list, and a host without matching addresses gives
// an empty list.
interface_list interfaces(unsigned family)
{
    if (family != 0 && family != AF_INET && family != AF_INET6)
        exceptions_namespace::raise_BUG_exception("proto family %u not supported", family);
    ifaddrs_holder addresses;
    int rc;
    do {
        rc = ::getifaddrs(&addresses.list);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        exceptions_namespace::raise_network_exception("unable to get list of interfaces because of %s",
                                                      runtime::errno_text(errno).c_str());
    // This socket carries no traffic: it is only the handle that the hardware address ioctl needs.
    // One serves all entries, IPv6 ones too, because the query goes by interface name.
    socket_holder query;
    do {
        query.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    } while (query.fd < 0 && errno == EINTR);
    if (query.fd < 0)
        exceptions_namespace::raise_network_exception("unable to create socket because of %s",
                                                      runtime::errno_text(errno).c_str());

    interface_list list;
    for (const struct ifaddrs* entry = addresses.list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may report an interface without an address, and the family below is read
        // through this pointer.
        if (entry->ifa_addr == nullptr)
            continue;
        const unsigned f = entry->ifa_addr->sa_family;
        // Link-layer entries are dropped here as well; the MAC comes from the ioctl instead.
        if ((f != AF_INET && f != AF_INET6) || (family != 0 && family != f))
            continue;
        interface_t record;
        record.name = entry->ifa_name;
        record.address = sockaddr_t(entry->ifa_addr);
        // A missing scope id is filled with the interface index, for any IPv6 address and not just
        // link-local ones. mac_address_of() compares against it. if_nametoindex gives 0 on
        // failure, which leaves the scope unset.
        if (f == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(record.address.data());
            if (in6->sin6_scope_id == 0)
                in6->sin6_scope_id = ::if_nametoindex(entry->ifa_name);
        }
        if (entry->ifa_netmask != nullptr) {
            // The system may leave the mask's family unset.
            sockaddr_t mask;
            // The length comes from the address family, since the mask's own family cannot be
            // relied on. The copy overwrites the family field too, so family and length must be
            // set after it.
            std::memcpy(mask.data(), entry->ifa_netmask, sockaddr_t::size_for_family(f));
            mask.set_family(static_cast<int>(f));
            mask.set_length(sockaddr_t::size_for_family(f));
            record.netmask = mask;
        }
        // The system keeps the broadcast address and a point-to-point peer address in the same
        // field, so the flag has to be tested before the pointer means a broadcast address.
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
            entry->ifa_broadaddr->sa_family == f)
            record.broadcast = sockaddr_t(entry->ifa_broadaddr);
        record.up = (entry->ifa_flags & IFF_UP) != 0;
        record.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        record.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        // Records of the same interface repeat this query and carry the same text. A failure
        // leaves the text empty and keeps the record.
        record.hardware_address = hardware_address(query.fd, entry->ifa_name);
        list.push_back(std::move(record));
    }
    return list;
}

// Gives a bit set: 1 for IPv4, 256 for IPv6, so a host with both yields 257 and one with neither
// 0. Loopback and down interfaces count too, as no flags are looked at.
unsigned address_families()
{
    unsigned families = 0;
    for (const auto& record : interfaces(0))
        families |= record.address.family() == AF_INET ? 1u : record.address.family() == AF_INET6 ? 256u : 0u;
    return families;
}

// Gives a fixed text for an empty or foreign address instead of raising, so dump_interfaces() can
// pass a netmask that was never set. The port is not part of the text.
std::string address_text(const sockaddr_t& address)
{
    std::string out;
    if (address.empty())
        return "Null address";
    if (address.family() == AF_INET) {
        network::ip::append_ipv4_text(reinterpret_cast<const sockaddr_in*>(address.data())->sin_addr.s_addr, out, true);
        return out;
    }
    if (address.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.data());
        network::ip::append_address_text(in6->sin6_addr, out, in6->sin6_scope_id);
        return out;
    }
    return "Invalid address";
}

// A zero key turns the dump off before any text is built.
void dump_interfaces(const interface_list& list, runtime::logging::log_key_t key)
{
    if (key == 0)
        return;
    runtime::logging::print(key, "Found %lu network address%s", static_cast<unsigned long>(list.size()),
                            list.size() == 1 ? "" : "es");
    for (const auto& record : list) {
        std::string scope;
        if (record.address.family() == AF_INET6)
            scope = " scopeid " +
                std::to_string(reinterpret_cast<const sockaddr_in6*>(record.address.data())->sin6_scope_id);
        // Each flag brings its own trailing comma because the hardware address follows directly,
        // as in "UP, MULTICAST, 0a:1b:2c:3d:4e:5f".
        std::string flags;
        if (record.up)
            flags += "UP, ";
        if (record.loopback)
            flags += "LOOPBACK, ";
        if (record.multicast)
            flags += "MULTICAST, ";
        const bool broadcast = !record.broadcast.empty();
        // The temporary strings behind the c_str() calls live until the whole print statement
        // ends, so the pointers stay valid during the call.
        runtime::logging::print(
            key, "  %s, %s%s, netmask %s%s%s, %s%s", record.name.c_str(), address_text(record.address).c_str(),
            scope.c_str(), address_text(record.netmask).c_str(), broadcast ? ", broadcast " : "",
            broadcast ? address_text(record.broadcast).c_str() : "", flags.c_str(), record.hardware_address.c_str());
    }
}

std::string host_name()
{
    // The buffer is zeroed and one byte is held back from gethostname, so the text is terminated
    // even if the name is cut.
    char buffer[4096]{};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return "localhost";
    return buffer;
}

// Writes two lower-case hex digits per byte with colons between, for any length: bytes 0x0A and
// 0xFF give "0a:ff", and n of 0 gives an empty text. The bytes are unsigned, which keeps the
// shifted index within 0..15.
std::string mac_text(const unsigned char* bytes, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0)
            out += ':';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The first record with the wanted address decides, even if its hardware address is empty. Without
// a match `out` keeps its old value, so the caller must preset it to tell the cases apart.
void mac_address_of(std::string& out, const boost::asio::ip::address& address, const interface_list& list)
{
    // An empty list means "look it up now". The reference below avoids copying a list that the
    // caller did supply.
    const interface_list fetched = list.empty() ? interfaces(0) : interface_list{};
    const interface_list& walk = list.empty() ? fetched : list;
    for (const auto& record : walk) {
        const int f = record.address.family();
        if (address.is_v4() && f == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(record.address.data());
            // Both sides are in network byte order, so the bytes compare without conversion.
            const auto bytes = address.to_v4().to_bytes();
            if (std::memcmp(&in->sin_addr, bytes.data(), 4) != 0)
                continue;
        } else if (address.is_v6() && f == AF_INET6) {
            // The address bytes decide; a scoped address must also be on
            // that interface.
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(record.address.data());
            const auto v6 = address.to_v6();
            const auto bytes = v6.to_bytes();
            if (std::memcmp(&in6->sin6_addr, bytes.data(), 16) != 0)
                continue;
            if (v6.scope_id() != 0 && v6.scope_id() != in6->sin6_scope_id)
                continue;
        } else {
            continue;
        }
        out = record.hardware_address;
        return;
    }
}

} // namespace network::utils
