#include "network/ip/server_descriptor.hpp"

#include <net/if.h>

#include <strings.h>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/numbers.hpp"

namespace network {

namespace {

using clause_list = std::vector<std::pair<std::string, std::string>>;

// Strips the space character alone; tabs stay part of the text. Text of nothing but spaces gives
// an empty string.
std::string trim_spaces(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// The size test guards front() and back() on an empty text and ensures that without_brackets has
// two characters to drop.
bool bracketed(const std::string& text) { return text.size() >= 2 && text.front() == '[' && text.back() == ']'; }

// The text must have passed bracketed(). "[]" gives an empty string, which literal_address reads
// as the IPv6 wildcard.
std::string without_brackets(const std::string& text) { return text.substr(1, text.size() - 2); }

// The IP clauses applied in order; the last word wins.
struct ip_properties_t {
    std::optional<std::string> multicast_group;
    std::string address;
    std::string name = "zlvsr";
    std::uint16_t port = 2193;
    bool ipv6 = false;
    bool discovery = false;
    bool multicast = false;
};

// Letter case is ignored, so "YES" passes. Other text, the empty value included, raises with the
// attribute's name.
bool yes_or_no(const char* attribute, const std::string& value)
{
    if (::strcasecmp(value.c_str(), "yes") == 0)
        return true;
    if (::strcasecmp(value.c_str(), "no") == 0)
        return false;
    exceptions_namespace::raise_spec_parse_error("attribute \"%s\" value \"%.*s\" invalid, 'yes' or 'no' expected",
                                                 attribute, static_cast<int>(value.size()), value.c_str());
}

void apply(ip_properties_t& p, const std::string& name, const std::string& value)
{
    if (name == "ip") {
        // A bracketed address is IPv6; a later plain one is taken whole.
        p.ipv6 = bracketed(value);
        p.address = p.ipv6 ? without_brackets(value) : value;
    } else if (name == "port") {
        p.port = static_cast<std::uint16_t>(runtime::parse_number(value, 0, typeid(std::uint16_t)));
    } else if (name == "name") {
        // An empty value keeps the name set so far, which is the default unless an earlier clause
        // changed it.
        if (!value.empty())
            p.name = value;
    } else if (name == "discovery") {
        p.discovery = yes_or_no("discovery", value);
    } else if (name == "multicast") {
        p.multicast = yes_or_no("multicast", value);
    } else if (name == "multicast-group") {
        if (p.ipv6 && !value.empty() && !bracketed(value))
            exceptions_namespace::raise_spec_parse_error(
                "discovery property specify ipv4 address, and ip property has ipv6 address");
        // IPv6 groups lose their brackets because literal_address expects the bare address. An
        // empty value is stored and later replaced by the default group.
        p.multicast_group = p.ipv6 && !value.empty() ? without_brackets(value) : value;
    } else {
        exceptions_namespace::raise_spec_parse_error("unknown property %s in server spec", name.c_str());
    }
}

// The address of a literal: dotted IPv4, or IPv6 with an optional
// "%interface" or "%number" scope.  An empty text is the wildcard.
boost::asio::ip::address literal_address(const std::string& text, bool ipv6)
{
    if (text.empty())
        return ipv6 ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                    : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    boost::system::error_code error;
    if (!ipv6) {
        const auto v4 = boost::asio::ip::make_address_v4(text, error);
        if (error)
            exceptions_namespace::raise_spec_parse_error("unable to parse %s because of %s", text.c_str(),
                                                         error.message().c_str());
        return v4;
    }
    // The scope is cut off and resolved here, so it may be a name or a number: "fe80::1%eth0" or
    // "fe80::1%2".
    const auto percent = text.find('%');
    unsigned long scope = 0;
    if (percent != std::string::npos) {
        const std::string scope_text = text.substr(percent + 1);
        // An interface name is tried first. if_nametoindex returns 0 for an unknown name, and real
        // indexes start at 1, so 0 safely means "try it as a number".
        scope = ::if_nametoindex(scope_text.c_str());
        if (scope == 0) {
            try {
                scope = runtime::parse_number(scope_text, 0, typeid(std::uint32_t));
            } catch (const exceptions_namespace::number_format_exception::shell& failure) {
                exceptions_namespace::raise_network_exception_because(
                    failure, "scope id \"%.*s\" is invalid because of it is not an interface name",
                    static_cast<int>(scope_text.size()), scope_text.c_str());
            }
        }
    }
    // Without a "%" the position is npos and substr passes the whole text.
    auto v6 = boost::asio::ip::make_address_v6(text.substr(0, percent), error);
    if (error)
        exceptions_namespace::raise_spec_parse_error("unable to parse %s because of %s", text.c_str(),
                                                     error.message().c_str());
    // Scope 0 means that none was given.
    v6.scope_id(scope);
    return v6;
}

ip_server_descriptor ip_descriptor(const clause_list& clauses)
{
    ip_properties_t p;
    for (const auto& [name, value] : clauses)
        apply(p, name, value);
    ip_server_descriptor out;
    out.name = p.name;
    const auto address = literal_address(p.address, p.ipv6);
    out.endpoint = boost::asio::ip::tcp::endpoint(address, p.port);
    // The multicast settings take effect only inside this block; without discovery(yes) they are
    // read and dropped.
    if (p.discovery) {
        auto& d = out.discovery.emplace();
        d.endpoint = boost::asio::ip::udp::endpoint(address, p.port);
        if (p.multicast) {
            // An unset group and an empty one both take the default of the address family. The
            // group shares the port of the server.
            const std::string group = p.multicast_group && !p.multicast_group->empty() ? *p.multicast_group
                : p.ipv6                                                               ? "ff18::231.0.0.1"
                                                                                       : "231.0.0.1";
            d.group = boost::asio::ip::udp::endpoint(literal_address(group, p.ipv6), p.port);
        }
    }
    return out;
}

local_server_descriptor local_descriptor(const clause_list& clauses)
{
    local_server_descriptor out;
    // Accepts "unix" and "name"; a clause such as port(2193) raises, since a local socket has no
    // port.
    for (const auto& [name, value] : clauses) {
        if (name == "unix")
            // The endpoint refuses a path over 107 bytes with ENAMETOOLONG.
            out.endpoint = boost::asio::local::stream_protocol::endpoint(value.empty() ? "/tmp/zlvsrd" : value);
        else if (name == "name")
            out.rename(value);
        else
            exceptions_namespace::raise_spec_parse_error("unknown property %s in server spec", name.c_str());
    }
    return out;
}

server_descriptor_variant descriptor_of(const clause_list& clauses)
{
    if (clauses.empty())
        exceptions_namespace::raise_spec_parse_error("empty server spec");
    const auto& family = clauses.front().first;
    if (family == "ip")
        return server_descriptor_variant(std::in_place_index<1>, ip_descriptor(clauses));
    if (family == "unix")
        return server_descriptor_variant(std::in_place_index<2>, local_descriptor(clauses));
    // Recognised as a family, yet it raises its own error instead of the unknown-name one.
    if (family == "dns")
        exceptions_namespace::raise_BUG_exception("server spec is not supported");
    exceptions_namespace::raise_spec_parse_error("unknown protocol family name %s", family.c_str());
}

} // namespace

server_descriptor_variant parse_server_descriptor(const std::string& text)
{
    clause_list clauses;
    std::string_view rest = text;
    for (;;) {
        // The comma is searched before the braces, so a value cannot contain one: "ip(a,b)" is cut
        // to "ip(a" and raises.
        const auto comma = rest.find(',');
        const auto clause = rest.substr(0, comma);
        const auto open = clause.find('(');
        // The closing brace is searched after the opening one, and a missing opening brace also
        // yields npos, so one test below covers both.
        const auto close = open == std::string_view::npos ? open : clause.find(')', open + 1);
        if (close == std::string_view::npos)
            exceptions_namespace::raise_spec_parse_error("there is no opening or closing brace in clause '%.*s'",
                                                         static_cast<int>(clause.size()), clause.data());
        clauses.emplace_back(trim_spaces(clause.substr(0, open)),
                             trim_spaces(clause.substr(open + 1, close - open - 1)));
        // A trailing comma does not end the loop; it leaves an empty clause, which raises for want
        // of braces.
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return descriptor_of(clauses);
}

server_descriptor_variant make_server_descriptor(const clause_list& pairs)
{
    if (pairs.empty())
        exceptions_namespace::raise_spec_parse_error("empty server spec");
    clause_list clauses;
    for (const auto& [name, value] : pairs) {
        clauses.emplace_back(trim_spaces(name), trim_spaces(value));
        // The last "ip" pair leads: it decides the family.
        if (clauses.size() > 1 && clauses.back().first == "ip")
            std::swap(clauses.front(), clauses.back());
    }
    return descriptor_of(clauses);
}

} // namespace network
