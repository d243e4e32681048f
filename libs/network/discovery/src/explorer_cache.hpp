// The process-wide cache of exploration results: (target, settings) to the
// records found and an expiry.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "network/discovery/explorer.hpp"
#include "runtime/sys/lock.hpp"

namespace network::discovery::impl {

struct cache_key {
    boost::asio::ip::udp::endpoint target;
    explorer::settings options;
};

// IPv4 before IPv6, then address, scope and port; then first, ttl,
// timeout, retries and name.
bool operator<(const cache_key& a, const cache_key& b);

struct cache_entry {
    std::vector<explorer::record> records;
    std::int64_t expiry = 0; // wall-clock ticks
};

struct explorer_cache {
    runtime::mutex_t mutex;
    std::map<cache_key, cache_entry> entries;
    std::int64_t found_ttl;
    std::int64_t not_found_ttl;

    explorer_cache();
    // Erases the entries whose expiry is not after now; the mutex is held.
    void purge_expired();
    // Stores the result of an exploration under its key; takes the mutex.
    void store(const cache_key& key, const std::vector<explorer::record>& records);

    static explorer_cache& instance();
};

} // namespace network::discovery::impl
