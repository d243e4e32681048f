#pragma once
// The text forms of a configuration tree, as it travels in the configuration commands:
//   0  plain key-value pairs, each value a comma-separated list;
//   1  plain key-value pairs, one pair per value;
//   2  JSON: {"mstr": [master names], "slav": {name: {"attr": {key: [values]}, "chld": [names]}}}.
// The plain forms carry one section only: reading gives one master with the empty name; writing
// writes the first master's settings only (with a warning when there is more).
//
// With ZLVSRD_PROTO_CFG_DEBUG the reader, the writer and the dump trace on "TextProtocol/Config";
// with ZLVSRD_PROTO_CFG_PRETTY the JSON writer indents by 2 blanks.

#include <network/proto/cfg/config.hpp>

#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace network::proto::cfg::config_payload {

// Far above any real configuration: the sections, attributes, values, master names and child
// links a tree may hold. A payload of more is refused as soon as the reader counts one more, so
// that no payload costs more memory than a tree of this many small entries (about a hundred
// bytes each) whatever its size.
inline constexpr std::size_t max_entries = std::size_t{1} << 20;

// Replaces out by the tree read from the text. Raises parse_exception on a malformed text or one
// of more than max_entries entries (out is then partly filled: discard it), and BUG_exception
// "unexpected config format #%d" for a format other than 0, 1 or 2.
void read(config_t& out, runtime::lstr_t text, int format);
// Appends the text form of the tree. The JSON writer passes on the JSON library's errors (a text
// that is not UTF-8); a format other than 0, 1 or 2 writes nothing (every caller passes one of
// the three).
void write(const config_t& config, std::string& out, int format);
// As write of masked_config(config) (masked.hpp), without a masked copy of the tree in the JSON
// form.
void write_masked(const config_t& config, std::string& out, int format);
// Writes the tree to the debug log, under the caller's message.
void dump(const config_t& config, const char* message);
// Whether dump writes anything: a caller that dumps a copy of its tree (with its secrets masked)
// makes the copy only then.
bool dumping() noexcept;

} // namespace network::proto::cfg::config_payload

namespace network::proto::cfg::detail {
void read_plain(config_t& out, runtime::lstr_t text, bool value_lists);
void write_plain(const config_t& config, std::string& out, bool value_lists);
void read_json(config_t& out, runtime::lstr_t text);
// What the JSON writer writes in place of a value, from its key and the value.
using value_filter_t = std::function<std::string(const std::string& key, const std::string& value)>;
void write_json(const config_t& config, std::string& out, const value_filter_t* filter = nullptr);
// The key of a debug trace on "TextProtocol/Config" when ZLVSRD_PROTO_CFG_DEBUG is set, else 0.
unsigned debug_key() noexcept;
// The reason a reader gives for a payload of more than max_entries entries.
std::string too_many_entries(const char* what);
} // namespace network::proto::cfg::detail
