#pragma once
// The base of every command the agent sends to the central server, and the one-parameter command.
//
// A command is made by a factory (commands.hpp) or by the sender that owns its class, handed to the
// client's send, queued and written by the client's command machine, and ended by the write, an
// answer, a refusal or the end of the session. It is always shared through std::shared_ptr between
// its maker, the command machine and the handler of its answer; whoever lets go last destroys it,
// and only then does a completion callback run (completion.hpp).
//
// The contract, in the order a command meets it:
//   1. queue time (client::send): `applies`, then the capability word of `suppressed_by`; either
//      one stops the command and marks it accepted; else it is queued on `channel`, awaiting a
//      reply when `want_reply` says so; while it waits, a command without reply is counted by
//      `held_bytes`, and while the output waits one with `state_key` replaces the command of the
//      same key still waiting (client_machine.hpp);
//   2. write time (command machine): the session's version is stamped, then `prepare` and
//      `build_cmd`; then the write through client::send_app_data;
//   3. after the write: a command awaiting a reply is the channel's command in flight; another is
//      accepted and, with `restarts_idle_timer`, restarts the connection's idle timer;
//   4. answer time: the handler of `awaited_reply` ends the command in flight through the machine.
//
// Every operation runs on the event-loop thread of the client. `prepare` and `build_cmd` run under
// the command machine's lock: they must not send another command or end one.

#include <network/queue/request.hpp>

#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace network::proto {
class body_writer_iface;
} // namespace network::proto

namespace network::proto::a2s {

class client;

class async_cmd {
public:
    async_cmd() noexcept = default;
    async_cmd(const async_cmd&) = delete;
    async_cmd& operator=(const async_cmd&) = delete;
    virtual ~async_cmd() = 0;

    // Called right before build_cmd, with the version already stamped. Nothing by default.
    virtual void prepare(client& owner);
    // The command's wire text.
    virtual request_queue build_cmd() = 0;
    // Whether the command waits for an answer.
    virtual bool want_reply() const = 0;
    // The keyword of the answer that ends it; "" for none.
    virtual const char* awaited_reply() const;
    // The server capability word that makes the command count as delivered unsent; "" for none.
    virtual const char* suppressed_by() const;
    // After a write without reply, the connection's idle timer starts anew.
    virtual bool restarts_idle_timer() const;
    // The machine channel: 0 ordinary commands, 1 the transfer request.
    virtual unsigned channel() const;
    // Asked first at queue time; false drops the command as accepted.
    virtual bool applies(client& owner);
    // A command that reports a state (progress, counters, a status list) rather than an event:
    // the name of that state. While it waits to be written, a later command of the same key
    // replaces it, since only the latest state matters. "" (the default) for an event, which is
    // never replaced.
    virtual std::string state_key() const;
    // About the bytes of its line, from the texts and bodies it holds, without preparing or
    // building it: what a command without reply counts for while it waits to be written. By
    // default `line_allowance`, a keyword and a few numbers.
    virtual std::size_t held_bytes() const;
    // Where the data that answers the command goes (the transfer request's download target: the
    // bodies of the SRS_UPDATE commands that answer it); none by default.
    virtual std::shared_ptr<body_writer_iface> download_target() const;

    // The stamped version is M.m or later; before the first stamp every gate is true.
    bool version_at_least(std::uint32_t major, std::uint32_t minor) const noexcept
    {
        return major_ > major || (major_ == major && minor_ >= minor);
    }
    // Written by the command machine right before prepare.
    void stamp_version(std::uint32_t major, std::uint32_t minor) noexcept
    {
        major_ = major;
        minor_ = minor;
    }
    std::uint32_t stamped_major() const noexcept { return major_; }
    std::uint32_t stamped_minor() const noexcept { return minor_; }

    // The command counts as done: written without awaiting a reply, answered positively, or
    // skipped at queue time. What a completion callback reports.
    bool accepted = false;

    // The keyword, the blanks, a few numbers and CR LF of a line, for held_bytes.
    static constexpr std::size_t line_allowance = 64;

private:
    std::uint32_t major_ = ~std::uint32_t(0);
    std::uint32_t minor_ = ~std::uint32_t(0);
};

// A keyword and one parameter written raw (bytes 0x20 to 0x7E as they are, so a parameter with
// blanks reaches the server as several). No reply. Factories derive local classes from it to
// change the suppressing word, the idle restart or the state key.
class simple_async_cmd : public async_cmd {
public:
    simple_async_cmd(std::string keyword, std::string parameter);
    ~simple_async_cmd() override;

    // The keyword, one blank, the raw parameter, CR LF. An empty parameter leaves the blank; the
    // empty text is passed as "%Z" by the callers that mean it.
    request_queue build_cmd() override;
    bool want_reply() const override;
    std::size_t held_bytes() const override;

    const std::string& keyword() const noexcept { return keyword_; }
    const std::string& parameter() const noexcept { return parameter_; }

private:
    std::string keyword_;
    std::string parameter_;
};

} // namespace network::proto::a2s
