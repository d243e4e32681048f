// Counted locks and their statistics.

#include "runtime/sys/lock.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>

#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime {

// Provides mutexes, spin locks, condition variables, events, semaphores and reader/writer locks on
// top of pthreads and one atomic word, counting their use in this shared structure. A spinlock_t
// works through a table of functions picked once for the process, either explicitly or by default
// from the number of processors. Events, semaphores and reader/writer locks each pair a mutex with
// condition variables and re-check their state in a loop after a wake-up. Relative time-outs
// become one monotonic deadline, while the wait_until methods first turn an absolute deadline into
// the time left.
sync_statistics_t sync_statistics{};

// The counters are plain integers that other threads raise atomically, so readers need an atomic
// load too.
std::uint64_t sync_counter(const std::uint64_t& counter) noexcept
{
    return __atomic_load_n(&counter, __ATOMIC_SEQ_CST);
}

namespace {

inline void count(std::uint64_t& counter) noexcept { runtime::atomic_inc(counter); }

} // namespace

// ---------------------------------------------------------------- mutexes

bool mutex_error_check(int error, const char* operation)
{
    // Returns only for 0. The error cases have no break and rely on raise_mutex_exception not
    // returning.
    switch (error) {
    case 0:
        return true;
    case EDEADLK:
        exceptions_namespace::raise_mutex_exception("the mutex is already locked by the calling thread");
    case EINVAL:
        exceptions_namespace::raise_mutex_exception("the mutex has not been properly initialized");
    case EPERM:
        exceptions_namespace::raise_mutex_exception("the calling thread does not own the mutex");
    default:
        exceptions_namespace::raise_mutex_exception("unknown mutex '%s' error #%d", operation, error);
    }
}

namespace {

pthread_mutex_t* new_mutex(int type)
{
    auto* handle = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    pthread_mutex_init(handle, &attr);
    pthread_mutexattr_destroy(&attr);
    return handle;
}

// Accepts null, which lets recursive_mutex_destroy run again on a handle it has already cleared.
void delete_mutex(pthread_mutex_t* handle) noexcept
{
    if (handle != nullptr) {
        pthread_mutex_destroy(handle);
        delete handle;
    }
}

// Only EBUSY counts as an ordinary refusal; other errors go to mutex_error_check and are raised.
bool try_lock_handle(pthread_mutex_t* handle)
{
    const int rc = pthread_mutex_trylock(handle);
    if (rc == EBUSY)
        return false;
    mutex_error_check(rc, "try lock");
    return true;
}

} // namespace

// A normal mutex does not detect relocking: a thread that locks it twice blocks on itself instead
// of getting EDEADLK. The counted flag covers creation and destruction only; locks and unlocks are
// counted for uncounted mutexes as well.
mutex_t::mutex_t(bool counted) : handle_(new_mutex(PTHREAD_MUTEX_NORMAL)), counted_(counted)
{
    if (counted_)
        count(sync_statistics.mutex_created);
}

mutex_t::~mutex_t()
{
    if (counted_)
        count(sync_statistics.mutex_destroyed);
    delete_mutex(handle_);
}

void mutex_t::lock()
{
    // Counted before the call, so a thread still blocked here is already included.
    count(sync_statistics.mutex_locks);
    mutex_error_check(pthread_mutex_lock(handle_), "lock");
}

bool mutex_t::try_lock()
{
    if (try_lock_handle(handle_)) {
        count(sync_statistics.mutex_locks);
        return true;
    }
    count(sync_statistics.mutex_tries);
    return false;
}

void mutex_t::unlock()
{
    count(sync_statistics.mutex_unlocks);
    mutex_error_check(pthread_mutex_unlock(handle_), "unlock");
}

// The owner may lock again, also through try_lock, and must unlock as many times as it locked.
// These functions leave the statistics untouched.
void recursive_mutex_make(recursive_mutex_t& m) { m.handle = new_mutex(PTHREAD_MUTEX_RECURSIVE); }

void recursive_mutex_destroy(recursive_mutex_t& m) noexcept
{
    delete_mutex(m.handle);
    m.handle = nullptr;
}

void recursive_mutex_lock(recursive_mutex_t& m) { mutex_error_check(pthread_mutex_lock(m.handle), "lock"); }

bool recursive_mutex_try_lock(recursive_mutex_t& m) { return try_lock_handle(m.handle); }

void recursive_mutex_unlock(recursive_mutex_t& m) { mutex_error_check(pthread_mutex_unlock(m.handle), "unlock"); }

// ---------------------------------------------------------------- spin lock

namespace {

using word_t = std::atomic<std::uint64_t>;
static_assert(sizeof(word_t) == 8 && alignof(word_t) <= 8, "the lock word is one 64-bit word");
// The same storage holds either a mutex_t or a lock word, depending on the table in use, so
// word_of and mutex_of are valid only after the matching init has built that object there.
static_assert(sizeof(spinlock_t) == sizeof(mutex_t), "a spin lock has the storage of a mutex");

inline word_t& word_of(spinlock_t& l) noexcept { return *std::launder(reinterpret_cast<word_t*>(l.storage)); }
inline mutex_t& mutex_of(spinlock_t& l) noexcept { return *std::launder(reinterpret_cast<mutex_t*>(l.storage)); }

// One attempt: full barrier, compare-and-swap expected -> desired, acquire
// barrier on success.
inline bool attempt(word_t& word, std::uint64_t desired) noexcept
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Zero is the free state in both spinning modes, so a value stored to take the lock must never
    // be zero.
    std::uint64_t expected = 0;
    if (word.compare_exchange_strong(expected, desired, std::memory_order_seq_cst)) {
        std::atomic_thread_fence(std::memory_order_acquire);
        return true;
    }
    return false;
}

// Keeps retrying without sleeping or yielding, so the holder should keep the lock only briefly.
inline void spin(word_t& word, std::uint64_t desired) noexcept
{
    while (!attempt(word, desired)) {}
}

// Mutex mode.
void mutex_init(spinlock_t& l)
{
    // The mutex inside is a counted one, so each operation in this mode shows up in the mutex
    // counters as well as the spin lock counters.
    new (l.storage) mutex_t(true);
    count(sync_statistics.spinlock_created);
}

void mutex_destroy(spinlock_t& l)
{
    count(sync_statistics.spinlock_destroyed);
    mutex_of(l).~mutex_t();
}

void mutex_lock(spinlock_t& l)
{
    mutex_of(l).lock();
    count(sync_statistics.spinlock_locks);
}

void mutex_unlock(spinlock_t& l)
{
    mutex_of(l).unlock();
    count(sync_statistics.spinlock_unlocks);
}

bool mutex_try_lock(spinlock_t& l)
{
    const bool locked = mutex_of(l).try_lock();
    count(locked ? sync_statistics.spinlock_locks : sync_statistics.spinlock_tries);
    return locked;
}

// Spinning, with or without owner checks.
void spin_init(spinlock_t& l)
{
    new (l.storage) word_t(0);
    count(sync_statistics.spinlock_created);
}

void spin_destroy(spinlock_t& l)
{
    count(sync_statistics.spinlock_destroyed);
    word_of(l).~word_t();
}

void spin_lock(spinlock_t& l)
{
    // The unchecked mode stores 1 whoever takes the lock. A thread that already holds it would
    // spin here forever, and the unlock cannot tell which thread is calling.
    spin(word_of(l), 1);
    count(sync_statistics.spinlock_locks);
}

void spin_unlock(spinlock_t& l)
{
    std::uint64_t expected = 1;
    // The exchange succeeds only if the word is 1; unlocking a free lock finds 0 and raises
    // instead of passing unnoticed.
    if (!word_of(l).compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
        exceptions_namespace::raise_spinlock_exception("not locked spinlock");
    count(sync_statistics.spinlock_unlocks);
}

bool spin_try_lock(spinlock_t& l)
{
    const bool locked = attempt(word_of(l), 1);
    count(locked ? sync_statistics.spinlock_locks : sync_statistics.spinlock_tries);
    return locked;
}

void checked_lock(spinlock_t& l)
{
    word_t& word = word_of(l);
    const std::uint64_t self = runtime::utilities::sysids::tid();
    // Only the calling thread ever stores its own id, so this test cannot be upset by other
    // threads: if the word equals self, this thread holds the lock and spinning would never end.
    if (word.load(std::memory_order_seq_cst) == self)
        exceptions_namespace::raise_spinlock_exception("recursive spinlock lock");
    spin(word, self);
    count(sync_statistics.spinlock_locks);
}

void checked_unlock(spinlock_t& l)
{
    const std::uint64_t self = runtime::utilities::sysids::tid();
    std::uint64_t expected = self;
    // On failure the exchange writes the value it found into expected, so the message names the
    // real owner, or 0 if the lock was free.
    if (!word_of(l).compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
        exceptions_namespace::raise_spinlock_exception("owner of this spinlock is %lu, not current %lu",
                                                       static_cast<unsigned long>(expected),
                                                       static_cast<unsigned long>(self));
    count(sync_statistics.spinlock_unlocks);
}

bool checked_try_lock(spinlock_t& l)
{
    word_t& word = word_of(l);
    const std::uint64_t self = runtime::utilities::sysids::tid();
    if (word.load(std::memory_order_seq_cst) == self)
        exceptions_namespace::raise_spinlock_exception("recursive spinlock try_lock");
    const bool locked = attempt(word, self);
    count(locked ? sync_statistics.spinlock_locks : sync_statistics.spinlock_tries);
    return locked;
}

constexpr spinlock_ops_t mutex_ops{mutex_init, mutex_destroy, mutex_lock, mutex_unlock, mutex_try_lock};
constexpr spinlock_ops_t spin_ops{spin_init, spin_destroy, spin_lock, spin_unlock, spin_try_lock};
// Checked mode shares init and destroy with plain spinning because both start from a zero word;
// only the value stored while locked differs.
constexpr spinlock_ops_t checked_ops{spin_init, spin_destroy, checked_lock, checked_unlock, checked_try_lock};

// The choice of the process: written once, before the first lock is made.
struct lock_choice_t {
    // Null until a choice has been made, which is how current_choice knows whether it has to
    // supply the default.
    const spinlock_ops_t* ops = nullptr;
    bool spinning = false;
    bool owner_checks = false;
    bool writers_preferred = false;
};

lock_choice_t choice;
std::once_flag default_choice_once;

void set_choice(bool spinning, bool owner_checks, bool writers_preferred) noexcept
{
    choice.spinning = spinning;
    // Owner checks exist only for spinning, so asking for them with mutexes is recorded as false,
    // matching the table spinlock_ops returns.
    choice.owner_checks = spinning && owner_checks;
    choice.writers_preferred = writers_preferred;
    choice.ops = &spinlock_ops(spinning, owner_checks);
}

const lock_choice_t& current_choice()
{
    // Threads arriving together wait until one of them has finished the default. An explicit
    // earlier choice has set ops, so it is left as it is.
    std::call_once(default_choice_once, [] {
        if (choice.ops == nullptr) {
            // Counters already counted stay: a default choice does not
            // start the statistics afresh.
            const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
            // With a single processor the holder cannot run while another thread spins, so mutexes
            // are used. A sysconf failure returns -1 and also ends in mutexes.
            set_choice(cpus >= 2, false, false);
        }
    });
    return choice;
}

} // namespace

const spinlock_ops_t& spinlock_ops(bool spinning, bool owner_checks) noexcept
{
    if (!spinning)
        return mutex_ops;
    return owner_checks ? checked_ops : spin_ops;
}

// Must run before any spin lock is initialised and before other threads use locks. Existing locks
// keep their old storage layout but would be handled through the new table, and the counters are
// cleared without synchronisation.
void choose_lock_implementation(bool spinning, bool owner_checks, bool writers_preferred)
{
    set_choice(spinning, owner_checks, writers_preferred);
    std::memset(&sync_statistics, 0, sizeof sync_statistics);
}

bool lock_spinning() noexcept { return current_choice().spinning; }
bool lock_owner_checks() noexcept { return current_choice().owner_checks; }
bool lock_writers_preferred() noexcept { return current_choice().writers_preferred; }

// Goes through current_choice so that a table exists from the first lock on.
void spinlock_t::init() { current_choice().ops->init(*this); }
// This and the methods below read the choice directly, without the call_once, and so depend on
// init having run before them.
void spinlock_t::destroy() { choice.ops->destroy(*this); }
void spinlock_t::lock() { choice.ops->lock(*this); }
void spinlock_t::unlock() { choice.ops->unlock(*this); }
bool spinlock_t::try_lock() { return choice.ops->try_lock(*this); }

// ---------------------------------------------------------------- guards

void spinlock_guard_t::release() noexcept
{
    if (lock_ != nullptr) {
        spinlock_t* held = lock_;
        // Cleared before unlocking, so a second release does nothing. As release is noexcept, an
        // exception from unlock would end the program.
        lock_ = nullptr;
        held->unlock();
    }
}

void mutex_guard_t::release() noexcept
{
    if (mutex_ != nullptr) {
        mutex_t* held = mutex_;
        mutex_ = nullptr;
        held->unlock();
    }
}

// ---------------------------------------------------------------- condition

timespec monotonic_deadline(std::int64_t timeout) noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (timeout < 0)
        timeout = 0;
    // Whole seconds and the rest in nanoseconds, each without overflow.
    std::int64_t seconds = timeout / 100000000;
    // A time-out unit is ten nanoseconds, with 100000000 units to the second. A time-out of
    // 250000000 gives 2 s and 500000000 ns; if the clock shows 600000000 ns, the sum of 1100000000
    // carries over to 3 s and 100000000 ns.
    std::int64_t nanoseconds = (timeout % 100000000) * 10 + now.tv_nsec;
    if (nanoseconds >= 1000000000) {
        nanoseconds -= 1000000000;
        ++seconds;
    }
    timespec deadline{};
    // Comparing against the room left avoids overflowing the addition; a deadline beyond the range
    // becomes the latest one that can be expressed.
    if (seconds > std::int64_t(INT64_MAX) - now.tv_sec) {
        deadline.tv_sec = INT64_MAX;
        deadline.tv_nsec = 999999999;
    } else {
        deadline.tv_sec = now.tv_sec + seconds;
        deadline.tv_nsec = nanoseconds;
    }
    return deadline;
}

condvar_t::condvar_t(bool counted, bool broadcast)
    : handle_(new pthread_cond_t), counted_(counted), broadcast_(broadcast)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits must be measured on the clock monotonic_deadline reads. It also keeps changes to
    // the wall clock from stretching or cutting a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(handle_, &attr);
    pthread_condattr_destroy(&attr);
    if (counted_)
        count(sync_statistics.condvar_created);
}

condvar_t::~condvar_t()
{
    if (counted_)
        count(sync_statistics.condvar_destroyed);
    pthread_cond_destroy(handle_);
    delete handle_;
}

// The caller must hold the mutex; it is released while waiting and held again on return. A wake-up
// may come without a notify, so callers need to test their condition in a loop.
void condvar_t::wait(mutex_t& mutex)
{
    count(sync_statistics.condvar_waits);
    pthread_cond_wait(handle_, mutex.native_handle());
}

void condvar_t::notify()
{
    count(sync_statistics.condvar_signals);
    if (broadcast_)
        pthread_cond_broadcast(handle_);
    else
        pthread_cond_signal(handle_);
}

// True means woken, not that the awaited condition holds; false means the deadline passed. The
// mutex is held again in both cases, and counting is left to the callers.
bool condvar_t::wait_monotonic(mutex_t& mutex, const timespec& deadline)
{
    for (;;) {
        const int rc = pthread_cond_timedwait(handle_, mutex.native_handle(), &deadline);
        if (rc == 0)
            return true;
        if (rc == ETIMEDOUT)
            return false;
        if (rc != EINTR)
            exceptions_namespace::raise_condvar_exception("unknown condvar 'timed wait' error #%d", rc);
    }
}

bool condvar_t::timed_wait(mutex_t& mutex, std::int64_t timeout)
{
    // INT64_MAX stands for no time limit. wait does its own counting, so returning here avoids
    // counting the same wait twice.
    if (timeout == INT64_MAX) {
        wait(mutex);
        return true;
    }
    const bool woken = wait_monotonic(mutex, monotonic_deadline(timeout));
    count(woken ? sync_statistics.condvar_waits : sync_statistics.condvar_tries);
    return woken;
}

namespace {

// The time-out left until a deadline on the scale of runtime::now: INT64_MAX
// for never, -1 when the deadline has passed.
std::int64_t timeout_until(std::int64_t deadline)
{
    if (deadline == INT64_MAX)
        return INT64_MAX;
    runtime::timestamp_t now;
    now.now();
    const std::int64_t current = now.ticks();
    // A deadline equal to the current time leaves 0, which still lets the caller check once; only
    // an earlier one gives -1.
    return deadline >= current ? deadline - current : -1;
}

} // namespace

bool condvar_t::wait_until(mutex_t& mutex, std::int64_t deadline)
{
    const std::int64_t left = timeout_until(deadline);
    // No wait is started for a passed deadline, and the mutex stays held by the caller throughout.
    if (left < 0) {
        count(sync_statistics.condvar_tries);
        return false;
    }
    return timed_wait(mutex, left);
}

// ---------------------------------------------------------------- event

struct event_t::impl {
    // The inner mutex and condition are created uncounted, so an event adds to the event counters
    // on creation but not to the mutex or condvar ones.
    impl(bool signalled_, bool manual_reset_)
        : cond(false, manual_reset_), signalled(signalled_), manual_reset(manual_reset_)
    {
    }

    // Takes the signalled state; the caller holds the mutex.
    bool take() noexcept
    {
        if (!signalled)
            return false;
        // An automatic event is used up by the waiter that takes it, while a manual one stays
        // signalled until reset. Two sets before a wait on an automatic event therefore let only
        // one waiter through.
        if (!manual_reset)
            signalled = false;
        return true;
    }

    mutex_t mutex{false};
    // A manual-reset event wakes every waiter when it is set.
    condvar_t cond;
    bool signalled;
    bool manual_reset;
};

void event_t::make(bool signalled, bool manual_reset)
{
    // Making an event again discards the old state, so no thread may still be waiting on it or
    // using it.
    destroy();
    state_ = new impl(signalled, manual_reset);
    count(sync_statistics.event_created);
}

void event_t::destroy() noexcept
{
    if (state_ != nullptr) {
        delete state_;
        state_ = nullptr;
        count(sync_statistics.event_destroyed);
    }
}

void event_t::set()
{
    count(sync_statistics.event_signals);
    mutex_guard_t guard(state_->mutex);
    // Changed under the mutex, so a waiter cannot test the flag, miss this change and then go to
    // sleep.
    state_->signalled = true;
    state_->cond.notify();
}

void event_t::reset()
{
    mutex_guard_t guard(state_->mutex);
    state_->signalled = false;
}

bool event_t::try_wait()
{
    bool taken;
    {
        mutex_guard_t guard(state_->mutex);
        taken = state_->take();
    }
    count(taken ? sync_statistics.event_waits : sync_statistics.event_tries);
    return taken;
}

void event_t::wait_forever()
{
    count(sync_statistics.event_waits);
    mutex_guard_t guard(state_->mutex);
    // Another waiter may have taken an automatic event before this thread got the mutex back,
    // hence the loop. Once it ends, the mutex is still held and take is bound to succeed.
    while (!state_->signalled)
        state_->cond.wait(state_->mutex);
    state_->take();
}

bool event_t::wait(std::int64_t timeout)
{
    if (timeout == INT64_MAX) {
        wait_forever();
        return true;
    }
    // One deadline for the whole wait: wake-ups without the signal go back
    // to waiting for the time that is left.
    const timespec deadline = monotonic_deadline(timeout);
    bool taken;
    {
        mutex_guard_t guard(state_->mutex);
        // The flag is tested before any waiting, so a time-out of zero or less still succeeds on a
        // signalled event.
        while (!state_->signalled && state_->cond.wait_monotonic(state_->mutex, deadline)) {}
        // The flag decides the result, not the outcome of the wait: a signal set just as the
        // deadline passes is still taken.
        taken = state_->take();
    }
    count(taken ? sync_statistics.event_waits : sync_statistics.event_tries);
    return taken;
}

bool event_t::wait_until(std::int64_t deadline)
{
    const std::int64_t left = timeout_until(deadline);
    // A passed deadline is counted as a try without touching the event's mutex.
    if (left < 0) {
        count(sync_statistics.event_tries);
        return false;
    }
    return wait(left);
}

// ---------------------------------------------------------------- semaphore

struct semaphore_t::impl {
    explicit impl(std::int32_t count_) : count(count_) {}

    mutex_t mutex{false};
    condvar_t cond{false, false};
    std::int32_t count;
};

void semaphore_t::make(std::int32_t initial)
{
    // As with events, a repeated make replaces the state, so the old semaphore must no longer be
    // in use.
    destroy();
    state_ = new impl(initial);
    count(sync_statistics.semaphore_created);
}

void semaphore_t::destroy() noexcept
{
    if (state_ != nullptr) {
        delete state_;
        state_ = nullptr;
        count(sync_statistics.semaphore_destroyed);
    }
}

void semaphore_t::post()
{
    count(sync_statistics.semaphore_posts);
    mutex_guard_t guard(state_->mutex);
    ++state_->count;
    // One post frees one unit, so waking a single waiter is enough.
    state_->cond.notify();
}

void semaphore_t::wait()
{
    count(sync_statistics.semaphore_waits);
    mutex_guard_t guard(state_->mutex);
    // Testing for zero or less allows a negative start: from -2, three posts are needed before the
    // count reaches 1 and one waiter gets through.
    while (state_->count <= 0)
        state_->cond.wait(state_->mutex);
    --state_->count;
}

bool semaphore_t::try_wait()
{
    bool taken = false;
    {
        mutex_guard_t guard(state_->mutex);
        if (state_->count > 0) {
            --state_->count;
            taken = true;
        }
    }
    count(taken ? sync_statistics.semaphore_waits : sync_statistics.semaphore_tries);
    return taken;
}

bool semaphore_t::timed_wait(std::int64_t timeout)
{
    if (timeout == INT64_MAX) {
        wait();
        return true;
    }
    // One deadline for the whole wait, whatever wakes the waiter before it.
    const timespec deadline = monotonic_deadline(timeout);
    bool taken = false;
    {
        mutex_guard_t guard(state_->mutex);
        for (;;) {
            if (state_->count > 0) {
                --state_->count;
                taken = true;
                break;
            }
            // A time-out ends the loop only if there is still nothing to take. If a post came in
            // at the last moment, the next pass finds a positive count and takes it.
            if (!state_->cond.wait_monotonic(state_->mutex, deadline) && state_->count <= 0)
                break;
        }
    }
    count(taken ? sync_statistics.semaphore_waits : sync_statistics.semaphore_tries);
    return taken;
}

bool semaphore_t::wait_until(std::int64_t deadline)
{
    const std::int64_t left = timeout_until(deadline);
    if (left < 0) {
        count(sync_statistics.semaphore_tries);
        return false;
    }
    return timed_wait(left);
}

// ---------------------------------------------------------------- reader/writer

rwlock_t::rwlock_t() : mutex_(false), readers_(false, true), writers_(false, false)
{
    // Forces the process-wide choice now, because readers_held_back and unlock read choice
    // directly for the writer preference.
    current_choice();
    count(sync_statistics.rwlock_created);
}

rwlock_t::~rwlock_t() { count(sync_statistics.rwlock_destroyed); }

bool rwlock_t::readers_held_back() const noexcept
{
    // The state is -1 while a writer holds the lock, 0 when free, and otherwise the number of
    // readers. With writers preferred, a queued writer also stops new readers, so a steady stream
    // of them cannot keep it out.
    return state_ == -1 || (choice.writers_preferred && waiting_writers_ > 0);
}

void rwlock_t::lock_shared()
{
    count(sync_statistics.rwlock_s_waits);
    mutex_guard_t guard(mutex_);
    while (readers_held_back()) {
        // The waiting counts change only under the mutex, and unlock reads them there to decide
        // whom to wake. A woken thread stays counted until it has the mutex again.
        ++waiting_readers_;
        readers_.wait(mutex_);
        --waiting_readers_;
    }
    ++state_;
}

bool rwlock_t::try_lock_shared()
{
    count(sync_statistics.rwlock_s_tries);
    mutex_guard_t guard(mutex_);
    if (readers_held_back())
        return false;
    ++state_;
    return true;
}

void rwlock_t::lock()
{
    count(sync_statistics.rwlock_x_waits);
    mutex_guard_t guard(mutex_);
    // A woken writer can find the lock taken again by a newcomer, so it queues once more until the
    // state is 0.
    while (state_ != 0) {
        ++waiting_writers_;
        writers_.wait(mutex_);
        --waiting_writers_;
    }
    state_ = -1;
}

bool rwlock_t::try_lock()
{
    count(sync_statistics.rwlock_x_tries);
    mutex_guard_t guard(mutex_);
    if (state_ != 0)
        return false;
    state_ = -1;
    return true;
}

// Serves both kinds of holder: a positive state loses one reader, -1 becomes free.
void rwlock_t::unlock()
{
    count(sync_statistics.rwlock_signals);
    condvar_t* wake = nullptr;
    {
        mutex_guard_t guard(mutex_);
        if (state_ > 0)
            --state_;
        else if (state_ == -1)
            state_ = 0;
        // With writers preferred, readers are woken only if no writer is queued. If one is, it is
        // woken once the state reaches 0: with two readers inside, the first unlock leaves 1 and
        // wakes nobody, the second wakes the writer.
        if (choice.writers_preferred) {
            if (waiting_writers_ == 0)
                wake = waiting_readers_ > 0 ? &readers_ : nullptr;
            else
                wake = state_ == 0 ? &writers_ : nullptr;
        } else if (waiting_readers_ > 0) {
            // Without the preference, waiting readers come first, and a queued writer is woken by
            // a later unlock that finds no readers waiting and the lock free.
            wake = &readers_;
        } else if (waiting_writers_ > 0 && state_ == 0) {
            wake = &writers_;
        }
    }
    // The target was chosen under the mutex, but the notify comes after its release, so the woken
    // thread need not wait for this one to let go of it.
    if (wake != nullptr)
        wake->notify();
}

} // namespace runtime
