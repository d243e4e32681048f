// The explorer's result cache and its public operations.
#include "explorer_cache.hpp"
#include <runtime/text/excerpt.hpp>

#include <limits>
#include <string>
#include <tuple>

#include "network/ip/endpoint_text.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/time/time.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::discovery {

namespace impl {

namespace {

// Keeps exploration results in one process-wide map, so that a repeated exploration can be
// answered without traffic. An entry's expiry is the wall-clock time of storing plus one of two
// lifetimes, for results with records and for empty ones. Expired entries go when an explorer
// starts or stores, not by a timer. The map and both lifetimes are shared by all threads under one
// mutex, which store() and the public operations take themselves and purge_expired() expects to be
// held.
std::int64_t now()
{
    runtime::timestamp_t stamp;
    stamp.now();
    return stamp.ticks();
}

// An overflowing sum becomes the largest value, so a huge lifetime keeps its entry instead of
// wrapping to a past expiry that the next purge would erase.
std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return std::numeric_limits<std::int64_t>::max();
    return sum;
}

} // namespace

// Every field of the settings takes part, since keys that compare equal share an entry: the same
// target with retries 2 and 3 has two. Names compare by their exact bytes, so "central" and
// "Central" are separate too.
bool operator<(const cache_key& a, const cache_key& b)
{
    const auto& x = a.target.address();
    const auto& y = b.target.address();
    // Families are told apart first because to_v4() throws on an IPv6 address.
    if (x.is_v4() != y.is_v4())
        return x.is_v4();
    if (x.is_v4()) {
        if (x.to_v4() != y.to_v4())
            return x.to_v4() < y.to_v4();
    } else {
        const auto xb = x.to_v6().to_bytes();
        const auto yb = y.to_v6().to_bytes();
        if (xb != yb)
            return xb < yb;
        // The same link-local address on two interfaces differs only in its scope.
        if (x.to_v6().scope_id() != y.to_v6().scope_id())
            return x.to_v6().scope_id() < y.to_v6().scope_id();
    }
    if (a.target.port() != b.target.port())
        return a.target.port() < b.target.port();
    const auto& s = a.options;
    const auto& t = b.options;
    return std::tie(s.first, s.ttl, s.timeout, s.retries, s.name) <
        std::tie(t.first, t.ttl, t.timeout, t.retries, t.name);
}

explorer_cache::explorer_cache()
    : found_ttl(runtime::time_from_unit(180, 0)), not_found_ttl(runtime::time_from_unit(10, 0))
{
}

explorer_cache& explorer_cache::instance()
{
    static explorer_cache cache;
    return cache;
}

void explorer_cache::purge_expired()
{
    const std::int64_t t = now();
    // The expiry itself is already too late: at t = 1000 an entry expiring at 1000 goes and one at
    // 1001 stays. erase() returns the next entry, so the iterator stays valid.
    for (auto i = entries.begin(); i != entries.end();) {
        if (i->second.expiry <= t)
            i = entries.erase(i);
        else
            ++i;
    }
}

void explorer_cache::store(const cache_key& key, const std::vector<explorer::record>& records)
{
    runtime::mutex_guard_t guard(mutex);
    purge_expired();
    // Erased before the lifetimes are looked at, so with a lifetime of 0 the former result goes
    // and nothing replaces it.
    entries.erase(key);
    if (records.empty()) {
        if (not_found_ttl != 0)
            entries[key] = cache_entry{{}, saturating_add(now(), not_found_ttl)};
    } else if (found_ttl != 0) {
        entries[key] = cache_entry{records, saturating_add(now(), found_ttl)};
    }
}

} // namespace impl

// Applies to results stored from now on; entries already there keep their expiry.
void explorer::set_cache_ttl(std::int64_t found, std::int64_t not_found)
{
    auto& cache = impl::explorer_cache::instance();
    runtime::mutex_guard_t guard(cache.mutex);
    cache.found_ttl = found;
    cache.not_found_ttl = not_found;
}

explorer::cache_ttl_t explorer::cache_ttl()
{
    auto& cache = impl::explorer_cache::instance();
    runtime::mutex_guard_t guard(cache.mutex);
    return {cache.not_found_ttl, cache.found_ttl};
}

// An exploration still running stores its result afterwards all the same.
void explorer::clear_cache()
{
    auto& cache = impl::explorer_cache::instance();
    runtime::mutex_guard_t guard(cache.mutex);
    cache.entries.clear();
}

// Purges nothing, so expired entries may still be listed. The mutex is held while printing, which
// keeps explorers that start or store waiting.
void explorer::dump_cache(runtime::logging::log_key_t key)
{
    if (key == 0)
        return;
    auto& cache = impl::explorer_cache::instance();
    runtime::mutex_guard_t guard(cache.mutex);
    const auto n = static_cast<unsigned long>(cache.entries.size());
    runtime::logging::print(key, "Total %lu entr%s in discovery explorer cache", n, runtime::plural_y_ies(n == 1));
    for (const auto& [k, entry] : cache.entries) {
        const auto& s = k.options;
        runtime::logging::print(key, "  %s:%u (name='%s' timeout=%s retries=%u ttl=%u first=%s) expiring %s",
                                k.target.address().to_string().c_str(), unsigned{k.target.port()},
                                runtime::excerpt(s.name).c_str(), runtime::time_to_string(s.timeout).c_str(), s.retries,
                                static_cast<unsigned>(s.ttl), s.first ? "yes" : "no",
                                runtime::time_string(entry.expiry, false).c_str());
        if (entry.records.empty())
            runtime::logging::print(key, "    no data found");
        // std::get<0> would throw for another kind of endpoint; on_answer() makes TCP ones only.
        for (const auto& r : entry.records)
            runtime::logging::print(key, "    name '%s', RTT %s, address %s", runtime::excerpt(r.name).c_str(),
                                    runtime::time_to_string(r.rtt).c_str(),
                                    ip::tcp_endpoint_text(std::get<0>(r.endpoint), true, false, true).c_str());
    }
}

} // namespace network::discovery
