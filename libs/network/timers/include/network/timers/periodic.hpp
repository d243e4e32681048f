// The periodic timer: fans every expiry out to any number of subscribed
// clients.
//
// After start() a cycle runs once per period: every client is called with
// false.  stop() (or a second start()) ends the pending wait with a cancel
// cycle: the clients subscribed with on_cancel are called with true, and the
// timer stays stopped (after a second start() the next period is already
// armed).  The next period is counted from the moment a cycle's handler runs,
// so late handlers push later cycles back; cycles do not catch up.
//
// Threads: start, stop, subscribe and unsubscribe may be called from any
// thread.  Cycles and client calls run through the executor given at
// creation; each client call is posted as its own job, never run under the
// timer's lock, so a callback may use the timer again.  A pending wait holds
// the timer only weakly: destroying it ends the cycles, calls already posted
// still run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace network::timers {

class periodic {
public:
    // A subscribed client.  Its address is its handle for unsubscribe.
    struct client {
        // Called with true when the cycle ended with a cancel, false at an expiry.
        std::function<void(bool)> callback;
        // True: also called when a cycle ends with a cancel.
        bool on_cancel = false;
    };

    virtual ~periodic() = default;
    // Arms the timer for one period.  Raises std::bad_weak_ptr on a timer that
    // no shared pointer owns.
    virtual void start() = 0;
    // Cancels the pending wait (a cancel cycle follows).
    virtual void stop() = 0;
    // Adds a client; does not start the timer.
    virtual client* subscribe(std::function<void(bool)>&& callback, bool on_cancel) = 0;
    // Removes the client (nothing when it is not subscribed).  A call of it
    // already posted still runs.
    virtual void unsubscribe(client* c) = 0;
    virtual boost::asio::any_io_executor get_executor() = 0;
};

using sh_periodic = std::shared_ptr<periodic>;

// A periodic timer on the executor with the period (runtime ticks).  Raises
// boost::asio::bad_executor when the executor is empty.
std::shared_ptr<periodic> create_periodic(const boost::asio::any_io_executor& executor, const std::int64_t& period);

} // namespace network::timers
