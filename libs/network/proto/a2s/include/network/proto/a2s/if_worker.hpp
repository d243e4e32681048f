#pragma once
// What the three inventory senders of the protocol client share: started by every `connected` of
// a ready session and stopped by every `disconnected`, a one-shot timer that runs their work, and
// the log lines of those steps. The worker class (CRTP) adds:
//
//   bool supported(client&)   the server takes this report (version, capability words)
//   bool configured()         under the lock: the settings let it run
//   void on_start()           after the checks; the worker's own start
//   void on_stop()            after the common stop steps
//   void on_expiry(client&)   the timer expired and the client is alive
//   worker_name, timer_line   its name in log lines; the line its timer logs first (or null)
//
// Everything runs on the event-loop thread of the client's connection; the connected flag is
// atomic because reconfiguration reads it.

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/env_inventory.hpp>
#include <network/timers/steady.hpp>

#include <runtime/sys/lock.hpp>
#include <runtime/time/clock.hpp>
#include <runtime/time/time.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>

namespace network::proto::a2s {

// One hour in 10-ns ticks: the interval a worker is built with.
inline constexpr std::int64_t inventory_default_interval = 3600 * runtime::ticks_per_second;
// The first run after a start: 3 seconds.
inline constexpr std::int64_t inventory_first_delay = 3 * runtime::ticks_per_second;

// A line on "TextProto/Client/A2S/Periodical".
void periodical_log(runtime::logging::level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

template <class Worker> class if_worker : public std::enable_shared_from_this<Worker> {
public:
    if_worker(const if_worker&) = delete;
    if_worker& operator=(const if_worker&) = delete;

    // Ties the worker to the client's signals (connected: group 10, disconnected: group 5).
    void attach(const std::shared_ptr<client>& owner)
    {
        client_ = owner;
        std::weak_ptr<Worker> weak = self().shared_from_this();
        owner->connected.connect(10, [weak](connection_errors code, const char*) {
            if (auto worker = weak.lock(); worker && code == ce_ready) {
                worker->connected_ = true;
                worker->start();
            }
        });
        owner->disconnected.connect(5, [weak] {
            if (auto worker = weak.lock()) {
                worker->connected_ = false;
                worker->stop();
            }
        });
    }

    void start()
    {
        const auto owner = client_.lock();
        if (!owner) {
            periodical_log(debug3, "Connection has been gone away while initing %s sender", name());
            return;
        }
        if (!self().supported(*owner)) {
            periodical_log(debug3, "Server does not support %s or it was disabled", name());
            return;
        }
        periodical_log(debug3, "Server does support %s and it is enabled", name());
        std::int64_t interval = 0;
        {
            std::lock_guard<runtime::mutex_t> guard(lock_);
            if (!self().configured()) {
                periodical_log(
                    debug3, "Sender of '%s' ignore start because of it was not initialized or it was disabled", name());
                return;
            }
            interval = interval_;
        }
        periodical_log(debug3, "Sender of '%s' do start (interval: %s)", name(),
                       runtime::time_to_string(interval).c_str());
        self().on_start();
        started_ = true;
        schedule(inventory_first_delay);
    }

    void stop()
    {
        periodical_log(debug3, "Sender of %s stopped unconditionally", name());
        {
            std::lock_guard<runtime::mutex_t> guard(lock_);
            boost::system::error_code ignored;
            timer_->cancel(ignored);
            announce_ = true;
            started_ = false;
        }
        self().on_stop();
    }

    // Arms the timer; a zero duration arms nothing.
    void schedule(std::int64_t duration)
    {
        if (duration == 0) {
            periodical_log(debug3, "Do not schedule %s timer", name());
            return;
        }
        periodical_log(debug3, "Schedule %s timer for %s", name(), runtime::time_to_string(duration).c_str());
        timer_->expires_after(duration);
        std::weak_ptr<Worker> weak = self().shared_from_this();
        timer_->async_wait([weak](const boost::system::error_code& error) {
            if (auto worker = weak.lock())
                worker->on_timer(error);
        });
    }

    // The timer's completion: a cancel ends quietly, another error is logged; either way the worker
    // waits for its next start.
    void on_timer(const boost::system::error_code& error)
    {
        if (Worker::timer_line)
            periodical_log(debug3, "%s", Worker::timer_line);
        if (error) {
            if (error != boost::asio::error::operation_aborted)
                periodical_log(runtime::logging::levels::error, "Unable to wait for %s timer because of %s", name(),
                               error.message().c_str());
            return;
        }
        if (const auto owner = client_.lock())
            self().on_expiry(*owner);
    }

    bool started() const noexcept { return started_; }
    bool connected() const noexcept { return connected_; }

protected:
    explicit if_worker(const boost::asio::any_io_executor& executor) : timer_(timers::create_steady(executor)) {}
    ~if_worker() = default;

    static constexpr runtime::logging::level_t debug3 = runtime::logging::levels::debug3;
    static const char* name() noexcept { return Worker::worker_name; }
    Worker& self() noexcept { return static_cast<Worker&>(*this); }

    runtime::mutex_t lock_;
    std::int64_t interval_ = inventory_default_interval;
    timers::sh_steady timer_;
    std::weak_ptr<client> client_;
    bool announce_ = true;
    bool started_ = false;
    std::atomic<bool> connected_{false};
};

} // namespace network::proto::a2s
