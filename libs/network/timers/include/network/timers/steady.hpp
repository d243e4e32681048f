// The one-shot timer of the network library.
//
// Times are the runtime's: a duration is a signed 64-bit count of 10-ns ticks,
// a time point a count of 10-ns ticks of the wall clock since 0001-01-01; the
// largest value means "never".  Inside, the timer counts nanoseconds of the
// runtime's monotonic clock, so a wall time is turned into a monotonic expiry
// once, when it is set.
//
// Threads: a one-shot timer is not guarded; it is used from the thread of the
// executor it was made with, and its waits complete through that executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

namespace network::timers {

class steady {
public:
    using wait_handler_t = std::function<void(const boost::system::error_code&)>;

    virtual ~steady() = default;
    // Sets the expiry to now + duration (saturating) and cancels every pending
    // wait (each completes with operation_aborted).  Returns the number of waits
    // cancelled.  A failure of the timer service: boost::system::system_error
    // "expires_after".
    virtual std::uint64_t expires_after(std::int64_t duration) = 0;
    // The same for a wall-clock time point (one in the past expires at once);
    // a failure: boost::system::system_error "expires_from_now".
    virtual std::uint64_t expires_at(std::int64_t time) = 0;
    // The duration until the expiry, 0 after it.
    virtual std::int64_t time_left() const = 0;
    // The wall-clock time of the expiry (the current time after it).
    virtual std::int64_t expiry() const = 0;
    // Starts a wait: f is called through the executor with success at the
    // expiry, or with operation_aborted when the wait is cancelled, the expiry
    // is set again or the timer is destroyed first.  f must not be empty.
    virtual void async_wait(wait_handler_t f) = 0;
    // Cancels every pending wait; the number cancelled.  A failure:
    // boost::system::system_error "cancel".
    virtual std::uint64_t cancel() = 0;
    // The same; a failure is stored in ec instead.
    virtual std::uint64_t cancel(boost::system::error_code& ec) = 0;
    virtual boost::asio::any_io_executor get_executor() = 0;
};

using sh_steady = std::shared_ptr<steady>;

// A one-shot timer on the executor (its expiry is 0 at first, so a wait
// started before any expiry is set completes at once).  Raises
// boost::asio::bad_executor when the executor is empty.
sh_steady create_steady(const boost::asio::any_io_executor& executor);

} // namespace network::timers
