// Optional TTL caches of resolver answers: name -> IPv4 list, name -> IPv6
// list, IPv4 -> name and IPv6 -> name.
//
// Each entry keeps the answer and the result of the lookup, so failures are
// cached too; an entry lives for the cache set's ok TTL or error TTL (in
// minutes) from when it was added, whatever the TTLs of the DNS answer.
// Expired entries go in a gc pass over an index ordered by expiry time, run
// when a find meets an expired entry and by cache_gc().  Every operation of
// one cache holds that cache's spin lock; lookups in any number of threads
// may use the caches at once.  Trace lines (ZLVSRD_DEBUG_DNS_CACHE) go to
// "DNS" at level ERROR.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "network/dns/address_text.hpp"
#include "network/dns/cares.hpp"
#include "network/dns/resolver.hpp"
#include "network/dns/result.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/time/clock.hpp"

namespace dns {

// Texts of keys and values in trace lines.
std::string cache_text(const std::string& name);
std::string cache_text(const struct in_addr& address);
std::string cache_text(const ip6pp_t& address);
std::string cache_text(const ip4_list_t& list);
std::string cache_text(const ip6_list_t& list);

namespace impl {
bool cache_trace_on() noexcept;
void cache_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
} // namespace impl

// Order of IPv4 keys: the 32-bit values as unsigned numbers.
struct cmp4 {
    bool operator()(const struct in_addr& a, const struct in_addr& b) const noexcept { return a.s_addr < b.s_addr; }
};
// Order of IPv6 keys: the 16 bytes in order, then the scope.
struct cmp6 {
    bool operator()(const ip6pp_t& a, const ip6pp_t& b) const noexcept;
};

class name_cache_base_t {
public:
    name_cache_base_t(std::uint32_t ok_ttl, std::uint32_t error_ttl, const char* name);
    virtual ~name_cache_base_t();
    name_cache_base_t(const name_cache_base_t&) = delete;
    name_cache_base_t& operator=(const name_cache_base_t&) = delete;

    // Number of entries; the caller holds the lock.
    virtual std::size_t size() const = 0;
    // Entries, hits and misses, read under the lock.
    void statistics(std::uint64_t& entries, std::uint64_t& hits, std::uint64_t& misses);
    // INFO "Now there %s %s item%s (%s hits, %s missed) in cache \"%s\"".
    void report();
    const char* name() const noexcept { return name_; }

protected:
    // TTL in minutes for a result.
    std::uint32_t ttl_for(const result_t& result) const noexcept { return result.ok() ? ok_ttl_ : error_ttl_; }

    runtime::spinlock_t lock_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    const std::uint32_t ok_ttl_;
    const std::uint32_t error_ttl_;
    const char* const name_;
};

template <class Key, class Value, class Compare> class name_cache_t : public name_cache_base_t {
public:
    struct entry_t {
        std::int64_t expiry; // runtime time at which the entry stops being valid
        std::shared_ptr<const Value> value;
        sh_result result;
    };
    using sh_entry = std::shared_ptr<const entry_t>;

    using name_cache_base_t::name_cache_base_t;
    ~name_cache_t() override { clear(); }

    // Stores the answer for the TTL its result picks; a TTL of 0 stores
    // nothing, and a key already present keeps its entry.
    void add(const Key& key, std::shared_ptr<const Value> value, sh_result result)
    {
        const std::uint32_t ttl = ttl_for(*result);
        if (ttl == 0) {
            if (impl::cache_trace_on())
                impl::cache_trace("{%s} entry \"%s\" with zero TTL NOT added as \"%s\"", name_, cache_text(key).c_str(),
                                  cache_text(*value).c_str());
            return;
        }
        auto entry = std::make_shared<const entry_t>(
            entry_t{runtime::now() + static_cast<std::int64_t>(ttl) * 60 * runtime::ticks_per_second, value,
                    std::move(result)});
        {
            runtime::spinlock_guard_t guard(lock_);
            auto [position, inserted] = map_.emplace(key, entry);
            if (inserted)
                index_.insert(position);
        }
        if (impl::cache_trace_on())
            impl::cache_trace("{%s} entry \"%s\" added as \"%s\"", name_, cache_text(key).c_str(),
                              cache_text(*value).c_str());
    }

    // The valid entry of the key, or empty.  Meeting an expired entry runs a
    // gc pass over this cache.
    sh_entry find(const Key& key) { return find(key, runtime::now()); }
    sh_entry find(const Key& key, std::int64_t now)
    {
        runtime::spinlock_guard_t guard(lock_);
        const auto position = map_.find(key);
        if (position == map_.end()) {
            ++misses_;
            if (impl::cache_trace_on())
                impl::cache_trace("{%s} entry \"%s\" not found", name_, cache_text(key).c_str());
            return {};
        }
        if (now < position->second->expiry) {
            ++hits_;
            if (impl::cache_trace_on())
                impl::cache_trace("{%s} entry \"%s\" found as \"%s\"", name_, cache_text(key).c_str(),
                                  cache_text(*position->second->value).c_str());
            return position->second;
        }
        if (impl::cache_trace_on())
            impl::cache_trace("{%s} entry \"%s\" expired", name_, cache_text(key).c_str());
        ++misses_;
        gc(now);
        return {};
    }

    // Removes the entries whose expiry has come; the caller holds the lock.
    void gc(std::int64_t now)
    {
        if (impl::cache_trace_on())
            impl::cache_trace("{%s} gc() byttl=%u entries=%u now=%s", name_, static_cast<unsigned>(index_.size()),
                              static_cast<unsigned>(map_.size()), std::to_string(now).c_str());
        auto last = index_.begin();
        unsigned erased = 0;
        for (; last != index_.end() && (*last)->second->expiry <= now; ++last, ++erased) {
            if (impl::cache_trace_on())
                impl::cache_trace("{%s} entry \"%s\" removed", name_, cache_text((*last)->first).c_str());
            map_.erase(*last);
        }
        index_.erase(index_.begin(), last);
        if (impl::cache_trace_on())
            impl::cache_trace("{%s} gc() erased %u biter==bbegin->%s", name_, erased, erased == 0 ? "YES" : "NO");
    }

    // Takes the lock and runs a gc pass.
    void locked_gc(std::int64_t now)
    {
        runtime::spinlock_guard_t guard(lock_);
        gc(now);
    }

    void clear()
    {
        runtime::spinlock_guard_t guard(lock_);
        index_.clear();
        map_.clear();
    }

    std::size_t size() const override { return map_.size(); }

private:
    using map_t = std::map<Key, sh_entry, Compare>;
    struct by_expiry {
        bool operator()(const typename map_t::iterator& a, const typename map_t::iterator& b) const noexcept
        {
            return a->second->expiry < b->second->expiry;
        }
    };

    map_t map_;
    std::multiset<typename map_t::iterator, by_expiry> index_;
};

using cache_name_ip4_t = name_cache_t<std::string, ip4_list_t, std::less<>>;
using cache_name_ip6_t = name_cache_t<std::string, ip6_list_t, std::less<>>;
using cache_ip4_name_t = name_cache_t<struct in_addr, std::string, cmp4>;
using cache_ip6_name_t = name_cache_t<ip6pp_t, std::string, cmp6>;

// The four caches, made with the same TTLs.
class cache_t {
public:
    cache_t(std::uint32_t ok_ttl, std::uint32_t error_ttl);
    ~cache_t();
    cache_t(const cache_t&) = delete;
    cache_t& operator=(const cache_t&) = delete;

    // A gc pass over the four caches with one reading of the clock.
    void gc();
    void gc(std::int64_t now);
    // The report line of each cache.
    void report();
    // Sums over the four caches.
    void statistics(std::uint64_t& hits, std::uint64_t& misses, std::uint64_t& entries);

    cache_name_ip4_t name_ip4;
    cache_name_ip6_t name_ip6;
    cache_ip4_name_t ip4_name;
    cache_ip6_name_t ip6_name;
};

// The resolver's cache handle and its operations are declared with the
// front end (resolver.hpp).

} // namespace dns
