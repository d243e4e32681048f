#pragma once
// The pieces of an inventory category's body:
//
//   0x00, varint 16, the 16 digest bytes, varint string count, {varint length, bytes},
//   varint record count, per record its varints (string indexes and numbers)
//
// and its compressed form: 0x01, then the runtime's LZMA buffer form of all of that but the
// leading 0x00.

#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace network::proto::a2s {

// Appends the number in big-endian groups of 7 bits, most significant group first, leading zero
// groups left out, 0x80 on every byte but the last: 0 is 00, 128 is 81 00, 300 is 82 2C.
void append_varint(std::string& out, std::uint64_t value);

// Texts of the records by index: each text trimmed of white space; an empty one is index 0 and
// not in the table, the others get 1, 2, ... in the order they were first added.
class env_string_table_t {
public:
    // Adds the trimmed text unless it is there or empty.
    void add(runtime::lstr_t text);
    // The index of the trimmed text. Raises api_exception "string \"%.*s\" is out of bounds" for a
    // non-empty text that was never added.
    std::uint64_t index_of(runtime::lstr_t text) const;
    // The count, then each string's length and bytes in index order.
    void write(std::string& out) const;
    std::size_t size() const noexcept { return texts_.size(); }

private:
    struct text_hash_t {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };
    // The map's nodes stay where they are, so the list points at its keys.
    std::unordered_map<std::string, std::uint64_t, text_hash_t, std::equal_to<>> indexes_;
    std::vector<const std::string*> texts_;
};

// Bodies this long or longer are offered to compression.
inline constexpr std::size_t env_compress_threshold = 128;

// Replaces an uncompressed body (format byte 0x00 first) by its compressed form (0x01 first) when
// it is at least env_compress_threshold bytes long and the compressed form is shorter.
void env_offer_compression(std::string& body);

} // namespace network::proto::a2s
