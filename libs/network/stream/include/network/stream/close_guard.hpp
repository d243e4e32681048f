// The close guard: a descriptor is closed only when no asynchronous handler
// can still use it.  The owner keeps one close_locker_t by shared pointer
// and puts a copy into every completion that may touch the descriptor; the
// guard turns true when the last copy is gone.
#pragma once

#include <atomic>
#include <memory>

namespace network::utils {

struct close_guard_t {
    std::atomic<bool> closed{false};
};
using sh_close_guard_t = std::shared_ptr<close_guard_t>;

class close_locker_t {
public:
    explicit close_locker_t(sh_close_guard_t guard) noexcept : guard_(std::move(guard)) {}
    close_locker_t(const close_locker_t&) = delete;
    close_locker_t& operator=(const close_locker_t&) = delete;
    // Sets the guard.
    ~close_locker_t()
    {
        if (guard_)
            guard_->closed.store(true, std::memory_order_release);
    }
    const sh_close_guard_t& guard() const noexcept { return guard_; }

private:
    sh_close_guard_t guard_;
};
using sh_close_locker_t = std::shared_ptr<close_locker_t>;

// A new guard (false) and the locker over it.
sh_close_locker_t make_close_locker();

} // namespace network::utils
