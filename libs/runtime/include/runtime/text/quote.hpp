// The quoted form of agent-protocol parameters.
//
// A quoted parameter holds no blank, no line end, no control byte and no byte
// above 0x7E: printable ASCII except blank and '%' stands for itself, blank is
// "%S", '%' is "%P", CR LF is "%L", ", " is "%M", every other byte is '%' and
// two upper-case hex digits, and the empty parameter is "%Z". The reader also
// accepts "%R" (CR), "%N" (LF), "%T" (TAB) and lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

// Appends the quoted form of the bytes to out.
void quote(const void* bytes, size_t count, std::string& out);
void quote_append(const void* bytes, size_t count, std::string& out);

// Writes the quoted form into buffer (no NUL) and returns the number of bytes
// written; quoted_length gives a sufficient size.
size_t quote_to_buffer(const void* bytes, size_t count, char* buffer);

// An upper bound of the quoted length: the sum of the single-byte forms, 2 for
// the empty text.
size_t quoted_length(const lstr_t& text) noexcept;

// True when the text is empty or quoting would change it.
bool needs_quoting(const lstr_t& text) noexcept;

// Replaces out with the bytes of a quoted parameter; raises
// exceptions_namespace::quoted_format_exception on malformed input (out then
// holds what was decoded before the fault).
void unquote(const lstr_t& view, std::string& out);
// The same, appended to out (on a fault out keeps its bytes before and what
// was decoded).
void unquote_append(const lstr_t& view, std::string& out);

// The light form: "%Z" for the empty text, blank as "%S", '%' as "%P", every
// other byte unchanged. The view is consumed.
std::string quote_blanks(lstr_t& view);
std::string quote_blanks(lstr_t&& view);
// Its reverse: "%S" and "%P" are decoded, any other '%' sequence is kept.
std::string unquote_blanks(const lstr_t& view);

// Statistics of the writers and of the reader, counted only while the
// runtime profiling switch is on.
namespace quote_stats {
extern uint64_t quote_calls;
extern uint64_t quote_bytes;
extern uint64_t quote_cpu_time;
extern uint64_t unquote_calls;
extern uint64_t unquote_bytes;
extern uint64_t unquote_cpu_time;
} // namespace quote_stats

} // namespace runtime
