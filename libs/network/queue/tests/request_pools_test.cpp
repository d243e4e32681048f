// The request storage pools: size classes, reuse, the limit, threads and the
// teardown at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "network/queue/factories.hpp"
#include "network/queue/request_pools.hpp"
#include <test_support/runtime_log.hpp>

using network::request_queue;
using network::impl::request_pool;
using network::impl::request_pools;
namespace q = network::queue;

namespace {

// A plain copy of one class's atomic counters, so that a test can compare the values before and
// after a step.
struct counters {
    std::uint64_t requests, reused, freed;
    std::uint32_t count;
    std::int32_t entries;
};

// The fields are loaded one after another, so they fit together only while no other thread is
// using the class.
counters read(std::size_t c)
{
    const request_pool& p = request_pools::pool(c);
    return {p.requests.load(), p.reused.load(), p.freed.load(), p.count.load(), p.entries.load()};
}

// A cloned request whose storage takes exactly the given byte count.
request_queue of_bytes(std::size_t bytes)
{
    // A cloned request takes 79 bytes plus its text, so a total of 80 means one letter. The total
    // must be at least 79, and the text must fit in the 4096 letters of the filler.
    static const std::string filler(4096, 'x');
    return q::make_cloned_request(filler.data(), bytes - network::impl::request_from_cloned_data::storage_bytes(0));
}

class RequestPools : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test's body from running, so the tests of this fixture
        // may rely on the pools being on.
        if (!request_pools::pooling())
            GTEST_SKIP() << "ZLVSRD_NO_REQUEST_CACHE is set";
    }
};

} // namespace

TEST_F(RequestPools, SizeClasses)
{
    struct class_case {
        std::size_t bytes;
        std::size_t expected; // 64: above the largest class
    };
    // The pairs sit on both sides of class borders: 8 and 9, 80 and 81, 512 and 513. Sizes 95 and
    // 96 share class 11, as both round up to 96.
    const class_case cases[] = {{1, 0}, {8, 0}, {9, 1}, {80, 9}, {81, 10}, {95, 11}, {96, 11}, {512, 63}, {513, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(request_pools::class_of(c.bytes), c.expected);
        // Smaller sizes are checked by arithmetic alone, since a cloned request cannot be made
        // that small.
        if (c.bytes < 80)
            continue;
        const bool pooled = c.expected < 64;
        // For 513 bytes the largest class is watched instead, to show that neither the request nor
        // its release touches it.
        const std::size_t cls = pooled ? c.expected : 63;
        const counters before = read(cls);
        request_queue r = of_bytes(c.bytes);
        // The second reading falls between taking and releasing, so the two effects are checked
        // apart.
        const counters taken = read(cls);
        EXPECT_EQ(taken.requests - before.requests, pooled ? 1u : 0u);
        r.clear();
        // The block goes back to its class; one above the largest class is never kept.
        EXPECT_EQ(read(cls).count - taken.count, pooled ? 1u : 0u);
    }
}

// The lists hand out the block that came back last, so a released block serves the very next
// request of its class. A request of another class must leave it alone.
TEST_F(RequestPools, ABlockServesTheNextRequestOfItsClassOnly)
{
    request_queue first = network::impl::request_alloc(0); // 95 bytes: the 96-byte class
    // The address is kept only for comparison; after the queue is cleared it must not be read
    // through.
    void* address = first.front();
    first.clear();
    const counters before80 = read(9);
    request_queue other = q::make_cloned_request("x"); // 80 bytes
    EXPECT_NE(static_cast<void*>(other.front()), address);
    EXPECT_EQ(read(9).requests, before80.requests + 1);

    const counters before96 = read(11);
    request_queue string = q::make_string_request(std::string("moved")); // 96 bytes
    EXPECT_EQ(static_cast<void*>(string.front()), address);
    EXPECT_EQ(read(11).reused, before96.reused + 1);
    // The block left the list when it was reused, so the class keeps one fewer.
    EXPECT_EQ(read(11).count, before96.count - 1);
}

// One request more than the limit is alive at once, so the releases fill the class and the last
// one finds no place.
TEST_F(RequestPools, AFullClassFreesTheBlock)
{
    // 379 bytes: class 47, which no other test uses.
    const std::size_t cls = request_pools::class_of(379);
    std::vector<request_queue> live;
    for (std::uint32_t i = 0; i < request_pools::default_limit + 1; ++i)
        live.push_back(of_bytes(379));
    const counters before = read(cls);
    // While all these requests live, the class's list is empty: each waiting block was taken
    // before a new one was allocated.
    EXPECT_EQ(before.count, 0u);
    live.clear();
    const counters after = read(cls);
    EXPECT_EQ(after.count, request_pools::default_limit);
    // Only one release is over the limit, so exactly one block goes back to the system allocator.
    EXPECT_EQ(after.freed, before.freed + 1);
    EXPECT_EQ(after.entries, static_cast<std::int32_t>(request_pools::default_limit));
}

TEST_F(RequestPools, EightThreadsKeepEveryCounterBalanced)
{
    std::vector<counters> before;
    for (std::size_t c = 0; c < request_pools::classes; ++c)
        before.push_back(read(c));
    std::atomic<std::uint64_t> made{0}, called{0};
    // The sizes cover several classes, the last pooled size of 512, and two that are too large for
    // the pools.
    const std::size_t sizes[] = {80, 88, 96, 100, 200, 512, 513, 2000};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<request_queue> held;
            for (unsigned i = 0; i < 3000; ++i) {
                // Adding the thread's number shifts the cycle, so threads at the same step use
                // different sizes, yet each thread goes through all eight.
                request_queue r = of_bytes(sizes[(i + t) % 8]);
                r.back().set_callback([&](bool) { called.fetch_add(1); });
                made.fetch_add(1);
                held.push_back(std::move(r));
                // Releases come in uneven groups, from none to 15 at a time. The vector holds at
                // least 17 requests here, so the range is always within it.
                if (held.size() > 16)
                    held.erase(held.begin(), held.begin() + static_cast<long>(i % 16));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // Requests still held are released when each thread's vector is destroyed, before join
    // returns. By then every request must have run its callback.
    EXPECT_EQ(made.load(), called.load());
    for (std::size_t c = 0; c < request_pools::classes; ++c) {
        SCOPED_TRACE(c);
        const counters now = read(c);
        // Every block is back: what the class keeps changed by the releases it
        // kept minus the requests it served from its list.
        const std::uint64_t requests = now.requests - before[c].requests;
        const std::uint64_t reused = now.reused - before[c].reused;
        const std::uint64_t freed = now.freed - before[c].freed;
        // With 10 requests, 4 reused and 1 freed, 9 blocks were kept and 4 taken out again, so the
        // count rises by 5. The unsigned result may wrap when the count falls, and the cast turns
        // it back into a negative number.
        EXPECT_EQ(static_cast<std::int64_t>(now.count) - before[c].count,
                  static_cast<std::int64_t>(requests - freed - reused));
        // The two counters are updated at different moments, so they are sure to agree only now
        // that no thread is working.
        EXPECT_EQ(now.entries, static_cast<std::int32_t>(now.count));
        EXPECT_LE(reused, requests);
    }
    std::uint64_t seen = 0;
    network::impl::for_each_request_pool(
        [&](std::uint64_t size, std::uint64_t requests, std::uint64_t, std::int64_t, std::uint64_t) {
            EXPECT_NE(requests, 0u);
            EXPECT_GT(size, seen);
            seen = size;
        });
    // Sizes must rise strictly, and the last one is the largest class. The requests of 513 and
    // 2000 bytes belong to no class and must not show up.
    EXPECT_EQ(seen, 512u);
}

TEST_F(RequestPools, TracesOfTheCache)
{
    test_support::log_capture_t capture("Request/Debug:ERROR");
    // Earlier tests may have left blocks in this class. That decides whether the first request
    // below is traced as a reuse or as an allocation.
    const bool waiting = read(11).count > 0;
    network::impl::request_trace_enabled = true;
    of_bytes(96).clear();
    of_bytes(96).clear();
    of_bytes(600).clear();
    network::impl::request_trace_enabled = false;
    // Each of the three requests gives one line when taken and one when given back. The second
    // always reuses the block of the first.
    EXPECT_EQ(capture.count("cache: object "), 6u);
    EXPECT_EQ(capture.count(" reuse ("), waiting ? 2u : 1u);
    EXPECT_EQ(capture.count(" alloc ("), waiting ? 0u : 1u);
    EXPECT_EQ(capture.count(" cache ("), 2u);
    // 600 bytes are above the largest class, so the block comes straight from the allocator and is
    // dropped on release. The size is printed in hexadecimal, 0x258.
    EXPECT_EQ(capture.count("pure  (0x258 bytes)"), 1u);
    EXPECT_EQ(capture.count("dropd (0x258 bytes)"), 1u);
}

// The statement runs in a child process, so its teardown leaves the pools of the other tests as
// they are. Ending with _Exit skips the exit handlers, so the child does not run the teardown a
// second time.
TEST_F(RequestPools, ARequestReleasedAfterTheTeardownIsFreedPlainly)
{
    // The teardown runs at exit; a static object may still hold a queue then.
    EXPECT_EXIT(
        {
            request_queue held = q::make_cloned_request("late");
            request_queue more = q::make_cloned_request("later");
            request_pools::teardown();
            const std::uint32_t kept = request_pools::pool(9).count.load();
            held.clear();
            request_queue after = q::make_cloned_request("after");
            after.clear();
            more.clear();
            std::_Exit(kept == 0 && request_pools::pool(9).count.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With ZLVSRD_NO_REQUEST_CACHE set, requests are plain allocations: no class
// counts them and no block is kept.
TEST(RequestPoolsOff, NothingIsCounted)
{
    // The condition is the reverse of the fixture's, so a run covers either the tests with pools
    // or this one.
    if (request_pools::pooling())
        GTEST_SKIP() << "pools are on";
    test_support::log_capture_t capture("Request/Debug:ERROR");
    // Tracing is on, so that the absence of pool lines below means something: without pools,
    // take() and give() return before their traces.
    network::impl::request_trace_enabled = true;
    // The sizes lie on both sides of the largest class, and with pools off they must all behave
    // alike.
    for (std::size_t bytes : {80, 96, 512, 513})
        of_bytes(bytes).clear();
    network::impl::request_trace_enabled = false;
    std::size_t classes = 0;
    network::impl::for_each_request_pool([&](auto...) { ++classes; });
    // Classes without a request are not reported, so zero calls show that no class counted
    // anything.
    EXPECT_EQ(classes, 0u);
    EXPECT_EQ(capture.count("cache:"), 0u);
}
