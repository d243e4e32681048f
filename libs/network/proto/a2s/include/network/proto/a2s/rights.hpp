#pragma once
// The rights list of the RIGHTS command: a count, then that many pairs of right number and value
// (0 OFF, anything else ON), blank-separated quoted tokens.

#include <cstdint>
#include <map>
#include <string>

namespace network::proto::a2s {

// Right number to value.
using rights_map_t = std::map<std::uint64_t, std::uint64_t>;

// Adds the rights of the list to the map; a right listed twice keeps the later value (with a
// warning). Raises parse_exception: "EOS before string detected", "empty quotted string",
// "unable to convert \"%s\" to number", "not at EOS after all"; the entries read before the fault
// stay in the map.
void decode_rights(rights_map_t& rights, const std::string& text);
// Appends the list text of the map: the count, then for each entry a blank, the number, a blank
// and the value, all decimal.
void encode_rights(const rights_map_t& rights, std::string& out);
// Appends a binary image: the count as 4 bytes, then each number and value as 8 bytes, all
// little-endian.
void rights_to_bytes(const rights_map_t& rights, std::string& out);
// The right's name from the rights table, else "#" and the number.
std::string right_name(std::uint64_t number);
// Whether the map holds the number, and its value.
bool find_right(const rights_map_t& rights, std::uint64_t number, std::uint64_t& value);

} // namespace network::proto::a2s
