#pragma once
// Helpers shared by the lexical value parsers: refusals, the last item, and a cursor over one
// text with the matching steps the value grammars are made of.

#include <framework/error.hpp>
#include <framework/lex/lex.hpp>

#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sx_lex_detail {

// EC_INVALID_OPTION_VALUE as a boost system error, without or with a prefix.
[[noreturn]] void fail_invalid();
[[noreturn]] void fail_code(zl::ErrorCode code, const char* prefix);

// The last item; an empty list is refused.
const std::string& last_item(const sx_lex_items_t& items);

inline bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_word(char c) noexcept { return is_alpha(c) || is_digit(c) || c == '_'; }
inline char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal without regard to ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;
bool all_digits(std::string_view text) noexcept;

// The text converted as an unsigned 16-bit number by boost's lexical conversion rules: an optional
// "+" or "-", then decimal digits and nothing else; a value above 65535 fails and "-" gives the
// two's complement; a failure is boost::bad_lexical_cast. Counted in 32 bits here, because boost's
// own 16-bit conversion multiplies in int and overflows on a long text.
std::uint16_t to_uint16(std::string_view text);

// A position in one text; every step either matches and moves on, or leaves the position.
struct cursor_t {
    const char* p;
    const char* e;

    explicit cursor_t(std::string_view text) noexcept : p(text.data()), e(text.data() + text.size()) {}

    bool at_end() const noexcept { return p == e; }
    void blanks() noexcept
    {
        while (p != e && is_blank(*p))
            ++p;
    }
    // A literal without regard to case.
    bool word_ci(std::string_view literal) noexcept
    {
        if (static_cast<std::size_t>(e - p) < literal.size())
            return false;
        for (std::size_t i = 0; i < literal.size(); ++i)
            if (upper(p[i]) != upper(literal[i]))
                return false;
        p += literal.size();
        return true;
    }
    bool ch(char c) noexcept
    {
        if (p != e && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    // One or more characters of a class.
    template <class Pred> bool run(Pred pred, std::string_view& out) noexcept
    {
        const char* s = p;
        while (p != e && pred(*p))
            ++p;
        if (p == s)
            return false;
        out = std::string_view(s, static_cast<std::size_t>(p - s));
        return true;
    }
    bool digits(std::string_view& out) noexcept { return run(is_digit, out); }
    bool word(std::string_view& out) noexcept { return run(is_word, out); }
};

} // namespace sx_lex_detail
