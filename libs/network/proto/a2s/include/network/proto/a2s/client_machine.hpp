#pragma once
// The protocol client's command machine: two queues of outgoing commands, channel 0 for
// everything but the transfer request ARQ_UPDATE, which has channel 1 to itself, so that neither
// waits behind the other. Per channel one command is written at a time; after a command that
// awaits a reply nothing more is written on its channel until the answer arrives.
//
// Per channel: "disconnected" --ev_connect--> "ready"; "ready" --a command awaiting a reply is
// written--> "busy"; "busy" --ev_async_got_reply--> "ready"; any --ev_disconnect--> "disconnected".
// A command handed over while its channel is "disconnected" is dropped, not accepted.
//
// A command in flight that its sender gave up (ev_give_up: a download the agent stopped waiting
// for) still owns its channel's answers: the server answers in order, so what comes is its own
// until its answer ends. One command awaiting a reply may be written behind it meanwhile; the
// channel stays "busy", and once the given-up command's answer has ended that one is in flight.
//
// A command whose prepare, build_cmd or write fails ends not accepted, its channel stays or
// becomes "ready", and the failure reaches the caller of the event; the next event writes the
// commands behind it. (The session refusing the write, send_app_data answering 0, is such a
// failure.)
//
// Bounds. Nothing is written while the output below is over its bound (the transformation
// layer's, client::output_backlogged): a server that does not read makes the commands wait here,
// where they are still known, until the output has drained (ev_output_drained). A command is
// stamped, prepared and built only when it is written, so that its line tells the state of that
// moment (NETADDRESS the interfaces, a gate the session's version). What waits is bounded:
//   - a command without reply counts for its async_cmd::held_bytes (about the bytes of its line,
//     from its texts and bodies) from the moment it waits: those waiting on both channels count
//     at most max_waiting_bytes, or one command; at most max_waiting_requests commands awaiting
//     a reply wait per channel (one is written at a time, so a server that does not answer makes
//     them wait too);
//   - while the output waits, and to stay within the bound, a command with a state key
//     (async_cmd::state_key: progress, counters, a status list) replaces the waiting command of
//     the same key, which ends not accepted: only the latest state goes out, behind the events
//     queued before it. While the server reads, a state waits behind a request like any other
//     command and is written in its turn;
//   - past a bound a command ends not accepted at once (the report queue keeps its reports and
//     sends them again; they await a reply and are never many).
// The first replacement and the first command dropped are logged at Warning, the totals once the
// output has drained, the queues are empty or the session has ended. A command written at once
// costs neither its key nor its bytes: they are asked for only once it waits.
//
// Threads: the events come from the client's event-loop thread, but the machine is safe from any
// thread: its mutex guards the channels, and per channel only one `proc` writes at a time; a
// `proc` entered while another runs on the same channel returns at once, the running one writing
// what was queued. The channels are written independently: a command queued on one channel while
// the other's `proc` runs (from a completion that pass releases) is written at once.
// The mutex is not recursive and is held while a command is prepared, built and written, so those
// must not call back into the machine. Commands are released only with the mutex unlocked, so a
// completion callback may send the next command at once.
//
// With the switch ZLVSRD_PROTOCOL_CLIENT_DEBUG every event traces the channels' state on
// "TextProto/Client/A2S" at TRACE.

#include <network/proto/a2s/client.hpp>

#include <cstddef>
#include <memory>

namespace network::proto::a2s {

class client::machine_t {
public:
    explicit machine_t(client& owner);
    ~machine_t();
    machine_t(const machine_t&) = delete;
    machine_t& operator=(const machine_t&) = delete;

    // Every "disconnected" channel becomes "ready"; then writes channel 0's queue, then channel 1's.
    void ev_connect();
    // Queues the command, not awaiting a reply, on its channel; then writes that channel's queue.
    void ev_async_send_cmd(const std::shared_ptr<async_cmd>& command);
    // The same, awaiting a reply.
    void ev_async_send_cmd_with_reply(const std::shared_ptr<async_cmd>& command);
    // Ends the channel's command in flight (accepted sets its flag); then writes the channel's
    // queue. Raises text_protocol_error "unexpected command reply in %s/%u state" when the
    // channel is not "busy", changing nothing.
    void ev_async_got_reply(unsigned channel, bool accepted);
    // The channel's command in flight, if it is that command, is given up: the next command
    // awaiting a reply may be written behind it (one at most). False, changing nothing, when that
    // command is not in flight or was already given up.
    bool ev_give_up(unsigned channel, const std::shared_ptr<async_cmd>& command);
    // Both channels "disconnected", their queues and commands in flight dropped (not accepted).
    void ev_disconnect();
    // The output below has drained after being over its bound: writes both channels' queues.
    void ev_output_drained();
    // The channel's command in flight, or none.
    std::shared_ptr<async_cmd> current_command(unsigned channel) const;

    // What the commands waiting without reply on both channels count for: far above what a session's
    // commands need (most lines are a few hundred bytes; the inventory bodies that go at the
    // start of a session, behind its first requests, a few MiB at most), small beside the host's
    // memory. A line alone waits whatever its size. Beside the output below (4 MiB), what waits
    // for a server that does not read stays under 20 MiB and one line.
    static constexpr std::size_t max_waiting_bytes = 16u << 20;
    // The commands awaiting a reply waiting per channel.
    static constexpr std::size_t max_waiting_requests = 1024;

    // The state names and numbers.
    enum state_t : unsigned { disconnected = 0, ready = 1, busy = 2 };
    // The channel's state and queue length (for tests and traces).
    state_t state(unsigned channel) const;
    std::size_t queued(unsigned channel) const;
    // What the commands waiting without reply on both channels count for (held_bytes).
    std::size_t waiting_bytes() const;

    struct impl_t;

private:
    std::shared_ptr<impl_t> impl_;
};

} // namespace network::proto::a2s
