/*
 * Converts a map of right numbers and values from and to text, writes it as bytes, and looks up
 * single rights and their names. The text is a count followed by that many number and value pairs,
 * and decode_rights accepts what encode_rights writes. Names come from the table behind
 * rights_names(), and a number without an entry is shown as "#" and its digits.
 */
#include <network/proto/a2s/rights.hpp>
#include <network/proto/a2s/rights_table.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/numbers.hpp>

namespace network::proto::a2s {

namespace {
namespace logging = runtime::logging;

// Writes the lowest byte first: 0x0102 in four bytes becomes 02 01 00 00. Bits above the given
// width are dropped.
void append_le(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
} // namespace

void decode_rights(rights_map_t& rights, const std::string& text)
{
    // "2 1 1 5 0" sets right 1 to 1 and right 5 to 0. The map is not cleared first, so entries
    // already in it count as duplicates.
    token_cursor_t cursor{text, 0};
    const std::uint64_t count = read_number(cursor);
    if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::debug2))
        logging::print(key, "Serialized rights number is %u", static_cast<unsigned>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t number = read_number(cursor);
        const std::uint64_t value = read_number(cursor);
        const auto [place, inserted] = rights.emplace(number, value);
        if (!inserted && place->second != value) {
            if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::warning))
                logging::print(key, "Something went wrong because of duplicate right #%lu, now it is #%lu but was #%lu",
                               static_cast<unsigned long>(number), static_cast<unsigned long>(value),
                               static_cast<unsigned long>(place->second));
            // The last value wins; it is assigned after the warning, which still prints the old
            // one.
            place->second = value;
        }
        if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::debug2))
            logging::print(key, "  right %-*s -> %s", 35, right_name(number).c_str(), value ? "ON" : "OFF");
    }
    // Text left after the announced pairs is an error, but the rights read up to then stay in the
    // map.
    if (cursor.position != cursor.text.size())
        ::exceptions_namespace::raise_parse_exception("not at EOS after all");
}

void encode_rights(const rights_map_t& rights, std::string& out)
{
    write_number(out, rights.size());
    for (const auto& [number, value] : rights) {
        out += ' ';
        write_number(out, number);
        out += ' ';
        write_number(out, value);
    }
}

// The result is 4 + 16 * n bytes long, 36 for two rights, and is appended to what out already
// holds.
void rights_to_bytes(const rights_map_t& rights, std::string& out)
{
    append_le(out, rights.size(), 4);
    for (const auto& [number, value] : rights) {
        append_le(out, number, 8);
        append_le(out, value, 8);
    }
}

std::string right_name(std::uint64_t number)
{
    const auto& names = rights_names();
    // The table has 32-bit keys. Without this test the cast would drop the high bits, and
    // 4294967297 would get the name of right 1.
    if (number <= UINT32_MAX) {
        if (const auto found = names.find(static_cast<std::uint32_t>(number)); found != names.end())
            return found->second.str();
    }
    return "#" + runtime::to_string(number);
}

// The result tells whether the right is present, not whether it is on: a right with value 0 is
// found. If it is absent, value keeps what the caller put there.
bool find_right(const rights_map_t& rights, std::uint64_t number, std::uint64_t& value)
{
    const auto found = rights.find(number);
    if (found == rights.end())
        return false;
    value = found->second;
    return true;
}

} // namespace network::proto::a2s
