// The periodic timer on a real event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor.hpp>
#include <boost/asio/io_context.hpp>

#include "network/timers/impl/periodic.hpp"
#include "network/timers/periodic.hpp"
#include "runtime/time/time.hpp"

namespace {

// Checks the periodic timer by recording the flag each subscribed callback receives: false for an
// expiry, true for a cancel. Clients subscribe first, start() arms the timer, and callbacks run
// only while something runs the io_context, so the tests that run the loop on their own thread can
// compare call lists without locking. The threaded test runs the loop on two threads while four
// others use the timer, and therefore counts calls in an atomic.
constexpr std::int64_t ms = runtime::ticks_per_millisecond;

// The calls of one client: the flags it was called with.
struct client_log {
    std::vector<bool> calls;
    // The closure keeps a pointer to this log, so the log must stay in place and outlive the last
    // callback that may run.
    std::function<void(bool)> callback()
    {
        return [this](bool cancelled) { calls.push_back(cancelled); };
    }
};

// Runs the loop until done() holds or five seconds have passed.
template <class Done> void run_until(boost::asio::io_context& io, Done done)
{
    // A loop that ran dry stays stopped and would run nothing more. After the restart io.stopped()
    // is false, so it can serve as done() and turns true only when the loop runs out of work.
    io.restart();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // At most one handler runs per turn, so done() is checked after each one; the 100 ms slice
    // lets an idle loop notice the deadline.
    while (!done() && std::chrono::steady_clock::now() < end)
        io.run_one_for(std::chrono::milliseconds(100));
}

} // namespace

TEST(PeriodicTimer, CreationChecks)
{
    EXPECT_THROW(network::timers::create_periodic(boost::asio::any_io_executor(), ms), boost::asio::bad_executor);
    boost::asio::io_context io;
    // A periodic timer that no shared pointer owns cannot arm its weak handler.
    network::timers::impl::periodic unowned(io.get_executor(), ms);
    EXPECT_THROW(unowned.start(), std::bad_weak_ptr);
}

TEST(PeriodicTimer, ExpiriesCallEveryoneAndStopCallsTheCancelClientsOnce)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_periodic(io.get_executor(), 2 * ms);
    client_log on_cancel, plain;
    timer->subscribe(on_cancel.callback(), true);
    timer->subscribe(plain.callback(), false);
    timer->start();
    run_until(io, [&] { return plain.calls.size() >= 3; });
    ASSERT_GE(plain.calls.size(), 3u);
    for (bool cancelled : plain.calls)
        EXPECT_FALSE(cancelled);

    timer->stop();
    // The plain client did not ask for cancel calls, so its count must stay at this value while
    // the cancel cycle runs.
    const std::size_t expiries = plain.calls.size();
    run_until(io, [&] { return io.stopped(); }); // nothing is armed after a cancel cycle: the loop runs dry
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(plain.calls.size(), expiries);
    ASSERT_GE(on_cancel.calls.size(), 2u);
    EXPECT_TRUE(on_cancel.calls.back());
    // The earlier calls are expiries with false; the single stop() adds exactly one true, at the
    // end.
    EXPECT_EQ(std::count(on_cancel.calls.begin(), on_cancel.calls.end(), true), 1);
}

TEST(PeriodicTimer, StopFromALateCallbackEndsTheCycles)
{
    // A callback that runs late, when the next expiry may already be due, and
    // stops the timer: the cycles end all the same, with one cancel call.
    boost::asio::io_context io;
    // With a period of 0 each wait is due at once, so the sleep below makes sure the next expiry
    // is due before stop() is called.
    auto timer = network::timers::create_periodic(io.get_executor(), 0);
    client_log on_cancel;
    int calls = 0;
    timer->subscribe(on_cancel.callback(), true);
    timer->subscribe(
        [&](bool) {
            // Calls 1 and 2 return here and the third stops the timer. This client takes no cancel
            // call, so the count ends at 3.
            if (++calls < 3)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            timer->stop();
        },
        false);
    timer->start();
    run_until(io, [&] { return io.stopped(); });
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(std::count(on_cancel.calls.begin(), on_cancel.calls.end(), true), 1);
    EXPECT_TRUE(on_cancel.calls.back());
}

TEST(PeriodicTimer, ASecondStartIsACancelCycleAndArmsAgain)
{
    boost::asio::io_context io;
    // An hour keeps real expiries out of the test: each recorded call comes from a cancel.
    auto timer = network::timers::create_periodic(io.get_executor(), runtime::ticks_per_hour);
    client_log on_cancel;
    timer->subscribe(on_cancel.callback(), true);
    timer->start();
    // Aborts the wait of the first start, which gives the first true, and arms a new one; the
    // second true after stop() shows that it was armed.
    timer->start();
    run_until(io, [&] { return !on_cancel.calls.empty(); });
    EXPECT_EQ(on_cancel.calls, std::vector<bool>{true});
    timer->stop();
    io.restart();
    io.run();
    EXPECT_EQ(on_cancel.calls, (std::vector<bool>{true, true}));
}

TEST(PeriodicTimer, AClientUnsubscribedAfterItsCallWasPostedStillGetsIt)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_periodic(io.get_executor(), 0);
    client_log first, second;
    auto* a = timer->subscribe(first.callback(), false);
    auto* b = timer->subscribe(second.callback(), true);
    timer->start();
    io.run_one(); // the cycle: it posts the calls and arms again
    timer->unsubscribe(a);
    timer->unsubscribe(b);
    timer->unsubscribe(b); // not subscribed: nothing changes
    // Both clients are gone by now, so the cancel cycle finds nobody. That is why the second
    // client, though subscribed for cancels, ends with one false and no true.
    timer->stop();
    io.restart();
    io.run();
    EXPECT_EQ(first.calls, std::vector<bool>{false});
    EXPECT_EQ(second.calls, std::vector<bool>{false});
}

TEST(PeriodicTimer, DestroyedWithAWaitPendingCallsNobody)
{
    boost::asio::io_context io;
    // Declared outside the block so that the logs outlive the timer whose callbacks point to them.
    client_log on_cancel, plain;
    {
        auto timer = network::timers::create_periodic(io.get_executor(), runtime::ticks_per_hour);
        timer->subscribe(on_cancel.callback(), true);
        timer->subscribe(plain.callback(), false);
        timer->start();
    }
    // Returns without waiting for the hour, because destroying the timer ended its pending wait.
    io.run();
    EXPECT_TRUE(on_cancel.calls.empty());
    EXPECT_TRUE(plain.calls.empty());
}

TEST(PeriodicTimer, ACallbackMayUseItsTimer)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_periodic(io.get_executor(), ms);
    client_log later;
    // Captured by reference and read only when the callback runs inside io.run(), by which time
    // subscribe() has returned and filled it in.
    network::timers::periodic::client* self = nullptr;
    int calls = 0;
    self = timer->subscribe(
        [&](bool) {
            ++calls;
            timer->unsubscribe(self);
            // Joins after this expiry's calls were posted, so its one call is the cancel from the
            // stop() that follows.
            timer->subscribe(later.callback(), true);
            timer->stop();
        },
        false);
    timer->start();
    io.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(later.calls, std::vector<bool>{true});
}

TEST(PeriodicTimer, ThreadsSubscribeAndStopWhileItRuns)
{
    boost::asio::io_context io;
    auto timer = network::timers::create_periodic(io.get_executor(), ms);
    std::atomic<int> calls{0};
    timer->subscribe([&](bool) { calls.fetch_add(1); }, true);
    timer->start();
    // Keeps both loop threads inside run() even at moments when the timer has no handler
    // outstanding.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> loop;
    for (int i = 0; i < 2; ++i)
        loop.emplace_back([&] { io.run(); });
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The callback captures nothing that belongs to the iteration, since a call
                // already posted may still arrive after unsubscribe(). The counter outlives the
                // loop threads.
                auto* c = timer->subscribe([&](bool) { calls.fetch_add(1); }, (i + t) % 2 == 0);
                // True for i = 0, 50, 100 and 150, so the four threads make 16 restarts, each
                // competing with the running cycles.
                if (i % 50 == 0)
                    timer->start();
                timer->unsubscribe(c);
            }
        });
    }
    // These threads use the local shared pointer by reference, so they must end before it is
    // reset.
    for (auto& u : users)
        u.join();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (calls.load() < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    timer->stop();
    timer.reset();
    // Released before the joins: with the guard held, run() would not return and the joins would
    // hang.
    work.reset();
    for (auto& l : loop)
        l.join();
    EXPECT_GE(calls.load(), 5);
}
