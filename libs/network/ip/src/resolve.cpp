/*
 * Resolves a host, with a port number or service name, to TCP or UDP endpoints. The overloads with
 * a service first turn it into a port, then share the same templates as the numeric ones. The list
 * resolver tries the host as a numeric literal and turns to DNS when that fails, IPv4 before IPv6,
 * so IPv4 answers lead the list. The single-endpoint functions pick one entry of that list at
 * random. A kind of 0 asks for IPv4, 1 for IPv6 and 2 for both.
 */
#include "network/ip/resolve.hpp"

#include <cstring>

#include "log.hpp"
#include "network/dns/address_text.hpp"
#include "network/dns/resolver.hpp"
#include "network/ip/interfaces.hpp"
#include "network/ip/service.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"

namespace network::ip {

namespace {

namespace levels = runtime::logging::levels;
namespace subsystems = runtime::logging::subsystems;

// The structure and the byte array are both in network order, so a plain copy needs no byte swap.
boost::asio::ip::address_v4 v4_of(const struct in_addr& in)
{
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in, 4);
    return boost::asio::ip::address_v4(bytes);
}

// The 16 address bytes have no room for a scope, so it travels beside them; link-local addresses
// need it to name the interface.
boost::asio::ip::address_v6 v6_of(const struct in6_addr& in6, std::uint32_t scope)
{
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6, 16);
    return boost::asio::ip::address_v6(bytes, scope);
}

// Runs one lookup stage; true when it answered.  A failure is logged and its
// text kept unless the silent switch is on; it leaves when `propagate`.
template <typename Stage>
bool lookup_stage(const std::string& host, const char* family, bool propagate, std::string& error, Stage stage)
{
    // With the switch on, the error text stays empty, and resolve_list then returns an empty list
    // where it would otherwise raise.
    const bool silent = runtime::switches().silent_universal_resolve;
    try {
        stage();
        return true;
    } catch (const std::exception& e) {
        if (!silent) {
            error = e.what();
            impl::log_line(subsystems::network, levels::debug3, "Unable to resolve '%s' to %s because of %s",
                           host.c_str(), family, error.c_str());
        }
        // The bare throw keeps the original exception type, which the handlers of resolve_list
        // tell apart.
        if (propagate)
            throw;
    } catch (...) {
        if (!silent) {
            error = "general error";
            impl::log_line(subsystems::network, levels::debug3, "Unable to resolve '%s' to %s because of %s",
                           host.c_str(), family, error.c_str());
        }
        if (propagate)
            throw;
    }
    return false;
}

template <typename Endpoint>
std::vector<Endpoint> resolve_list(const std::string& host, std::uint16_t port, address_kind kind)
{
    // Must come before host.front() below, which needs at least one character.
    if (host.empty())
        exceptions_namespace::raise_spec_parse_error("unable to resolve \"%s:%u\" because of %s", host.c_str(),
                                                     static_cast<unsigned>(port), "host name is empty");
    std::vector<Endpoint> out;
    try {
        const bool bracketed = host.front() == '[';
        if (kind == 1 || (kind == 2 && bracketed)) {
            struct in6_addr in6 {};
            std::uint32_t scope = 0;
            // A literal that parses gives exactly one endpoint and skips DNS; one that does not
            // goes on to the lookups.
            if (parse_ipv6_scope(host.c_str(), in6, &scope)) {
                out.emplace_back(v6_of(in6, scope), port);
                return out;
            }
        } else {
            struct in_addr in {};
            if (parse_ipv4(host.c_str(), in)) {
                out.emplace_back(v4_of(in), port);
                return out;
            }
        }

        const unsigned families = utils::address_families();
        std::string e4, e6;
        // A bracketed host can only mean IPv6, so it gets no IPv4 lookup. With kind 0 a failure
        // leaves at once, as no second family follows; with kind 2 it is kept and IPv6 still gets
        // its turn.
        if (kind != 1 && (families & 1) != 0 && !bracketed) {
            lookup_stage(host, "IPv4", kind == 0, e4, [&] {
                const auto answers = dns::resolve_ipv4(host);
                for (const auto& a : *answers)
                    out.emplace_back(v4_of(a), port);
            });
        }
        if (kind != 0 && (families & 256) != 0) {
            lookup_stage(host, "IPv6", kind == 1, e6, [&] {
                const auto answers = dns::resolve_ipv6(host);
                for (const auto& a : *answers)
                    out.emplace_back(v6_of(a.address, static_cast<std::uint32_t>(a.scope)), port);
            });
        }
        // One answering family is enough, so a kept error counts only when no endpoint was found.
        // If both stages failed with "a" and "b", the reason reads "a and b".
        if (out.empty() && (!e4.empty() || !e6.empty())) {
            const std::string reason = e4.empty() ? e6 : e6.empty() ? e4 : e4 + " and " + e6;
            exceptions_namespace::raise_spec_parse_error("unable to resolve \"%s:%u\" because of %s", host.c_str(),
                                                         static_cast<unsigned>(port), reason.c_str());
        }
        // May be empty without an error, for example when the host has no usable family, so
        // callers must check.
        return out;
    } catch (const exceptions::impl::exception::shell&) {
        // Passes these exceptions on unchanged. This handler has to stay ahead of the next one,
        // which rewraps standard exceptions with the host and port.
        throw;
    } catch (const std::exception& e) {
        exceptions_namespace::raise_spec_parse_error("unable to resolve \"%s:%u\" because of %s", host.c_str(),
                                                     static_cast<unsigned>(port), e.what());
    }
}

// Assigns the output as its last step, so a failed resolution leaves the caller's endpoint as it
// was.
template <typename Endpoint>
void resolve_one(Endpoint& out, const std::string& host, std::uint16_t port, address_kind kind)
{
    std::vector<Endpoint> list;
    try {
        list = resolve_list<Endpoint>(host, port, kind);
    } catch (const std::exception& e) {
        exceptions_namespace::raise_spec_parse_error("unable to resolve %s:%u because of %s", host.c_str(),
                                                     static_cast<unsigned>(port), e.what());
    }
    if (list.empty())
        exceptions_namespace::raise_spec_parse_error("unable to resolve %s:%u because of %s", host.c_str(),
                                                     static_cast<unsigned>(port), "empty response returned");
    // The empty check above keeps the divisor from being 0. With three endpoints the remainder is
    // 0, 1 or 2, so repeated calls spread over the answers.
    out = list[runtime::ssl::random_u32() % list.size()];
}

} // namespace

std::vector<boost::asio::ip::tcp::endpoint> resolve_tcp_endpoints(const std::string& host, std::uint16_t port,
                                                                  address_kind kind)
{
    return resolve_list<boost::asio::ip::tcp::endpoint>(host, port, kind);
}

// The port is looked up under "tcp", as a service name may have another port under "udp". A
// failure there leaves before the host is looked at.
std::vector<boost::asio::ip::tcp::endpoint> resolve_tcp_endpoints(const std::string& host, const std::string& service,
                                                                  address_kind kind)
{
    return resolve_list<boost::asio::ip::tcp::endpoint>(host, service_port(service, "tcp"), kind);
}

std::vector<boost::asio::ip::udp::endpoint> resolve_udp_endpoints(const std::string& host, std::uint16_t port,
                                                                  address_kind kind)
{
    return resolve_list<boost::asio::ip::udp::endpoint>(host, port, kind);
}

std::vector<boost::asio::ip::udp::endpoint> resolve_udp_endpoints(const std::string& host, const std::string& service,
                                                                  address_kind kind)
{
    return resolve_list<boost::asio::ip::udp::endpoint>(host, service_port(service, "udp"), kind);
}

void resolve_tcp(boost::asio::ip::tcp::endpoint& out, const std::string& host, std::uint16_t port, address_kind kind)
{
    resolve_one(out, host, port, kind);
}

void resolve_tcp(boost::asio::ip::tcp::endpoint& out, const std::string& host, const std::string& service,
                 address_kind kind)
{
    resolve_one(out, host, service_port(service, "tcp"), kind);
}

void resolve_udp(boost::asio::ip::udp::endpoint& out, const std::string& host, std::uint16_t port, address_kind kind)
{
    resolve_one(out, host, port, kind);
}

// Same path as the numeric overload once the service has its "udp" port.
void resolve_udp(boost::asio::ip::udp::endpoint& out, const std::string& host, const std::string& service,
                 address_kind kind)
{
    resolve_one(out, host, service_port(service, "udp"), kind);
}

} // namespace network::ip
