// The periodic timer: one embedded one-shot timer re-armed after every period.
#pragma once

#include <memory>
#include <set>

#include "network/timers/impl/steady.hpp"
#include "network/timers/periodic.hpp"
#include "runtime/sys/lock.hpp"

namespace network::timers::impl {

class periodic final : public timers::periodic, public std::enable_shared_from_this<periodic> {
public:
    periodic(const boost::asio::any_io_executor& executor, std::int64_t period);
    ~periodic() override;
    periodic(const periodic&) = delete;
    periodic& operator=(const periodic&) = delete;

    void start() override;
    void stop() override;
    client* subscribe(std::function<void(bool)>&& callback, bool on_cancel) override;
    void unsubscribe(client* c) override;
    boost::asio::any_io_executor get_executor() override { return timer_.get_executor(); }

private:
    // Orders the clients by address and finds them by address.
    struct by_address {
        using is_transparent = void;
        static const client* address(const std::shared_ptr<client>& c) noexcept { return c.get(); }
        static const client* address(const client* c) noexcept { return c; }
        template <class A, class B> bool operator()(const A& a, const B& b) const noexcept
        {
            return std::less<const client*>()(address(a), address(b));
        }
    };

    // Sets the next expiry and waits for it (the lock is held).
    void arm();
    // One cycle: the completion of the embedded timer's wait.
    void exec(const boost::system::error_code& ec);
    // Writes a trace line when ZLVSRD_NETWORK_PTIMER_DEBUG is on.
    void trace(const char* what, const void* c = nullptr) const;

    steady timer_;
    const std::int64_t period_;
    runtime::spinlock_t lock_;
    // Between start() and stop().
    bool running_ = false;
    std::set<std::shared_ptr<client>, by_address> clients_;
};

} // namespace network::timers::impl
