#pragma once
// Process-wide counters of the runtime's locks. They start at zero, only grow
// (through runtime::atomic_inc) and are read with atomic loads.

#include <cstdint>

namespace runtime {

struct sync_statistics_t {
    std::uint64_t spinlock_created;
    std::uint64_t spinlock_destroyed;
    std::uint64_t spinlock_locks;
    std::uint64_t spinlock_unlocks;
    std::uint64_t spinlock_tries;

    std::uint64_t mutex_created;
    std::uint64_t mutex_destroyed;
    std::uint64_t mutex_locks;
    std::uint64_t mutex_unlocks;
    std::uint64_t mutex_tries;

    std::uint64_t condvar_created;
    std::uint64_t condvar_destroyed;
    std::uint64_t condvar_signals;
    std::uint64_t condvar_waits;
    std::uint64_t condvar_tries;

    std::uint64_t event_created;
    std::uint64_t event_destroyed;
    std::uint64_t event_signals;
    std::uint64_t event_waits;
    std::uint64_t event_tries;

    std::uint64_t semaphore_created;
    std::uint64_t semaphore_destroyed;
    std::uint64_t semaphore_posts;
    std::uint64_t semaphore_waits;
    std::uint64_t semaphore_tries;

    std::uint64_t rwlock_created;
    std::uint64_t rwlock_destroyed;
    std::uint64_t rwlock_signals;
    std::uint64_t rwlock_s_waits;
    std::uint64_t rwlock_x_waits;
    std::uint64_t rwlock_s_tries;
    std::uint64_t rwlock_x_tries;
};

// The one set of counters of the process.
extern sync_statistics_t sync_statistics;

// Atomic read of one counter of runtime::sync_statistics.
std::uint64_t sync_counter(const std::uint64_t& counter) noexcept;

} // namespace runtime
