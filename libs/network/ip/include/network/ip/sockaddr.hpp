// The socket address value type, conversions between socket addresses and IP
// addresses, error-code texts and the decision how many bytes to read.
// Stateless; callable from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace network {

// A system socket address held by value: `length` meaningful bytes of a
// 112-byte storage whose first two bytes are the family; length 0 is no
// address.
class sockaddr_t {
public:
    static constexpr std::uint32_t capacity = 112;

    sockaddr_t() noexcept = default;
    // IPv4 (16 bytes) or IPv6 with its scope (28 bytes), port 0, the rest of
    // the storage zeroed.
    explicit sockaddr_t(const boost::asio::ip::address& address);
    // A copy of a system address of a supported family; null gives no address.
    explicit sockaddr_t(const struct sockaddr* raw);
    // These two leave the storage beyond the address as it was.
    explicit sockaddr_t(const struct in_addr& address) noexcept;
    sockaddr_t(const struct in6_addr& address, std::uint32_t scope) noexcept;

    // AF_UNSPEC 0, AF_UNIX 110, AF_INET 16, AF_INET6 28; other families raise.
    static std::uint32_t size_for_family(unsigned family);

    std::uint32_t length() const noexcept { return length_; }
    void set_length(std::uint32_t length);
    bool empty() const noexcept { return length_ == 0; }
    int family() const noexcept;
    void set_family(int family) noexcept;

    const struct sockaddr* data() const noexcept { return reinterpret_cast<const struct sockaddr*>(data_); }
    struct sockaddr* data() noexcept { return reinterpret_cast<struct sockaddr*>(data_); }

    // The port of an IPv4 or IPv6 address in host order; other families raise
    // network_exception.
    std::uint16_t port() const;
    // Order: no address first, then by family, address, port (unless
    // ignore_port) and scope; Unix-domain addresses by their path field.
    bool less(const sockaddr_t& other, bool ignore_port) const;

private:
    std::uint32_t length_ = 0;
    alignas(sockaddr_storage) unsigned char data_[capacity]{};
};

// "<message> (code: <value>)" with the first letter in lower case.
std::string error_text(const boost::system::error_code& code);

// How many bytes to read when `n` are readable (`code` tells whether that
// query failed): the fallback on failure or for 0, else n bounded by `limit`
// (0 = no bound).
std::size_t available_input(std::size_t n, const boost::system::error_code& code, std::size_t fallback,
                            std::size_t limit);

namespace stream {
// A Unix-domain address of the path (length 110); a path that does not fit
// the 108-byte path field raises boost::system::system_error ENAMETOOLONG.
sockaddr_t make_unix_address(const std::string& path);
} // namespace stream

namespace utils {
// The port of an IPv4 or IPv6 address, 0 for other families.
std::uint16_t sockaddr_port(const sockaddr_t& address) noexcept;
} // namespace utils

namespace ip {
// The IP address (IPv6 with its scope) of an AF_INET or AF_INET6 address.
boost::asio::ip::address address_of(const struct sockaddr* address);
// True when the socket address carries `a`; an IPv6 `a` without scope
// matches whatever the socket address's scope.
bool address_matches(const boost::asio::ip::address& a, const struct sockaddr* s);
} // namespace ip

} // namespace network
