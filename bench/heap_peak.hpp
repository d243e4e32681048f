// Heap accounting for benchmarks: every malloc, calloc, realloc and free of the program goes
// through the definitions below, which keep the bytes in use, their peak and the number of
// allocation calls.  Include this in one source file of a benchmark program only.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace bench_heap {

std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};
std::atomic<long long> allocations{0}; // successful calls of malloc, calloc and realloc

void account(long long delta)
{
    const long long now = heap_now.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {}
}

void allocated(void* p, long long before)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    account(static_cast<long long>(malloc_usable_size(p)) - before);
}

} // namespace bench_heap

extern "C" {
void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    if (p)
        bench_heap::allocated(p, 0);
    return p;
}
void* calloc(size_t a, size_t b)
{
    void* p = __libc_calloc(a, b);
    if (p)
        bench_heap::allocated(p, 0);
    return p;
}
void* realloc(void* old, size_t n)
{
    const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, n);
    if (p)
        bench_heap::allocated(p, before);
    else if (n == 0)
        bench_heap::account(-before);
    return p;
}
void free(void* p)
{
    if (p)
        bench_heap::account(-static_cast<long long>(malloc_usable_size(p)));
    __libc_free(p);
}
}

namespace bench_heap {

// Peak heap growth over one call.
template <class F> inline long long peak_of(F f)
{
    const long long base = heap_now.load();
    heap_peak.store(base);
    f();
    return heap_peak.load() - base;
}

// Allocation calls made by one call.
template <class F> inline long long allocations_of(F f)
{
    const long long before = allocations.load();
    f();
    return allocations.load() - before;
}

} // namespace bench_heap
