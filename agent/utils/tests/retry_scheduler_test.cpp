/*
 * Tests the delays and timing of retry_scheduler_t and the closures of scoped_callback_wrapper_t.
 * The fixture drives attempts by hand: a start followed by a failure moves the failure level, the
 * level sets the range from which next_delay draws, and schedule_retry turns a delay into a wait
 * that ends in the delegate's on_retry. Waits fire only while the io_context runs, so the tests
 * run it for a bounded time and then look at the retry count.
 */
#include <ov/utils/retry_scheduler.hpp>
#include <ov/utils/scoped_callback_wrapper.hpp>

#include <test_support/captured_log.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

struct counting_delegate_t : ov::utils::retry_scheduler_t::delegate_t {
    int retries = 0;
    void on_retry() override { ++retries; }
};

class RetryScheduler : public ::testing::Test {
protected:
    // The scheduler is declared after io and delegate because it refers to both; it is thus built
    // last and destroyed first.
    boost::asio::io_context io;
    counting_delegate_t delegate;
    ov::utils::retry_scheduler_t scheduler{io, &delegate};

    void fail_quickly(int times)
    {
        // The start is recorded just before the failure, so the attempt lasts far less than a
        // minute and raises the level.
        for (int i = 0; i < times; ++i) {
            scheduler.on_attempt_started();
            scheduler.on_attempt_failed();
        }
    }

    // The smallest and largest of many delays at the current level.
    std::pair<ms, ms> delay_range()
    {
        // The starting values are reversed so that the first sample replaces both.
        ms low = ms::max(), high = ms::zero();
        for (int i = 0; i < 2000; ++i) {
            const auto d = std::chrono::duration_cast<ms>(scheduler.next_delay());
            low = std::min(low, d);
            high = std::max(high, d);
        }
        return {low, high};
    }
};

TEST_F(RetryScheduler, BackoffGrowsWithQuickFailures)
{
    // The level grows by half, rounded down, but by at least one: 3 goes to 4, 9 to 13 and 28 to
    // 42.
    const std::vector<std::uint32_t> levels = {1, 2, 3, 4, 6, 9, 13, 19, 28, 42};
    for (std::uint32_t level : levels) {
        fail_quickly(1);
        EXPECT_EQ(scheduler.failures(), level);
    }
    // failures 42: 42 × 50..150 ms, drawn across the whole range.
    const auto [low, high] = delay_range();
    EXPECT_GE(low, 2100ms);
    EXPECT_LE(high, 6300ms);
    // These two bounds catch a draw that is in range but too narrow: 2000 samples should come
    // within 200 ms of both ends.
    EXPECT_LT(low, 2300ms);
    EXPECT_GT(high, 6100ms);
}

TEST_F(RetryScheduler, DelayRangesOfTheFirstLevels)
{
    EXPECT_EQ(scheduler.next_delay(), 0ns);
    struct case_t {
        ms low, high;
    };
    for (const case_t& c : {case_t{50ms, 150ms}, case_t{100ms, 300ms}}) {
        fail_quickly(1);
        const auto [low, high] = delay_range();
        EXPECT_GE(low, c.low);
        EXPECT_LE(high, c.high);
        EXPECT_LT(low, c.low + 10ms);
        EXPECT_GT(high, c.high - 10ms);
    }
}

TEST_F(RetryScheduler, ManyFailuresEndAtTheCap)
{
    // Growing by half passes the 32-bit limit in fewer than sixty steps, so 200 are ample; the
    // extra call below shows that the level stays there instead of wrapping to a small one.
    for (int i = 0; i < 200; ++i)
        scheduler.grow_backoff();
    EXPECT_EQ(scheduler.failures(), std::numeric_limits<std::uint32_t>::max());
    scheduler.grow_backoff();
    EXPECT_EQ(scheduler.failures(), std::numeric_limits<std::uint32_t>::max());
    const auto [low, high] = delay_range();
    // Even the smallest draw, 50 ms times the level, is far above ten minutes, so the cap leaves
    // no spread.
    EXPECT_EQ(low, 600000ms);
    EXPECT_EQ(high, 600000ms);
}

TEST_F(RetryScheduler, LongAttemptResetsTheLevel)
{
    fail_quickly(5);
    EXPECT_EQ(scheduler.failures(), 6u);
    // Backdating the start stands in for an attempt of over a minute without making the test wait.
    scheduler.on_attempt_started(std::chrono::steady_clock::now() - 61s);
    scheduler.on_attempt_failed();
    EXPECT_EQ(scheduler.failures(), 0u);
    EXPECT_EQ(scheduler.next_delay(), 0ns);
    // An attempt of under a minute, and a failure without a recorded start, raise the level.
    scheduler.on_attempt_started(std::chrono::steady_clock::now() - 59s);
    // From level 0 these two failures lead to 1 and then 2.
    scheduler.on_attempt_failed();
    scheduler.on_attempt_failed();
    EXPECT_EQ(scheduler.failures(), 2u);
}

TEST_F(RetryScheduler, RetryFiresOnceAndLogsItsDelay)
{
    auto log = test_support::capture_log(SX_LOG_DEBUG);
    scheduler.schedule_retry();
    scheduler.schedule_retry(); // supersedes the first wait
    EXPECT_TRUE(scheduler.waiting());
    io.run_for(200ms);
    EXPECT_EQ(delegate.retries, 1);
    EXPECT_FALSE(scheduler.waiting());
    // The delay is logged when a wait is scheduled, so the superseded one has its line too.
    EXPECT_EQ(log->count("Next retry in 0 ms"), 2u);

    fail_quickly(1);
    log->clear();
    // The io_context stops when it runs out of work; without a restart the next run_for would
    // return at once.
    io.restart();
    scheduler.schedule_retry();
    io.run_for(300ms);
    EXPECT_EQ(delegate.retries, 2);
    const auto lines = log->take();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "0|Next retry in ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // stoi stops at the space after the digits, so the whole line is rebuilt below to check its
    // ending.
    const int delay = std::stoi(lines[0].substr(prefix.size()));
    EXPECT_GE(delay, 50);
    EXPECT_LE(delay, 150);
    EXPECT_EQ(lines[0], prefix + std::to_string(delay) + " ms");
}

TEST_F(RetryScheduler, CancelledOrDestroyedWaitsStaySilent)
{
    scheduler.schedule_retry();
    scheduler.cancel();
    io.run_for(50ms);
    EXPECT_EQ(delegate.retries, 0);

    io.restart();
    {
        // The inner scope ends the scheduler with its wait still pending, while io and the
        // delegate live on.
        ov::utils::retry_scheduler_t doomed(io, &delegate);
        doomed.schedule_retry();
    }
    io.run_for(50ms);
    EXPECT_EQ(delegate.retries, 0);
}

class wrapped_t : public ov::utils::scoped_callback_wrapper_t {
public:
    template <class Fn> auto guard(Fn fn) { return wrap(std::move(fn)); }
};

TEST(ScopedCallbackWrapper, ClosuresDieWithTheObject)
{
    int calls = 0;
    // Held by pointer so that the object can end while the closure is still there to be called.
    auto owner = std::make_unique<wrapped_t>();
    auto add = owner->guard([&](int n) { calls += n; });
    add(2);
    EXPECT_EQ(calls, 2);
    owner.reset();
    add(5);
    EXPECT_EQ(calls, 2);
}

} // namespace
