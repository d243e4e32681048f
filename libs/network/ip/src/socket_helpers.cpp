/*
 * Wraps system calls on socket descriptors: it names the kind of a socket, sets options, tests for
 * a listening socket and closes it. Failures come back as return values with errno left by the
 * failing call, and report_socket_option logs an outcome it is handed. The remaining helpers
 * escape bytes for text and convert IPv6 addresses to and from big numbers.
 */
#include "network/ip/socket_helpers.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log.hpp"
#include "network/dns/address_text.hpp"
#include "network/ip/sockaddr.hpp"

namespace network::utils {

namespace {

// Repeats the call while a signal interrupts it. The callable runs again from the start, so it
// must reset by itself any argument that the call changes.
template <typename Call> int retried(Call call)
{
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

const char* type_suffix(int type)
{
    switch (type) {
    case SOCK_STREAM:
        return "ST";
    case SOCK_DGRAM:
        return "DG";
    case SOCK_RAW:
        return "RAW";
    case SOCK_SEQPACKET:
        return "SEQ";
    default:
        return nullptr;
    }
}

} // namespace

void report_socket_option(const std::string& label, const char* action, const boost::system::error_code& code)
{
    namespace levels = runtime::logging::levels;
    const auto subsystem = runtime::logging::subsystems::socket;
    if (code)
        ip::impl::log_line(subsystem, levels::warning, "%s: unable to %s because of %s", label.c_str(), action,
                           error_text(code).c_str());
    else
        ip::impl::log_line(subsystem, levels::debug3, "%s: %s", label.c_str(), action);
}

// Gets the family from getsockname and the kind from SO_TYPE; both calls must succeed before an
// output is written. Either pointer may be null. The text is appended with a trailing space: "TCP6
// " for an IPv6 stream, "UNIX/DG " for a Unix datagram socket, "#16/RAW " for a raw socket of
// family 16.
bool socket_kind_text(int fd, int* type, std::string* text)
{
    std::vector<unsigned char> buffer(32000);
    socklen_t length = static_cast<socklen_t>(buffer.size());
    if (retried([&] {
            length = static_cast<socklen_t>(buffer.size());
            return ::getsockname(fd, reinterpret_cast<sockaddr*>(buffer.data()), &length);
        }) < 0)
        return false;
    int kind = 0;
    socklen_t kind_length = sizeof kind;
    if (retried([&] { return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &kind, &kind_length); }) < 0)
        return false;
    if (type != nullptr)
        *type = kind;
    if (text == nullptr)
        return true;
    const int family = reinterpret_cast<const sockaddr*>(buffer.data())->sa_family;
    const char* suffix = type_suffix(kind);
    if (family == AF_INET || family == AF_INET6) {
        const char* v6 = family == AF_INET6 ? "6" : "";
        static constexpr const char* names[] = {"TCP", "UDP", "RAWIP", "SEQIP"};
        // The index follows the order of names above, and -1 sends an unlisted kind to the numeric
        // form, such as "INET/#4 ".
        const int index = kind == SOCK_STREAM ? 0
            : kind == SOCK_DGRAM              ? 1
            : kind == SOCK_RAW                ? 2
            : kind == SOCK_SEQPACKET          ? 3
                                              : -1;
        if (index >= 0)
            *text += std::string(names[index]) + v6 + " ";
        else
            *text += std::string(family == AF_INET6 ? "INET6" : "INET") + "/#" + std::to_string(kind) + " ";
        return true;
    }
    *text += family == AF_UNIX ? std::string("UNIX") : "#" + std::to_string(family);
    *text += suffix != nullptr ? std::string("/") + suffix + " " : "/#" + std::to_string(kind) + " ";
    return true;
}

int shutdown_and_close(int fd)
{
    retried([fd] { return ::shutdown(fd, SHUT_RDWR); });
    return retried([fd] { return ::close(fd); });
}

// An idle time of 0 leaves the current idle setting of the socket alone. If the second call fails,
// the result is false although keepalive is already on.
bool set_keepalive(int fd, bool on, unsigned idle_seconds)
{
    const int value = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0)
        return false;
    if (on && idle_seconds != 0) {
        const int idle = static_cast<int>(idle_seconds);
        return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
    }
    return true;
}

bool set_no_delay_fd(int fd, bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

// With on set and seconds 0, closing a TCP socket drops unsent data and resets the connection
// instead of finishing it normally.
bool set_linger_fd(int fd, bool on, int seconds)
{
    const struct linger value {
        on ? 1 : 0, seconds
    };
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

// A failed query reads as not listening, so false does not prove that the descriptor is valid.
bool is_listening(int fd, int type)
{
    if (type != SOCK_STREAM)
        return false;
    int value = 0;
    socklen_t length = sizeof value;
    if (retried([&] { return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length); }) < 0)
        return false;
    return value != 0;
}

void percent_escape(std::string& out, std::string_view bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        // Without the unsigned type a byte above 127 could be negative and index before the
        // digits. 0xE9 gives 14 and 9, so it is written "%E9"; a space gives "%20".
        const auto b = static_cast<unsigned char>(c);
        if (b >= 33 && b <= 126) {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
}

} // namespace network::utils

namespace network::ip {

runtime::security::bignum_t v6_to_bignum(const struct in6_addr& address)
{
    std::uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        // Bytes 0 to 7 gather in high and 8 to 15 in low, most significant first. For 2001:db8::1,
        // high is 0x20010db800000000 and low is 1.
        high = high << 8 | address.s6_addr[i];
        low = low << 8 | address.s6_addr[i + 8];
    }
    runtime::security::bignum_t number(high);
    number.lshift(64);
    number.or_with(runtime::security::bignum_t(low));
    return number;
}

struct in6_addr bignum_to_v6(const runtime::security::bignum_t& number)
{
    std::uint64_t low = number.top_word();
    std::uint64_t high = number.rshifted(64).top_word();
    struct in6_addr address {};
    // Runs from the last byte of each half to the first, because every step takes the lowest eight
    // bits and shifts them away.
    for (int i = 7; i >= 0; --i) {
        address.s6_addr[i] = static_cast<std::uint8_t>(high);
        address.s6_addr[i + 8] = static_cast<std::uint8_t>(low);
        high >>= 8;
        low >>= 8;
    }
    return address;
}

bool parse_v6_bignum(const std::string& text, runtime::security::bignum_t& number, std::uint32_t& scope)
{
    if (text.empty())
        return false;
    struct in6_addr address {};
    std::uint32_t parsed_scope = 0;
    if (!parse_ipv6_scope(text.c_str(), address, &parsed_scope))
        return false;
    // The outputs are written only after the parse succeeds, so a false result leaves the caller's
    // values unchanged.
    number = v6_to_bignum(address);
    scope = parsed_scope;
    return true;
}

} // namespace network::ip
