#pragma once
// The weekly transfer schedule: one bit for each of the 672 quarter hours of a week.
//
// Slot p stands for the quarter hour that starts on day p / 96 (Monday 0 ... Sunday 6), at hour
// (p mod 96) / 4 and minute 15 * (p mod 4); it is bit p mod 32 of word p / 32.
//
// Text form: at most 672 characters, '1' for a set slot and '0' for a clear one, slot 0 first;
// missing trailing characters are clear slots. The words "+inf", "inf", "-inf", "+nan", "nan" and
// "-nan" (any case) stand for every slot set.
//
// A plain value: copied and compared by value, no locks, no logging. Every failure raises
// BUG_exception with the texts given below.

#include <runtime/text/lstr.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace network::proto::shaper {

class week_map_t {
public:
    static constexpr std::uint32_t slots = 672;
    static constexpr std::size_t words = 21;

    // All slots clear.
    week_map_t() noexcept = default;

    // The slot of (day, hour, minute): "invalid day %d" unless day <= 6, "invalid hour %d" unless
    // hour <= 23, "invalid minute %d" unless minute <= 59 (each argument taken as unsigned).
    static std::uint32_t point(std::uint32_t day, std::uint32_t hour, std::uint32_t minute);

    // A slot outside 0..671 raises "point %u greater than %u limit".
    void set(std::uint32_t p);
    void clear(std::uint32_t p);
    bool test(std::uint32_t p) const;
    bool is_clear(std::uint32_t p) const { return !test(p); }

    void set(std::uint32_t day, std::uint32_t hour, std::uint32_t minute) { set(point(day, hour, minute)); }
    void clear(std::uint32_t day, std::uint32_t hour, std::uint32_t minute) { clear(point(day, hour, minute)); }
    bool test(std::uint32_t day, std::uint32_t hour, std::uint32_t minute) const
    {
        return test(point(day, hour, minute));
    }
    bool is_clear(std::uint32_t day, std::uint32_t hour, std::uint32_t minute) const
    {
        return is_clear(point(day, hour, minute));
    }

    // Every slot set (on) or clear.
    void fill(bool on) noexcept;
    bool all_clear() const noexcept;

    // The 672-character text form.
    std::string to_text() const;
    // Reads the text form: "map length %u greater than %u limit" for a text over 672 characters
    // (nothing changed); "invalid character %%%02x at position %u" for a byte other than '0' and
    // '1' (the slots before it stay set).
    void parse(const char* text);
    void parse(runtime::lstr_t text);

    week_map_t& and_with(const week_map_t& other) noexcept;
    week_map_t& or_with(const week_map_t& other) noexcept;
    week_map_t& xor_with(const week_map_t& other) noexcept;
    static week_map_t and_of(const week_map_t& a, const week_map_t& b) noexcept;
    static week_map_t or_of(const week_map_t& a, const week_map_t& b) noexcept;
    static week_map_t xor_of(const week_map_t& a, const week_map_t& b) noexcept;
    static week_map_t not_of(const week_map_t& a) noexcept;

    friend bool operator==(const week_map_t& a, const week_map_t& b) noexcept { return a.words_ == b.words_; }
    friend bool operator!=(const week_map_t& a, const week_map_t& b) noexcept { return !(a == b); }

private:
    static void check(std::uint32_t p);

    std::array<std::uint32_t, words> words_{};
};

static_assert(sizeof(week_map_t) == 84);

} // namespace network::proto::shaper
