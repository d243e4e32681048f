/*
 * Decodes Base64 text of the standard alphabet into bytes, accepting whole groups of four
 * characters and no blanks or line breaks. A table built at compile time maps each character to
 * its 6-bit value or to a negative mark. The decoder checks a group against that table before it
 * appends the group's bytes, and a failure leaves the output empty.
 */
#include <ov/connector/strict_base64.hpp>

#include <array>
#include <cstdint>

namespace ov::connector {

namespace {

constexpr std::int8_t invalid = -1;
constexpr std::int8_t padding = -2;

constexpr std::array<std::int8_t, 256> make_values()
{
    std::array<std::int8_t, 256> values{};
    values.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    values['='] = padding;
    return values;
}

constexpr std::array<std::int8_t, 256> values = make_values();

} // namespace

bool decode_base64_strict(std::string_view text, std::string& out)
{
    // text must not view out's own bytes, since they are cleared before text is read.
    out.clear();
    // Empty text passes and gives true with no bytes, so only the result tells it from a failure.
    if (text.size() % 4 != 0)
        return false;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        std::int8_t v[4];
        for (std::size_t i = 0; i < 4; ++i)
            v[i] = values[static_cast<unsigned char>(text[at + i])];
        // Padding only closes the last group: "xx==" or "xxx=".
        std::size_t count = 4;
        if (last && v[3] == padding)
            count = v[2] == padding ? 2 : 3;
        // Both marks are negative, so one test refuses foreign characters and a misplaced '=':
        // "ab=c" keeps count at 4 and fails at v[2].
        for (std::size_t i = 0; i < count; ++i) {
            if (v[i] < 0) {
                out.clear();
                return false;
            }
        }
        // "TWFu" is 19, 22, 5, 46 and makes 0x4D616E, "Man"; "TQ==" makes 0x4D0000, of which only
        // the top byte "M" is written.
        const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) |
            (static_cast<std::uint32_t>(v[1]) << 12) | (count > 2 ? static_cast<std::uint32_t>(v[2]) << 6 : 0u) |
            (count > 3 ? static_cast<std::uint32_t>(v[3]) : 0u);
        out.push_back(static_cast<char>(group >> 16));
        if (count > 2)
            out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (count > 3)
            out.push_back(static_cast<char>(group & 0xff));
    }
    return true;
}

} // namespace ov::connector
