// A shared pointer that several threads read and replace: each load is a
// copy taken under a small lock, each store swaps under it.  (The standard
// library's atomic shared pointer of this compiler is invisible to
// ThreadSanitizer; this one is not.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace network::stream::detail {

template <class T> class atomic_shared {
public:
    atomic_shared() = default;
    atomic_shared(std::shared_ptr<T> value) : value_(std::move(value)) {}
    atomic_shared(const atomic_shared&) = delete;
    atomic_shared& operator=(const atomic_shared&) = delete;

    std::shared_ptr<T> load() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    // The old value is released after the lock.
    void store(std::shared_ptr<T> value)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            value_.swap(value);
        }
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value)
    {
        std::lock_guard<std::mutex> guard(lock_);
        value_.swap(value);
        return value;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<T> value_;
};

} // namespace network::stream::detail
