#pragma once
// A list of subscribers held weakly: a layer's events go to every subscriber still alive, in the
// order they were added; a subscriber that is gone is skipped (and stays listed until clear).
//
// Threads: add, clear and the calls may come from any thread. The spin lock guards the list only:
// a call takes a copy under it and calls the subscribers outside it, so a subscriber may add to
// or clear the list it is called from.

#include "runtime/sys/lock.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace runtime {

template <class T> class weak_subscribers_t {
public:
    weak_subscribers_t() { lock_.init(); }
    ~weak_subscribers_t() { lock_.destroy(); }
    weak_subscribers_t(const weak_subscribers_t&) = delete;
    weak_subscribers_t& operator=(const weak_subscribers_t&) = delete;

    void add(std::weak_ptr<T> subscriber)
    {
        spinlock_guard_t guard(lock_);
        list_.push_back(std::move(subscriber));
    }

    // Drops every subscriber; the weak references are released after the lock.
    void clear()
    {
        std::vector<std::weak_ptr<T>> gone;
        spinlock_guard_t guard(lock_);
        gone.swap(list_);
    }

    // Every subscriber alive now, held for as long as the caller keeps the vector.
    std::vector<std::shared_ptr<T>> live() const
    {
        std::vector<std::shared_ptr<T>> alive;
        for (const auto& weak : snapshot())
            if (auto subscriber = weak.lock())
                alive.push_back(std::move(subscriber));
        return alive;
    }

    // Calls fn(T&) for every subscriber of the list as it was at the call; each one is locked
    // only for its own call, so one that goes away during an earlier call is skipped.
    template <class Fn> void for_each(Fn&& fn) const
    {
        for (const auto& weak : snapshot())
            if (auto subscriber = weak.lock())
                fn(*subscriber);
    }

private:
    std::vector<std::weak_ptr<T>> snapshot() const
    {
        spinlock_guard_t guard(lock_);
        return list_;
    }

    mutable spinlock_t lock_;
    std::vector<std::weak_ptr<T>> list_;
};

} // namespace runtime
