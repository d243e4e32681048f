/*
 * Keeps a back-off level that failed attempts raise or reset, turns it into a randomised delay and
 * arms a single timer with it. schedule_retry drops the earlier wait, asks next_delay for the
 * length and, on expiry, reaches the delegate through on_wait_done. Reporting a failure only
 * changes the level and arms nothing, so on_attempt_failed has to come before schedule_retry for
 * the new level to count.
 */
#include <ov/utils/retry_scheduler.hpp>

#include <framework/log.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <limits>
#include <string>

namespace ov::utils {

namespace {

constexpr std::uint32_t max_failures = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max_delay_ms = 600000;
constexpr auto quick_attempt = std::chrono::seconds(60);

std::minstd_rand0::result_type initial_seed()
{
    const auto count = std::chrono::system_clock::now().time_since_epoch().count();
    auto seed = static_cast<std::minstd_rand0::result_type>(static_cast<std::uint64_t>(count < 0 ? -count : count) %
                                                            std::minstd_rand0::modulus);
    return seed == 0 ? 1 : seed;
}

} // namespace

retry_scheduler_t::retry_scheduler_t(boost::asio::io_context& io, delegate_t* delegate)
    : timer_(io), delegate_(delegate), generator_(initial_seed())
{
}

void retry_scheduler_t::on_attempt_started() { on_attempt_started(std::chrono::steady_clock::now()); }

void retry_scheduler_t::on_attempt_started(std::chrono::steady_clock::time_point start) { attempt_start_ = start; }

void retry_scheduler_t::on_attempt_failed()
{
    if (attempt_start_ && std::chrono::steady_clock::now() - *attempt_start_ > quick_attempt)
        failures_ = 0;
    else
        grow_backoff();
    attempt_start_.reset();
}

void retry_scheduler_t::grow_backoff()
{
    // Half of 0 or 1 is 0 in integers, so the first steps add one. The comparison subtracts
    // instead of adding so that it cannot wrap near the maximum.
    if (failures_ < 2)
        ++failures_;
    else if (failures_ <= max_failures - failures_ / 2)
        failures_ += failures_ / 2;
    else
        failures_ = max_failures;
}

std::chrono::nanoseconds retry_scheduler_t::next_delay()
{
    const auto u = static_cast<std::uint32_t>(std::uniform_int_distribution<int>(-50, 50)(generator_) + 100);
    std::uint64_t ms = max_delay_ms;
    // Level 4 with u = 120 gives 480 ms; a level too large for the test keeps the 10-minute cap.
    if (failures_ < max_failures / u)
        ms = std::min<std::uint64_t>(std::uint64_t{failures_} * u, max_delay_ms);
    return std::chrono::milliseconds(ms);
}

void retry_scheduler_t::cancel()
{
    if (pending_) {
        timer_.cancel();
        pending_ = false;
    }
    // Cancelling the timer cannot recall a handler that is already queued, so the flag makes that
    // handler return early.
    cancelled_.set();
}

void retry_scheduler_t::schedule_retry()
{
    cancel();
    const auto delay = next_delay();
    if (sx_log_threshold.load(std::memory_order_relaxed) <= SX_LOG_DEBUG)
        sx_log_write(SX_LOG_DEBUG,
                     "Next retry in " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + " ms");
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    timer_.expires_at(delay >= room ? std::chrono::steady_clock::time_point::max() : now + delay);
    // Must follow cancel: the old closure keeps the set flag, the new one copies a fresh one.
    cancelled_.renew();
    pending_ = true;
    timer_.async_wait([flag = cancelled_.get(), this](const boost::system::error_code& ec) {
        if (flag->load())
            return;
        on_wait_done(ec);
    });
}

void retry_scheduler_t::on_wait_done(const boost::system::error_code& ec)
{
    // Cleared before the delegate runs, because on_retry may call schedule_retry, which sets it
    // again.
    pending_ = false;
    if (ec)
        throw boost::system::system_error(ec, "Retry scheduler timer");
    delegate_->on_retry();
}

} // namespace ov::utils
