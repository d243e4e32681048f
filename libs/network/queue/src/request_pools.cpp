// The request storage pools.
#include "network/queue/request_pools.hpp"

#include <cstdlib>
#include <new>

#include "network/queue/request.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/sys/startup_hooks.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define REQUEST_POOL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define REQUEST_POOL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define REQUEST_POOL_POISON(address, size) ((void)(address), (void)(size))
#define REQUEST_POOL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace network::impl {

namespace {

// The header sits right before the object. It holds the block size while the block is in use and
// the link to the next block while it waits in a list.
constexpr std::size_t header_bytes = sizeof(std::uint64_t);

// The table: made before any dynamic initialiser runs (every record starts as
// an empty list, unlocked), so the start-up may use it at any point.
constinit request_pool g_pools[request_pools::classes];
// The choice has to stand before the first request is made. With pools on, the storage pointer
// lies 8 bytes into its allocation; with pools off, it is the allocation itself, and give() must
// see the same setting as take().
bool g_pooling = true;
std::atomic<bool> g_torn_down{false};

std::uint64_t& header_of(void* block) noexcept { return *static_cast<std::uint64_t*>(block); }
void* object_of(void* block) noexcept { return static_cast<char*>(block) + header_bytes; }
void* block_of(void* object) noexcept { return static_cast<char*>(object) - header_bytes; }
// Sizes are traced through %p, which prints them in hexadecimal: 600 bytes appear as 0x258.
void* as_bytes(std::size_t n) noexcept { return reinterpret_cast<void*>(n); }

// A block with its header, from the system allocator.
void* allocate_block(std::size_t block_size)
{
    void* block = ::operator new(block_size + header_bytes);
    header_of(block) = block_size;
    return block;
}

} // namespace

// The head word is both the list's first link and its spin lock. The exchange puts the locked mark
// in and hands the old head to the one thread that got it; other threads see the mark and spin.
// Whoever gets the value must pass a head back to unlock.
std::uint64_t request_pool::lock() noexcept
{
    std::uint64_t value;
    while ((value = head.exchange(locked, std::memory_order_acquire)) == locked) {}
    return value;
}

// One store publishes the new head and opens the lock. Its release order pairs with the acquire in
// lock(), so the next holder sees the header and count written before it.
void request_pool::unlock(std::uint64_t head_value) noexcept { head.store(head_value, std::memory_order_release); }

void* request_pool::pop() noexcept
{
    const std::uint64_t first = lock();
    // The count, not the head's value, decides whether the list is empty, so the end marker is
    // never followed as a pointer.
    if (count.load(std::memory_order_relaxed) == 0) {
        unlock(first);
        return nullptr;
    }
    count.fetch_sub(1, std::memory_order_relaxed);
    void* block = reinterpret_cast<void*>(first);
    // The link is read while the lock is held. Once the block is returned, take() overwrites that
    // header with the block size.
    unlock(header_of(block));
    return block;
}

// Returns false when the class already keeps its limit; the block then still belongs to the
// caller, who has to free it.
bool request_pool::push(void* block) noexcept
{
    const std::uint64_t first = lock();
    if (count.load(std::memory_order_relaxed) >= limit) {
        unlock(first);
        return false;
    }
    count.fetch_add(1, std::memory_order_relaxed);
    // The link is written before the unlock makes the block reachable for other threads.
    header_of(block) = first;
    unlock(reinterpret_cast<std::uint64_t>(block));
    return true;
}

void* request_pools::take(std::size_t bytes)
{
    if (!g_pooling)
        return ::operator new(bytes);
    const std::size_t c = class_of(bytes);
    // Sizes are rounded up to the class's block size: 95 bytes give class 11 and a block of 96,
    // and 513 bytes give class 64 and a block of 520, which is beyond the table.
    const std::size_t block_size = (c + 1) * 8;
    // Requests above the largest class, and those made after the teardown, skip the lists and the
    // counters. They still get a header, because give() reads one.
    if (c >= classes || g_torn_down.load(std::memory_order_acquire)) {
        void* object = object_of(allocate_block(block_size));
        if (request_trace_enabled)
            request_trace("cache: object %p pure  (%p bytes)", object, as_bytes(bytes));
        return object;
    }
    request_pool& p = g_pools[c];
    p.requests.fetch_add(1);
    if (void* block = p.pop()) {
        // This counter changes outside the list's lock. Another thread can pop a block between a
        // push and the matching increment, so the value may briefly fall below zero, which is why
        // it is signed.
        const std::int32_t entries = p.entries.fetch_sub(1) - 1;
        p.reused.fetch_add(1);
        void* object = object_of(block);
        REQUEST_POOL_UNPOISON(object, block_size);
        // While the block waited, the header held a link. The size must be back before the object
        // is handed out, since give() finds the class from it.
        header_of(block) = block_size;
        if (request_trace_enabled)
            request_trace("cache: object %p reuse (%d entries, %p bytes)", object, entries, as_bytes(bytes));
        return object;
    }
    void* object = object_of(allocate_block(block_size));
    if (request_trace_enabled)
        request_trace("cache: object %p alloc (%d entries, %p bytes)", object, p.entries.load(), as_bytes(bytes));
    return object;
}

void request_pools::give(void* storage) noexcept
{
    if (!g_pooling) {
        ::operator delete(storage);
        return;
    }
    void* block = block_of(storage);
    const std::uint64_t n = header_of(block);
    // The header holds the rounded size, which maps back to the same class: 96 gives class 11
    // again.
    const std::size_t c = class_of(n);
    if (c >= classes || g_torn_down.load(std::memory_order_acquire)) {
        ::operator delete(block);
        if (request_trace_enabled)
            request_trace("cache: object %p dropd (%p bytes)", storage, as_bytes(n));
        return;
    }
    request_pool& p = g_pools[c];
    // Poisoning must come before the push. After it another thread may already own the block, and
    // a late poison would cover a live object. The header stays readable, because the list keeps
    // its link there.
    REQUEST_POOL_POISON(storage, n);
    if (p.push(block)) {
        const std::int32_t entries = p.entries.fetch_add(1) + 1;
        if (request_trace_enabled)
            request_trace("cache: object %p cache (%d entries, %p bytes)", storage, entries, as_bytes(n));
        return;
    }
    // The class was full, so the block goes back to the system allocator and its poison is lifted
    // first.
    REQUEST_POOL_UNPOISON(storage, n);
    p.freed.fetch_add(1);
    ::operator delete(block);
    if (request_trace_enabled)
        request_trace("cache: object %p freed (%d entries, %p bytes)", storage, p.entries.load(), as_bytes(n));
}

request_pool& request_pools::pool(std::size_t c) noexcept { return g_pools[c]; }

bool request_pools::pooling() noexcept { return g_pooling; }

void request_pools::set_pooling(bool on) noexcept { g_pooling = on; }

void request_pools::teardown() noexcept
{
    // The flag is set before the lists are emptied, so that later calls of take() and give() go
    // straight to the system allocator and leave the lists empty.
    g_torn_down.store(true, std::memory_order_release);
    for (std::size_t c = classes; c-- > 0;) {
        request_pool& p = g_pools[c];
        std::uint64_t next = p.head.load(std::memory_order_acquire);
        while (p.count.load(std::memory_order_relaxed) != 0) {
            void* block = reinterpret_cast<void*>(next);
            // The link lives inside the block, so it is read before the block is deleted.
            next = header_of(block);
            REQUEST_POOL_UNPOISON(object_of(block), (c + 1) * 8);
            ::operator delete(block);
            p.count.fetch_sub(1, std::memory_order_relaxed);
        }
        p.head.store(request_pool::end_marker, std::memory_order_release);
        p.entries.store(0);
    }
}

// Classes go in rising order of block size, and one that was never asked for is left out. The
// arguments are block size, requests, reused, entries and freed.
void for_each_request_pool(
    const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint64_t)>& f)
{
    for (std::size_t c = 0; c < request_pools::classes; ++c) {
        const request_pool& p = g_pools[c];
        const std::uint64_t requests = p.requests.load();
        if (requests == 0)
            continue;
        f((c + 1) * 8, requests, p.reused.load(), p.entries.load(), p.freed.load());
    }
}

void request_pools_setup()
{
    const runtime::switches_t& s = runtime::switches();
    g_pooling = !s.no_request_cache;
    request_trace_enabled = s.network_request_debug;
    // Exit handlers and destructors of static objects run in reverse order of registration. A
    // static made before this point is destroyed after the teardown and may still release requests
    // then.
    std::atexit([] { request_pools::teardown(); });
}

} // namespace network::impl

// The runtime's start-up sets the pools up once the request switches were read.
RUNTIME_STARTUP_HOOK(network_request_pools_startup_hook, runtime::startup::place_t::after_request_switches, 0,
                     &network::impl::request_pools_setup)
