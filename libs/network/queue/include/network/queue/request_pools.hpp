// The request storage pools: a process-wide table of 64 size classes, each
// keeping a bounded free list of blocks of one size.
//
// Class c (0 to 63) holds blocks of (c + 1) * 8 bytes, so the classes cover
// 8 ... 512 bytes; larger blocks bypass the table.  Each block has one 64-bit
// header word in front of the request object: the block size while in use, the
// link to the next waiting block (or the end marker 1) while in a free list.
//
// Pooling is on unless ZLVSRD_NO_REQUEST_CACHE is set at start-up; then every
// request's storage is a plain allocation of its exact size.
//
// Threads: the table is shared by all threads; each class is guarded by the
// spin lock held in its head word (0 = locked), which guards one list
// operation only: no allocation, logging or callback runs under it.  The
// teardown at exit runs when no other thread uses the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace network::impl {

// One size class.
struct request_pool {
    static constexpr std::uint64_t locked = 0;
    static constexpr std::uint64_t end_marker = 1;

    // The free list and its lock in one word: 0 locked, 1 unlocked and empty,
    // else unlocked, the address of the first waiting block.
    std::atomic<std::uint64_t> head{end_marker};
    // Waiting blocks; changed only while the lock is held.
    std::atomic<std::uint32_t> count{0};
    // The most blocks the class keeps.
    std::uint32_t limit = 10000;
    // Allocations asked of this class, served from the list, and releases
    // that found the list full.
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> reused{0};
    std::atomic<std::uint64_t> freed{0};
    // A second count of the waiting blocks for statistics and traces, changed
    // outside the lock (it may lag count for a moment).
    std::atomic<std::int32_t> entries{0};

    // Takes the lock; returns the head value found.
    std::uint64_t lock() noexcept;
    // Stores a new head value, which unlocks.
    void unlock(std::uint64_t head_value) noexcept;
    // The first waiting block (its start), or null when the list is empty.
    void* pop() noexcept;
    // Keeps the block unless the list is full; false when it is full.
    bool push(void* block) noexcept;
};

class request_pools {
public:
    static constexpr unsigned classes = 64;
    static constexpr std::size_t largest_block = classes * 8;
    static constexpr std::uint32_t default_limit = 10000;

    // The class of a byte count: rounded up to a multiple of 8, minus one
    // (80 -> 9, 81 -> 10); above 63 for counts above 512.
    static constexpr std::size_t class_of(std::size_t bytes) noexcept { return bytes == 0 ? 0 : (bytes + 7) / 8 - 1; }

    // Storage for an object of the given byte count: the address at which to
    // build it.  Allocation failures pass on (std::bad_alloc).
    static void* take(std::size_t bytes);
    // Gives a released request's storage back.
    static void give(void* storage) noexcept;

    // The record of class c (statistics and tests).
    static request_pool& pool(std::size_t c) noexcept;
    // True when storage comes from the pools.
    static bool pooling() noexcept;
    // Replaces the start-up choice of pooling.  Only while no request exists
    // (the benchmarks compare both ways in one run).
    static void set_pooling(bool on) noexcept;
    // Frees every waiting block, last class first; later releases free their
    // blocks plainly and later requests are allocated plainly.  Runs at exit.
    static void teardown() noexcept;
};

// Calls f once for every class that served an allocation, in class order, with
// (block size, requests, reused, entries, freed).
void for_each_request_pool(
    const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint64_t)>& f);

// The start-up hook: copies the request switches and arranges the teardown at
// exit.
void request_pools_setup();

} // namespace network::impl

namespace network::queue {

// Calls f (name, object size in bytes) for each kind of request object.
void for_each_request_kind(const std::function<void(const char*, std::size_t)>& f);

} // namespace network::queue
