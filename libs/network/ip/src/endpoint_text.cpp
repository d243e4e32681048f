/*
 * Builds the texts of TCP, UDP and Unix-domain endpoints, given as values or read from a socket.
 * The IP forms all end in endpoint_text, which appends protocol, address or reverse name, and port
 * as its flags ask. The functions that take one side of a socket go through side_text, which turns
 * failures into placeholder texts so that a log line can still be written. socket_pair_text has no
 * such net and lets the socket's errors through. Asking for names means a reverse lookup in the
 * calling thread.
 */
#include "network/ip/endpoint_text.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <boost/system/system_error.hpp>

#include "log.hpp"
#include "network/dns/resolver.hpp"
#include "network/ip/sockaddr.hpp"
#include "runtime/log/exceptions.hpp"

namespace network::ip {

namespace {

// Matches fe80::/10, where the second byte runs from 0x80 to 0xbf, and multicast whose scope
// nibble is 2, such as ff02::1 or ff12::1.
bool link_local_scope(const boost::asio::ip::address_v6& v6)
{
    const auto b = v6.to_bytes();
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 2);
}

void append_presentation(std::string& out, const boost::asio::ip::address& address)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        if (inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer) != nullptr)
            out += buffer;
        return;
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    if (inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) == nullptr)
        return;
    out += buffer;
    const auto scope = static_cast<unsigned>(v6.scope_id());
    if (scope == 0)
        return;
    out += '%';
    char name[IF_NAMESIZE];
    // Only link-local addresses get the interface name, as in "fe80::1%eth0". Other scopes, and an
    // index that no longer has an interface, are written as the number, as in "fe80::1%7".
    if (link_local_scope(v6) && if_indextoname(scope, name) != nullptr)
        out += name;
    else
        out += std::to_string(scope);
}

} // namespace

void endpoint_text(std::string& out, const boost::asio::ip::address& address, std::uint16_t port, const char* name,
                   bool with_protocol, bool with_name, bool with_port)
{
    out.reserve(out.size() + (with_name ? 1025 : 64));
    if (with_protocol) {
        out += name;
        out += "://";
    }
    if (with_name) {
        char buffer[1026];
        if (address.is_v4()) {
            struct in_addr in {};
            const auto bytes = address.to_v4().to_bytes();
            // to_bytes gives network byte order, which is what in_addr holds, so the bytes are
            // copied without conversion.
            std::memcpy(&in, bytes.data(), 4);
            out += dns::reverse_ipv4(in, buffer, sizeof buffer);
        } else if (address.is_v6()) {
            struct in6_addr in6 {};
            const auto v6 = address.to_v6();
            const auto bytes = v6.to_bytes();
            std::memcpy(&in6, bytes.data(), 16);
            // in6_addr has no room for the scope, so it is passed separately.
            out += dns::reverse_ipv6(in6, buffer, sizeof buffer, static_cast<std::uint32_t>(v6.scope_id()));
        } else {
            exceptions_namespace::raise_BUG_exception("unknown endpoint address type for \"%s\"",
                                                      address.to_string().c_str());
        }
    } else if (address.is_v6()) {
        // The brackets keep the address's own colons apart from the one before the port, as in
        // "[::1]:2193"; they are written without a port as well.
        out += '[';
        append_presentation(out, address);
        out += ']';
    } else {
        append_presentation(out, address);
    }
    if (with_port) {
        out += ':';
        out += std::to_string(port);
    }
}

std::string tcp_endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint, bool with_protocol, bool with_name,
                              bool with_port)
{
    std::string out;
    endpoint_text(out, endpoint.address(), endpoint.port(), "tcp", with_protocol, with_name, with_port);
    return out;
}

std::string udp_endpoint_text(const boost::asio::ip::udp::endpoint& endpoint, bool with_protocol, bool with_name,
                              bool with_port)
{
    std::string out;
    endpoint_text(out, endpoint.address(), endpoint.port(), "udp", with_protocol, with_name, with_port);
    return out;
}

std::string bracketed_address_text(const boost::asio::ip::address& address)
{
    std::string out;
    if (address.is_v6()) {
        out += '[';
        append_presentation(out, address);
        out += ']';
    } else {
        append_presentation(out, address);
    }
    return out;
}

} // namespace network::ip

namespace network::stream {

namespace {

using network::ip::impl::log_line;
namespace levels = runtime::logging::levels;
namespace subsystems = runtime::logging::subsystems;

// The branch is chosen at compile time, and any type other than the two IP endpoints is treated as
// a Unix-domain one. There `with_name` and `with_port` have no effect; 3 is the length of "unx".
template <typename Endpoint>
std::string format_endpoint(const Endpoint& endpoint, bool with_protocol, bool with_name, bool with_port)
{
    if constexpr (std::is_same_v<Endpoint, boost::asio::ip::tcp::endpoint>)
        return ip::tcp_endpoint_text(endpoint, with_protocol, with_name, with_port);
    else if constexpr (std::is_same_v<Endpoint, boost::asio::ip::udp::endpoint>)
        return ip::udp_endpoint_text(endpoint, with_protocol, with_name, with_port);
    else
        return ip::local_endpoint_text(endpoint, "unx", 3, with_protocol);
}

template <typename Socket>
std::string side_text(Socket& socket, bool remote, bool with_protocol, bool with_name, bool with_port)
{
    typename Socket::endpoint_type endpoint;
    try {
        // These overloads throw when the system cannot give the address, for example for the
        // remote side of an unconnected socket; the caller then gets "<not_connected>" instead of
        // an exception.
        endpoint = remote ? socket.remote_endpoint() : socket.local_endpoint();
    } catch (const std::exception& e) {
        log_line(subsystems::network, levels::debug, "Unable to retrieve endpoint because of %s", e.what());
        return "<not_connected>";
    }
    try {
        try {
            return format_endpoint(endpoint, with_protocol, with_name, with_port);
        } catch (...) {
            // With a name requested, the failure may come from the lookup, so the text is tried
            // once more with the numeric address. Without one a retry would repeat the same call,
            // so the error goes to the outer handlers and ends as "<bad_endpoint>".
            if (!with_name)
                throw;
        }
        return format_endpoint(endpoint, with_protocol, false, with_port);
    } catch (const std::exception& e) {
        log_line(subsystems::network, levels::debug, "Unable to format endpoint because of %s", e.what());
    } catch (...) {
        log_line(subsystems::network, levels::debug, "Unable to format endpoint because of %s", "general error");
    }
    return "<bad_endpoint>";
}

} // namespace

std::string unix_endpoint_text(const stream_endpoint& endpoint)
{
    // Alternatives 0 and 1 are both TCP endpoints, so they have to be picked by index; std::get by
    // type does not compile when a type occurs twice.
    if (endpoint.index() < 2)
        return ip::tcp_endpoint_text(endpoint.index() == 0 ? std::get<0>(endpoint) : std::get<1>(endpoint), true, false,
                                     true);
    return ip::local_endpoint_text(std::get<2>(endpoint), "unx", 3, true);
}

std::string remote_endpoint_text(tcp_socket& socket, bool with_protocol, bool with_name, bool with_port)
{
    return side_text(socket, true, with_protocol, with_name, with_port);
}

std::string local_side_endpoint_text(tcp_socket& socket, bool with_protocol, bool with_name, bool with_port)
{
    return side_text(socket, false, with_protocol, with_name, with_port);
}

// A UDP socket has a remote endpoint only after connect; before that the text is
// "<not_connected>".
std::string remote_endpoint_text(boost::asio::ip::udp::socket& socket, bool with_protocol, bool with_name,
                                 bool with_port)
{
    return side_text(socket, true, with_protocol, with_name, with_port);
}

std::string local_side_endpoint_text(boost::asio::ip::udp::socket& socket, bool with_protocol, bool with_name,
                                     bool with_port)
{
    return side_text(socket, false, with_protocol, with_name, with_port);
}

// The name and port flags are accepted for the sake of a common signature but do not change a
// Unix-domain text.
std::string remote_endpoint_text(unix_socket& socket, bool with_protocol, bool with_name, bool with_port)
{
    return side_text(socket, true, with_protocol, with_name, with_port);
}

std::string local_side_endpoint_text(unix_socket& socket, bool with_protocol, bool with_name, bool with_port)
{
    return side_text(socket, false, with_protocol, with_name, with_port);
}

namespace {

template <class Ref> std::string pair_text(const Ref& socket)
{
    if (socket.index() < 2) {
        auto* s = socket.index() == 0 ? std::get<0>(socket) : std::get<1>(socket);
        return ip::tcp_endpoint_text(s->local_endpoint(), true, false, true) + " -> " +
            ip::tcp_endpoint_text(s->remote_endpoint(), true, false, true);
    }
    auto* s = std::get<2>(socket);
    return ip::local_endpoint_text(s->local_endpoint(), "unx", 3, true) + " -> " +
        ip::local_endpoint_text(s->remote_endpoint(), "unx", 3, true);
}

} // namespace

std::string socket_pair_text(const stream_socket_ref& socket) { return pair_text(socket); }

} // namespace network::stream
