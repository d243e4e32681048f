#pragma once
// The base of objects whose callbacks may outlive them: it holds a gone flag that its
// destructor sets, and wraps closures so that they do nothing once the object is gone.
//
// Wrapped closures must run on the event-loop thread (the thread that destroys the object);
// they may be made, copied and handed over on any thread.

#include <ov/utils/gone_flag.hpp>

#include <utility>

namespace ov::utils {

class scoped_callback_wrapper_t {
public:
    scoped_callback_wrapper_t() = default;
    scoped_callback_wrapper_t(const scoped_callback_wrapper_t&) = delete;
    scoped_callback_wrapper_t& operator=(const scoped_callback_wrapper_t&) = delete;

protected:
    ~scoped_callback_wrapper_t() = default;

    // The closure guarded by the flag: it calls fn with its arguments while the object lives,
    // and does nothing afterwards.
    template <class Fn> auto wrap(Fn fn) const
    {
        return [gone = gone_.get(), fn = std::move(fn)](auto&&... args) mutable {
            if (!gone->load())
                fn(std::forward<decltype(args)>(args)...);
        };
    }

    // A copy of the flag, for closures that check it themselves.
    gone_flag_t::flag_ptr_t gone_flag() const noexcept { return gone_.get(); }

private:
    gone_flag_t gone_;
};

} // namespace ov::utils
