#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/client_machine.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/sys/startup.hpp>

#include <cstdarg>
#include <exception>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;

struct entry_t {
    std::shared_ptr<async_cmd> command;
    bool with_reply;
    // The line of a command without reply, built when it was queued.
    request_queue line;
    std::size_t bytes = 0;
    std::string key;
};

struct channel_t {
    std::list<entry_t> queue;
    std::uint64_t count = 0;
    // The commands awaiting a reply among the queued ones.
    std::size_t requests = 0;
    // The queued command of each state key.
    std::unordered_map<std::string, std::list<entry_t>::iterator> states;
    client::machine_t::state_t state = client::machine_t::disconnected;
    std::shared_ptr<async_cmd> in_flight;
    // A `proc` owns this channel's queue; the other channel is written independently.
    bool processing = false;
};

// The keyword of a built line, for a log line: its first word.
std::string keyword_of(const request_queue& line)
{
    std::string keyword;
    for (const request_queue::request* r = line.front(); r && keyword.size() < 32; r = r->next_) {
        const auto [bytes, length] = static_cast<const queue::request*>(r)->view();
        for (std::size_t i = 0; i < length && keyword.size() < 32; ++i) {
            if (bytes[i] == ' ' || bytes[i] == '\r')
                return keyword;
            keyword.push_back(bytes[i]);
        }
    }
    return keyword;
}

// What a drop or a replacement while the output waits leaves to log once the lock is released.
struct bound_note_t {
    bool first_replaced = false;
    bool first_dropped = false;
    std::string dropped;
    std::size_t waiting = 0;
    std::uint64_t replaced_total = 0, dropped_total = 0;
    bool summary = false;
};

// Whether the note has anything to log.
bool has_lines(const bound_note_t& note) noexcept { return note.first_replaced || note.first_dropped || note.summary; }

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
    // Takes the entry out of the channel's queue (under the mutex); returns its command.
    std::shared_ptr<async_cmd> unlink(channel_t& ch, std::list<entry_t>::iterator entry);
    // Ends the episode of drops and replacements (under the mutex): the totals to log.
    void end_episode(bound_note_t& note);
    // Logs what the note holds (without the mutex).
    void log_note(const bound_note_t& note) const;

    client* owner;
    mutable runtime::mutex_t mutex;
    channel_t channels[2];
    // The bytes of the built lines queued on both channels.
    std::size_t waiting_bytes = 0;
    // Since the queues were last empty or the output drained: the commands replaced by later
    // ones and those dropped, and whether a warning said so.
    std::uint64_t replaced = 0, dropped = 0;
    bool warned = false;
};

std::shared_ptr<async_cmd> client::machine_t::impl_t::unlink(channel_t& ch, std::list<entry_t>::iterator entry)
{
    std::shared_ptr<async_cmd> command = std::move(entry->command);
    if (!entry->key.empty())
        ch.states.erase(entry->key);
    if (entry->with_reply)
        --ch.requests;
    waiting_bytes -= entry->bytes;
    --ch.count;
    ch.queue.erase(entry);
    return command;
}

void client::machine_t::impl_t::end_episode(bound_note_t& note)
{
    note.summary = std::exchange(warned, false);
    note.replaced_total = std::exchange(replaced, 0);
    note.dropped_total = std::exchange(dropped, 0);
}

void client::machine_t::impl_t::log_note(const bound_note_t& note) const
{
    if (!has_lines(note))
        return;
    const std::string name = owner->connection_name();
    if (note.first_replaced)
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::warning))
            logging::print(key,
                           "%s: output for the server waits (%s bytes queued): progress and status lines are "
                           "replaced by later ones until it drains",
                           name.c_str(), std::to_string(note.waiting).c_str());
    if (note.first_dropped)
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::warning))
            logging::print(key,
                           "%s: output for the server waits past its bound (%s bytes queued, bound %s): %s and "
                           "later commands are dropped until it drains",
                           name.c_str(), std::to_string(note.waiting).c_str(),
                           std::to_string(client::machine_t::max_waiting_bytes).c_str(), note.dropped.c_str());
    if (note.summary)
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::info))
            logging::print(key, "%s: output for the server drained: %s lines replaced by later ones, %s dropped",
                           name.c_str(), std::to_string(note.replaced_total).c_str(),
                           std::to_string(note.dropped_total).c_str());
}

void client::machine_t::impl_t::queue(const char* name, const std::shared_ptr<async_cmd>& command, bool with_reply)
{
    if (!command)
        return;
    trace_state(name, "::enter");
    const unsigned channel = command->channel() == 1 ? 1 : 0;
    // Released unlocked: a completion may send the next command at once.
    std::shared_ptr<async_cmd> superseded, refused;
    bound_note_t note;
    {
        runtime::mutex_guard_t guard(mutex);
        auto& ch = channels[channel];
        // A disconnected channel keeps nothing: the command ends with its last owner, not accepted.
        if (ch.state != disconnected) {
            entry_t entry{command, with_reply, {}, 0, command->state_key()};
            if (!with_reply) {
                // A failure here reaches the caller; the command ends not accepted.
                command->stamp_version(owner->negotiated_major(), owner->negotiated_minor());
                command->prepare(*owner);
                entry.line = command->build_cmd();
                entry.bytes = entry.line.size();
            }
            if (!entry.key.empty())
                if (const auto found = ch.states.find(entry.key); found != ch.states.end()) {
                    superseded = unlink(ch, found->second);
                    // Behind a request awaiting its answer this is the ordinary course; it is
                    // worth a line only when the server does not read.
                    ++replaced;
                    if (!warned && owner->output_backlogged())
                        note.first_replaced = warned = true;
                }
            // A line alone always waits: one larger than the bound (an inventory body) still goes.
            const bool over = with_reply ? ch.requests >= max_waiting_requests
                                         : waiting_bytes != 0 && waiting_bytes + entry.bytes > max_waiting_bytes;
            if (over) {
                note.first_dropped = dropped++ == 0;
                if (note.first_dropped)
                    note.dropped = with_reply ? std::string("a request") : keyword_of(entry.line);
                warned = true;
                refused = std::move(entry.command);
            } else {
                waiting_bytes += entry.bytes;
                ch.requests += with_reply ? 1 : 0;
                ++ch.count;
                const auto at = ch.queue.insert(ch.queue.end(), std::move(entry));
                if (!at->key.empty())
                    ch.states.emplace(at->key, at);
            }
            note.waiting = waiting_bytes;
        }
    }
    log_note(note);
    superseded.reset();
    refused.reset();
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
        // While the output below is over its bound, everything waits here.
        if (ch.state != ready || ch.queue.empty() || owner->output_backlogged())
            break;
        const bool with_reply = ch.queue.front().with_reply;
        request_queue line = std::move(ch.queue.front().line);
        entry_t entry{unlink(ch, ch.queue.begin()), with_reply, {}, 0, {}};
        if (entry.with_reply) {
            ch.state = busy;
            ch.in_flight = entry.command;
        }
        try {
            async_cmd& command = *entry.command;
            if (entry.with_reply) {
                command.stamp_version(owner->negotiated_major(), owner->negotiated_minor());
                command.prepare(*owner);
                line = command.build_cmd();
            }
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
    // Everything has gone: the episode of drops and replacements is over.
    bound_note_t note;
    if (channels[0].queue.empty() && channels[1].queue.empty())
        end_episode(note);
    mutex.unlock();
    log_note(note);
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
    std::list<entry_t> entries;
    bound_note_t note;
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        for (auto& ch : impl_->channels) {
            ch.state = disconnected;
            for (auto& entry : ch.queue)
                dropped.push_back(std::move(entry.command));
            entries.splice(entries.end(), ch.queue);
            ch.states.clear();
            ch.count = 0;
            ch.requests = 0;
            if (ch.in_flight)
                dropped.push_back(std::move(ch.in_flight));
            ch.in_flight.reset();
        }
        impl_->waiting_bytes = 0;
        impl_->end_episode(note);
    }
    impl_->trace_state("ev_disconnect::leave");
    impl_->log_note(note);
    // Released unlocked, in queue order: completions run here, not accepted.
    entries.clear();
    dropped.clear();
}

void client::machine_t::ev_output_drained()
{
    impl_->trace_state("ev_output_drained::enter");
    bound_note_t note;
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        impl_->end_episode(note);
    }
    impl_->log_note(note);
    impl_->proc("ev_output_drained", 0);
    impl_->proc("ev_output_drained", 1);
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

std::size_t client::machine_t::waiting_bytes() const
{
    runtime::mutex_guard_t guard(impl_->mutex);
    return impl_->waiting_bytes;
}

} // namespace network::proto::a2s
