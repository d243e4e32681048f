#pragma once
// A shared "gone" flag: false while its holder lives, true from the holder's destruction on.
// Closures that an object posts to the event loop, or hands to another thread for its result,
// keep a copy of the flag and do nothing once it is set.
//
// The flag is set and read on the event-loop thread; copies of the pointer may be made on any
// thread.

#include <atomic>
#include <memory>

namespace ov::utils {

class gone_flag_t {
public:
    using flag_ptr_t = std::shared_ptr<const std::atomic<bool>>;

    gone_flag_t() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    ~gone_flag_t() { set(); }

    gone_flag_t(const gone_flag_t&) = delete;
    gone_flag_t& operator=(const gone_flag_t&) = delete;

    // A copy of the flag for a closure.
    flag_ptr_t get() const noexcept { return flag_; }

    // Marks every copy handed out so far as obsolete.
    void set() noexcept { flag_->store(true); }

    // True once set() ran on the current flag.
    bool is_set() const noexcept { return flag_->load(); }

    // Replaces a set flag by a fresh one (false); copies of the old one stay true.
    void renew()
    {
        if (is_set())
            flag_ = std::make_shared<std::atomic<bool>>(false);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

} // namespace ov::utils
