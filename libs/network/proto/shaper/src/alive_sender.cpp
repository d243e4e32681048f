/*
 * Sends a periodic ALIVE command with a count, a rate and a name. A one-shot timer drives it: each
 * expiry re-arms the timer, then builds and sends one command. Progress and rate updates arrive
 * separately, are kept in atomics for the next command and go straight to the listeners.
 */
#include <network/proto/shaper/alive_sender.hpp>

#include <network/proto/cmd/builder.hpp>

#include <runtime/sys/closures.hpp>

namespace network::proto {

alive_sender::alive_sender(const boost::asio::any_io_executor& executor, std::string name, send_fn send,
                           std::int64_t interval)
    : timer_(network::timers::create_steady(executor)),
      name_(std::move(name)),
      send_(std::move(send)),
      interval_(interval)
{
}

alive_sender::~alive_sender() = default;

std::shared_ptr<alive_sender> alive_sender::make(const boost::asio::any_io_executor& executor, std::string name,
                                                 send_fn send, std::int64_t interval)
{
    // Waiting starts only once a shared_ptr owns the sender, because start() binds a weak closure
    // to this, which the constructor could not do.
    std::shared_ptr<alive_sender> sender(new alive_sender(executor, std::move(name), std::move(send), interval));
    sender->start();
    return sender;
}

// Arms a single wait. The handler does not own the timer, so it does nothing once the timer is
// gone.
void alive_sender::start()
{
    timer_->expires_after(interval_);
    timer_->async_wait(
        [closure = runtime::closures::weak::from_this(this, &alive_sender::on_timer),
         timer = std::weak_ptr<network::timers::steady>(timer_)](const boost::system::error_code& error) {
            if (!timer.expired())
                closure(error);
        });
}

void alive_sender::on_timer(const boost::system::error_code& error)
{
    if (error)
        return;
    start();
    send_alive();
}

void alive_sender::send_alive()
{
    static constexpr char keyword[] = "ALIVE";
    const auto count = static_cast<std::uint32_t>(count_.load());
    const auto per_second = static_cast<std::uint32_t>(per_second_.load());
    text_proto_cmd_builder_t builder(keyword, false);
    // Room for two numbers, each a separator plus at most ten digits of a 32-bit value
    // (4294967295), then the last separator and the quoted name.
    builder.reserve(2 * 11 + text_proto_cmd_builder_t::quoted_size(name_) + 1);
    builder.append_separator();
    builder.append_number(count);
    builder.append_separator();
    builder.append_number(per_second);
    builder.append_separator();
    builder.append_param(name_, true);
    network::request_queue queue = builder.finish();
    if (send_)
        send_(queue);
    queue.clear();
}

void alive_sender::notify()
{
    const std::uint64_t count = count_.load();
    const std::uint64_t per_second = per_second_.load();
    for (const auto& listener : listeners)
        listener(count, per_second);
}

void alive_sender::on_progress(std::uint64_t count)
{
    count_.store(count);
    notify();
}

void alive_sender::on_rate(std::uint64_t per_second)
{
    per_second_.store(per_second);
    notify();
}

} // namespace network::proto
