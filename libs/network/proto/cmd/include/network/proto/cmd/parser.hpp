#pragma once
// The command parser: turns the incoming byte stream of one connection into commands of the form
//
//   [sequence number, blank] KEYWORD [blank, T<length> | N] {blank, parameter} CR LF [body CR LF]
//
// fed in blocks of any size and split anywhere. It keeps its place across blocks in a small state
// machine and reports each command through the parser events of its owner. It does not know the
// commands: once it has the keyword it asks the receiver of its events whether the command takes a
// body, and only then looks for a data descriptor. A body goes into memory, or into the body writer
// set for the command.
//
// Limits: a command line (header) holds at most 4 MiB; a body kept in memory at most 64 MiB (bodies
// beyond that must go to a writer, set by the header event's receiver).
//
// Every violation of the form raises internal_parser_violation; the parser then stays where it
// found it and its owner stops feeding it until the connection is lost. Used on the connection's
// strand only.

#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/cmd/parser_events.hpp>

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace network::proto {

// What the parser needs of the layer that owns it (the text protocol layer).
class cmd_parser_owner_iface {
public:
    // The number expected on the next incoming command; the parser advances it.
    virtual std::uint32_t receive_counter() const noexcept = 0;
    virtual void set_receive_counter(std::uint32_t value) noexcept = 0;
    // The connection's name, the first field of every log line.
    virtual std::string connection_name() const = 0;
    // The holder of the receiver of the parser events.
    virtual const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept = 0;
    // Asked before the first byte of each command: true stops the feed there (the owner keeps the
    // rest and feeds it later).
    virtual bool hold_input() const { return false; }

protected:
    ~cmd_parser_owner_iface() = default;
};

class cmd_parser {
public:
    static constexpr std::size_t max_header_size = 4u << 20;
    static constexpr std::uint64_t max_memory_body_size = 64u << 20;
    // The storage of a body kept in memory stays for the next one up to this size.
    static constexpr std::size_t kept_body_capacity = 256u << 10;

    // sequence_numbers: every command starts with its number; name shows in traces ("rcv", "inj").
    cmd_parser(cmd_parser_owner_iface& owner, bool sequence_numbers, std::string name);
    cmd_parser(const cmd_parser&) = delete;
    cmd_parser& operator=(const cmd_parser&) = delete;
    ~cmd_parser();

    // Parses the bytes; the events run from inside. Returns how many were taken: all of them, or
    // those before a command that the owner held (hold_input). Raises internal_parser_violation on
    // a broken form; an event's exception passes through (after a complete event, with the parser
    // restarted).
    std::size_t feed(const void* data, std::size_t size);
    // Back to the start of a command: on connect, on disconnect and after each command.
    void restart();
    // The body of the current command goes to this writer from now on; its count starts at 0.
    void set_body_writer(std::shared_ptr<body_writer_iface> writer);
    // The keyword of the command being parsed (empty between commands): a view into the command's
    // line, valid until the command is done.
    std::string_view keyword() const noexcept { return keyword_.view(); }
    const std::string& name() const noexcept { return name_; }

    class st_iface {
    public:
        // Consumes bytes from the front of the (never empty) data, or moves to another state.
        virtual void process(cmd_parser& parser, runtime::lstr_t& data) const = 0;

    protected:
        ~st_iface() = default;
    };
    class st_init;
    class st_params;
    class st_params_r;
    class st_body;
    class st_body_want_r;
    class st_body_want_n;

private:
    void reset();
    void append_header(const char* data, std::size_t size);
    void append_sequence_text(const char* data, std::size_t size);
    void finish_sequence_number(runtime::lstr_t rest);
    // The expected number was read: the command's line follows.
    void sequence_number_read();
    // The sequence number's text as it is converted: a long run of leading zeros shortened.
    std::string sequence_to_parse() const;
    // whole: the command's line without CR LF, in header_ or in the block being fed.
    void parse_header(runtime::lstr_t whole);
    // Copies the line of a command that waits for its body into header_; the views follow it.
    void keep_line(runtime::lstr_t whole);
    void command_done();
    void trace_command() const;

    cmd_parser_owner_iface& owner_;
    const bool sequence_numbers_;
    const std::string name_;
    const st_iface* state_ = nullptr;
    // No byte of the next command taken yet.
    bool at_command_start_ = true;
    std::string sequence_text_;
    // The zeros at the front of sequence_text_.
    std::size_t leading_zeros_ = 0;
    std::vector<char> header_;
    body_bytes_t body_;
    std::shared_ptr<body_writer_iface> writer_;
    runtime::lstr_t keyword_;
    bool has_body_ = false;
    std::uint64_t body_length_ = 0;
    std::uint64_t body_received_ = 0;
    runtime::lstr_t params_;
    // The whole line of the current command (in header_, or in the block being fed while the
    // command's events run), for its trace.
    runtime::lstr_t line_;
};

} // namespace network::proto
