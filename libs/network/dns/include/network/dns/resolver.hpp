// The process-wide DNS resolver front end.
//
// Forward lookups (a name to its IPv4 or IPv6 addresses), reverse lookups
// (an address to a name) and SRV lookups (a service name to "host:port"
// targets), synchronously in the calling thread.  "localhost", "invalid" and
// numeric addresses are answered without DNS; every other lookup makes its
// own c-ares channel (cares.hpp), which blocks the caller for at most about
// one time-out per configured DNS server.  The optional TTL caches
// (name_cache.hpp) are consulted first and filled with successes and
// failures alike.  Failures raise the exceptions listed in result.hpp.
//
// Threads: lookups may run in any number of threads at once.  The settings
// are meant to be set before lookups run; they are copied under a lock, so a
// setter running meanwhile affects only later lookups.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "network/dns/address_text.hpp"
#include "network/dns/cares.hpp"

namespace dns {

using sh_ip4_list = std::shared_ptr<const ip4_list_t>;
using sh_ip6_list = std::shared_ptr<const ip6_list_t>;

// ---- library set-up ---------------------------------------------------------

// Initialises c-ares once and arranges library_cleanup for process exit: the
// runtime's start-up calls it (the hook registered in resolver_settings.cpp).
void library_init();
void library_cleanup();

// ---- settings ---------------------------------------------------------------

// The comma-separated server list ("addr", "addr:port", "[v6]:port") given
// to c-ares; empty means the servers of the system configuration.
void set_servers(const std::string& servers);
std::string servers();

// Search domains handed to c-ares, copied; a null array or a count of 0
// clears them.
void set_domains(const char* const* domains, std::uint32_t count);
std::vector<std::string> domains();

// Per-try time-out (seconds) and tries per server.  0 restores the default
// (5 seconds, 3 tries); the value in force is left as it is.
void set_timeout_and_retry_count(std::uint32_t timeout_seconds, std::uint32_t retry_count);
std::uint32_t timeout();
std::uint32_t retry_count();

// ---- forward lookups ----------------------------------------------------------

sh_ip4_list resolve_ipv4(const std::string& name);
// The first address; an empty answer raises empty_answer_exception.
struct in_addr first_ipv4(const std::string& name);
// A numeric IPv4 text at once (no timer, no cache), else first_ipv4.
struct in_addr to_ipv4(const std::string& text);

sh_ip6_list resolve_ipv6(const std::string& name);
struct in6_addr first_ipv6(const std::string& name, std::uint32_t* scope = nullptr);
// A numeric IPv6 text (brackets and "%scope" allowed) at once, else
// first_ipv6.  Without `scope` the scope part of a numeric text is not read.
struct in6_addr to_ipv6(const std::string& text, std::uint32_t* scope = nullptr);

// Appends one text per address of "host[:port]" ("[v6]:port" for IPv6):
// the IPv4 addresses as dotted texts, the IPv6 ones in brackets, each with
// the same ":port", in random order; a numeric host is appended as it is.
// When nothing was found a WARNING is logged; `error` (when given) gets the
// text of the first failure, or is emptied.
void universal_resolve(const std::string& text, std::vector<std::string>& out, std::string* error = nullptr);

// ---- reverse lookups ----------------------------------------------------------

// The host name of the address, copied into `buffer` (cut to `size`,
// NUL-terminated); returns the buffer.
char* reverse_ipv4(const struct in_addr& address, char* buffer, std::size_t size);
// "[name]" for an IPv6 address, the plain name for an IPv4-mapped one.
char* reverse_ipv6(const struct in6_addr& address, char* buffer, std::size_t size, std::uint32_t scope);
// AF_INET or AF_INET6 (its scope is not used); any other family raises
// dns_exception.
char* reverse_address(const struct sockaddr* address, char* buffer, std::size_t size);

// ---- SRV ----------------------------------------------------------------------

// The most targets resolve_srv gives: each is resolved in turn on the caller's
// thread, so an answer naming thousands would hold it for seconds.
inline constexpr std::size_t max_srv_targets = 32;

// Replaces `out` with the name's SRV targets ("host:port"): by priority,
// lowest first, and within one priority in the weighted random order of
// RFC 2782; each target once, at most max_srv_targets of them (a Warning
// names how many the answer held).
void resolve_srv(const std::string& name, std::vector<std::string>& out);

// ---- caches (name_cache.hpp) ---------------------------------------------------

class cache_t;
using sh_cache = std::shared_ptr<cache_t>;

// The resolver's cache handle (process-wide; replaced and read atomically).
// enable_cache makes a fresh empty cache set with TTLs in minutes; the
// previous one goes with its last user.
void enable_cache(std::uint32_t ok_ttl_minutes, std::uint32_t error_ttl_minutes);
void disable_cache();
bool cache_enabled();
sh_cache get_cache();
void cache_gc();
// The report lines, or INFO "Cache was not enabled".
void cache_report();
// Sums over the four caches, zeros while disabled.
void cache_statistics(std::uint64_t& hits, std::uint64_t& misses, std::uint64_t& entries);

// ---- statistics -----------------------------------------------------------------

// Lookups that were timed (all but those answered without any resolver
// work) and their total duration.
void call_statistics(std::uint64_t& count, std::uint64_t& total_milliseconds);
// NOTICE "Total %s calls, %s ms average time".
void report_call_statistics();

// Times one lookup from construction to destruction, unless it was answered
// locally, and counts it in the call statistics.
class resolve_timer_t {
public:
    resolve_timer_t(std::string subject, unsigned version, bool host);
    ~resolve_timer_t();
    resolve_timer_t(const resolve_timer_t&) = delete;
    resolve_timer_t& operator=(const resolve_timer_t&) = delete;

    void answered_locally() noexcept { local_ = true; }

private:
    std::string subject_;
    std::int64_t start_;
    unsigned version_;
    bool host_;
    bool local_ = false;
};

// A uniformly random order of the texts (a fresh Mersenne-Twister seeded from
// the system's random device per call).
void shuffle(std::vector<std::string>& texts);

// Replaces `out` with the targets of `records` in RFC 2782 order: priorities
// ascending; within one, targets drawn one by one with a chance proportional
// to their weight (weight 0 only rarely ahead of others), using `random`.
void order_srv_targets(const srv_map_t& records, std::mt19937& random, std::vector<std::string>& out);

} // namespace dns
