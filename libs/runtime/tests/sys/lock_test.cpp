/*
 * Exercises mutexes, spinlocks, guards, condition variables, events, semaphores and reader-writer
 * locks, with extra threads where a second owner or a waiter is needed. The spinlock tests mostly
 * work through a table of operations that spinlock_ops picks for a mode, while the others call the
 * objects directly. Many checks read a process-wide counter in sync_statistics, act, and compare
 * the difference, so no unrelated thread may use the same kind of lock in between. The counters
 * also serve as a meeting point: await_counter holds a test back until another thread is known to
 * be waiting. The reader-writer preference is global too, and the test that changes it sets it
 * again at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/time/timestamp.hpp"

namespace {

using runtime::sync_counter;
using runtime::sync_statistics;

// Timeouts are counted in ticks of 10 nanoseconds. The wait of 20 * millisecond below is 2000000
// ticks, which is why it is checked against 20000000 ns of the monotonic clock.
constexpr std::int64_t millisecond = 100000;
constexpr std::int64_t second = 100000000;

// Shell cannot be deduced, so the caller names the exception type it expects. An exception of
// another type passes through, and inside a std::thread body that would end the whole program.
template <typename Shell, typename F> std::string error_text(F&& f)
{
    try {
        f();
    } catch (const Shell& e) {
        return e.what();
    }
    // A fixed text instead of an empty one makes a missing exception readable in the failure
    // output of EXPECT_EQ.
    return "<nothing raised>";
}

// Waits (yielding) until a counter has reached a value.
void await_counter(const std::uint64_t& counter, std::uint64_t value)
{
    // There is no time limit here, so callers must be sure that the awaited event happens.
    // Comparing with < accepts a counter that has already gone past the value.
    while (sync_counter(counter) < value)
        std::this_thread::yield();
}

// Nanoseconds of CLOCK_MONOTONIC.
std::int64_t monotonic_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication, so the product is computed in 64 bits
    // whatever the width of time_t.
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall-clock time in ticks, the scale on which the wait_until calls below take their absolute
// deadlines.
std::int64_t wall_now()
{
    runtime::timestamp_t t;
    t.now();
    return t.ticks();
}

TEST(Lock, MutexErrorTexts)
{
    struct row_t {
        int error;
        const char* operation;
        const char* text;
    };
    // The first three errors have texts of their own. The last two fall back to a general text
    // that quotes the operation and the error number, which on Linux is 11 for EAGAIN and 5 for
    // EIO.
    const row_t rows[] = {
        {EDEADLK, "lock", "the mutex is already locked by the calling thread"},
        {EINVAL, "lock", "the mutex has not been properly initialized"},
        {EPERM, "unlock", "the calling thread does not own the mutex"},
        {EAGAIN, "try lock", "unknown mutex 'try lock' error #11"},
        {EIO, "unlock", "unknown mutex 'unlock' error #5"},
    };
    for (const row_t& r : rows)
        EXPECT_EQ(error_text<exceptions_namespace::mutex_exception::shell>(
                      [&] { runtime::mutex_error_check(r.error, r.operation); }),
                  r.text);
    // Zero is the success code: the check returns true and raises nothing.
    EXPECT_TRUE(runtime::mutex_error_check(0, "lock"));
    // The lock errors belong to the synchronisation family.
    EXPECT_THROW(runtime::mutex_error_check(EPERM, "unlock"), exceptions_namespace::sync_exception::shell);
}

TEST(Lock, MutexCountsAndTryLock)
{
    const std::uint64_t created = sync_counter(sync_statistics.mutex_created);
    const std::uint64_t tries = sync_counter(sync_statistics.mutex_tries);
    {
        // The false argument keeps this mutex out of the created count, so only the
        // default-constructed one below moves the counter.
        runtime::mutex_t uncounted(false);
        EXPECT_EQ(sync_counter(sync_statistics.mutex_created), created);
        runtime::mutex_t m;
        EXPECT_EQ(sync_counter(sync_statistics.mutex_created), created + 1);
        const std::uint64_t locks = sync_counter(sync_statistics.mutex_locks);
        m.lock();
        EXPECT_FALSE(m.try_lock());
        EXPECT_EQ(sync_counter(sync_statistics.mutex_tries), tries + 1);
        m.unlock();
        EXPECT_TRUE(m.try_lock());
        m.unlock();
        // The two locks are the lock() and the try_lock() that succeeded. The refused attempt went
        // to mutex_tries instead.
        EXPECT_EQ(sync_counter(sync_statistics.mutex_locks), locks + 2);
    }
    // Other tests of the same process may have added to this counter, so only a lower bound can be
    // checked.
    EXPECT_GE(sync_counter(sync_statistics.mutex_destroyed), 1u);
}

TEST(Lock, RecursiveMutex)
{
    runtime::recursive_mutex_t m;
    runtime::recursive_mutex_make(m);
    runtime::recursive_mutex_lock(m);
    // The owner may enter again, which leaves two holds to be given back at the end of the test.
    EXPECT_TRUE(runtime::recursive_mutex_try_lock(m));
    // Starts as true so that the check fails unless the thread really stored a refusal. The
    // attempt needs a thread of its own because the owner would succeed.
    bool other_got_it = true;
    std::thread([&] { other_got_it = runtime::recursive_mutex_try_lock(m); }).join();
    EXPECT_FALSE(other_got_it);
#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer reports the unlock by a thread that does not own the mutex before the
    // mutex refuses it.
    std::string text;
    std::thread([&] {
        text = error_text<exceptions_namespace::mutex_exception::shell>([&] { runtime::recursive_mutex_unlock(m); });
    }).join();
    EXPECT_EQ(text, "the calling thread does not own the mutex");
#endif
    // One unlock for each of the two holds; the mutex must be free before it is destroyed.
    runtime::recursive_mutex_unlock(m);
    runtime::recursive_mutex_unlock(m);
    runtime::recursive_mutex_destroy(m);
    EXPECT_EQ(m.handle, nullptr);
}

TEST(Lock, SpinlockWithOwnerChecks)
{
    // The first argument asks for spinning, the second for owner checks.
    const runtime::spinlock_ops_t& ops = runtime::spinlock_ops(true, true);
    runtime::spinlock_t l;
    ops.init(l);
    const unsigned long self = runtime::utilities::sysids::tid();
    // A free lock reports owner 0, so unlocking it names 0 against the id of the calling thread.
    EXPECT_EQ(error_text<exceptions_namespace::spinlock_exception::shell>([&] { ops.unlock(l); }),
              "owner of this spinlock is 0, not current " + std::to_string(self));
    ops.lock(l);
    EXPECT_EQ(error_text<exceptions_namespace::spinlock_exception::shell>([&] { ops.lock(l); }),
              "recursive spinlock lock");
    EXPECT_EQ(error_text<exceptions_namespace::spinlock_exception::shell>([&] { ops.try_lock(l); }),
              "recursive spinlock try_lock");
    std::string other_text;
    bool other_got_it = true;
    // A thread that does not own the lock is simply refused by try_lock, whereas the owner got an
    // exception above. The thread appends its own id after a '|' so that the main thread can
    // compare it with the id in the message.
    std::thread([&] {
        other_got_it = ops.try_lock(l);
        other_text = error_text<exceptions_namespace::spinlock_exception::shell>([&] { ops.unlock(l); });
        const unsigned long other = runtime::utilities::sysids::tid();
        other_text += "|" + std::to_string(other);
    }).join();
    EXPECT_FALSE(other_got_it);
    const std::string prefix = "owner of this spinlock is " + std::to_string(self) + ", not current ";
    EXPECT_EQ(other_text.substr(0, prefix.size()), prefix);
    // With ids 100 and 101 the text is "owner of this spinlock is 100, not current 101|101": the
    // part between the prefix and the '|' has to equal the part after it.
    EXPECT_EQ(other_text.substr(prefix.size(), other_text.find('|') - prefix.size()),
              other_text.substr(other_text.find('|') + 1));
    ops.unlock(l);
    ops.destroy(l);
}

TEST(Lock, PlainSpinlock)
{
    const runtime::spinlock_ops_t& ops = runtime::spinlock_ops(true, false);
    runtime::spinlock_t l;
    const std::uint64_t created = sync_counter(sync_statistics.spinlock_created);
    const std::uint64_t mutexes = sync_counter(sync_statistics.mutex_created);
    ops.init(l);
    EXPECT_EQ(sync_counter(sync_statistics.spinlock_created), created + 1);
    // A spinning lock is not backed by a counted mutex, in contrast to the mutex mode tested
    // below.
    EXPECT_EQ(sync_counter(sync_statistics.mutex_created), mutexes);
    ops.lock(l);
    const std::uint64_t tries = sync_counter(sync_statistics.spinlock_tries);
    EXPECT_FALSE(ops.try_lock(l));
    EXPECT_EQ(sync_counter(sync_statistics.spinlock_tries), tries + 1);
    ops.unlock(l);
    // Even with owner checks off, unlocking a free lock raises an exception, but its text names no
    // owner.
    EXPECT_EQ(error_text<exceptions_namespace::spinlock_exception::shell>([&] { ops.unlock(l); }),
              "not locked spinlock");
    EXPECT_TRUE(ops.try_lock(l));
    ops.unlock(l);
    ops.destroy(l);
}

TEST(Lock, MutexModeSpinlockCountsAsMutex)
{
    const runtime::spinlock_ops_t& ops = runtime::spinlock_ops(false, true);
    runtime::spinlock_t l;
    const std::uint64_t created = sync_counter(sync_statistics.spinlock_created);
    const std::uint64_t mutexes = sync_counter(sync_statistics.mutex_created);
    const std::uint64_t mutex_locks = sync_counter(sync_statistics.mutex_locks);
    ops.init(l);
    EXPECT_EQ(sync_counter(sync_statistics.spinlock_created), created + 1);
    // Without spinning, one init raises both created counters: the lock counts as a spinlock and
    // as a mutex.
    EXPECT_EQ(sync_counter(sync_statistics.mutex_created), mutexes + 1);
    ops.lock(l);
    EXPECT_FALSE(ops.try_lock(l)); // owner checks have no effect without spinning
    ops.unlock(l);
    // Only the lock() is counted; the refused try_lock() adds nothing here.
    EXPECT_EQ(sync_counter(sync_statistics.mutex_locks), mutex_locks + 1);
    const std::uint64_t destroyed = sync_counter(sync_statistics.mutex_destroyed);
    ops.destroy(l);
    EXPECT_EQ(sync_counter(sync_statistics.mutex_destroyed), destroyed + 1);
}

TEST(Lock, SpinlockExcludesThreads)
{
    // The same exclusion has to hold for the spinning form and for the mutex form.
    for (bool spinning : {true, false}) {
        const runtime::spinlock_ops_t& ops = runtime::spinlock_ops(spinning, false);
        runtime::spinlock_t l;
        ops.init(l);
        // Deliberately a plain integer: if two threads got in together, increments could be lost
        // and the sum would fall short of 2 * 20000 = 40000.
        std::uint64_t total = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] {
                for (int k = 0; k < 20000; ++k) {
                    ops.lock(l);
                    ++total;
                    ops.unlock(l);
                }
            });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(total, 40000u);
        ops.destroy(l);
    }
}

TEST(Lock, GuardsUnlockOnce)
{
    runtime::spinlock_t l;
    l.init();
    const std::uint64_t unlocks = sync_counter(sync_statistics.spinlock_unlocks);
    {
        runtime::spinlock_guard_t guard(l);
        EXPECT_FALSE(l.try_lock());
        guard.release();
        // Success here shows that release() unlocks at once and does not leave it to the end of
        // the scope.
        EXPECT_TRUE(l.try_lock());
        l.unlock();
    }
    // One unlock comes from release() and one from the explicit call. A guard that unlocked again
    // in its destructor would make it three.
    EXPECT_EQ(sync_counter(sync_statistics.spinlock_unlocks), unlocks + 2);
    l.destroy();

    runtime::mutex_t m;
    const std::uint64_t mutex_unlocks = sync_counter(sync_statistics.mutex_unlocks);
    {
        runtime::mutex_guard_t guard(m);
        EXPECT_FALSE(m.try_lock());
        guard.release();
        EXPECT_TRUE(m.try_lock());
        m.unlock();
    }
    EXPECT_EQ(sync_counter(sync_statistics.mutex_unlocks), mutex_unlocks + 2);
}

TEST(Lock, CondvarWaits)
{
    runtime::mutex_t m;
    runtime::condvar_t c;
    const std::uint64_t tries = sync_counter(sync_statistics.condvar_tries);
    // The mutex stays held from here on, apart from the time spent inside the waits.
    m.lock();
    // A deadline already in the past times out without a real wait, yet it is counted as a try.
    EXPECT_FALSE(c.wait_until(m, wall_now() - second));
    EXPECT_EQ(sync_counter(sync_statistics.condvar_tries), tries + 1);
    // Durations are measured on the monotonic clock, which a change of the system time cannot
    // shift.
    const std::int64_t start = monotonic_ns();
    EXPECT_FALSE(c.timed_wait(m, 20 * millisecond));
    EXPECT_GE(monotonic_ns() - start, 20000000);
    EXPECT_EQ(sync_counter(sync_statistics.condvar_tries), tries + 2);

    // A notify while the waiter waits wakes it.
    bool ready = false;
    // The mutex is held while this thread starts, so it can set ready and notify only once the
    // main thread has let go of the mutex inside timed_wait. The notification therefore cannot
    // come too early.
    std::thread notifier([&] {
        runtime::mutex_guard_t guard(m);
        ready = true;
        c.notify();
    });
    // Testing the flag in a loop covers wake-ups without a notification, and no wait at all would
    // follow if ready were already set.
    while (!ready)
        c.timed_wait(m, 60 * second);
    m.unlock();
    notifier.join();
    EXPECT_TRUE(ready);
}

TEST(Lock, EventTimeouts)
{
    runtime::event_t e;
    // The second argument selects manual reset; false gives an event that one successful wait
    // clears.
    e.make(false, false);
    const std::uint64_t tries = sync_counter(sync_statistics.event_tries);
    EXPECT_FALSE(e.wait(0));
    EXPECT_EQ(sync_counter(sync_statistics.event_tries), tries + 1);
    EXPECT_FALSE(e.wait_until(wall_now() - second));
    EXPECT_EQ(sync_counter(sync_statistics.event_tries), tries + 2);
    EXPECT_FALSE(e.try_wait());

    // Not before the deadline, on either scale.
    std::int64_t start = monotonic_ns();
    EXPECT_FALSE(e.wait(30 * millisecond));
    EXPECT_GE(monotonic_ns() - start, 30000000);
    const std::int64_t deadline = wall_now() + 30 * millisecond;
    EXPECT_FALSE(e.wait_until(deadline));
    EXPECT_GE(wall_now(), deadline);

    e.set();
    // The event is already set, so even the largest timeout returns at once. It also checks that
    // such a value is not mistaken for a deadline in the past.
    EXPECT_TRUE(e.wait(INT64_MAX));
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.try_wait()); // auto-reset
    e.set();
    // Resetting discards a signal that nobody has taken yet.
    e.reset();
    EXPECT_FALSE(e.try_wait());
    e.destroy();
}

TEST(Lock, AutoResetEventReleasesOneWaiter)
{
    runtime::event_t e;
    e.make(false, false);
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            e.wait_forever();
            ++done;
        });
    // The waiters need not be blocked yet: an unclaimed signal stays until one of them takes it.
    e.set();
    while (done.load() < 1)
        std::this_thread::yield();
    EXPECT_FALSE(e.try_wait()); // the signal went to one waiter
    // The second waiter needs a signal of its own; without it the join below would never return.
    e.set();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(done.load(), 2);
}

TEST(Lock, ManualResetEventWakesEveryWaiter)
{
    runtime::event_t e;
    e.make(false, true);
    // Waiters report through a semaphore because it can be awaited with a time limit, which a join
    // cannot. A waiter that is stuck then shows up as a low count.
    runtime::semaphore_t returned;
    returned.make(0);
    constexpr int waiters_count = 3;
    // Read before the threads start, so a value three higher means that all three are waiting.
    const std::uint64_t condvar_waits = sync_counter(sync_statistics.condvar_waits);
    std::vector<std::thread> waiters;
    for (int i = 0; i < waiters_count; ++i)
        waiters.emplace_back([&] {
            e.wait_forever();
            returned.post();
        });
    // Every waiter blocks in the condition before the event is set.
    await_counter(sync_statistics.condvar_waits, condvar_waits + waiters_count);
    e.set();
    int released = 0;
    for (int i = 0; i < waiters_count; ++i)
        released += returned.timed_wait(60 * second) ? 1 : 0;
    EXPECT_EQ(released, waiters_count);
    while (released < waiters_count) { // let stuck waiters go before joining
        e.set();
        released += returned.timed_wait(second) ? 1 : 0;
    }
    for (std::thread& t : waiters)
        t.join();
    // A manual-reset event stays signalled.
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.try_wait());
    e.reset();
    EXPECT_FALSE(e.try_wait());
}

TEST(Lock, Semaphore)
{
    runtime::semaphore_t s;
    s.make(1);
    const std::uint64_t tries = sync_counter(sync_statistics.semaphore_tries);
    EXPECT_TRUE(s.try_wait());
    EXPECT_FALSE(s.try_wait());
    EXPECT_FALSE(s.timed_wait(0));
    EXPECT_FALSE(s.wait_until(wall_now() - second));
    // The expected 3 equals the number of refused attempts, not the four calls made; the first
    // call took the only unit.
    EXPECT_EQ(sync_counter(sync_statistics.semaphore_tries), tries + 3);
    const std::int64_t start = monotonic_ns();
    EXPECT_FALSE(s.timed_wait(20 * millisecond));
    EXPECT_GE(monotonic_ns() - start, 20000000);

    s.post();
    s.post();
    // The two posts provide one unit for each of these calls, so neither the largest timeout nor
    // the largest deadline has to run out.
    EXPECT_TRUE(s.timed_wait(INT64_MAX));
    EXPECT_TRUE(s.wait_until(INT64_MAX));
    std::thread poster([&] { s.post(); });
    s.wait();
    poster.join();
    s.destroy();
}

TEST(Lock, ReaderWriterLock)
{
    runtime::rwlock_t l;
    l.lock_shared();
    EXPECT_TRUE(l.try_lock_shared());
    EXPECT_FALSE(l.try_lock());
    // The same unlock() ends shared and exclusive holds, and two readers are inside, so it is
    // called twice.
    l.unlock();
    l.unlock();
    EXPECT_TRUE(l.try_lock());
    EXPECT_FALSE(l.try_lock_shared());
    l.unlock();
    l.unlock(); // a free lock stays free
    EXPECT_TRUE(l.try_lock());
    l.unlock();
}

// Readers enter past a waiting writer unless writers are preferred.
void reader_and_waiting_writer(bool writers_preferred)
{
    // The current spinning and owner-check settings are passed back in, so only the preference
    // changes.
    runtime::choose_lock_implementation(runtime::lock_spinning(), runtime::lock_owner_checks(), writers_preferred);
    runtime::rwlock_t l;
    l.lock_shared();
    // Taken after the main thread has its shared hold and before the writer starts, so the next
    // increase comes from the writer.
    const std::uint64_t waits = sync_counter(sync_statistics.condvar_waits);
    std::thread writer([&] {
        l.lock();
        l.unlock();
    });
    await_counter(sync_statistics.condvar_waits, waits + 1); // the writer waits
    const bool reader_entered = l.try_lock_shared();
    EXPECT_EQ(reader_entered, !writers_preferred);
    if (reader_entered)
        l.unlock();
    // The last reader leaving lets the writer in; joining before this would wait forever.
    l.unlock();
    writer.join();
    EXPECT_TRUE(l.try_lock());
    l.unlock();
}

TEST(Lock, ReaderWriterPreference)
{
    reader_and_waiting_writer(false);
    reader_and_waiting_writer(true);
    // The choice outlives the test, so the preference is switched off again for whatever runs
    // next.
    runtime::choose_lock_implementation(runtime::lock_spinning(), runtime::lock_owner_checks(), false);
}

} // namespace
