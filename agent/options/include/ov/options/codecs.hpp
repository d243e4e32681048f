#pragma once
// Option value codecs between the server's and the suite's spelling of values, comma lists,
// the server's action codes, the connection mode parsers, and the helpers that find, merge
// and overwrite options in the suite's option maps.

#include <action.pb.h>
#include <lexmap.pb.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace ov::conf {

// Receives the produced texts, one call per text, in order.
using value_sink_t = std::function<void(const std::string&)>;

// Value codec numbers; any other number produces nothing in either direction.
enum : std::uint32_t {
    codec_text = 0,
    codec_absolute_path = 1,
    codec_quarantine_action = 2,
    codec_flag = 3,
    codec_duration = 4,
    codec_size = 5,
    codec_block_action = 6,
};

// One server value text to the local text (at most one text handed on). Never raises: a
// failure is logged at error level ("Cannot decode value: ...") and the text is dropped.
void decode_value(std::uint32_t codec, const std::string& text, const value_sink_t& sink);
// One local value text to the server's text (at most one text handed on). Never raises: a
// failure is logged at error level ("Cannot encode value: ...") and the text is dropped.
// A negative duration or size is refused that way.
void encode_value(std::uint32_t codec, const std::string& text, const value_sink_t& sink);

// An empty text is handed on once as the empty text; otherwise the pieces between commas, in
// order, untrimmed, empty pieces dropped.
void split_comma_list(const std::string& text, const value_sink_t& sink);
// Mode 0: the text unchanged; mode 1: split_comma_list; other modes: nothing.
void decode_list_value(std::uint32_t mode, const std::string& text, const value_sink_t& sink);
// Mode 0: each text separately; mode 1: one comma-joined text (texts holding a special
// character wrapped in double quotes); other modes: nothing.
void encode_list_value(std::uint32_t mode, const std::list<std::string>& values, const value_sink_t& sink);

// The server's action code (0, 1, 2, 4, 8) as a file action; any other code raises
// std::runtime_error "unknown action".
zl::FileAction action_codec(std::uint32_t code);

// "0", "1" or "2" set the mode to that number; any other text leaves it.
void parse_compression_mode(const std::string& text, std::int32_t& mode);
void parse_encryption_mode(const std::string& text, std::int32_t& mode);

// The first option with the key, whatever its data; null when none.
zl::LexOption* find_option(const std::string& key, zl::LexMap& map);
const zl::LexOption* find_option(const std::string& key, const zl::LexMap& map);
bool has_option(const std::string& key, const zl::LexMap& map);
// The map of the first option with the key that holds a map; null when none.
zl::LexMap* find_submap(const std::string& key, zl::LexMap& map);
const zl::LexMap* find_submap(const std::string& key, const zl::LexMap& map);
// The first option with the key, appended without data when there is none.
zl::LexOption* find_or_add_option(const std::string& key, zl::LexMap& map);
// Descends through the maps named by the dotted path (empty pieces dropped); a path without
// pieces gives the map itself; null when a step finds nothing.
zl::LexMap* find_map_by_path(const std::string& path, zl::LexMap& map);
const zl::LexMap* find_map_by_path(const std::string& path, const zl::LexMap& map);
// The value of the option named by the last piece of the dotted path, inside the maps named by
// the others; null when missing or when the path has no pieces.
zl::LexValue* find_value_by_path(const std::string& path, zl::LexMap& map);
const zl::LexValue* find_value_by_path(const std::string& path, const zl::LexMap& map);

// Makes the target agree with every option the source names; true when the target changed.
bool merge_options(const zl::LexMap& source, zl::LexMap& target);
// Writes every source option that holds data into the target (maps recursively).
void overwrite_options(const zl::LexMap& source, zl::LexMap& target);
// Removes from the target the values that the source also holds (maps recursively).
void erase_common_values(const zl::LexMap& source, zl::LexMap& target);

} // namespace ov::conf
