#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/client_machine.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/sys/startup.hpp>

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace network::proto::a2s {

namespace {

namespace logging = runtime::logging;

// The bytes of a command that has not waited yet: it was queued to be written at once.
constexpr std::size_t uncounted = static_cast<std::size_t>(-1);

struct entry_t {
    // Empty once a later command of its state key has replaced it: a hole the writing pass skips.
    std::shared_ptr<async_cmd> command;
    // What it counts for in the bytes waiting (0 for a command awaiting a reply), or uncounted.
    std::size_t bytes;
    // Its place in the channel's queue: increasing from front to back.
    std::uint64_t serial : 63;
    std::uint64_t with_reply : 1;
};

struct channel_t {
    std::deque<entry_t> queue;
    // The commands in the queue (holes aside).
    std::uint64_t count = 0;
    // The commands awaiting a reply among them.
    std::size_t requests = 0;
    std::uint64_t next_serial = 0;
    // Once a command has replaced another or looked for one to replace, until the queue is
    // empty: the serial of the latest queued command of each state key. Before that no key is
    // asked for.
    std::unordered_map<std::string, std::uint64_t> states;
    bool indexed = false;
    client::machine_t::state_t state = client::machine_t::disconnected;
    std::shared_ptr<async_cmd> in_flight;
    // The command in flight was given up by its sender: its answer is still read as its own, and
    // one command may be written behind it, whose answer follows once that answer has ended.
    bool given_up = false;
    std::shared_ptr<async_cmd> behind;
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

// The keyword of a command refused while it waits, for the warning: its line is built for it
// alone, without prepare.
std::string keyword_of(async_cmd& command)
{
    try {
        return keyword_of(command.build_cmd());
    } catch (...) {
        return "a command";
    }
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

// The switch of the trace lines, read once.
bool tracing() noexcept
{
    static const bool on = runtime::switches().protocol_client_debug;
    return on;
}

// The key of a trace line, or 0 when the switch is off or nobody takes the line.
logging::log_key_t trace_key() noexcept
{
    if (!tracing())
        return 0;
    return logging::is_enabled(client_log_subsystem(), logging::levels::trace);
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...)
{
    if (!tracing())
        return;
    va_list args;
    va_start(args, format);
    logging::vprint_if(true, client_log_subsystem(), logging::levels::trace, format, args);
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
    // Under the mutex: a command that cannot be written at once is counted and queued; while the
    // output waits or past the bound it first replaces the waiting command of its state key, and
    // past the bound it is refused. The command replaced or refused is left to release unlocked.
    void wait(channel_t& ch, entry_t&& entry, bound_note_t& note, std::shared_ptr<async_cmd>& superseded,
              std::shared_ptr<async_cmd>& refused);
    // The front entry, queued to be written at once, waits after all: it is counted now.
    void count_front(channel_t& ch);
    // From now on until the queue is empty, the state keys of the queued commands are known.
    void index(channel_t& ch);
    // Takes the command of that serial out of the queue, leaving a hole; returns it.
    std::shared_ptr<async_cmd> take(channel_t& ch, std::uint64_t serial);
    // The counts of an entry that leaves the queue.
    void forget(channel_t& ch, const entry_t& entry)
    {
        --ch.count;
        ch.requests -= entry.with_reply ? 1 : 0;
        if (entry.bytes != uncounted)
            waiting_bytes -= entry.bytes;
        if (ch.indexed)
            unindex(ch, entry);
    }
    // Its key no longer names the entry.
    static void unindex(channel_t& ch, const entry_t& entry);
    // A queue without commands keeps neither holes nor keys.
    static void settle(channel_t& ch)
    {
        if (ch.count == 0 && (!ch.queue.empty() || ch.indexed))
            clear(ch);
    }
    static void clear(channel_t& ch);
    // Ends the episode of drops and replacements (under the mutex): the totals to log.
    void end_episode(bound_note_t& note);
    // Logs what the note holds (without the mutex).
    void log_note(const bound_note_t& note) const
    {
        if (has_lines(note))
            write_note(note);
    }
    void write_note(const bound_note_t& note) const;

    client* owner;
    mutable runtime::mutex_t mutex;
    channel_t channels[2];
    // What the commands queued on both channels count for (held_bytes, once they wait).
    std::size_t waiting_bytes = 0;
    // Since the queues were last empty or the output drained: the commands replaced by later
    // ones and those dropped, and whether a warning said so.
    std::uint64_t replaced = 0, dropped = 0;
    bool warned = false;
};

void client::machine_t::impl_t::unindex(channel_t& ch, const entry_t& entry)
{
    const std::string key = entry.command->state_key();
    if (key.empty())
        return;
    if (const auto found = ch.states.find(key); found != ch.states.end() && found->second == entry.serial)
        ch.states.erase(found);
}

void client::machine_t::impl_t::clear(channel_t& ch)
{
    ch.queue.clear();
    ch.states.clear();
    ch.indexed = false;
}

std::shared_ptr<async_cmd> client::machine_t::impl_t::take(channel_t& ch, std::uint64_t serial)
{
    const auto at = std::lower_bound(ch.queue.begin(), ch.queue.end(), serial,
                                     [](const entry_t& entry, std::uint64_t value) { return entry.serial < value; });
    forget(ch, *at);
    std::shared_ptr<async_cmd> command = std::move(at->command);
    // Holes go with the writing pass; a long wait with many replacements sheds them here.
    if (ch.queue.size() > 2 * ch.count + 64)
        std::erase_if(ch.queue, [](const entry_t& entry) { return !entry.command; });
    return command;
}

void client::machine_t::impl_t::index(channel_t& ch)
{
    ch.indexed = true;
    for (const auto& entry : ch.queue)
        if (entry.command)
            if (std::string key = entry.command->state_key(); !key.empty())
                ch.states.insert_or_assign(std::move(key), std::uint64_t{entry.serial});
}

void client::machine_t::impl_t::count_front(channel_t& ch)
{
    auto& front = ch.queue.front();
    if (front.bytes != uncounted)
        return;
    front.bytes = front.with_reply ? 0 : front.command->held_bytes();
    waiting_bytes += front.bytes;
    if (ch.indexed)
        if (std::string key = front.command->state_key(); !key.empty())
            ch.states.try_emplace(std::move(key), std::uint64_t{front.serial});
}

void client::machine_t::impl_t::wait(channel_t& ch, entry_t&& entry, bound_note_t& note,
                                     std::shared_ptr<async_cmd>& superseded, std::shared_ptr<async_cmd>& refused)
{
    entry.bytes = entry.with_reply ? 0 : entry.command->held_bytes();
    // A command alone always waits: one larger than the bound (an inventory body) still goes.
    const auto over = [&] {
        return entry.with_reply ? ch.requests >= max_waiting_requests
                                : waiting_bytes != 0 && waiting_bytes + entry.bytes > max_waiting_bytes;
    };
    // While the server reads, a state waits behind a request like any other line; it replaces
    // the waiting one of its key only while the output waits, or to stay within the bound.
    const bool backlogged = owner->output_backlogged();
    std::string key;
    if (ch.indexed || backlogged || over())
        key = entry.command->state_key();
    if (!key.empty() && (backlogged || over())) {
        if (!ch.indexed)
            index(ch);
        if (const auto found = ch.states.find(key); found != ch.states.end()) {
            const std::uint64_t serial = found->second;
            ch.states.erase(found);
            superseded = take(ch, serial);
            ++replaced;
            if (!warned)
                note.first_replaced = warned = true;
        }
    }
    if (over()) {
        note.first_dropped = dropped++ == 0;
        if (note.first_dropped)
            note.dropped = entry.with_reply ? std::string("a request") : keyword_of(*entry.command);
        warned = true;
        refused = std::move(entry.command);
        settle(ch);
        return;
    }
    waiting_bytes += entry.bytes;
    ch.requests += entry.with_reply ? 1 : 0;
    ++ch.count;
    if (ch.indexed && !key.empty())
        ch.states.insert_or_assign(std::move(key), std::uint64_t{entry.serial});
    ch.queue.push_back(std::move(entry));
}

void client::machine_t::impl_t::end_episode(bound_note_t& note)
{
    note.summary = std::exchange(warned, false);
    note.replaced_total = std::exchange(replaced, 0);
    note.dropped_total = std::exchange(dropped, 0);
}

void client::machine_t::impl_t::write_note(const bound_note_t& note) const
{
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
            entry_t entry{command, uncounted, ch.next_serial++, with_reply};
            if (ch.state == ready && ch.queue.empty() && !ch.processing) {
                // The pass below writes it at once, unless the output waits: counted only then.
                ++ch.count;
                ch.requests += with_reply ? 1 : 0;
                ch.queue.push_back(std::move(entry));
            } else {
                wait(ch, std::move(entry), note, superseded, refused);
                note.waiting = waiting_bytes;
            }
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
    if (tracing())
        trace("%p/%s::proc::enter", static_cast<void*>(owner), event);
    auto& ch = channels[channel];
    std::exception_ptr failure;
    mutex.lock();
    if (ch.processing) {
        trace("%p/%s::proc: another thread is processing commands", static_cast<void*>(owner), event);
        mutex.unlock();
        return;
    }
    if (tracing())
        trace("%p/%s::proc: owning this thread", static_cast<void*>(owner), event);
    ch.processing = true;
    for (;;) {
        while (!ch.queue.empty() && !ch.queue.front().command)
            ch.queue.pop_front();
        // Behind a command given up one more may go; its answer comes after the other's.
        const bool writable = ch.state == ready || (ch.state == busy && ch.given_up && !ch.behind);
        if (!writable || ch.queue.empty())
            break;
        // While the output below is over its bound, everything waits here.
        if (owner->output_backlogged())
            break;
        entry_t entry = std::move(ch.queue.front());
        ch.queue.pop_front();
        forget(ch, entry);
        settle(ch);
        if (entry.with_reply) {
            if (ch.state == busy)
                ch.behind = entry.command;
            else
                ch.in_flight = entry.command;
            ch.state = busy;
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
            if (entry.with_reply && ch.behind == entry.command) {
                ch.behind.reset();
            } else if (entry.with_reply && ch.in_flight == entry.command) {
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
    if (!ch.queue.empty())
        count_front(ch);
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
        ch.in_flight = std::move(ch.behind);
        ch.behind.reset();
        ch.given_up = false;
        ch.state = ch.in_flight ? busy : ready;
    }
    if (accepted)
        ended->accepted = true;
    ended.reset();
    impl_->trace_state("ev_async_got_reply::leave");
    impl_->proc("ev_async_got_reply", channel);
}

bool client::machine_t::ev_give_up(unsigned channel, const std::shared_ptr<async_cmd>& command)
{
    checked_channel(channel);
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        auto& ch = impl_->channels[channel];
        if (ch.state != busy || !command || ch.in_flight != command || ch.given_up)
            return false;
        ch.given_up = true;
    }
    impl_->trace_state("ev_give_up");
    impl_->proc("ev_give_up", channel);
    return true;
}

void client::machine_t::ev_disconnect()
{
    impl_->trace_state("ev_disconnect::enter");
    std::vector<std::shared_ptr<async_cmd>> dropped;
    bound_note_t note;
    {
        runtime::mutex_guard_t guard(impl_->mutex);
        for (auto& ch : impl_->channels) {
            ch.state = disconnected;
            for (auto& entry : ch.queue)
                if (entry.command)
                    dropped.push_back(std::move(entry.command));
            ch.queue.clear();
            ch.states.clear();
            ch.indexed = false;
            ch.count = 0;
            ch.requests = 0;
            if (ch.in_flight)
                dropped.push_back(std::move(ch.in_flight));
            if (ch.behind)
                dropped.push_back(std::move(ch.behind));
            ch.in_flight.reset();
            ch.behind.reset();
            ch.given_up = false;
        }
        impl_->waiting_bytes = 0;
        impl_->end_episode(note);
    }
    impl_->trace_state("ev_disconnect::leave");
    impl_->log_note(note);
    // Released unlocked, in queue order: completions run here, not accepted.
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
    if (tracing())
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
