// The form in which text that came from outside (a peer, a file) goes into a log line or an error
// text: never more than a few hundred bytes, and nothing that a log reader would take for the end of
// a line, a terminal control or a byte of another encoding.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

// The most bytes of the text an excerpt shows.
inline constexpr std::size_t excerpt_limit = 256;

// The most bytes of a whole line or payload from outside that a trace line shows: enough for every
// line of a real exchange, far below what a peer may send.
inline constexpr std::size_t trace_excerpt_limit = 4096;

// The text with every control byte (below 0x20, and 0x7F) and every byte of an invalid UTF-8
// sequence written as "\xNN"; a text longer than `limit` bytes shows its first `limit` bytes and
// "... (N bytes)" with its whole length. Valid UTF-8 and a backslash stand for themselves.
std::string excerpt(const lstr_t& text, std::size_t limit = excerpt_limit);

// Bytes from outside (a datagram, a payload) in the protocol quoting (quote.hpp), shown as at
// most `limit` characters of the quoted text; when that is not all of it, "... (N bytes)" with the
// count of the bytes. Only the first `limit` bytes are quoted, whatever the count.
std::string quoted_excerpt(const void* bytes, std::size_t count, std::size_t limit = excerpt_limit);

} // namespace runtime
