#pragma once
// The builder of one outgoing command:
//
//   KEYWORD {blank, parameter} CR LF                     a command without a body slot
//   KEYWORD blank T<length> {blank, parameter} CR LF body CR LF
//   KEYWORD blank N {blank, parameter} CR LF             a body slot with an empty body
//
// The header goes straight into pooled request buffers: the first one keeps room in front for the
// keyword, a blank, the body marker and up to 20 digits, filled in by finish, so the header is
// never copied. Bodies travel as requests of their own behind it.
//
// Use, on one thread and once: construct; reserve room for the parameters (quoted_size + 1 each);
// for each parameter append_separator, then append_param; attach a body; finish; hand the queue
// to the text protocol layer, which puts the sequence number in front.
//
// Every append checks the room reserved before; an overrun raises BUG_exception instead of writing
// past the buffer.

#include <network/queue/request.hpp>

#include <runtime/sys/base.hpp>
#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace network::proto {

class text_proto_cmd_builder_t {
public:
    // The keyword is not copied: the caller keeps it alive until finish.
    text_proto_cmd_builder_t(runtime::lstr_t keyword, bool has_a_body) noexcept;
    // The callback runs when the whole command has left the connection, or was dropped.
    text_proto_cmd_builder_t(runtime::lstr_t keyword, bool has_a_body, queue::callback_t&& callback) noexcept;
    text_proto_cmd_builder_t(const text_proto_cmd_builder_t&) = delete;
    text_proto_cmd_builder_t& operator=(const text_proto_cmd_builder_t&) = delete;

    // An upper bound of the quoted length of the text (2 for the empty text).
    static std::size_t quoted_size(runtime::lstr_t text) noexcept;

    // Room for n more header bytes (and the final CR LF): the first header buffer, or a new one.
    void reserve(std::size_t n);
    // Makes the first header buffer, with the room in front and n bytes behind it.
    void reserve_header(std::size_t n);

    // One blank.
    void append_separator();
    // The text quoted ("%S" for a blank, "%Z" for the empty text, ...) or raw (bytes 0x20 to 0x7E
    // as they are, each other byte quoted by itself; an empty raw parameter writes nothing).
    void append_param(runtime::lstr_t text, bool quoted);
    // The bytes unchanged.
    void append_raw(const void* bytes, std::size_t length);
    // The decimal digits of the value.
    void append_number(std::uint32_t value);

    // Separator and the quoted parameter, in room reserved before.
    void add_param(const std::string& text) { add_param_view(text.data(), text.size()); }
    void add_param_view(const char* data, std::size_t size);
    // The same, reserving its room first.
    void add_reserved_param(runtime::lstr_t text);

    // The body operations need a builder made with a body slot: else BUG_exception
    // "assertion failed: has_a_body_" (the builder stays usable for the header).
    // The bytes held by the body requests so far.
    std::uint64_t body_size() const;
    void set_body(std::string&& body);
    void set_shared_body(std::shared_ptr<void> bytes, std::uint64_t size);
    void set_body_from_array(runtime::shared_char_array array, std::uint64_t size);
    void set_owned_body(std::unique_ptr<char[]> array, std::uint64_t size);
    // Appends all of the queue's requests to the body.
    void append_body(request_queue&& body);

    // The command: header requests, then the body and its CR LF. The builder is empty afterwards.
    request_queue finish();

private:
    // The place to write n bytes at, in the last header buffer.
    char* room_for(std::size_t n);
    void check_body_slot() const;

    runtime::lstr_t keyword_;
    queue::callback_t callback_;
    request_queue queue_;
    request_queue body_;
    bool has_a_body_;
};

} // namespace network::proto
