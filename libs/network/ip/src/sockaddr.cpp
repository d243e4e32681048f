/*
 * Holds a socket address as raw bytes in data_ plus the number of bytes in use, length_, and
 * converts it to and from Boost.Asio addresses. The constructors write the family and the length
 * together, and a length of zero stands for an empty address. Later reads pick the concrete
 * sockaddr type from the family stored in the bytes. The free functions build on this for ports,
 * Unix paths and address matching, and two more word an error code and choose a read size.
 */
#include "network/ip/sockaddr.hpp"

#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/system/system_error.hpp>

#include "log.hpp"
#include "runtime/log/exceptions.hpp"

namespace network {

namespace {

constexpr std::uint32_t unix_path_room = sizeof(sockaddr_un::sun_path);

} // namespace

sockaddr_t::sockaddr_t(const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(data_);
        in->sin_family = AF_INET;
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        length_ = sizeof(sockaddr_in);
    } else if (address.is_v6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(data_);
        in6->sin6_family = AF_INET6;
        const auto v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        in6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
        length_ = sizeof(sockaddr_in6);
    } else {
        exceptions_namespace::raise_BUG_exception("unable to compose IP address because of unknown IP version");
    }
}

// Copies the full structure size of the family, so raw must point to an object at least that
// large, not merely to the bytes a system call filled in. Null and AF_UNSPEC both copy nothing.
sockaddr_t::sockaddr_t(const struct sockaddr* raw)
{
    if (raw == nullptr)
        return;
    const auto size = size_for_family(raw->sa_family);
    std::memcpy(data_, raw, size);
    length_ = size;
}

sockaddr_t::sockaddr_t(const struct in_addr& address) noexcept
{
    auto* in = reinterpret_cast<sockaddr_in*>(data_);
    in->sin_family = AF_INET;
    in->sin_addr = address;
    length_ = sizeof(sockaddr_in);
}

sockaddr_t::sockaddr_t(const struct in6_addr& address, std::uint32_t scope) noexcept
{
    auto* in6 = reinterpret_cast<sockaddr_in6*>(data_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = 0;
    in6->sin6_flowinfo = 0;
    in6->sin6_addr = address;
    in6->sin6_scope_id = scope;
    length_ = sizeof(sockaddr_in6);
}

// AF_UNIX always counts the whole path field, whatever the length of the path. A family outside
// this list raises an exception, so no copy of unknown size is made.
std::uint32_t sockaddr_t::size_for_family(unsigned family)
{
    switch (family) {
    case AF_UNSPEC:
        return 0;
    case AF_UNIX:
        return offsetof(sockaddr_un, sun_path) + unix_path_room;
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        exceptions_namespace::raise_BUG_exception("proto family %u not supported", family);
    }
}

// Checks against the buffer only, not against the size that the stored family needs.
void sockaddr_t::set_length(std::uint32_t length)
{
    if (length > capacity)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "len <= sizeof data_");
    length_ = length;
}

int sockaddr_t::family() const noexcept { return reinterpret_cast<const sockaddr*>(data_)->sa_family; }

// Leaves length_ as it is, so an empty address still counts as empty in less until set_length is
// called.
void sockaddr_t::set_family(int family) noexcept
{
    reinterpret_cast<sockaddr*>(data_)->sa_family = static_cast<sa_family_t>(family);
}

// Raises for a family without ports, whereas utils::sockaddr_port answers 0 for it. Callers of
// that function cannot tell such an address from port 0.
std::uint16_t sockaddr_t::port() const
{
    const auto f = family();
    if (f != AF_INET && f != AF_INET6)
        exceptions_namespace::raise_network_exception(
            "unable to extract port number because of unknown address family #%u", static_cast<unsigned>(f));
    return utils::sockaddr_port(*this);
}

bool sockaddr_t::less(const sockaddr_t& other, bool ignore_port) const
{
    // An empty address sorts before a filled one, and two empty ones are equal. The lengths come
    // first because the family bytes mean nothing in an empty address.
    if (length_ == 0 || other.length_ == 0)
        return length_ == 0 && other.length_ != 0;
    if (family() != other.family())
        return family() < other.family();
    switch (family()) {
    case AF_INET: {
        const auto* a = reinterpret_cast<const sockaddr_in*>(data_);
        const auto* b = reinterpret_cast<const sockaddr_in*>(other.data_);
        const auto x = ntohl(a->sin_addr.s_addr), y = ntohl(b->sin_addr.s_addr);
        if (x != y)
            return x < y;
        return !ignore_port && ntohs(a->sin_port) < ntohs(b->sin_port);
    }
    case AF_INET6: {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(data_);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(other.data_);
        // The address bytes are stored most significant first, so memcmp already gives numeric
        // order.
        if (const int c = std::memcmp(&a->sin6_addr, &b->sin6_addr, 16); c != 0)
            return c < 0;
        if (!ignore_port && a->sin6_port != b->sin6_port)
            return ntohs(a->sin6_port) < ntohs(b->sin6_port);
        // The scope still separates two addresses when ignore_port is set, so fe80::1 on two
        // interfaces stays two addresses.
        return a->sin6_scope_id < b->sin6_scope_id;
    }
    case AF_UNIX: {
        const auto* a = reinterpret_cast<const sockaddr_un*>(data_);
        const auto* b = reinterpret_cast<const sockaddr_un*>(other.data_);
        // Compares the whole field, so equal paths are equal here only if the bytes after them
        // agree too. make_unix_address starts from a zeroed structure for that reason to hold.
        return std::memcmp(a->sun_path, b->sun_path, unix_path_room) < 0;
    }
    default:
        exceptions_namespace::raise_BUG_exception("unknown sa_family==%u", static_cast<unsigned>(family()));
    }
}

std::string error_text(const boost::system::error_code& code)
{
    std::string text = code.message();
    text += " (code: ";
    text += std::to_string(code.value());
    text += ')';
    // A message "Connection refused" with value 111 becomes "connection refused (code: 111)". The
    // index is valid even for an empty message, as the suffix is already there.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Picks the size of the next read from a reported byte count. An error or a count of zero gives
// the fallback, which is not held to the limit. A limit of 0 means no limit; otherwise 5000 bytes
// with a limit of 4096 give 4096.
std::size_t available_input(std::size_t n, const boost::system::error_code& code, std::size_t fallback,
                            std::size_t limit)
{
    if (code) {
        ip::impl::transport_trace("available_input: error '%s' (%d)", error_text(code).c_str(), code.value());
        return fallback;
    }
    if (n == 0) {
        ip::impl::transport_trace("available_input: %s", "zero bytes number");
        return fallback;
    }
    if (limit == 0 || n < limit)
        return n;
    ip::impl::transport_trace("available_input: too big bytes number %lu", static_cast<unsigned long>(n));
    return limit;
}

namespace stream {

sockaddr_t make_unix_address(const std::string& path)
{
    // A longer path cut to the field would name another socket.
    if (path.size() > unix_path_room)
        throw boost::system::system_error(ENAMETOOLONG, boost::system::system_category());
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A path that fills the field exactly is accepted and then has no terminating zero, so readers
    // of sun_path must bound their search by the field size.
    std::memcpy(un.sun_path, path.data(), path.size());
    return sockaddr_t(reinterpret_cast<const sockaddr*>(&un));
}

} // namespace stream

namespace utils {

std::uint16_t sockaddr_port(const sockaddr_t& address) noexcept
{
    switch (address.family()) {
    case AF_INET:
        return ntohs(reinterpret_cast<const sockaddr_in*>(address.data())->sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address.data())->sin6_port);
    default:
        return 0;
    }
}

} // namespace utils

namespace ip {

boost::asio::ip::address address_of(const struct sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return boost::asio::ip::address_v4(bytes);
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        return boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    exceptions_namespace::raise_BUG_exception("unable to compose IP address because of unsupported proto family <%d>",
                                              static_cast<int>(address->sa_family));
}

// The comparison is not symmetric. A scope of 0 in a matches every scope in s, but a scope set in
// a must be equal in s. An IPv4 address never matches its IPv4-mapped IPv6 form, because the
// versions differ.
bool address_matches(const boost::asio::ip::address& a, const struct sockaddr* s)
{
    const auto b = address_of(s);
    if (a.is_v6() && b.is_v6() && a.to_v6().scope_id() == 0)
        return a.to_v6().to_bytes() == b.to_v6().to_bytes();
    if (a.is_v6() != b.is_v6())
        return false;
    if (a.is_v6())
        return a.to_v6().to_bytes() == b.to_v6().to_bytes() && a.to_v6().scope_id() == b.to_v6().scope_id();
    return a.to_v4() == b.to_v4();
}

} // namespace ip

} // namespace network
