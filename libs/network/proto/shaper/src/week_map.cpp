/*
 * Keeps a week as one bit per quarter hour, counted from day 0 at 00:00 and packed 32 to a word.
 * Single slots are addressed through point and check, texts of '0' and '1' are read and written in
 * slot order, and the set operations work on whole words. The in-place operations return the map
 * itself, while the two-operand ones work on a copy and leave their operands unchanged.
 */
#include <network/proto/shaper/week_map.hpp>

#include <runtime/log/exceptions.hpp>

#include <cctype>
#include <cstring>

namespace network::proto::shaper {

namespace {

// Matches the whole text regardless of case, so "INF" counts but "info" does not.
bool is_every_slot_word(runtime::lstr_t text) noexcept
{
    static const char* const all_words[] = {"+inf", "inf", "-inf", "+nan", "nan", "-nan"};
    for (const char* word : all_words) {
        const std::size_t n = std::strlen(word);
        if (text.len != n)
            continue;
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i)
            same = std::tolower(text.byte(i)) == word[i];
        if (same)
            return true;
    }
    return false;
}

} // namespace

std::uint32_t week_map_t::point(std::uint32_t day, std::uint32_t hour, std::uint32_t minute)
{
    if (day > 6)
        ::exceptions_namespace::raise_BUG_exception("invalid day %d", static_cast<int>(day));
    if (hour > 23)
        ::exceptions_namespace::raise_BUG_exception("invalid hour %d", static_cast<int>(hour));
    if (minute > 59)
        ::exceptions_namespace::raise_BUG_exception("invalid minute %d", static_cast<int>(minute));
    // Minutes are rounded down to their quarter: day 1 at 02:20 is 1580 minutes, slot 105. The
    // last minute of day 6 gives 671.
    return (day * 1440 + hour * 60 + minute) / 15;
}

void week_map_t::check(std::uint32_t p)
{
    if (p >= slots)
        ::exceptions_namespace::raise_BUG_exception("point %u greater than %u limit", p, slots);
}

void week_map_t::set(std::uint32_t p)
{
    // Must come before the access, since p / 32 would otherwise index outside the array.
    check(p);
    words_[p / 32] |= 1u << (p % 32);
}

void week_map_t::clear(std::uint32_t p)
{
    check(p);
    words_[p / 32] &= ~(1u << (p % 32));
}

bool week_map_t::test(std::uint32_t p) const
{
    check(p);
    return (words_[p / 32] >> (p % 32)) & 1u;
}

void week_map_t::fill(bool on) noexcept { words_.fill(on ? ~0u : 0u); }

bool week_map_t::all_clear() const noexcept
{
    for (const auto w : words_)
        if (w != 0)
            return false;
    return true;
}

// Character p stands for slot p, so parse reads the result back into an equal map.
std::string week_map_t::to_text() const
{
    std::string text(slots, '0');
    for (std::uint32_t p = 0; p < slots; ++p)
        if ((words_[p / 32] >> (p % 32)) & 1u)
            text[p] = '1';
    return text;
}

void week_map_t::parse(const char* text) { parse(runtime::lstr_t(text)); }

void week_map_t::parse(runtime::lstr_t text)
{
    if (text.len > slots)
        ::exceptions_namespace::raise_BUG_exception("map length %u greater than %u limit",
                                                    static_cast<unsigned>(text.len), slots);
    // Has to precede the character loop, which raises on anything but '0' and '1'.
    if (is_every_slot_word(text)) {
        fill(true);
        return;
    }
    // Clears old bits first; a text shorter than the week leaves its remaining slots off, and an
    // empty one leaves them all off.
    fill(false);
    for (std::uint32_t p = 0; p < text.len; ++p) {
        const unsigned char c = text.byte(p);
        if (c == '1')
            words_[p / 32] |= 1u << (p % 32);
        else if (c != '0')
            ::exceptions_namespace::raise_BUG_exception("invalid character %%%02x at position %u", c, p);
    }
}

week_map_t& week_map_t::and_with(const week_map_t& other) noexcept
{
    for (std::size_t i = 0; i < words; ++i)
        words_[i] &= other.words_[i];
    return *this;
}

week_map_t& week_map_t::or_with(const week_map_t& other) noexcept
{
    for (std::size_t i = 0; i < words; ++i)
        words_[i] |= other.words_[i];
    return *this;
}

week_map_t& week_map_t::xor_with(const week_map_t& other) noexcept
{
    for (std::size_t i = 0; i < words; ++i)
        words_[i] ^= other.words_[i];
    return *this;
}

week_map_t week_map_t::and_of(const week_map_t& a, const week_map_t& b) noexcept
{
    week_map_t m = a;
    return m.and_with(b);
}

week_map_t week_map_t::or_of(const week_map_t& a, const week_map_t& b) noexcept
{
    week_map_t m = a;
    return m.or_with(b);
}

week_map_t week_map_t::xor_of(const week_map_t& a, const week_map_t& b) noexcept
{
    week_map_t m = a;
    return m.xor_with(b);
}

week_map_t week_map_t::not_of(const week_map_t& a) noexcept
{
    week_map_t m;
    // A week's 672 quarter hours make exactly 21 words of 32 bits, so flipping whole words touches
    // no bits beyond the last slot.
    for (std::size_t i = 0; i < words; ++i)
        m.words_[i] = ~a.words_[i];
    return m;
}

} // namespace network::proto::shaper
