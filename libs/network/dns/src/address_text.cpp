/*
 * Converts between numeric address texts and binary addresses, leaving the digits to the C library
 * and handling brackets and scopes itself. The pton functions and is_numeric_address build on the
 * two parsers, while the append functions print through a local buffer. Scope names are looked up
 * among the system's current interfaces, so the same text can give different results over time.
 */
#include "network/dns/address_text.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/lstr.hpp"

namespace network::ip {

bool parse_ipv4(const char* text, struct in_addr& out)
{
    struct in_addr parsed;
    if (::inet_pton(AF_INET, text, &parsed) > 0) {
        out = parsed;
        return true;
    }
    const in_addr_t value = ::inet_addr(text);
    if (value == INADDR_NONE)
        return false;
    out.s_addr = value;
    return true;
}

int pton4(const char* text, struct in_addr& out) { return parse_ipv4(text, out) ? 0 : -1; }

bool parse_ipv6_scope(const char* text, struct in6_addr& out, std::uint32_t* scope)
{
    std::string_view examined(text);
    if (examined.empty())
        return false;
    if (examined.front() == '[') {
        if (examined.size() < 3 || examined.back() != ']')
            return false;
        examined = examined.substr(1, examined.size() - 2);
    } else if (examined.back() == ']') {
        return false;
    }
    std::string_view scope_text;
    // "[fe80::1%eth0]" has lost its brackets by now and splits into "fe80::1" and "eth0".
    const std::size_t percent = examined.find('%');
    if (percent != std::string_view::npos) {
        scope_text = examined.substr(percent + 1);
        examined = examined.substr(0, percent);
    }
    // inet_pton needs a terminated string, which a view cut at the percent sign is not.
    const std::string address_part(examined);
    struct in6_addr parsed;
    if (::inet_pton(AF_INET6, address_part.c_str(), &parsed) <= 0)
        return false;
    if (scope == nullptr) {
        out = parsed;
        return true;
    }
    std::uint32_t index = 0;
    if (percent != std::string_view::npos) {
        const std::string name(scope_text);
        try {
            // Base 0 lets the prefix choose the base, so "0x10" is index 16; a text that is no
            // number falls through to the interface lookup.
            index = static_cast<std::uint32_t>(runtime::lstr_t(name).to_ulong(0));
        } catch (const ::exceptions::impl::exception::shell&) {
            index = ::if_nametoindex(name.c_str());
        }
        if (index == 0)
            exceptions_namespace::raise_invalid_scopedid_exception(
                "unknown interface/scoped ID \"%s\" in IPv6 address \"%s\"", name.c_str(), text);
    }
    // Written only after the last possible raise, so a bad scope leaves both outputs untouched.
    out = parsed;
    *scope = index;
    return true;
}

int pton6(const char* text, struct in6_addr& out, std::uint32_t* scope)
{
    return parse_ipv6_scope(text, out, scope) ? 0 : -1;
}

bool is_numeric_address(const std::string& text)
{
    struct in_addr v4;
    if (pton4(text.c_str(), v4) == 0)
        return true;
    struct in6_addr v6;
    std::uint32_t scope = 0;
    // Passing a scope makes an unknown interface raise here instead of returning false.
    return pton6(text.c_str(), v6, &scope) == 0;
}

char* ipv4_text(std::uint32_t address, char* buffer, bool network_order)
{
    const std::uint32_t host = network_order ? ntohl(address) : address;
    std::snprintf(buffer, 16, "%u.%u.%u.%u", (host >> 24) & 0xFF, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
    return buffer;
}

void append_ipv4_text(std::uint32_t address, std::string& out, bool network_order)
{
    char buffer[16];
    out += ipv4_text(address, buffer, network_order);
}

char* ipv6_text(const struct in6_addr& address, char* buffer, std::size_t size, std::uint32_t scope)
{
    if (size < 4)
        return nullptr;
    buffer[0] = '[';
    // The three bytes held back, with the check above, keep the size from wrapping and leave room
    // for the closing bracket.
    if (::inet_ntop(AF_INET6, &address, buffer + 1, static_cast<socklen_t>(size - 3)) == nullptr)
        return nullptr;
    if (scope != 0) {
        char scope_text[IF_NAMESIZE + 1 > 17 ? IF_NAMESIZE + 1 : 17];
        char name[IF_NAMESIZE];
        if (::if_indextoname(scope, name) != nullptr)
            std::snprintf(scope_text, sizeof scope_text, "%%%s", name);
        else
            std::snprintf(scope_text, sizeof scope_text, "%%%u", scope);
        const std::size_t used = std::strlen(buffer);
        // With 66 bytes and "[fe80::1" (8 used), at most 56 characters are added, leaving two
        // bytes for "]" and the terminator.
        std::strncat(buffer, scope_text, size - 2 - used);
    }
    std::strcat(buffer, "]");
    return buffer;
}

void append_address_text(const struct in6_addr& address, std::string& out, std::uint32_t scope)
{
    char buffer[66];
    if (ipv6_text(address, buffer, sizeof buffer, scope) != nullptr) {
        out += buffer;
        return;
    }
    // Taken before the appends, which may allocate and change errno.
    const runtime::errno_saver_t saved;
    out += '[';
    out += runtime::errno_text(saved.value());
    out += ']';
}

void append_address_text(const dns::ip6pp_t& address, std::string& out)
{
    append_address_text(address.address, out, static_cast<std::uint32_t>(address.scope));
}

} // namespace network::ip
