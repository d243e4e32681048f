// The one-shot timer on a real event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/io_context.hpp>

#include "network/timers/steady.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

namespace {

using ec_t = boost::system::error_code;
// Checks the one-shot timer through its wait completions, its remaining time and the number of
// waits that a change of expiry aborts. A test sets an expiry, attaches a wait and then runs the
// io_context, since completions are delivered only there. wait_once does this for a single wait
// and returns its error code; the abort test collects codes in a vector to check several at a
// time.
constexpr std::int64_t ms = runtime::ticks_per_millisecond;

// Waits on the timer and runs the loop until the wait has completed (at most
// the given real time); the completion's error code, or a timed_out marker.
ec_t wait_once(boost::asio::io_context& io, network::timers::steady& timer,
               std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    // Stays in place if the handler never ran, so a wait that hangs is told apart from both
    // success and an abort.
    ec_t result = boost::asio::error::timed_out;
    bool done = false;
    timer.async_wait([&](const ec_t& ec) {
        result = ec;
        done = true;
    });
    // Needed for repeated use of one loop: the previous wait left it stopped for lack of work.
    io.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end)
        io.run_one_for(limit);
    return result;
}

} // namespace

TEST(SteadyTimer, AnEmptyExecutorIsRefused)
{
    EXPECT_THROW(network::timers::create_steady(boost::asio::any_io_executor()), boost::asio::bad_executor);
}

TEST(SteadyTimer, ExpiriesNowOrInThePastCompleteAtOnce)
{
    struct expiry_case {
        const char* name;
        // The lambdas below capture nothing, so they convert to plain function pointers.
        void (*set)(network::timers::steady&);
    };
    const expiry_case cases[] = {
        {"never set", [](network::timers::steady&) {}},
        {"zero", [](network::timers::steady& t) { t.expires_after(0); }},
        {"negative", [](network::timers::steady& t) { t.expires_after(-runtime::ticks_per_second); }},
        {"the smallest duration", [](network::timers::steady& t) { t.expires_after(INT64_MIN); }},
        {"a past time", [](network::timers::steady& t) { t.expires_at(runtime::now() - runtime::ticks_per_hour); }},
        {"time 0", [](network::timers::steady& t) { t.expires_at(0); }},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timer = network::timers::create_steady(io.get_executor());
        c.set(*timer);
        // An expiry in the past gives 0 and not a negative time.
        EXPECT_EQ(timer->time_left(), 0);
        const auto start = std::chrono::steady_clock::now();
        // A wait begun after the expiry succeeds; it is not reported as aborted. The limit of 2 s
        // lies above the 1 s checked next, so a slow completion fails on its duration.
        EXPECT_EQ(wait_once(io, *timer, std::chrono::seconds(2)), ec_t());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(SteadyTimer, ExpiresAfterAShortTime)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_steady(io.get_executor());
    // Read before the expiry is set, so the measured span covers the whole wait and cannot come
    // out below 20 ms (20,000,000 ns) through the order of the calls.
    const std::uint64_t before = runtime::clock_ns();
    // The result counts the waits aborted by the new expiry; none was attached yet.
    EXPECT_EQ(timer->expires_after(20 * ms), 0u);
    const std::int64_t left = timer->time_left();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 20 * ms);
    EXPECT_EQ(wait_once(io, *timer), ec_t());
    EXPECT_GE(runtime::clock_ns() - before, 20'000'000u);
    EXPECT_EQ(timer->time_left(), 0);
    // After the expiry the expiry time is the current wall time.
    const std::int64_t now = runtime::now();
    EXPECT_LE(std::llabs(timer->expiry() - now), 100 * ms);
}

TEST(SteadyTimer, TimeLeftAndExpiryOfAFarExpiry)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_steady(io.get_executor());
    // Taken before the expiry is set: the time that passes until time_left() is asked only makes
    // the result smaller than an hour. The second of slack below allows for a slow machine.
    const std::int64_t wall = runtime::now();
    timer->expires_at(wall + runtime::ticks_per_hour);
    EXPECT_LE(timer->time_left(), runtime::ticks_per_hour);
    EXPECT_GT(timer->time_left(), runtime::ticks_per_hour - runtime::ticks_per_second);
    EXPECT_LE(std::llabs(timer->expiry() - (wall + runtime::ticks_per_hour)), runtime::ticks_per_second);
    // A huge duration saturates instead of wrapping into the past.
    timer->expires_after(INT64_MAX / 10);
    // Only lower bounds are checked, as the exact value after saturation is not part of what the
    // test demands.
    EXPECT_GT(timer->time_left(), runtime::ticks_per_day);
    EXPECT_GT(timer->expiry(), wall);
}

TEST(SteadyTimer, ResettingOrCancellingAbortsPendingWaits)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_steady(io.get_executor());
    std::vector<ec_t> results;
    timer->expires_after(runtime::ticks_per_hour);
    timer->async_wait([&](const ec_t& ec) { results.push_back(ec); });
    EXPECT_EQ(timer->expires_after(runtime::ticks_per_hour), 1u);
    // Returns at once after the abort: the new expiry has no wait attached, and an expiry alone
    // gives the loop no work.
    io.run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], boost::asio::error::operation_aborted);

    results.clear();
    io.restart();
    timer->async_wait([&](const ec_t& ec) { results.push_back(ec); });
    timer->async_wait([&](const ec_t& ec) { results.push_back(ec); });
    // Both waits share the one expiry, so a single cancel aborts the two of them.
    EXPECT_EQ(timer->cancel(), 2u);
    ec_t error = boost::asio::error::timed_out;
    // Nothing is left to abort, and the preset timed_out must be overwritten with success.
    EXPECT_EQ(timer->cancel(error), 0u);
    EXPECT_EQ(error, ec_t());
    io.run();
    EXPECT_EQ(results, (std::vector<ec_t>(2, boost::asio::error::operation_aborted)));

    // Destroying the timer aborts its wait too.
    results.clear();
    io.restart();
    // cancel() left the expiry an hour away, so this wait is still pending when the timer is
    // destroyed.
    timer->async_wait([&](const ec_t& ec) { results.push_back(ec); });
    timer.reset();
    io.run();
    EXPECT_EQ(results, (std::vector<ec_t>(1, boost::asio::error::operation_aborted)));
}
