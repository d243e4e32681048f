#include "network/ip/server_spec.hpp"

#include "network/dns/resolver.hpp"
#include "network/ip/resolve.hpp"
#include "network/ip/service.hpp"
#include "network/ip/spec.hpp"
#include "runtime/log/exceptions.hpp"

namespace network {

namespace {

constexpr const char* default_path = "/tmp/zlvsrd";

struct host_port_t {
    std::string host;
    std::string port;
    // The address kind reported by split_host_port, handed on to the resolver.
    int kind;
};

// The host and port of the text, each taken from the default when empty.
host_port_t with_defaults(std::string_view text, const char* plain, const char* bracketed)
{
    // A leading bracket selects the IPv6 fallback, so a missing host is filled from the family the
    // text asked for.
    const char* fallback = !text.empty() && text.front() == '[' ? bracketed : plain;
    host_port_t given, standard;
    given.kind = split_host_port(text, given.host, given.port);
    standard.kind = split_host_port(fallback, standard.host, standard.port);
    // Host and port fall back separately, so a host without a port gets 2193. The kind is that of
    // the given text even when the host came from the default.
    return {given.host.empty() ? standard.host : given.host, given.port.empty() ? standard.port : given.port,
            given.kind};
}

// The protocol name and the rest after "name/" or "name://".
struct protocol_split_t {
    std::string_view name;
    std::string_view rest;
};

protocol_split_t split_protocol(std::string_view text, std::size_t slash)
{
    protocol_split_t out{text.substr(0, slash), text.substr(slash + 1)};
    if (slash != 0 && slash + 1 < text.size() && text[slash - 1] == ':' && text[slash + 1] == '/') {
        out.name = text.substr(0, slash - 1);
        out.rest = text.substr(slash + 2);
    }
    return out;
}

// The "%.*s" precision must be an int, and a string view need not end in a null character.
int length_of(std::string_view text) { return static_cast<int>(text.size()); }

// The first group endpoint of the text; raises when the resolution has none.
boost::asio::ip::udp::endpoint first_group_endpoint(std::string_view text)
{
    const auto hp = with_defaults(text, "231.0.0.1:2193", "[ff18::231.0.0.1]:2193");
    const auto list = ip::resolve_udp_endpoints(hp.host, hp.port, hp.kind);
    // The port may be a service name, so it is looked up again to print it as a number.
    if (list.empty())
        exceptions_namespace::raise_spec_parse_error("unable to resolve %s:%u because of %s", hp.host.c_str(),
                                                     static_cast<unsigned>(ip::service_port(hp.port, "udp")),
                                                     "empty response returned");
    return list.front();
}

} // namespace

std::vector<boost::asio::ip::tcp::endpoint> server_stream_endpoints(std::string_view text)
{
    const auto hp = with_defaults(text, "127.0.0.1:2193", "[::1]:2193");
    return ip::resolve_tcp_endpoints(hp.host, hp.port, hp.kind);
}

std::vector<boost::asio::ip::udp::endpoint> discovery_group_endpoints(std::string_view text)
{
    const auto hp = with_defaults(text, "231.0.0.1:2193", "[ff18::231.0.0.1]:2193");
    return ip::resolve_udp_endpoints(hp.host, hp.port, hp.kind);
}

std::vector<boost::asio::ip::tcp::endpoint> srv_stream_endpoints(std::string_view text)
{
    // Text without "@" is a service, not a domain. "db@lan" asks for "_db._tcp.lan", and empty
    // text for "_zlvsr._tcp.".
    const auto at = text.find('@');
    std::string service(text.substr(0, at));
    const std::string domain(at == std::string_view::npos ? std::string_view{} : text.substr(at + 1));
    if (service.empty())
        service = "zlvsr";
    std::vector<std::string> targets;
    dns::resolve_srv("_" + service + "._tcp." + domain, targets);
    std::vector<boost::asio::ip::tcp::endpoint> out;
    // Each target is resolved like a typed server text. An exception from one of them ends the
    // call, and the endpoints gathered so far are lost.
    for (const auto& target : targets) {
        const auto endpoints = server_stream_endpoints(target);
        out.insert(out.end(), endpoints.begin(), endpoints.end());
    }
    return out;
}

ip_discovery_spec parse_ip_discovery_spec(std::string_view text)
{
    // The form is "group-listen", split at the first dash; a second dash and what follows it are
    // ignored.
    const auto dash = text.find('-');
    const auto group_text = text.substr(0, dash);
    std::string_view listen_text;
    if (dash != std::string_view::npos) {
        listen_text = text.substr(dash + 1);
        listen_text = listen_text.substr(0, listen_text.find('-'));
    }
    ip_discovery_spec spec;
    if (listen_text.empty()) {
        const auto first = first_group_endpoint(group_text);
        // A lone address can play either role. A multicast one becomes the group and lends its
        // port to the endpoint, whose address stays at its default; another becomes the endpoint
        // and leaves the group unset.
        if (first.address().is_multicast()) {
            spec.group = first;
            spec.endpoint.port(first.port());
        } else {
            spec.endpoint = first;
        }
    } else {
        spec.endpoint = first_group_endpoint(listen_text);
        spec.group = first_group_endpoint(group_text);
        spec.endpoint.port(spec.group->port());
    }
    return spec;
}

std::vector<boost::asio::local::datagram_protocol::endpoint> local_datagram_endpoints(std::string_view path)
{
    // The endpoint type refuses paths over 107 bytes (ENAMETOOLONG).
    return {boost::asio::local::datagram_protocol::endpoint(path.empty() ? std::string_view(default_path) : path)};
}

datagram_server_spec parse_server_spec(const std::string& text)
{
    const auto slash = text.find('/');
    // Without a slash the text is taken as UDP here, while parse_endpoint_list takes it as TCP.
    if (slash == std::string::npos)
        return datagram_server_spec(std::in_place_index<1>, parse_ip_discovery_spec(text));
    const auto [name, rest] = split_protocol(text, slash);
    if (name == "udp")
        return datagram_server_spec(std::in_place_index<1>, parse_ip_discovery_spec(rest));
    // Known stream protocols get their own message rather than being called unknown.
    if (name == "tcp" || name == "unx")
        exceptions_namespace::raise_spec_parse_error("stream protocol %.*s in datagram server spec", length_of(name),
                                                     name.data());
    if (name == "srv")
        exceptions_namespace::raise_BUG_exception("server spec is not supported");
    if (name == "udx") {
        local_discovery_spec spec;
        // front() is valid because the list is built with exactly one endpoint.
        spec.endpoint = local_datagram_endpoints(rest).front();
        return datagram_server_spec(std::in_place_index<2>, std::move(spec));
    }
    exceptions_namespace::raise_spec_parse_error("unknown protocol name %.*s", length_of(name), name.data());
}

std::vector<any_endpoint> parse_endpoint_list(const std::string& text)
{
    std::vector<any_endpoint> out;
    // Appends to the outer list and returns a copy of it, so each branch can return the call
    // directly. The in_place_index numbers in this function must match the alternatives of
    // any_endpoint: 1 TCP, 2 local stream, 4 UDP, 5 local datagram.
    const auto add_tcp = [&out](const std::vector<boost::asio::ip::tcp::endpoint>& list) {
        for (const auto& e : list)
            out.emplace_back(std::in_place_index<1>, e);
        return out;
    };
    if (text.empty()) {
        // The default service's SRV records; without them the default server.
        try {
            return add_tcp(srv_stream_endpoints(""));
        } catch (...) {
            out.clear();
        }
    }
    const auto slash = text.find('/');
    if (slash == std::string::npos)
        return add_tcp(server_stream_endpoints(text));
    auto [name, rest] = split_protocol(text, slash);
    // Both names give the same endpoints, so the returned list does not tell that "ssl" was asked
    // for.
    if (name == "ssl")
        name = "tcp";
    if (name == "tcp")
        return add_tcp(server_stream_endpoints(rest));
    if (name == "srv")
        return add_tcp(srv_stream_endpoints(rest));
    if (name == "udp") {
        // The whole rest is one host and port; a dash does not split it as in
        // parse_ip_discovery_spec.
        for (const auto& e : discovery_group_endpoints(rest))
            out.emplace_back(std::in_place_index<4>, e);
        return out;
    }
    if (name == "unx") {
        out.emplace_back(
            std::in_place_index<2>,
            boost::asio::local::stream_protocol::endpoint(rest.empty() ? std::string_view(default_path) : rest));
        return out;
    }
    if (name == "udx") {
        out.emplace_back(std::in_place_index<5>, local_datagram_endpoints(rest).front());
        return out;
    }
    // Also reached by text that starts with a slash, whose protocol name is empty.
    exceptions_namespace::raise_spec_parse_error("unknown protocol name %.*s", length_of(name), name.data());
}

} // namespace network
