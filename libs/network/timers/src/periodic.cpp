// The periodic timer.
#include "network/timers/impl/periodic.hpp"

#include <functional>
#include <vector>

#include <boost/asio/post.hpp>

#include "runtime/log/logging.hpp"
#include "runtime/sys/closures.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/time/time.hpp"

namespace network::timers {

namespace impl {

// Nothing is armed here. An empty executor raises from timer_'s constructor, before the lock is
// set up.
periodic::periodic(const boost::asio::any_io_executor& executor, std::int64_t period)
    : timer_(executor), period_(period)
{
    lock_.init();
    trace("ctor");
}

periodic::~periodic()
{
    {
        runtime::spinlock_guard_t guard(lock_);
        boost::system::error_code ignored;
        // The overload with an error code is used so that a failure of the timer service cannot
        // throw out of the destructor.
        timer_.cancel(ignored);
        // Drops only the set's references; jobs already posted hold their clients themselves.
        clients_.clear();
    }
    trace("dtor");
    lock_.destroy();
}

// The switch and the log level are both checked before the period is formatted, so a silent trace
// builds no string.
void periodic::trace(const char* what, const void* c) const
{
    if (!runtime::switches().network_ptimer_debug)
        return;
    const auto key =
        runtime::logging::is_enabled(runtime::logging::subsystems::timer_debug, runtime::logging::levels::error);
    if (!key)
        return;
    const std::string every = runtime::time_to_string(period_);
    if (c)
        runtime::logging::print(key, "Periodic %p: %s: every %s, client %p", static_cast<const void*>(this), what,
                                every.c_str(), c);
    else
        runtime::logging::print(key, "Periodic %p: %s: every %s", static_cast<const void*>(this), what, every.c_str());
}

void periodic::arm()
{
    // Has to come before async_wait, as setting the expiry cancels every pending wait, the new one
    // included. On a second start() this same effect ends the old wait and causes its cancel
    // cycle.
    timer_.expires_after(period_);
    timer_.async_wait(std::bind(runtime::closures::weak::from_this(this, &periodic::exec), std::placeholders::_1));
}

void periodic::start()
{
    {
        runtime::spinlock_guard_t guard(lock_);
        // Arming comes first, so running_ is not set when it throws. exec takes the same lock and
        // cannot see the state between the two lines.
        arm();
        running_ = true;
    }
    trace("strt");
}

void periodic::stop()
{
    {
        runtime::spinlock_guard_t guard(lock_);
        running_ = false;
        timer_.cancel();
    }
    trace("stop");
}

// The set owns the client; the returned pointer is only a handle. Subscribing the same callback
// twice makes two clients, each called and removed on its own.
periodic::client* periodic::subscribe(std::function<void(bool)>&& callback, bool on_cancel)
{
    auto c = std::make_shared<client>();
    c->callback = std::move(callback);
    c->on_cancel = on_cancel;
    {
        runtime::spinlock_guard_t guard(lock_);
        clients_.insert(c);
    }
    trace("subs", c.get());
    return c.get();
}

void periodic::unsubscribe(client* c)
{
    std::shared_ptr<client> removed; // dropped after the lock is released
    {
        runtime::spinlock_guard_t guard(lock_);
        // Only addresses are compared and c is not dereferenced, so null simply finds nothing.
        const auto found = clients_.find(static_cast<const client*>(c));
        if (found != clients_.end()) {
            removed = *found;
            clients_.erase(found);
        }
    }
    trace("usub", c);
}

void periodic::exec(const boost::system::error_code& ec)
{
    std::vector<std::shared_ptr<client>> called;
    bool failed;
    {
        runtime::spinlock_guard_t guard(lock_);
        // A wait that completed just before stop() could cancel it ends the
        // cycles all the same.
        failed = ec || !running_;
        // Re-arms only after a real expiry. When a second start() cancelled the old wait, ec is
        // set although running_ is true, and arming again would cancel the wait that start() has
        // just begun.
        if (!failed)
            arm();
        // The copy lets the posting run without the lock and keeps each client alive even if it is
        // unsubscribed meanwhile.
        called.assign(clients_.begin(), clients_.end());
    }
    if (runtime::switches().network_ptimer_debug) {
        if (const auto key = runtime::logging::is_enabled(runtime::logging::subsystems::timer_debug,
                                                          runtime::logging::levels::error))
            runtime::logging::print(key, "Periodic %p: exec: every %s, %s, %lu handlers", static_cast<void*>(this),
                                    runtime::time_to_string(period_).c_str(), failed ? "cancel" : "ok",
                                    static_cast<unsigned long>(called.size()));
    }
    const boost::asio::any_io_executor executor = timer_.get_executor();
    for (auto& c : called) {
        if (failed && !c->on_cancel)
            continue;
        // The job owns the client and does not refer to the timer, so it can run after the timer
        // is gone.
        boost::asio::post(executor, [c, failed] { c->callback(failed); });
    }
}

} // namespace impl

std::shared_ptr<periodic> create_periodic(const boost::asio::any_io_executor& executor, const std::int64_t& period)
{
    return std::make_shared<impl::periodic>(executor, period);
}

} // namespace network::timers
