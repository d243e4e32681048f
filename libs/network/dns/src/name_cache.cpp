/*
 * Does the bookkeeping for the four lookup caches and keeps the process-wide handle through which
 * the resolver reaches them. cache_t holds a forward and a reverse cache for each address family
 * and visits them one by one. The free functions work on a shared pointer copied by get_cache, so
 * a cache that enable_cache replaces or disable_cache drops lives on until its last user is done.
 * The mutex guards just that handle, while the counters are read under each cache's own spinlock.
 */
#include "network/dns/name_cache.hpp"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "runtime/log/logging.hpp"
#include "trace.hpp"

namespace dns {

namespace impl {

bool cache_trace_on() noexcept { return cache_debug(); }

// The condition handed on is a fixed true, so callers have to ask cache_trace_on first.
void cache_trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, runtime::logging::subsystems::dns, runtime::logging::levels::error, format, args);
    va_end(args);
}

} // namespace impl

std::string cache_text(const std::string& name) { return name; }

std::string cache_text(const struct in_addr& address)
{
    std::string text;
    network::ip::append_ipv4_text(address.s_addr, text, true);
    return text;
}

std::string cache_text(const ip6pp_t& address)
{
    std::string text;
    network::ip::append_address_text(address, text);
    return text;
}

// Two addresses give "<a,b>" and an empty list gives "<>".
std::string cache_text(const ip4_list_t& list)
{
    std::string text = "<";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0)
            text += ',';
        network::ip::append_ipv4_text(list[i].s_addr, text, true);
    }
    return text + ">";
}

std::string cache_text(const ip6_list_t& list)
{
    std::string text = "<";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0)
            text += ',';
        network::ip::append_address_text(list[i], text);
    }
    return text + ">";
}

// Compares the address bytes first and the scope only on a tie, so fe80::1 with scope 1 and
// fe80::1 with scope 2 are different keys. Without the scope, one entry would answer for both.
bool cmp6::operator()(const ip6pp_t& a, const ip6pp_t& b) const noexcept
{
    const int order = std::memcmp(&a.address, &b.address, sizeof a.address);
    if (order != 0)
        return order < 0;
    return a.scope < b.scope;
}

name_cache_base_t::name_cache_base_t(std::uint32_t ok_ttl, std::uint32_t error_ttl, const char* name)
    : ok_ttl_(ok_ttl), error_ttl_(error_ttl), name_(name)
{
    lock_.init();
    if (impl::cache_trace_on())
        impl::cache_trace("{%s} ctor()", name_);
}

name_cache_base_t::~name_cache_base_t()
{
    if (impl::cache_trace_on())
        impl::cache_trace("{%s} dtor()", name_);
    lock_.destroy();
}

// size() runs with lock_ held, so the three figures belong to the same moment.
void name_cache_base_t::statistics(std::uint64_t& entries, std::uint64_t& hits, std::uint64_t& misses)
{
    runtime::spinlock_guard_t guard(lock_);
    entries = size();
    hits = hits_;
    misses = misses_;
}

// The figures are copied first, so that the logging runs without the spinlock.
void name_cache_base_t::report()
{
    std::uint64_t entries = 0, hits = 0, misses = 0;
    statistics(entries, hits, misses);
    const bool one = entries == 1;
    impl::dns_log(runtime::logging::levels::info, "Now there %s %s item%s (%s hits, %s missed) in cache \"%s\"",
                  runtime::plural_is_are(one), std::to_string(entries).c_str(), runtime::plural_s(one),
                  std::to_string(hits).c_str(), std::to_string(misses).c_str(), name_);
}

cache_t::cache_t(std::uint32_t ok_ttl, std::uint32_t error_ttl)
    : name_ip4(ok_ttl, error_ttl, "name -> ip4"),
      name_ip6(ok_ttl, error_ttl, "name -> ip6"),
      ip4_name(ok_ttl, error_ttl, "ip4 -> name"),
      ip6_name(ok_ttl, error_ttl, "ip6 -> name")
{
    if (impl::cache_trace_on())
        impl::cache_trace("{framework} %s", "ctor()");
}

cache_t::~cache_t()
{
    if (impl::cache_trace_on())
        impl::cache_trace("{framework} dtor() %s", "start");
    name_ip4.clear();
    name_ip6.clear();
    ip4_name.clear();
    ip6_name.clear();
    if (impl::cache_trace_on())
        impl::cache_trace("{framework} dtor() %s", "stop");
}

void cache_t::gc()
{
    const std::int64_t now = runtime::now();
    gc(now < 0 ? 0 : now);
}

void cache_t::gc(std::int64_t now)
{
    if (impl::cache_trace_on())
        impl::cache_trace("{framework} gc() %s", "start");
    name_ip4.locked_gc(now);
    name_ip6.locked_gc(now);
    ip4_name.locked_gc(now);
    ip6_name.locked_gc(now);
    if (impl::cache_trace_on())
        impl::cache_trace("{framework} gc() %s", "end");
}

void cache_t::report()
{
    name_ip4.report();
    name_ip6.report();
    ip4_name.report();
    ip6_name.report();
}

// The order of the parameters differs from name_cache_base_t::statistics, which takes the entries
// first. All are of one type, so a mix-up would still compile. The totals are gathered cache by
// cache and need not describe a single moment.
void cache_t::statistics(std::uint64_t& hits, std::uint64_t& misses, std::uint64_t& entries)
{
    hits = misses = entries = 0;
    name_cache_base_t* caches[] = {&name_ip4, &name_ip6, &ip4_name, &ip6_name};
    for (auto* cache : caches) {
        std::uint64_t e = 0, h = 0, m = 0;
        cache->statistics(e, h, m);
        hits += h;
        misses += m;
        entries += e;
    }
}

// ---- the resolver's cache handle ---------------------------------------------

namespace {

// A local static is set up on first use, so the lock also works when it is needed during the
// start-up of other static objects.
std::mutex& handle_mutex()
{
    static std::mutex mutex;
    return mutex;
}

sh_cache& handle()
{
    static sh_cache cache;
    return cache;
}

} // namespace

// The new cache is built before the mutex is taken, and the old one is let go after its release,
// because previous outlives the inner block. Calling this again starts over with an empty cache.
void enable_cache(std::uint32_t ok_ttl_minutes, std::uint32_t error_ttl_minutes)
{
    auto fresh = std::make_shared<cache_t>(ok_ttl_minutes, error_ttl_minutes);
    sh_cache previous;
    {
        std::lock_guard<std::mutex> guard(handle_mutex());
        previous = std::move(handle());
        handle() = std::move(fresh);
    }
}

// previous is declared before the guard and so destroyed after it. In the other order the cache
// could be torn down with the mutex still held.
void disable_cache()
{
    sh_cache previous;
    std::lock_guard<std::mutex> guard(handle_mutex());
    previous = std::move(handle());
}

// The answer can be outdated at once. Code that goes on to use the cache should keep the pointer
// from get_cache and test that.
bool cache_enabled() { return get_cache() != nullptr; }

sh_cache get_cache()
{
    std::lock_guard<std::mutex> guard(handle_mutex());
    return handle();
}

void cache_gc()
{
    if (auto cache = get_cache())
        cache->gc();
}

void cache_report()
{
    if (auto cache = get_cache())
        cache->report();
    else
        impl::dns_log(runtime::logging::levels::info, "Cache was not enabled");
}

void cache_statistics(std::uint64_t& hits, std::uint64_t& misses, std::uint64_t& entries)
{
    hits = misses = entries = 0;
    if (auto cache = get_cache())
        cache->statistics(hits, misses, entries);
}

} // namespace dns
