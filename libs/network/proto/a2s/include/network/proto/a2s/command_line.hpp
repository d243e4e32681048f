#pragma once
// The parameter forms of the outgoing commands, written over the text command builder into one
// buffer sized up front: the command adds up the room of its parameters (text_room for each text,
// number_room for each number), makes the line with that sum, then writes without allocating.
// Every parameter is preceded by exactly one blank. Writing past the room raises BUG_exception.
//
//   quoted      the protocol quoting ("%S" for a blank, "%Z" for the empty text, ...)
//   raw         bytes 0x20 to 0x7E as they are, the blank included; any other byte quoted alone
//   u32, u64    unsigned decimal; i32 signed decimal; flag "0" or "1"
//   time_text   YYYYMMDDhhmmssmmm of the time, quoted
//   time_number the same digits as one unsigned number

#include <network/proto/cmd/builder.hpp>

#include <runtime/text/lstr.hpp>
#include <runtime/time/timestamp.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace network::proto::a2s {

class command_line_t {
public:
    // A blank and up to 20 digits, or a sign and 19.
    static constexpr std::size_t number_room = 21;
    // A blank and the text in its longest written form.
    static std::size_t text_room(runtime::lstr_t text) noexcept
    {
        return 1 + text_proto_cmd_builder_t::quoted_size(text);
    }

    // The keyword is not copied: it must outlive finish.
    command_line_t(runtime::lstr_t keyword, bool has_body, std::size_t room);
    command_line_t(const command_line_t&) = delete;
    command_line_t& operator=(const command_line_t&) = delete;

    void quoted(runtime::lstr_t text);
    void raw(runtime::lstr_t text);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void u32(std::uint32_t value) { u64(value); }
    void i32(std::int32_t value) { i64(value); }
    void flag(bool value) { i64(value ? 1 : 0); }
    void time_text(runtime::timestamp_t time);
    void time_number(runtime::timestamp_t time);

    // For the body operations.
    text_proto_cmd_builder_t& builder() noexcept { return builder_; }
    request_queue finish() { return builder_.finish(); }

    // YYYYMMDDhhmmssmmm as a number: year*10^13 + month*10^11 + ... + millisecond.
    static std::uint64_t time_as_number(runtime::timestamp_t time);

private:
    text_proto_cmd_builder_t builder_;
};

} // namespace network::proto::a2s
