#pragma once
// Paces repeated connection attempts: waits a randomised delay that grows with the number of
// consecutive quick failures, then tells its delegate to try again.
//
// Every operation, and the delegate's on_retry, runs on the event-loop thread.

#include <ov/utils/gone_flag.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace ov::utils {

class retry_scheduler_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The delay has passed: try again now.
        virtual void on_retry() = 0;
    };

    // The delegate is not owned and must outlive the scheduler's pending wait.
    retry_scheduler_t(boost::asio::io_context& io, delegate_t* delegate);

    retry_scheduler_t(const retry_scheduler_t&) = delete;
    retry_scheduler_t& operator=(const retry_scheduler_t&) = delete;

    // A connection attempt starts now (or at the given time).
    void on_attempt_started();
    void on_attempt_started(std::chrono::steady_clock::time_point start);

    // The attempt failed: an attempt of at most 60 s (or one without a recorded start) raises
    // the back-off level, a longer one resets it to 0.
    void on_attempt_failed();

    // Raises the back-off level one step: 1, 2, 3, 4, 6, 9, 13, ... up to 4294967295.
    void grow_backoff();

    // The delay for the current level: level × (50..150) ms, at most 10 minutes; 0 at level 0.
    std::chrono::nanoseconds next_delay();

    // Cancels a pending wait; its completion does nothing.
    void cancel();

    // Cancels a pending wait and arms a new one of next_delay(); on expiry the delegate's
    // on_retry is called.
    void schedule_retry();

    std::uint32_t failures() const noexcept { return failures_; }
    bool waiting() const noexcept { return pending_; }

private:
    void on_wait_done(const boost::system::error_code& ec);

    gone_flag_t cancelled_;
    boost::asio::steady_timer timer_;
    std::optional<std::chrono::steady_clock::time_point> attempt_start_;
    delegate_t* delegate_;
    std::uint32_t failures_ = 0;
    std::minstd_rand0 generator_;
    bool pending_ = false;
};

} // namespace ov::utils
