/*
 * Tests the resolver's caches of lookup results: lifetimes, counters, removal and the report.
 * Expiry is checked by passing later instants to find and gc, so no test has to sleep. The last
 * test works on the process-wide cache behind enable_cache and get_cache, and switches it off at
 * its start and at its end.
 */
#include "network/dns/name_cache.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <test_support/runtime_log.hpp>

namespace {

using dns::result_t;

// Cache lifetimes are given in minutes, but expiries are counted in clock ticks.
constexpr std::int64_t minute = 60 * runtime::ticks_per_second;

std::shared_ptr<const dns::ip4_list_t> list_of(const char* address)
{
    in_addr a;
    ::inet_pton(AF_INET, address, &a);
    return std::make_shared<const dns::ip4_list_t>(1, a);
}

// A default-made result is a success, one made with a text is a failure; a cache picks the entry's
// lifetime by this.
dns::sh_result ok() { return std::make_shared<const result_t>(); }
dns::sh_result failed() { return std::make_shared<const result_t>("domain name not found"); }

TEST(NameCache, TtlByResultAndExpiryInstant)
{
    // Successes live 10 minutes here, failures 1.
    dns::cache_name_ip4_t cache(10, 1, "name -> ip4");
    // add reads the clock itself, at some moment between before and after, so the expiry is only
    // known to lie between these two plus the lifetime.
    const std::int64_t before = runtime::now();
    cache.add("good.test", list_of("192.0.2.1"), ok());
    cache.add("bad.test", std::make_shared<const dns::ip4_list_t>(), failed());
    const std::int64_t after = runtime::now();

    auto good = cache.find("good.test");
    ASSERT_TRUE(good);
    EXPECT_GE(good->expiry, before + 10 * minute);
    EXPECT_LE(good->expiry, after + 10 * minute);
    auto bad = cache.find("bad.test");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->result->ok());
    EXPECT_LE(bad->expiry, after + minute);

    // Valid strictly before its expiry, expired at that instant.
    EXPECT_TRUE(cache.find("good.test", good->expiry - 1));
    std::uint64_t entries = 0, hits = 0, misses = 0;
    cache.statistics(entries, hits, misses);
    EXPECT_EQ(entries, 2u);
    // The three successful finds so far: good.test, bad.test, and good.test again one tick before
    // its expiry.
    EXPECT_EQ(hits, 3u);
    EXPECT_EQ(misses, 0u);
    // Meeting the expired entry counts one miss and removes every expired
    // entry of the cache (the failure went a minute earlier).
    EXPECT_FALSE(cache.find("good.test", good->expiry));
    cache.statistics(entries, hits, misses);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(misses, 1u);
    // An unknown key counts as a miss too, the second after the expired one.
    EXPECT_FALSE(cache.find("unknown.test"));
    cache.statistics(entries, hits, misses);
    EXPECT_EQ(misses, 2u);
}

TEST(NameCache, ZeroTtlAndFirstEntryKept)
{
    dns::cache_name_ip4_t cache(10, 0, "name -> ip4");
    // With a failure lifetime of 0, a failed lookup must not be found again.
    cache.add("bad.test", std::make_shared<const dns::ip4_list_t>(), failed());
    EXPECT_FALSE(cache.find("bad.test"));
    cache.add("a.test", list_of("192.0.2.1"), ok());
    cache.add("a.test", list_of("192.0.2.2"), ok());
    auto entry = cache.find("a.test");
    ASSERT_TRUE(entry);
    ASSERT_EQ(entry->value->size(), 1u);
    char text[16];
    EXPECT_STREQ(network::ip::ipv4_text(entry->value->front().s_addr, text, true), "192.0.2.1");
    // Host-name keys are compared exactly.
    EXPECT_FALSE(cache.find("A.test"));
}

TEST(NameCache, GcByExpiryAcrossKeyKinds)
{
    dns::cache_t caches(1, 1);
    in6_addr v6;
    ::inet_pton(AF_INET6, "fe80::1", &v6);
    const dns::ip6pp_t scoped(v6, 2), unscoped(v6, 0);
    caches.ip6_name.add(scoped, std::make_shared<const std::string>("[a.test]"), ok());
    caches.ip6_name.add(unscoped, std::make_shared<const std::string>("[b.test]"), ok());
    in_addr v4;
    ::inet_pton(AF_INET, "192.0.2.1", &v4);
    caches.ip4_name.add(v4, std::make_shared<const std::string>("c.test"), ok());
    caches.name_ip6.add("d.test", std::make_shared<const dns::ip6_list_t>(1, unscoped), ok());
    // The same address with another scope is another key.
    ASSERT_TRUE(caches.ip6_name.find(scoped));
    EXPECT_EQ(*caches.ip6_name.find(unscoped)->value, "[b.test]");

    std::uint64_t hits = 0, misses = 0, entries = 0;
    caches.statistics(hits, misses, entries);
    EXPECT_EQ(entries, 4u);
    // Both lifetimes are 1 minute, so 30 seconds ahead nothing is due and the four entries stay; 2
    // minutes ahead they are all due.
    caches.gc(runtime::now() + 30 * runtime::ticks_per_second);
    caches.statistics(hits, misses, entries);
    EXPECT_EQ(entries, 4u);
    // Every entry whose expiry has come leaves in one pass.
    caches.gc(runtime::now() + 2 * minute);
    caches.statistics(hits, misses, entries);
    EXPECT_EQ(entries, 0u);
}

TEST(NameCache, ReportAndHandle)
{
    test_support::log_capture_t log("DNS:INFO");
    dns::disable_cache();
    // Preset to 7, so the zero sum shows that cache_statistics writes all three even with the
    // cache off.
    std::uint64_t hits = 7, misses = 7, entries = 7;
    dns::cache_statistics(hits, misses, entries);
    EXPECT_EQ(hits + misses + entries, 0u);
    dns::cache_report();
    EXPECT_TRUE(log.contains("Cache was not enabled"));

    dns::enable_cache(10, 0);
    ASSERT_TRUE(dns::cache_enabled());
    auto caches = dns::get_cache();
    caches->name_ip4.add("one.test", list_of("192.0.2.1"), ok());
    // This failed find is the "1 missed" in the report line of "name -> ip4".
    EXPECT_FALSE(caches->name_ip4.find("two.test"));
    caches->ip4_name.add(in_addr{htonl(0xc0000201)}, std::make_shared<const std::string>("a"), ok());
    caches->ip4_name.add(in_addr{htonl(0xc0000202)}, std::make_shared<const std::string>("b"), ok());
    caches->ip4_name.add(in_addr{htonl(0xc0000203)}, std::make_shared<const std::string>("c"), ok());
    dns::cache_report();
    // A count of 1 takes "is" and "item"; 3 and 0 take "are" and "items".
    EXPECT_TRUE(log.contains("Now there is 1 item (0 hits, 1 missed) in cache \"name -> ip4\""));
    EXPECT_TRUE(log.contains("Now there are 3 items (0 hits, 0 missed) in cache \"ip4 -> name\""));
    EXPECT_TRUE(log.contains("Now there are 0 items (0 hits, 0 missed) in cache \"ip6 -> name\""));

    // Re-enabling starts empty; the old set lives on with its users.
    dns::enable_cache(10, 0);
    dns::cache_statistics(hits, misses, entries);
    EXPECT_EQ(entries, 0u);
    EXPECT_TRUE(caches->name_ip4.find("one.test"));
    dns::disable_cache();
    EXPECT_FALSE(dns::cache_enabled());
}

} // namespace
