#pragma once
// What parsing a peer's protobuf bytes costs in memory, counted on the wire before the parse, so
// that bytes whose objects would take many times their size are refused without being made.
//
// The count follows the message's shape, field by field: every message object (its class's
// size), every slot of a repeated field (twice its element, as the container grows), every string
// or bytes value (its object, and its storage past the small-string room), every unknown field,
// enum value that is no value, and extension, each with the allocator's overhead. It is an upper
// bound of what the generated parser allocates for those bytes. The walk holds nothing but a
// stack as deep as the nesting, which stops at the parser's own limit (100 levels). The shapes of
// the suite's schemas are tables written from their descriptors when the program is built, so
// that a bounded parse of one of their messages makes protobuf build no descriptor; any other
// type is walked by its descriptor.
//
// Bounded parses may cost at most parse_cost_limit(size): sixteen times the bytes and 1 MiB, so
// that small messages of any shape pass and a large one costs a fixed multiple of itself.
//
// Any thread.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <optional>
#include <string>

inline constexpr std::size_t parse_cost_multiple = 16;
inline constexpr std::size_t parse_cost_allowance = std::size_t{1} << 20;

constexpr std::size_t parse_cost_limit(std::size_t size) noexcept
{
    return parse_cost_multiple * size + parse_cost_allowance;
}

// The memory that parsing the bytes as the type would allocate, counted until it passes stop_at
// (then some figure above stop_at). None for bytes the parser would refuse as malformed (a bad
// varint or length, a wrong end of group, nesting past 100 levels).
std::optional<std::size_t> sx_parse_cost(const google::protobuf::Descriptor& type, const void* data, std::size_t size,
                                         std::size_t stop_at);
// The same for the type of a message (its default instance will do), by its table where it has one.
std::optional<std::size_t> sx_parse_cost(const google::protobuf::Message& type, const void* data, std::size_t size,
                                         std::size_t stop_at);

enum class sx_parse_result_t {
    parsed,
    malformed,     // the bytes do not parse (or, unless partial, a required field is missing)
    too_costly,    // the objects would take more than parse_cost_limit(size)
    out_of_memory, // the allocator failed during the parse: only this message is lost
};

// Parses the bytes into message (cleared first) if their cost is within parse_cost_limit; on any
// failure the message is left empty. partial: required fields may be missing.
sx_parse_result_t sx_parse_bounded(google::protobuf::Message& message, const void* data, std::size_t size,
                                   bool partial = false);
// The same over a stream (the whole of it); size, when given, is set to the bytes it held.
sx_parse_result_t sx_parse_bounded(google::protobuf::Message& message, google::protobuf::io::ZeroCopyInputStream& input,
                                   bool partial = false, std::size_t* size = nullptr);

// What a failed bounded parse of size bytes says, e.g. "Message of 8388608 bytes refused: its
// objects would take more than 135266304 bytes".
std::string sx_parse_failure_text(sx_parse_result_t result, std::size_t size);
