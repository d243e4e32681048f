#pragma once
// The record of a thread that the runtime runs, and the calling thread's way
// to it. Threads without a record are called "noname".

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/sys/lock.hpp"

namespace runtime {

class runnable_t {
public:
    virtual ~runnable_t();
    runnable_t(const runnable_t&) = delete;
    runnable_t& operator=(const runnable_t&) = delete;

    // A short text naming the kind of thread.
    virtual const char* kind() const = 0;

    // The calling thread's record, or null.
    static runnable_t* self() noexcept;
    // The calling thread's name, or "noname".
    static const std::string& self_name() noexcept;
    // The calling thread's kind, or "noname".
    static const char* self_kind() noexcept;

    // Whether the record's POSIX thread is the caller.
    bool is_current() const noexcept;

    // Makes the calling thread the record's thread: sets the thread's pointer
    // and records its identity; raises exceptions_namespace::thread_exception
    // when the thread's CPU clock cannot be had.
    void attach();

    std::string name{"noname"};
    // Orders the thread's start and end against its creator.
    spinlock_t start_lock;
    // The identity is written by the thread itself when it attaches and read by others
    // (thread lists, statistics) at any time.
    std::atomic<std::uint64_t> tid{0};
    std::atomic<std::int64_t> posix_handle{-1};
    std::atomic<std::uint32_t> pid{0};
    std::uint32_t sequence;
    std::atomic<std::int32_t> cpu_clock{0};

protected:
    runnable_t();
};

} // namespace runtime
