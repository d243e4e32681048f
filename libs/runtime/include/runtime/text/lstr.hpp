// Non-owning text references: a length and a pointer into someone else's bytes.
//
// Every parser of the runtime cuts such references in place: tokens, lines and
// fields are taken off the front or the back of a view without copying; only
// the string and container forms allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sys/base.hpp"

namespace runtime {

namespace detail {
constexpr std::array<unsigned char, 256> make_case_table(bool upper)
{
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char c = static_cast<unsigned char>(i);
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        t[i] = c;
    }
    return t;
}
} // namespace detail

// ASCII case folding tables: only 'a'..'z' / 'A'..'Z' change.
inline constexpr std::array<unsigned char, 256> ascii_upper_table = detail::make_case_table(true);
inline constexpr std::array<unsigned char, 256> ascii_lower_table = detail::make_case_table(false);

constexpr unsigned char ascii_upper(unsigned char c) noexcept { return ascii_upper_table[c]; }
constexpr unsigned char ascii_lower(unsigned char c) noexcept { return ascii_lower_table[c]; }

// Case-insensitive comparisons of C texts (ASCII folding), results -1, 0 or 1.
int stricmp(const char* s, const char* t) noexcept;            // NUL-terminated texts
int strnicmp(const char* s, const char* t, size_t n) noexcept; // at most n bytes
int memicmp(const void* s, const void* t, size_t n) noexcept;  // exactly n bytes

// The bytes of white_space (below): blank, tab, CR, LF, form feed, vertical tab.
constexpr bool is_white_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

struct lstr_t {
    uint64_t len = 0;          // number of bytes
    const char* ptr = nullptr; // first byte; never read when len is 0

    constexpr lstr_t() noexcept = default;
    constexpr lstr_t(const char* p, size_t n) noexcept : len(n), ptr(p) {}
    // A C text; a null pointer gives the empty reference.
    lstr_t(const char* text) noexcept : len(safe_strlen(text)), ptr(text) {}
    lstr_t(const std::string& s) noexcept : len(s.size()), ptr(s.data()) {}
    constexpr lstr_t(std::string_view s) noexcept : len(s.size()), ptr(s.data()) {}

    constexpr size_t size() const noexcept { return static_cast<size_t>(len); }
    constexpr const char* data() const noexcept { return ptr; }
    constexpr bool empty() const noexcept { return len == 0; }
    constexpr const char* begin() const noexcept { return ptr; }
    constexpr const char* end() const noexcept { return ptr + len; }
    constexpr char operator[](size_t i) const noexcept { return ptr[i]; }
    constexpr unsigned char byte(size_t i) const noexcept { return static_cast<unsigned char>(ptr[i]); }
    constexpr std::string_view view() const noexcept { return len ? std::string_view(ptr, len) : std::string_view(); }

    // Drops the first byte of a non-empty reference.
    void pop_front() noexcept
    {
        ++ptr;
        --len;
    }

    // Comparison.
    bool equals(const lstr_t& b) const noexcept;
    bool iequals(const lstr_t& b) const noexcept;
    int compare(const lstr_t& b) const noexcept;
    int icompare(const lstr_t& b) const noexcept;
    bool less(const lstr_t& b) const noexcept { return compare(b) < 0; }
    bool iless(const lstr_t& b) const noexcept { return icompare(b) < 0; }
    bool starts_with(const lstr_t& b) const noexcept;
    bool istarts_with(const lstr_t& b) const noexcept;
    bool ends_with(const lstr_t& b) const noexcept;
    bool iends_with(const lstr_t& b) const noexcept;

    // Search; indexes are -1 when nothing is found.
    bool contains(char c) const noexcept { return find_char(c) >= 0; }
    int64_t find_char(char c) const noexcept;
    int64_t rfind_char(char c) const noexcept;
    bool shares_any(const lstr_t& b) const noexcept;
    int64_t find(const lstr_t& b) const noexcept;
    int64_t ifind(const lstr_t& b) const noexcept;
    bool contains_text(const lstr_t& b) const noexcept { return b.empty() || find(b) >= 0; }
    bool icontains_text(const lstr_t& b) const noexcept { return b.empty() || ifind(b) >= 0; }
    bool is_integer(bool no_sign = false) const noexcept;

    // Trimming and cutting; all of these change the view. The three used on every received
    // command line are inline, so that the view stays in registers.
    void skip(char c) noexcept
    {
        while (len > 0 && *ptr == c)
            pop_front();
    }
    void skip_any(const lstr_t& set) noexcept;
    void rstrip(char c) noexcept;
    void rstrip_any(const lstr_t& set) noexcept;
    lstr_t trim() const noexcept // leaves the view as it is; drops the bytes of white_space
    {
        lstr_t r = *this;
        while (r.len > 0 && is_white_space(*r.ptr))
            r.pop_front();
        while (r.len > 0 && is_white_space(r.ptr[r.len - 1]))
            --r.len;
        return r;
    }
    lstr_t take_front(size_t n) noexcept;
    lstr_t take_back(size_t n) noexcept;
    lstr_t split_first(char c, bool strict = false) noexcept
    {
        if (len == 0)
            return lstr_t();
        const void* hit = std::memchr(ptr, c, size());
        const size_t n = hit ? static_cast<size_t>(static_cast<const char*>(hit) - ptr) : size();
        if (!hit && strict)
            return lstr_t();
        const lstr_t piece(ptr, n);
        const size_t taken = hit ? n + 1 : n;
        ptr += taken;
        len -= taken;
        return piece;
    }
    lstr_t split_first_any(const lstr_t& set, bool strict = false) noexcept;
    lstr_t next_line(bool strict = false) noexcept;
    lstr_t split_last(char c, bool strict = false) noexcept;
    lstr_t split_last_any(const lstr_t& set, bool strict = false) noexcept;
    lstr_t split_first_text(const lstr_t& b, bool strict = false) noexcept;
    lstr_t isplit_first_text(const lstr_t& b, bool strict = false) noexcept;
    lstr_t split_last_text(const lstr_t& b, bool strict = false) noexcept;
    lstr_t isplit_last_text(const lstr_t& b, bool strict = false) noexcept;
    size_t skip_fields(size_t n, char c) noexcept; // returns the number of fields not skipped

    // Splitting into containers; the view itself is not changed. An empty set
    // means the white-space set.
    void split_to_list(char c, std::list<lstr_t>& out, bool skip_leading = false) const;
    void split_any_to_list(const lstr_t& set, std::list<lstr_t>& out, bool skip_leading = false) const;
    void split_to_vector(char c, std::vector<lstr_t>& out, bool skip_leading = false) const;
    void split_any_to_vector(const lstr_t& set, std::vector<lstr_t>& out, bool skip_leading = false) const;
    void split_to_deque(char c, std::deque<lstr_t>& out, bool skip_leading = false) const;
    void split_any_to_deque(const lstr_t& set, std::deque<lstr_t>& out, bool skip_leading = false) const;
    void split_to_set(char c, std::set<lstr_t>& out, bool skip_leading = false) const;
    void split_any_to_set(const lstr_t& set, std::set<lstr_t>& out, bool skip_leading = false) const;
    void split_to_strings(char c, std::vector<std::string>& out, bool skip_leading = false) const;
    void split_to_string_list(char c, std::list<std::string>& out, bool skip_leading = false) const;
    void split_to_string_deque(char c, std::deque<std::string>& out, bool skip_leading = false) const;
    void split_to_string_set(char c, std::set<std::string>& out, bool skip_leading = false) const;
    size_t count_tokens_any(const lstr_t& set, bool skip_leading = false) const noexcept;

    // Copies.
    std::string str() const { return len ? std::string(ptr, len) : std::string(); }
    std::string to_upper() const;
    std::string to_lower() const;

    // Number conversions (numbers.cpp); they raise the number-format error.
    int to_int(unsigned radix = 10) const;
    long to_long(unsigned radix = 10) const;
    unsigned long to_ulong(unsigned radix = 10) const;
    long double to_long_double() const;

    // h = h * 31 + byte, from 1125899906842597 (64 bits) or 0 (32 bits).
    uint64_t hash() const noexcept;
    uint32_t hash32() const noexcept;
};

inline bool operator==(const lstr_t& a, const lstr_t& b) noexcept { return a.equals(b); }
inline bool operator<(const lstr_t& a, const lstr_t& b) noexcept { return a.less(b); }

// Blank, TAB, CR, LF, FF and VT.
inline constexpr lstr_t white_space{" \t\r\n\f\v", 6};

// Same as lstr_t::to_ulong.
unsigned long parse_ulong(const lstr_t& text, unsigned radix = 10);

} // namespace runtime
