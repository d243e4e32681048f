#pragma once
// The base of objects shared through boost::intrusive_ptr (the scheduler's jobs and tasks, the
// report queue's reports): one atomic reference count inside the object. Taking a reference
// adds 1; releasing subtracts 1, and the release that drops the count to 0 deletes the object
// through its virtual destructor.
#include <atomic>
#include <cstdint>

class ref_counted_t {
public:
    ref_counted_t() noexcept = default;
    // A copy is a new object: it starts without references of its own.
    ref_counted_t(const ref_counted_t&) noexcept {}
    ref_counted_t& operator=(const ref_counted_t&) noexcept { return *this; }
    virtual ~ref_counted_t() = default;

    // The current count; only a hint while other threads hold references.
    std::uint32_t use_count() const noexcept { return count_.load(std::memory_order_relaxed); }

    friend void intrusive_ptr_add_ref(const ref_counted_t* object) noexcept
    {
        object->count_.fetch_add(1, std::memory_order_relaxed);
    }

    friend void intrusive_ptr_release(const ref_counted_t* object) noexcept
    {
        if (object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete object;
    }

private:
    mutable std::atomic<std::uint32_t> count_{0};
};
