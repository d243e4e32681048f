#pragma once
// Counted locks: mutexes, the spin lock, condition variables, events,
// semaphores, the reader/writer lock and the scoped guards.
// Times are 10-ns ticks; INT64_MAX as a time-out or deadline waits forever.

#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "runtime/sys/sync_stats.hpp"

namespace runtime {

// ---------------------------------------------------------------- mutexes

// Raises exceptions_namespace::mutex_exception unless error is 0.
bool mutex_error_check(int error, const char* operation);

class mutex_t {
public:
    explicit mutex_t(bool counted = true);
    ~mutex_t();
    mutex_t(const mutex_t&) = delete;
    mutex_t& operator=(const mutex_t&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    pthread_mutex_t* native_handle() const noexcept { return handle_; }
    bool counted() const noexcept { return counted_; }

private:
    pthread_mutex_t* handle_;
    bool counted_;
};

namespace wrapper {
// The mutex type of the signal/slot machinery.
using mutex = runtime::mutex_t;
} // namespace wrapper

// A heap POSIX mutex of the recursive type; not counted.
struct recursive_mutex_t {
    pthread_mutex_t* handle = nullptr;
};

void recursive_mutex_make(recursive_mutex_t& m);
void recursive_mutex_destroy(recursive_mutex_t& m) noexcept;
void recursive_mutex_lock(recursive_mutex_t& m);
bool recursive_mutex_try_lock(recursive_mutex_t& m);
void recursive_mutex_unlock(recursive_mutex_t& m);

// ---------------------------------------------------------------- spin lock

// Storage of one lock word and a flag byte (the size of a mutex_t). Its
// operations go through the implementation chosen once per process; init
// must come before and destroy after every other use.
class spinlock_t {
public:
    void init();
    void destroy();
    void lock();
    void unlock();
    bool try_lock();

    alignas(8) unsigned char storage[sizeof(mutex_t)];
};

// One implementation of the spin lock.
struct spinlock_ops_t {
    void (*init)(spinlock_t&);
    void (*destroy)(spinlock_t&);
    void (*lock)(spinlock_t&);
    void (*unlock)(spinlock_t&);
    bool (*try_lock)(spinlock_t&);
};

// The implementation for a mode: mutex mode when spinning is false; owner
// checks matter only when spinning.
const spinlock_ops_t& spinlock_ops(bool spinning, bool owner_checks) noexcept;

// Chooses the spin-lock implementation and the reader/writer preference for
// the rest of the process and zeroes the statistics. Start-up calls it before
// any lock is made; without that call the first spin lock or reader/writer
// lock made chooses the default (spinning with two or more CPUs, no owner
// checks, readers not held back by waiting writers).
void choose_lock_implementation(bool spinning, bool owner_checks, bool writers_preferred);

// The current choice (the default one is made on first call).
bool lock_spinning() noexcept;
bool lock_owner_checks() noexcept;
bool lock_writers_preferred() noexcept;

// ---------------------------------------------------------------- guards

class spinlock_guard_t {
public:
    explicit spinlock_guard_t(spinlock_t& lock) : lock_(&lock) { lock.lock(); }
    ~spinlock_guard_t() { release(); }
    spinlock_guard_t(const spinlock_guard_t&) = delete;
    spinlock_guard_t& operator=(const spinlock_guard_t&) = delete;

    // Unlocks the held lock, if any; a guard unlocks at most once.
    void release() noexcept;

private:
    spinlock_t* lock_;
};

class mutex_guard_t {
public:
    explicit mutex_guard_t(mutex_t& mutex) : mutex_(&mutex) { mutex.lock(); }
    ~mutex_guard_t() { release(); }
    mutex_guard_t(const mutex_guard_t&) = delete;
    mutex_guard_t& operator=(const mutex_guard_t&) = delete;

    // Unlocks the held mutex, if any; a guard unlocks at most once. An unlock
    // failure here ends the process.
    void release() noexcept;

private:
    mutex_t* mutex_;
};

// ---------------------------------------------------------------- condition

// A condition variable on the monotonic clock. Waits need the caller to hold
// the mutex they are given.
class condvar_t {
public:
    explicit condvar_t(bool counted = true, bool broadcast = false);
    ~condvar_t();
    condvar_t(const condvar_t&) = delete;
    condvar_t& operator=(const condvar_t&) = delete;

    // One wait; a spurious wake-up returns.
    void wait(mutex_t& mutex);
    // Wakes all waiters when broadcasting, else one.
    void notify();
    // timeout in ticks: true when woken before the deadline.
    bool timed_wait(mutex_t& mutex, std::int64_t timeout);
    // deadline in ticks on the scale of runtime::now.
    bool wait_until(mutex_t& mutex, std::int64_t deadline);

    // One uncounted wait until an absolute CLOCK_MONOTONIC deadline: true
    // when woken, false when the deadline has passed.
    bool wait_monotonic(mutex_t& mutex, const timespec& deadline);

private:
    pthread_cond_t* handle_;
    bool counted_;
    bool broadcast_;
};

// The CLOCK_MONOTONIC time that lies timeout ticks ahead (a negative timeout
// counts as 0; far deadlines are clamped).
timespec monotonic_deadline(std::int64_t timeout) noexcept;

// ---------------------------------------------------------------- event

class event_t {
public:
    event_t() noexcept = default;
    ~event_t() { destroy(); }
    event_t(const event_t&) = delete;
    event_t& operator=(const event_t&) = delete;

    void make(bool signalled, bool manual_reset);
    void destroy() noexcept;

    void set();
    void reset();
    bool try_wait();
    void wait_forever();
    bool wait(std::int64_t timeout);
    bool wait_until(std::int64_t deadline);

    struct impl;

private:
    impl* state_ = nullptr;
};

// ---------------------------------------------------------------- semaphore

class semaphore_t {
public:
    semaphore_t() noexcept = default;
    ~semaphore_t() { destroy(); }
    semaphore_t(const semaphore_t&) = delete;
    semaphore_t& operator=(const semaphore_t&) = delete;

    void make(std::int32_t count);
    void destroy() noexcept;

    void post();
    void wait();
    bool try_wait();
    bool timed_wait(std::int64_t timeout);
    bool wait_until(std::int64_t deadline);

    struct impl;

private:
    impl* state_ = nullptr;
};

// ---------------------------------------------------------------- reader/writer

class rwlock_t {
public:
    rwlock_t();
    ~rwlock_t();
    rwlock_t(const rwlock_t&) = delete;
    rwlock_t& operator=(const rwlock_t&) = delete;

    void lock_shared();
    bool try_lock_shared();
    void lock();
    bool try_lock();
    void unlock();

private:
    bool readers_held_back() const noexcept;

    mutex_t mutex_;
    condvar_t readers_;
    condvar_t writers_;
    std::int32_t waiting_readers_ = 0;
    std::int32_t waiting_writers_ = 0;
    std::int32_t state_ = 0;
};

} // namespace runtime
