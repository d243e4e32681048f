// The one-shot timer: one boost.asio waitable timer over the timers' clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include "network/timers/impl/steady_clock.hpp"
#include "network/timers/steady.hpp"

namespace network::timers::impl {

// Takes ticks and wall times, and keeps only the monotonic expiry inside the asio timer. Both
// setters end in expire_in, and time_left and expiry are worked out from that expiry at each call,
// so no second copy can disagree with it.
class steady final : public timers::steady {
public:
    explicit steady(const boost::asio::any_io_executor& executor);
    ~steady() override;
    steady(const steady&) = delete;
    steady& operator=(const steady&) = delete;

    std::uint64_t expires_after(std::int64_t duration) override;
    std::uint64_t expires_at(std::int64_t time) override;
    std::int64_t time_left() const override;
    std::int64_t expiry() const override;
    void async_wait(wait_handler_t f) override;
    std::uint64_t cancel() override;
    std::uint64_t cancel(boost::system::error_code& ec) override;
    boost::asio::any_io_executor get_executor() override { return executor_; }

private:
    using timer_t = boost::asio::basic_waitable_timer<steady_clock, boost::asio::wait_traits<steady_clock>,
                                                      boost::asio::any_io_executor>;

    // Sets the expiry nanoseconds ahead of now; location names a failure.
    std::uint64_t expire_in(std::int64_t nanoseconds, const char* location);

    // Declared before executor_ and so built first: its initializer checks the executor, and an
    // empty one raises before asio sees it.
    timer_t timer_;
    boost::asio::any_io_executor executor_;
};

} // namespace network::timers::impl
