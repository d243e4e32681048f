// The scheduler's wake-up timer on the event loop.
#include <ov/scheduler/scheduler.hpp>

#include <boost/asio/deadline_timer.hpp>

namespace {

class deadline_wake_timer_t : public scheduler_timer_iface {
public:
    explicit deadline_wake_timer_t(boost::asio::io_context& io) : timer_(io) {}

    void wait(const boost::posix_time::time_duration& delay, handler_t handler) override
    {
        // Setting the expiry cancels a wait still pending, whose handler is then queued with
        // operation_aborted. It must come before async_wait, or it would cancel the new wait.
        timer_.expires_from_now(delay);
        timer_.async_wait(std::move(handler));
    }

    // A wait that has already expired, with its handler queued, still completes with a clear code.
    void cancel() override { timer_.cancel(); }

private:
    boost::asio::deadline_timer timer_;
};

} // namespace

std::unique_ptr<scheduler_timer_iface> scheduler_t::deadline_timer(boost::asio::io_context& io)
{
    return std::make_unique<deadline_wake_timer_t>(io);
}
