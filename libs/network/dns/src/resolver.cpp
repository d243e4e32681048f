// Forward and reverse lookups of the resolver front end.
#include "network/dns/resolver.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "network/dns/name_cache.hpp"
#include "network/dns/result.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/text/lstr.hpp"

namespace dns {

namespace {

const char* const forward_format = "unable to resolve address of host \"%s\" because of %s";
const char* const reverse_format = "unable to resolve name of host \"%s\" because of %s";

sh_result ok_result() { return std::make_shared<const result_t>(); }
sh_result error_result(std::string text) { return std::make_shared<const result_t>(std::move(text)); }

// The whole name has to match, regardless of case. A null bracketed means that there is no second
// spelling.
bool is_name(const std::string& name, const char* plain, const char* bracketed)
{
    return runtime::lstr_t(name).iequals(plain) || (bracketed != nullptr && runtime::lstr_t(name).iequals(bracketed));
}

// Tries what needs no server first: the names "localhost" and "invalid", then a numeric address.
// Just the remaining names open a channel. Failures of the lookup come back as a result object, so
// that resolve can cache them before it raises.
sh_result lookup_ipv4(const std::string& name, ip4_list_t& list, resolve_timer_t& timer)
{
    if (is_name(name, "localhost", nullptr)) {
        struct in_addr loopback;
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        list.push_back(loopback);
        timer.answered_locally();
        return ok_result();
    }
    if (is_name(name, "invalid", nullptr)) {
        timer.answered_locally();
        return error_result("Invalid IPv4 address");
    }
    struct in_addr numeric;
    if (network::ip::parse_ipv4(name.c_str(), numeric)) {
        list.push_back(numeric);
        return ok_result();
    }
    utils::cares_t channel;
    if (channel.status() != 0)
        return error_result(status_text(channel.status()));
    int family = 0;
    const int rc = channel.gethostbyname(name, list, family);
    // rc comes first because a failed query leaves family at 0. A success with another family has
    // added nothing to list, as host_callback skips such entries, and is turned into an error of
    // its own.
    if (rc != 0 || family == AF_INET)
        return make_result(&channel, rc, "gethostbyname");
    return error_result("Returned address is not IPv4 one");
}

sh_result lookup_ipv6(const std::string& name, ip6_list_t& list, resolve_timer_t& timer)
{
    if (is_name(name, "localhost", "[localhost]")) {
        list.emplace_back(in6addr_loopback);
        timer.answered_locally();
        return ok_result();
    }
    if (is_name(name, "invalid", "[invalid]")) {
        timer.answered_locally();
        return error_result("Invalid IPv6 address");
    }
    struct in6_addr numeric;
    std::uint32_t scope = 0;
    if (network::ip::parse_ipv6_scope(name.c_str(), numeric, &scope)) {
        list.emplace_back(numeric, static_cast<std::int32_t>(scope));
        return ok_result();
    }
    utils::cares_t channel;
    if (channel.status() != 0)
        return error_result(status_text(channel.status()));
    // "[host.example]" has 14 characters, so substr(1, 12) asks for "host.example". The size test
    // also keeps front and back away from an empty string.
    const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
    const std::string asked = bracketed ? name.substr(1, name.size() - 2) : name;
    int family = 0;
    const int rc = channel.gethostbyname6(asked, list, family);
    if (rc != 0 || family == AF_INET6)
        return make_result(&channel, rc, "gethostbyname6");
    return error_result("Returned address is not IPv6 one");
}

// Answers from the cache if it can, else calls lookup and stores the outcome. The cache pointer is
// held for the whole call, so disable_cache in another thread cannot destroy the cache in between.
// No lock spans the search and the add, so two threads that miss the same name may both query.
template <class List, class Cache, class Lookup>
std::shared_ptr<const List> resolve(const std::string& name, unsigned version, Cache cache_t::*cache, Lookup lookup)
{
    const sh_cache caches = get_cache();
    if (caches) {
        if (auto entry = ((*caches).*cache).find(name)) {
            check_result(*entry->result, forward_format, name.c_str());
            return entry->value;
        }
    }
    auto list = std::make_shared<List>();
    // Created after the cache search, so answers found in the cache are not timed.
    resolve_timer_t timer(name, version, true);
    const sh_result result = lookup(name, *list, timer);
    // The result is added before it is checked, because check_result raises on a failure. That way
    // failures are cached too, and a later call raises from the entry without a new query. list is
    // now shared with the cache and must not change any more.
    if (caches)
        ((*caches).*cache).add(name, list, result);
    check_result(*result, forward_format, name.c_str());
    return list;
}

} // namespace

sh_ip4_list resolve_ipv4(const std::string& name)
{
    return resolve<ip4_list_t>(name, 4, &cache_t::name_ip4, &lookup_ipv4);
}

sh_ip6_list resolve_ipv6(const std::string& name)
{
    return resolve<ip6_list_t>(name, 6, &cache_t::name_ip6, &lookup_ipv6);
}

// A successful lookup can still have an empty list, and front on an empty list would be undefined.
struct in_addr first_ipv4(const std::string& name)
{
    const sh_ip4_list list = resolve_ipv4(name);
    if (list->empty())
        exceptions_namespace::raise_empty_answer_exception(forward_format, name.c_str(), "empty answer received");
    return list->front();
}

// Numeric text is returned directly and touches neither the cache nor the timer.
struct in_addr to_ipv4(const std::string& text)
{
    struct in_addr address;
    if (network::ip::parse_ipv4(text.c_str(), address))
        return address;
    return first_ipv4(text);
}

// scope may be null if the caller does not need it. The cast undoes the one in lookup_ipv6, which
// stores the scope as a signed number.
struct in6_addr first_ipv6(const std::string& name, std::uint32_t* scope)
{
    const sh_ip6_list list = resolve_ipv6(name);
    if (list->empty())
        exceptions_namespace::raise_empty_answer_exception(forward_format, name.c_str(), "empty answer received");
    if (scope != nullptr)
        *scope = static_cast<std::uint32_t>(list->front().scope);
    return list->front().address;
}

struct in6_addr to_ipv6(const std::string& text, std::uint32_t* scope)
{
    struct in6_addr address;
    if (network::ip::parse_ipv6_scope(text.c_str(), address, scope))
        return address;
    return first_ipv6(text, scope);
}

namespace {

// A reverse lookup: the cached answer, else "localhost" for the loopback address or c-ares' answer
// (kept in the cache either way); raises for a failed lookup, else copies the name into buffer.
template <class Key, class Cache, class Text>
char* reverse(const Key& key, Cache cache_t::*cache, const std::string& subject, unsigned version,
              const struct sockaddr* address, bool loopback, const char* call, Text text_of, char* buffer,
              std::size_t size)
{
    const sh_cache caches = get_cache();
    if (caches) {
        if (auto entry = ((*caches).*cache).find(key)) {
            check_result(*entry->result, reverse_format, subject.c_str());
            runtime::strlcpy(buffer, entry->value->c_str(), size);
            return buffer;
        }
    }
    // Sized for what getnameinfo may write, whatever the size of the caller's buffer. The text is
    // cut to fit only at the end, so the cache gets the name uncut by size.
    char name[utils::cares_t::name_buffer_size] = {};
    resolve_timer_t timer(subject, version, false);
    sh_result result;
    if (loopback) {
        runtime::strlcpy(name, "localhost", sizeof name);
        timer.answered_locally();
        result = ok_result();
    } else {
        utils::cares_t channel;
        if (channel.status() != 0)
            result = error_result(status_text(channel.status()));
        else
            result = make_result(&channel, channel.getnameinfo(address, name), call);
    }
    // text_of is applied before the name is stored, so a cache hit returns the finished form. A
    // failure stores an empty text next to its result.
    auto text = std::make_shared<const std::string>(result->ok() ? text_of(name) : std::string());
    if (caches)
        ((*caches).*cache).add(key, text, result);
    // As in resolve, the check follows the add so that failures are kept as well. When it raises,
    // buffer has not been written.
    check_result(*result, reverse_format, subject.c_str());
    runtime::strlcpy(buffer, text->c_str(), size);
    return buffer;
}

} // namespace

char* reverse_ipv4(const struct in_addr& address, char* buffer, std::size_t size)
{
    std::string subject;
    network::ip::append_ipv4_text(address.s_addr, subject, true);
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr = address;
    const bool loopback = address.s_addr == htonl(INADDR_LOOPBACK);
    const auto as_is = [](const char* name) { return std::string(name); };
    return reverse(address, &cache_t::ip4_name, subject, 4, reinterpret_cast<const struct sockaddr*>(&in), loopback,
                   "getnameinfo", as_is, buffer, size);
}

// The scope becomes part of the cache key, so one address asked with two scopes is looked up for
// each of them.
char* reverse_ipv6(const struct in6_addr& address, char* buffer, std::size_t size, std::uint32_t scope)
{
    std::string subject;
    network::ip::append_address_text(address, subject, scope);
    struct sockaddr_in6 in6;
    std::memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = address;
    in6.sin6_scope_id = scope;
    // Names of IPv4-mapped addresses stand as they are, other IPv6 names in brackets.
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = std::memcmp(&address, mapped_prefix, sizeof mapped_prefix) == 0;
    const bool loopback = std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
    const auto bracketed = [mapped](const char* name) {
        return mapped ? std::string(name) : "[" + std::string(name) + "]";
    };
    return reverse(ip6pp_t(address, static_cast<std::int32_t>(scope)), &cache_t::ip6_name, subject, 6,
                   reinterpret_cast<const struct sockaddr*>(&in6), loopback, "getnameinfo6", bracketed, buffer, size);
}

// The family decides which structure is copied out, so address must point to a full sockaddr_in or
// sockaddr_in6 for these two families.
char* reverse_address(const struct sockaddr* address, char* buffer, std::size_t size)
{
    if (address->sa_family == AF_INET) {
        struct sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        return reverse_ipv4(in.sin_addr, buffer, size);
    }
    if (address->sa_family == AF_INET6) {
        struct sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        return reverse_ipv6(in6.sin6_addr, buffer, size, 0);
    }
    // No return follows, so this call must not come back.
    exceptions_namespace::raise_dns_exception(
        "unable to resolve address to host name because of unknown address family #%u",
        static_cast<unsigned>(address->sa_family));
}

} // namespace dns
