// IPv4 and IPv6 networks: parsing, containment and texts.
#include "network/ip/ip_network.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace network::ip {

namespace {

constexpr const char* not_four_numbers = "it is not four numbers in range 0..255 delimited by period";

// The views need not be null-terminated, so messages print them with "%.*s", which takes an int
// length.
int length_of(const runtime::lstr_t& text) { return static_cast<int>(text.len); }

// Splits "address/prefix"; `has_prefix` tells whether a "/" was there.
void split_network(runtime::lstr_t text, runtime::lstr_t& address, runtime::lstr_t& prefix, bool& has_prefix)
{
    const std::int64_t slash = text.find_char('/');
    has_prefix = slash >= 0;
    if (!has_prefix) {
        address = text;
        prefix = {};
        return;
    }
    address = runtime::lstr_t(text.ptr, static_cast<std::size_t>(slash));
    prefix = runtime::lstr_t(text.ptr + slash + 1, text.len - static_cast<std::size_t>(slash) - 1);
}

// The prefix number as written, or the default.
unsigned read_prefix(const runtime::lstr_t& whole, const runtime::lstr_t& prefix, bool has_prefix,
                     unsigned default_prefix, bool codes)
{
    // The default is returned without a range check; checked_prefix() tests it later, like a
    // written one.
    if (!has_prefix)
        return default_prefix;
    try {
        return static_cast<unsigned>(runtime::parse_number(prefix, 10, typeid(unsigned)));
    } catch (const exceptions_namespace::number_format_exception::shell& failure) {
        // With `codes` set, the parsers throw a bare error code and build no message; otherwise
        // they raise an exception with the full text.
        if (codes)
            throw bad_prefix_number;
        exceptions_namespace::raise_ip_network_format_exception_because(
            failure, "invalid prefix length \"%.*s\" in IP network \"%.*s\" because of %s", length_of(prefix),
            prefix.ptr, length_of(whole), whole.ptr, failure.what());
    }
}

// True for an empty text as well, so ip4_address() tries that as a number first.
bool all_digits(const runtime::lstr_t& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

bool dotted_quad(const runtime::lstr_t& text, std::uint32_t& out)
{
    std::uint32_t value = 0;
    unsigned pieces = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        unsigned piece = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            piece = piece * 10 + static_cast<unsigned>(text[i] - '0');
            // Testing after each digit keeps `piece` at 2559 or less, so a long run of digits
            // cannot overflow it.
            if (piece > 255)
                return false;
            ++digits;
            ++i;
        }
        // Catches an empty piece, as in "1..2.3", ".1.2.3" or "1.2.3.".
        if (digits == 0)
            return false;
        value = (value << 8) | piece;
        ++pieces;
        if (i == text.size())
            break;
        // The fourth piece must end the text; going on would shift the first one out of `value`.
        if (text[i] != '.' || pieces == 4)
            return false;
        ++i;
    }
    if (pieces != 4)
        return false;
    out = value;
    return true;
}

// Accepts a whole number next to the dotted form: "3232235521" is 192.168.0.1. A text that fails
// as a number gets a second try as a dotted quad.
bool ip4_address(const runtime::lstr_t& text, std::uint32_t& out)
{
    if (all_digits(text) || text.starts_with("0x")) {
        try {
            out = static_cast<std::uint32_t>(runtime::parse_number(text, 0, typeid(std::uint64_t)));
            return true;
        } catch (const exceptions_namespace::number_format_exception::shell&) {
            // Tried as a dotted quad below.
        }
    }
    return dotted_quad(text, out);
}

// The limit is inclusive and is 32 or 128 here, so the narrowing to eight bits loses nothing.
std::uint8_t checked_prefix(unsigned prefix, unsigned limit, bool codes, network_parse_errors_t code)
{
    if (prefix <= limit)
        return static_cast<std::uint8_t>(prefix);
    if (codes)
        throw code;
    exceptions_namespace::raise_ip_network_format_exception(
        "invalid prefix length \"%d\" because of it must be in range 0..%u", static_cast<int>(prefix), limit);
}

} // namespace

void parse_ip4_network(ip4_network_t& out, runtime::lstr_t text, unsigned default_prefix, bool codes)
{
    runtime::lstr_t address, prefix_text;
    bool has_prefix = false;
    split_network(text, address, prefix_text, has_prefix);
    if (address.size() >= 2 && address[0] == '(' && address[address.size() - 1] == ')')
        address = runtime::lstr_t(address.ptr + 1, address.len - 2);
    const unsigned prefix = read_prefix(text, prefix_text, has_prefix, default_prefix, codes);
    std::uint32_t value = 0;
    if (!ip4_address(address, value)) {
        if (codes)
            throw bad_ip4_address;
        if (has_prefix)
            exceptions_namespace::raise_ip_format_exception(
                "invalid address \"%.*s\" in IP network \"%.*s\" because of %s", length_of(address), address.ptr,
                length_of(text), text.ptr, not_four_numbers);
        exceptions_namespace::raise_ip_format_exception("invalid IP address \"%.*s\" because of %s", length_of(address),
                                                        address.ptr, not_four_numbers);
    }
    out.prefix = checked_prefix(prefix, 32, codes, ip4_prefix_too_long);
    out.address = value;
}

// Follows the same order as parse_ip4_network() and also leaves `out` alone on failure. The
// address may stand in square brackets, with the prefix outside them: "[fe80::1]/64".
void parse_ip6_network(ip6_network_t& out, runtime::lstr_t text, unsigned default_prefix, bool codes)
{
    runtime::lstr_t address, prefix_text;
    bool has_prefix = false;
    split_network(text, address, prefix_text, has_prefix);
    const unsigned prefix = read_prefix(text, prefix_text, has_prefix, default_prefix, codes);

    runtime::lstr_t inner = address;
    const bool open = !inner.empty() && inner[0] == '[';
    const bool close = !inner.empty() && inner[inner.size() - 1] == ']';
    // Brackets come as a pair or not at all: "[::1" and "::1]" both fail. An empty address has
    // neither and is turned down by inet_pton.
    bool ok = open == close && !(open && inner.size() < 2);
    if (ok && open)
        inner = runtime::lstr_t(inner.ptr + 1, inner.len - 2);
    // The zone is cut off and not stored: "fe80::1%eth0" is read as "fe80::1". Inside brackets
    // this works because they have been removed by now.
    const std::int64_t percent = inner.find_char('%');
    if (percent >= 0)
        inner = runtime::lstr_t(inner.ptr, static_cast<std::size_t>(percent));
    struct in6_addr value {};
    // Reported for unpaired brackets, and when inet_pton rejects the text without setting errno.
    int error = EINVAL;
    if (ok) {
        const std::string zero_terminated = inner.str();
        // Cleared first, or an older error would be taken for the reason of this failure.
        errno = 0;
        const int result = ::inet_pton(AF_INET6, zero_terminated.c_str(), &value);
        ok = result == 1;
        // inet_pton says nothing for a text that is no address.
        if (!ok && errno != 0)
            error = errno;
    }
    if (!ok) {
        if (codes)
            throw bad_ip6_address;
        exceptions_namespace::raise_ip_format_exception(
            "invalid address \"%.*s\" because of unable to parse IPv6 address because of %s", length_of(address),
            address.ptr, runtime::errno_text(error).c_str());
    }
    out.prefix = checked_prefix(prefix, 128, codes, ip6_prefix_too_long);
    // Bytes stay in network order, most significant first; contains() and mapped_ip4() rely on
    // that.
    std::memcpy(out.address.data(), &value, 16);
}

bool ip4_network_t::contains(const ip4_network_t& other) const noexcept
{
    if (prefix == 0)
        return true;
    if (other.prefix < prefix)
        return false;
    // Prefix 8 gives ~0x00FFFFFF, which is 0xFF000000. Prefix 32 is handled apart because shifting
    // a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix >= 32 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} >> prefix);
    return ((address ^ other.address) & mask) == 0;
}

bool ip6_network_t::contains(const ip6_network_t& other) const noexcept
{
    if (prefix == 0)
        return true;
    if (other.prefix < prefix)
        return false;
    // Whole bytes are compared first, then the remaining bits: prefix 20 compares two bytes and
    // then the top four bits of the third.
    const unsigned whole = prefix / 8u;
    if (std::memcmp(address.data(), other.address.data(), whole) != 0)
        return false;
    const unsigned rest = prefix % 8u;
    // Needed for more than speed: at prefix 128 `whole` is 16, and address[16] would lie past the
    // end.
    if (rest == 0)
        return true;
    // The cast drops what was shifted above eight bits: for a rest of 4, 0xFF0 becomes 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8u - rest));
    return ((address[whole] ^ other.address[whole]) & mask) == 0;
}

bool ip6_network_t::mapped_ip4(ip4_network_t& out) const noexcept
{
    static constexpr std::uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (prefix < 96 || std::memcmp(address.data(), head, sizeof head) != 0)
        return false;
    out.address = (std::uint32_t{address[12]} << 24) | (std::uint32_t{address[13]} << 16) |
        (std::uint32_t{address[14]} << 8) | std::uint32_t{address[15]};
    out.prefix = static_cast<std::uint8_t>(prefix - 96);
    return true;
}

void ip4_network_t::append_text(std::string& out) const
{
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u/%u", address >> 24, (address >> 16) & 255u,
                                (address >> 8) & 255u, address & 255u, unsigned{prefix});
    out.append(buffer, static_cast<std::size_t>(n));
}

// Writes the bracketed form, such as "[::1]/128", which parse_ip6_network() reads back.
void ip6_network_t::append_text(std::string& out) const
{
    char buffer[INET6_ADDRSTRLEN];
    out += '[';
    if (::inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer) != nullptr)
        out += buffer;
    else
        out += runtime::errno_text(errno);
    out += "]/";
    out += std::to_string(unsigned{prefix});
}

} // namespace network::ip
