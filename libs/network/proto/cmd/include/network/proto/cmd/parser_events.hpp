#pragma once
// What the command parser tells the layer above about each incoming command, and the holder of the
// one receiver of those events.
//
// Order of events for one command: command name, header, then for a command with a body one body
// progress per received block, then complete. All of them run on the connection's strand.

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace network::proto {

// The bytes of a command body kept in memory.
using body_bytes_t = std::vector<char>;

class text_proto_cmd_parser_events_t {
public:
    virtual ~text_proto_cmd_parser_events_t();

    // The keyword of a new command is known. True when this command takes a body, so that a data
    // descriptor (T and a length, or N) follows the keyword.
    virtual bool on_cmd_name(runtime::lstr_t keyword) = 0;
    // The command line is read. body_length is present only when a body was announced; params is a
    // view into the parser's buffer, valid during the event only.
    virtual void on_cmd_header(std::uint32_t sequence, std::optional<std::uint64_t> body_length,
                               runtime::lstr_t params) = 0;
    // The command is complete. body holds the body when no writer took it; the receiver may take
    // the bytes (swap them out). Both views are valid during the event only.
    virtual void on_cmd_complete(std::uint32_t sequence, std::optional<std::uint64_t> body_length,
                                 runtime::lstr_t params, body_bytes_t& body) = 0;
    // A block of body bytes arrived: the announced length and the bytes received so far.
    virtual void on_cmd_body_progress(std::uint64_t announced, std::uint64_t received) = 0;
    // The header and the completion of a command without a body, one right after the other; a
    // receiver may take both in one step.
    virtual void on_cmd_line(std::uint32_t sequence, runtime::lstr_t params, body_bytes_t& body)
    {
        on_cmd_header(sequence, std::nullopt, params);
        on_cmd_complete(sequence, std::nullopt, params, body);
    }
};

// Holds the receiver of parser events by weak reference and forwards each event to it while it
// lives. A layer that parses (or relays) commands derives from it; the layer above registers its
// events subscriber here before any data flows. Used on the connection's strand only.
//
// Each event looks for the receiver and holds it through its call. The parser looks once for the
// events of one command line (the name, then the header, or for a command without a body the whole
// line) and holds it through them; a command's later events (body progress, completion) look again.
// Nothing holds the receiver between events, so a receiver that holds its emitter makes no cycle.
class text_proto_cmd_parser_events_emitter_t {
public:
    void set_parser_events_receiver(std::weak_ptr<text_proto_cmd_parser_events_t> receiver) noexcept
    {
        receiver_ = std::move(receiver);
    }

    // The receiver alive now (empty when it is gone), for a caller that sends it several events in
    // one step.
    std::shared_ptr<text_proto_cmd_parser_events_t> parser_events_receiver() const noexcept { return receiver_.lock(); }

    // Each event goes to the receiver when it is alive; without one it is skipped and the command
    // name event answers false.
    bool emit_cmd_name(runtime::lstr_t keyword) const
    {
        const auto receiver = receiver_.lock();
        return receiver && receiver->on_cmd_name(keyword);
    }
    void emit_cmd_header(std::uint32_t sequence, std::optional<std::uint64_t> body_length, runtime::lstr_t params) const
    {
        if (const auto receiver = receiver_.lock())
            receiver->on_cmd_header(sequence, body_length, params);
    }
    void emit_cmd_complete(std::uint32_t sequence, std::optional<std::uint64_t> body_length, runtime::lstr_t params,
                           body_bytes_t& body) const
    {
        if (const auto receiver = receiver_.lock())
            receiver->on_cmd_complete(sequence, body_length, params, body);
    }
    // The header and the completion of a command without a body.
    void emit_cmd_line(std::uint32_t sequence, runtime::lstr_t params, body_bytes_t& body) const
    {
        if (const auto receiver = receiver_.lock())
            receiver->on_cmd_line(sequence, params, body);
    }
    void emit_cmd_body_progress(std::uint64_t announced, std::uint64_t received) const
    {
        if (const auto receiver = receiver_.lock())
            receiver->on_cmd_body_progress(announced, received);
    }

protected:
    text_proto_cmd_parser_events_emitter_t() = default;
    ~text_proto_cmd_parser_events_emitter_t() = default;

private:
    std::weak_ptr<text_proto_cmd_parser_events_t> receiver_;
};

} // namespace network::proto
