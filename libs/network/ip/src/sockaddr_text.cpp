/*
 * Writes socket addresses as text for IPv4, IPv6 and Unix sockets, either from a given structure
 * or from the peer or own end of a descriptor. The text is appended to the caller's string, and
 * the address family is returned, or -1 when the system call fails.
 */
#include "network/ip/sockaddr_text.hpp"

#include <netinet/in.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "network/dns/address_text.hpp"

namespace network::utils {

namespace {

constexpr std::size_t unix_path_room = sizeof(sockaddr_un::sun_path);

using name_call_t = int (*)(int, struct sockaddr*, socklen_t*);

int descriptor_address_text(int fd, name_call_t call, std::string& out)
{
    alignas(sockaddr_storage) unsigned char buffer[256];
    socklen_t length = sizeof buffer;
    int rc;
    do {
        // The call overwrites length with the size of the result, so each attempt must start from
        // the full buffer size.
        length = sizeof buffer;
        rc = call(fd, reinterpret_cast<struct sockaddr*>(buffer), &length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    return sockaddr_text(reinterpret_cast<const struct sockaddr*>(buffer), length, out);
}

} // namespace

int sockaddr_text(const struct sockaddr* address, std::size_t length, std::string& out)
{
    if (address == nullptr || length < sizeof(sa_family_t)) {
        out += "family/#0";
        return AF_UNSPEC;
    }
    const int family = address->sa_family;
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        // Copied out because the caller's bytes need not be aligned for the concrete type.
        std::memcpy(&in, address, sizeof in);
        network::ip::append_ipv4_text(in.sin_addr.s_addr, out, true);
        out += ':';
        out += std::to_string(ntohs(in.sin_port));
    } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        network::ip::append_address_text(in6.sin6_addr, out, in6.sin6_scope_id);
        out += ':';
        out += std::to_string(ntohs(in6.sin6_port));
    } else if (family == AF_UNIX) {
        const char* path = reinterpret_cast<const char*>(address) + offsetof(sockaddr_un, sun_path);
        const std::size_t room = length - offsetof(sockaddr_un, sun_path);
        const std::size_t limit = room < unix_path_room ? room : unix_path_room;
        // A length that covers the family alone is an unnamed socket. A path that starts with a
        // zero byte goes to the last branch instead.
        if (length == sizeof(sa_family_t))
            out += ":unn:";
        else if (limit > 0 && path[0] != '\0')
            out.append(path, ::strnlen(path, limit));
        else
            out += ":lnx:";
    } else {
        // An IPv4 or IPv6 address too short for its structure also lands here, so a cut AF_INET
        // address reads "family/#2".
        out += "family/#";
        out += std::to_string(family);
    }
    return family;
}

int peer_address_text(int fd, std::string& out)
{
    return descriptor_address_text(
        fd, [](int d, struct sockaddr* a, socklen_t* l) { return ::getpeername(d, a, l); }, out);
}

int own_address_text(int fd, std::string& out)
{
    return descriptor_address_text(
        fd, [](int d, struct sockaddr* a, socklen_t* l) { return ::getsockname(d, a, l); }, out);
}

} // namespace network::utils
