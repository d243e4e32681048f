#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/client_machine.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/sys/startup.hpp>

#include <cstdarg>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;

struct entry_t {
    std::shared_ptr<async_cmd> command;
    bool with_reply;
};

struct channel_t {
    std::deque<entry_t> queue;
    std::uint64_t count = 0;
    client::machine_t::state_t state = client::machine_t::disconnected;
    std::shared_ptr<async_cmd> in_flight;
    // A `proc` owns this channel's queue; the other channel is written independently.
    bool processing = false;
};

const char* state_name(unsigned state) noexcept
{
    switch (state) {
    case client::machine_t::disconnected:
        return "disconnected";
    case client::machine_t::ready:
        return "ready";
    case client::machine_t::busy:
        return "busy";
    default:
        return "unknown";
    }
}

// The key of a trace line, or 0 when the switch is off or nobody takes the line.
logging::log_key_t trace_key() noexcept
{
    if (!runtime::switches().protocol_client_debug)
        return 0;
    return logging::is_enabled(client_log_subsystem(), logging::levels::trace);
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logging::vprint_if(runtime::switches().protocol_client_debug, client_log_subsystem(), logging::levels::trace,
                       format, args);
    va_end(args);
}

unsigned checked_channel(unsigned channel)
{
    if (channel > 1)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "channel < 2");
    return channel;
}

} // namespace

struct client::machine_t::impl_t {
    explicit impl_t(client& owner_) : owner(&owner_) {}

    // Both channels' lines under one name (the name and its suffix); takes the mutex.
    void trace_state(const char* name, const char* suffix = "")
    {
        const auto key = trace_key();
        if (!key)
            return;
        runtime::mutex_guard_t guard(mutex);
        for (const auto& ch : channels)
            logging::print(key, "%p/%s%s: commands: %lu, state: %s/%u, processing: %s", static_cast<void*>(owner), name,
                           suffix, static_cast<unsigned long>(ch.count), state_name(ch.state),
                           static_cast<unsigned>(ch.state), ch.processing ? "yes" : "no");
    }

    void queue(const char* name, const std::shared_ptr<async_cmd>& command, bool with_reply);
    void proc(const char* event, unsigned channel);

    client* owner;
    mutable runtime::mutex_t mutex;
    channel_t channels[2];
};

void client::machine_t::impl_t::queue(const char* name, const std::shared_ptr<async_cmd>& command, bool with_reply)
{
    if (!command)
        return;
    trace_state(name, "::enter");
    const unsigned channel = command->channel() == 1 ? 1 : 0;
    {
        runtime::mutex_guard_t guard(mutex);
        auto& ch = channels[channel];
        // A disconnected channel keeps nothing: the command ends with its last owner, not accepted.
        if (ch.state != disconnected) {
            ch.queue.push_back({command, with_reply});
            ++ch.count;
        }
    }
    trace_state(name, "::leave");
    proc(name, channel);
}

void client::machine_t::impl_t::proc(const char* event, unsigned channel)
{
    trace("%p/%s::proc::enter", static_cast<void*>(owner), event);
    auto& ch = channels[channel];
    std::exception_ptr failure;
    mutex.lock();
    if (ch.processing) {
        trace("%p/%s::proc: another thread is processing commands", static_cast<void*>(owner), event);
        mutex.unlock();
        return;
    }
    trace("%p/%s::proc: owning this thread", static_cast<void*>(owner), event);
    ch.processing = true;
    for (;;) {
        if (ch.state != ready || ch.queue.empty())
            break;
        entry_t entry = std::move(ch.queue.front());
        ch.queue.pop_front();
        --ch.count;
        if (entry.with_reply) {
            ch.state = busy;
            ch.in_flight = entry.command;
        }
        try {
            async_cmd& command = *entry.command;
            command.stamp_version(owner->negotiated_major(), owner->negotiated_minor());
            command.prepare(*owner);
            request_queue line = command.build_cmd();
            if (owner->send_app_data(line) == 0)
                ::network::proto::exceptions_namespace::raise_text_protocol_error(
                    "Attempt to send application data when layer is not ready");
            if (!entry.with_reply) {
                command.accepted = true;
                if (command.restarts_idle_timer())
                    owner->restart_idle_timer();
            }
        } catch (...) {
            // Not accepted; the channel is free for the commands behind it. The first failure
            // reaches the caller once the queue is done.
            if (entry.with_reply && ch.in_flight == entry.command) {
                ch.in_flight.reset();
                ch.state = ready;
            }
            if (!failure)
                failure = std::current_exception();
        }
        // Released unlocked: the command's completion may send the next command at once.
        mutex.unlock();
        entry.command.reset();
        mutex.lock();
    }
    ch.processing = false;
    mutex.unlock();
    trace_state(event, "::proc::leave");
    if (failure)
        std::rethrow_exception(failure);
}

client::machine_t::machine_t(client& owner) : impl_(std::make_shared<impl_t>(owner))
{
    trace("%p: client started", static_cast<void*>(&owner));
}

client::machine_t::~machine_t() = default;

void client::machine_t::ev_connect()
{
    impl_->trace_state("ev_connect::enter");
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        for (auto& ch : impl_->channels)
            if (ch.state == disconnected)
                ch.state = ready;
    }
    impl_->trace_state("ev_connect::leave");
    impl_->proc("ev_connect", 0);
    impl_->proc("ev_connect", 1);
}

void client::machine_t::ev_async_send_cmd(const std::shared_ptr<async_cmd>& command)
{
    impl_->queue("ev_async_send_cmd", command, false);
}

void client::machine_t::ev_async_send_cmd_with_reply(const std::shared_ptr<async_cmd>& command)
{
    impl_->queue("ev_async_send_cmd_with_reply", command, true);
}

void client::machine_t::ev_async_got_reply(unsigned channel, bool accepted)
{
    checked_channel(channel);
    impl_->trace_state("ev_async_got_reply::enter");
    std::shared_ptr<async_cmd> ended;
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        auto& ch = impl_->channels[channel];
        if (ch.state != busy) {
            const unsigned state = ch.state;
            trace("%p/ev_async_got_reply: unexpected command reply in %s/%u state", static_cast<void*>(impl_->owner),
                  state_name(state), state);
            guard.release();
            ::network::proto::exceptions_namespace::raise_text_protocol_error("unexpected command reply in %s/%u state",
                                                                              state_name(state), state);
        }
        ended = std::move(ch.in_flight);
        ch.in_flight.reset();
        ch.state = ready;
    }
    if (accepted)
        ended->accepted = true;
    ended.reset();
    impl_->trace_state("ev_async_got_reply::leave");
    impl_->proc("ev_async_got_reply", channel);
}

void client::machine_t::ev_disconnect()
{
    impl_->trace_state("ev_disconnect::enter");
    std::vector<std::shared_ptr<async_cmd>> dropped;
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        for (auto& ch : impl_->channels) {
            ch.state = disconnected;
            for (auto& entry : ch.queue)
                dropped.push_back(std::move(entry.command));
            ch.queue.clear();
            ch.count = 0;
            if (ch.in_flight)
                dropped.push_back(std::move(ch.in_flight));
            ch.in_flight.reset();
        }
    }
    impl_->trace_state("ev_disconnect::leave");
    // Released unlocked, in queue order: completions run here, not accepted.
    dropped.clear();
}

std::shared_ptr<async_cmd> client::machine_t::current_command(unsigned channel) const
{
    checked_channel(channel);
    trace("%p: get current command", static_cast<void*>(impl_->owner));
    runtime::mutex_guard_t guard(impl_->mutex);
    return impl_->channels[channel].in_flight;
}

client::machine_t::state_t client::machine_t::state(unsigned channel) const
{
    checked_channel(channel);
    runtime::mutex_guard_t guard(impl_->mutex);
    return impl_->channels[channel].state;
}

std::size_t client::machine_t::queued(unsigned channel) const
{
    checked_channel(channel);
    runtime::mutex_guard_t guard(impl_->mutex);
    return impl_->channels[channel].count;
}

} // namespace network::proto::a2s
