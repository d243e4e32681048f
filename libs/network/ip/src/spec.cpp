/*
 * Splits address specifications such as "tcp/host:port" into protocol, host and port. The entry
 * points differ in what they accept: some ignore case, some keep the brackets of an IPv6 host, and
 * only parse_spec knows Unix paths and interfaces. A text without a known prefix but with a slash
 * is refused with an error that names the specification. split_host_port does the host and port
 * work for split_tcp_spec and split_ip_spec, while parse_spec does its own and returns views
 * instead of strings.
 */
#include "network/ip/spec.hpp"

#include <cctype>

#include "runtime/log/exceptions.hpp"

namespace network {

// Each number is the length of the prefix beside it and must be changed together with it.
const std::array<spec_prefix_t, 12> spec_prefix_table{{
    {"tcp/", 4},
    {"tcp://", 6},
    {"udp/", 4},
    {"udp://", 6},
    {"ssl/", 4},
    {"ssl://", 6},
    {"unx/", 4},
    {"unx://", 6},
    {"udx/", 4},
    {"udx://", 6},
    {"ussl/", 5},
    {"ussl://", 7},
}};

namespace {

int length_of(std::string_view text) { return static_cast<int>(text.size()); }

// Only text is lowered, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

// Case matters here, unlike in split_ip_spec. The order of the list does not: the short and long
// forms differ right after the name, so at most one can match.
std::size_t ip_spec_prefix_length(std::string_view spec)
{
    for (const auto* p : {"ssl/", "tcp/", "udp/", "ssl://", "tcp://", "udp://"})
        if (spec.starts_with(p))
            return std::string_view(p).size();
    return 0;
}

void parse_spec_protocol(std::string_view spec, bool strict)
{
    // The shortest non-empty text before the first "://", else before the
    // first "/".
    std::size_t end = std::string_view::npos;
    if (spec.size() > 1) {
        // Starting at 1 keeps the protocol text from being empty.
        const auto sep = spec.find("://", 1);
        if (sep != std::string_view::npos)
            end = sep;
        else
            end = spec.find('/', 1);
    }
    if (end != std::string_view::npos)
        exceptions_namespace::raise_spec_parse_error("address \"%.*s\" contains unknown protocol \"%.*s\"",
                                                     length_of(spec), spec.data(), static_cast<int>(end), spec.data());
    if (strict)
        exceptions_namespace::raise_spec_parse_error("unknown protocol in specification \"%.*s\"", length_of(spec),
                                                     spec.data());
}

// The result tells how the host was enclosed, and the enclosing signs are removed: "[::1]:80"
// gives host "::1" and port "80". The view must not point into host or port, since both are
// cleared before it is read.
int split_host_port(std::string_view view, std::string& host, std::string& port)
{
    host.clear();
    port.clear();
    if (view.empty())
        return host_plain;
    char closing;
    int kind;
    if (view.front() == '[') {
        closing = ']';
        kind = host_in_brackets;
    } else if (view.front() == '(') {
        closing = ')';
        kind = host_in_parentheses;
    } else {
        // The first colon ends a plain host, so "2001:db8::1" would split into "2001" and
        // "db8::1". An IPv6 address therefore needs brackets or parentheses.
        const auto colon = view.find(':');
        host.assign(view.substr(0, colon));
        if (colon != std::string_view::npos)
            port.assign(view.substr(colon + 1));
        return host_plain;
    }
    const auto close = view.find(closing);
    if (close == std::string_view::npos)
        exceptions_namespace::raise_spec_parse_error("invalid ip address \"%.*s\" because of no finish bracket ",
                                                     length_of(view), view.data());
    const auto token = view.substr(1, close - 1);
    const auto rest = view.substr(close + 1);
    if (!rest.empty()) {
        if (rest.front() != ':')
            exceptions_namespace::raise_spec_parse_error(
                "invalid IP address \"%.*s\" because of expecting ':' instead of '%c' just after ']'", length_of(token),
                token.data(), rest.front());
        port.assign(rest.substr(1));
    }
    host.assign(token);
    return kind;
}

namespace stream {

int split_tcp_spec(std::string_view spec, std::string& host, std::string& port)
{
    std::string_view rest = spec;
    if (spec.starts_with("tcp/"))
        rest.remove_prefix(4);
    else if (spec.starts_with("tcp://"))
        rest.remove_prefix(6);
    else
        parse_spec_protocol(spec, false);
    host.clear();
    port.clear();
    if (spec.empty())
        return host_plain;
    const int kind = split_host_port(rest, host, port);
    // Brackets are put back, so "tcp/[::1]:80" gives host "[::1]". A host in parentheses comes
    // back bare and is known only by the returned kind.
    if (kind == host_in_brackets)
        host = "[" + host + "]";
    return kind;
}

} // namespace stream

// Moves spec past the prefix it finds. Without a prefix, protocol is not touched, so the caller's
// value serves as the default. "TCP/h:80" leaves "h:80" in spec and sets "tcp".
int split_ip_spec(std::string_view& spec, std::string& host, std::string& port, std::string& protocol)
{
    static constexpr struct {
        std::string_view prefix;
        const char* name;
    } prefixes[] = {{"tcp/", "tcp"},   {"tcp://", "tcp"}, {"udp/", "udp"},
                    {"udp://", "udp"}, {"ssl/", "ssl"},   {"ssl://", "ssl"}};
    bool found = false;
    for (const auto& p : prefixes) {
        if (starts_with_nocase(spec, p.prefix)) {
            spec.remove_prefix(p.prefix.size());
            protocol = p.name;
            found = true;
            break;
        }
    }
    if (!found && spec.find('/') != std::string_view::npos)
        exceptions_namespace::raise_spec_parse_error("address \"%.*s\" contains unknown protocol", length_of(spec),
                                                     spec.data());
    return split_host_port(spec, host, port);
}

// The results are views into spec, or a literal for the default protocol, so the text behind spec
// must outlive them.
void parse_spec(std::string_view spec, std::string_view& protocol, std::string_view& host, std::string_view& port,
                std::string_view& iface)
{
    protocol = spec.substr(0, 3);
    std::size_t prefix = 0;
    if (spec.starts_with("tcp/") || spec.starts_with("udp/") || spec.starts_with("ssl/")) {
        prefix = 4;
    } else if (spec.starts_with("tcp://") || spec.starts_with("udp://") || spec.starts_with("ssl://")) {
        prefix = 6;
    } else if (spec.starts_with("unx/") || spec.starts_with("udx/") || spec.starts_with("ussl/") ||
               spec.starts_with("unx://") || spec.starts_with("udx://") || spec.starts_with("ussl://")) {
        if (spec.starts_with("ussl"))
            protocol = spec.substr(0, 4);
        const bool long_form = spec.substr(protocol.size()).starts_with("://");
        host = spec.substr(protocol.size() + (long_form ? 3 : 1));
        port = {};
        iface = {};
        return;
    } else {
        if (spec.find('/') != std::string_view::npos)
            parse_spec_protocol(spec, true);
        protocol = "tcp";
    }
    auto rest = spec.substr(prefix);
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            exceptions_namespace::raise_network_exception("missed closing bracket in spec \"%.*s\"", length_of(spec),
                                                          spec.data());
        // Unlike split_host_port, this keeps the brackets in the host.
        host = rest.substr(0, close + 1);
        rest.remove_prefix(close + 1);
        if (rest.starts_with(':'))
            rest.remove_prefix(1);
    } else {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    // The dash is looked for after the host is cut off, so "my-host:80" has no interface.
    // "udp/[ff02::1]:5000-eth0" gives port "5000" and interface "eth0".
    const auto dash = rest.find('-');
    port = rest.substr(0, dash);
    iface = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 1);
    if (!iface.empty() && protocol == "tcp")
        exceptions_namespace::raise_network_exception("iface for tcp proto in spec \"%.*s\"", length_of(spec),
                                                      spec.data());
}

} // namespace network
