/*
 * Searches, compares, cuts and splits text through lstr_t, a pointer and length view whose text
 * need not end in a zero byte. The cutting methods return one piece as a new view and shrink the
 * object to what remains, moving ptr and len but leaving the text itself alone. When the separator
 * is absent, strict keeps the text in the object and returns an empty view; otherwise the whole
 * text becomes the piece. The container methods repeat such cuts on a copy until it is empty.
 * Pieces point into the source text, which has to outlive them unless they are copied into
 * std::string.
 */
#include "runtime/text/lstr.hpp"

#include <cstring>

namespace runtime {

namespace {

// Membership bitmap of a byte set.
struct byte_set {
    // One bit per byte value: the top two bits of the byte pick the word and the low six the bit,
    // so 'A' (65) is bit 1 of bits[1]. A lookup costs the same however large the set is.
    uint64_t bits[4] = {0, 0, 0, 0};
    constexpr explicit byte_set(const lstr_t& set) noexcept
    {
        for (size_t i = 0; i < set.size(); ++i)
            add(static_cast<unsigned char>(set.ptr[i]));
    }
    constexpr void add(unsigned char c) noexcept { bits[c >> 6] |= uint64_t{1} << (c & 63); }
    constexpr bool has(unsigned char c) const noexcept { return (bits[c >> 6] >> (c & 63)) & 1; }
};

// The cast comes first because a plain char can be negative, and a byte such as 0xE9 would then
// index before the table.
inline unsigned char up(char c) noexcept { return ascii_upper_table[static_cast<unsigned char>(c)]; }

inline int sign_of(int d) noexcept { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

bool iequal_bytes(const char* a, const char* b, size_t n) noexcept
{
    // Compared from the back: texts that differ tend to differ at their ends.
    while (n > 0) {
        --n;
        if (up(a[n]) != up(b[n]))
            return false;
    }
    return true;
}

// First index of b in a (folded or not), -1 when absent or b is empty.
int64_t find_text(const lstr_t& a, const lstr_t& b, bool fold) noexcept
{
    if (b.empty() || b.len > a.len)
        return -1;
    const size_t last = a.size() - b.size();
    if (!fold) {
        const char first = b[0];
        for (size_t i = 0; i <= last;) {
            // The search covers just the starts up to last, so the memcmp after a hit stays inside
            // a. For "nan" in "banana" last is 6 - 3 = 3, the first hit is index 2, and "an"
            // matches behind it, giving 2.
            const void* hit = std::memchr(a.ptr + i, first, last - i + 1);
            if (hit == nullptr)
                return -1;
            i = static_cast<size_t>(static_cast<const char*>(hit) - a.ptr);
            if (std::memcmp(a.ptr + i + 1, b.ptr + 1, b.size() - 1) == 0)
                return static_cast<int64_t>(i);
            // Resume one byte after the failed hit, not after the compared part, so that
            // overlapping candidates are still found.
            ++i;
        }
        return -1;
    }
    const unsigned char first = up(b[0]);
    for (size_t i = 0; i <= last; ++i) {
        // memchr looks for a single byte value, but a folded letter has two, so this path tests
        // the first byte itself before the costlier comparison of the tail.
        if (up(a[i]) == first && iequal_bytes(a.ptr + i + 1, b.ptr + 1, b.size() - 1))
            return static_cast<int64_t>(i);
    }
    return -1;
}

// Last index of b in a, -1 when absent or b is empty.
int64_t rfind_text(const lstr_t& a, const lstr_t& b, bool fold) noexcept
{
    if (b.empty() || b.len > a.len)
        return -1;
    // i starts one past the last possible start; testing before decrementing lets index 0 be tried
    // without the unsigned counter wrapping into the loop.
    for (size_t i = a.size() - b.size() + 1; i-- > 0;) {
        if (fold ? iequal_bytes(a.ptr + i, b.ptr, b.size()) : std::memcmp(a.ptr + i, b.ptr, b.size()) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

lstr_t take_all(lstr_t& view) noexcept
{
    lstr_t piece = view;
    view.ptr += view.len;
    view.len = 0;
    return piece;
}

lstr_t split_first_text_impl(lstr_t& view, const lstr_t& b, bool strict, bool fold) noexcept
{
    // An empty separator hands over the whole view even when strict is set.
    if (b.empty())
        return take_all(view);
    const int64_t at = find_text(view, b, fold);
    if (at < 0)
        return strict ? lstr_t() : take_all(view);
    lstr_t piece(view.ptr, static_cast<size_t>(at));
    // The separator belongs to neither part: cutting "key=value" at "=" gives at 3 and skip 4, so
    // the piece is "key" and the view keeps "value".
    const size_t skip = static_cast<size_t>(at) + b.size();
    view.ptr += skip;
    view.len -= skip;
    return piece;
}

lstr_t split_last_text_impl(lstr_t& view, const lstr_t& b, bool strict, bool fold) noexcept
{
    if (b.empty())
        return take_all(view);
    const int64_t at = rfind_text(view, b, fold);
    if (at < 0)
        return strict ? lstr_t() : take_all(view);
    // For "a::b::c" and "::", at is 4 and after is 6: the piece is "c" and the view shrinks to
    // "a::b".
    const size_t after = static_cast<size_t>(at) + b.size();
    lstr_t piece(view.ptr + after, view.size() - after);
    view.len = static_cast<uint64_t>(at);
    return piece;
}

// copy is taken by value, so cutting it down leaves the caller's view as it was. make decides how
// a piece enters the container, which lets one loop serve lists, vectors, deques and sets.
template <class Container, class Make>
void split_by_char(lstr_t copy, char c, bool skip_leading, Container& out, Make make)
{
    if (skip_leading)
        copy.skip(c);
    while (!copy.empty())
        make(out, copy.split_first(c, false));
}

template <class Container, class Make>
void split_by_set(lstr_t copy, const lstr_t& set_arg, bool skip_leading, Container& out, Make make)
{
    // An empty set means white_space here, unlike in skip_any and rstrip_any, where it means there
    // is nothing to strip.
    const lstr_t set = set_arg.empty() ? white_space : set_arg;
    if (skip_leading)
        copy.skip_any(set);
    // A run of separators counts as one, and trailing ones add no empty piece: ";a;;b;" cut at ";"
    // gives "", "a", "b", or just "a", "b" with skip_leading.
    while (!copy.empty())
        make(out, copy.split_first_any(set, false));
}

// The ref variants store views into the split text, so the container must not be read after that
// text is gone; the str variants store std::string copies.
constexpr auto push_ref = [](auto& out, const lstr_t& t) { out.push_back(t); };
constexpr auto insert_ref = [](auto& out, const lstr_t& t) { out.insert(t); };
constexpr auto push_str = [](auto& out, const lstr_t& t) { out.push_back(t.str()); };
constexpr auto insert_str = [](auto& out, const lstr_t& t) { out.insert(t.str()); };

} // namespace

// ---------------------------------------------------------------- comparison

int stricmp(const char* s, const char* t) noexcept
{
    for (;; ++s, ++t) {
        const unsigned char a = up(*s), b = up(*t);
        if (a != b)
            return a < b ? -1 : 1;
        if (a == 0)
            return 0;
    }
}

int strnicmp(const char* s, const char* t, size_t n) noexcept
{
    for (; n > 0; --n, ++s, ++t) {
        const unsigned char a = up(*s), b = up(*t);
        if (a != b)
            return a < b ? -1 : 1;
        if (a == 0)
            return 0;
    }
    return 0;
}

int memicmp(const void* s, const void* t, size_t n) noexcept
{
    const char* a = static_cast<const char*>(s);
    const char* b = static_cast<const char*>(t);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = up(a[i]), y = up(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool lstr_t::equals(const lstr_t& b) const noexcept
{
    if (len != b.len)
        return false;
    // The zero length test also keeps a possibly null pointer away from memcmp, which must not be
    // given one even for zero bytes.
    if (ptr == b.ptr || len == 0)
        return true;
    return std::memcmp(ptr, b.ptr, size()) == 0;
}

bool lstr_t::iequals(const lstr_t& b) const noexcept
{
    if (len != b.len)
        return false;
    if (ptr == b.ptr || len == 0)
        return true;
    return iequal_bytes(ptr, b.ptr, size());
}

int lstr_t::compare(const lstr_t& b) const noexcept
{
    if (ptr == b.ptr && len == b.len)
        return 0;
    // The shared length decides first, and on a tie the shorter text sorts first: "ab" comes
    // before "abc", but "b" after "abc".
    const size_t n = len < b.len ? size() : b.size();
    if (n > 0) {
        const int d = std::memcmp(ptr, b.ptr, n);
        if (d != 0)
            return sign_of(d);
    }
    return len == b.len ? 0 : (len < b.len ? -1 : 1);
}

int lstr_t::icompare(const lstr_t& b) const noexcept
{
    if (ptr == b.ptr && len == b.len)
        return 0;
    const size_t n = len < b.len ? size() : b.size();
    const int d = memicmp(ptr, b.ptr, n);
    if (d != 0)
        return d;
    return len == b.len ? 0 : (len < b.len ? -1 : 1);
}

bool lstr_t::starts_with(const lstr_t& b) const noexcept
{
    return b.len <= len && (b.len == 0 || std::memcmp(ptr, b.ptr, b.size()) == 0);
}

bool lstr_t::istarts_with(const lstr_t& b) const noexcept { return b.len <= len && iequal_bytes(ptr, b.ptr, b.size()); }

bool lstr_t::ends_with(const lstr_t& b) const noexcept
{
    return b.len <= len && (b.len == 0 || std::memcmp(ptr + (len - b.len), b.ptr, b.size()) == 0);
}

bool lstr_t::iends_with(const lstr_t& b) const noexcept
{
    return b.len <= len && iequal_bytes(ptr + (len - b.len), b.ptr, b.size());
}

// ---------------------------------------------------------------- search

int64_t lstr_t::find_char(char c) const noexcept
{
    if (len == 0)
        return -1;
    const void* hit = std::memchr(ptr, c, size());
    return hit ? static_cast<const char*>(hit) - ptr : -1;
}

int64_t lstr_t::rfind_char(char c) const noexcept
{
    if (len == 0)
        return -1;
    const void* hit = ::memrchr(ptr, c, size());
    return hit ? static_cast<const char*>(hit) - ptr : -1;
}

bool lstr_t::shares_any(const lstr_t& b) const noexcept
{
    if (len == 0 || b.len == 0)
        return false;
    // Building the bitmap once replaces a scan of b for each byte of this text.
    const byte_set set(b);
    for (size_t i = 0; i < size(); ++i)
        if (set.has(byte(i)))
            return true;
    return false;
}

int64_t lstr_t::find(const lstr_t& b) const noexcept { return find_text(*this, b, false); }

int64_t lstr_t::ifind(const lstr_t& b) const noexcept { return find_text(*this, b, true); }

bool lstr_t::is_integer(bool no_sign) const noexcept
{
    // A sign is accepted just at index 0, and this flag makes sure a digit follows it: "+5"
    // passes, while "+", "5-" and an empty text fail. The size of the number is not checked.
    bool digit = false;
    for (size_t i = 0; i < size(); ++i) {
        const char c = ptr[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if ((c == '+' || c == '-') && i == 0 && !no_sign) {
            continue;
        } else {
            return false;
        }
    }
    return digit;
}

// ---------------------------------------------------------------- trimming and cutting

void lstr_t::skip_any(const lstr_t& set) noexcept
{
    if (set.empty())
        return;
    const byte_set s(set);
    while (len > 0 && s.has(static_cast<unsigned char>(*ptr)))
        pop_front();
}

void lstr_t::rstrip(char c) noexcept
{
    while (len > 0 && ptr[len - 1] == c)
        --len;
}

void lstr_t::rstrip_any(const lstr_t& set) noexcept
{
    if (set.empty())
        return;
    const byte_set s(set);
    while (len > 0 && s.has(static_cast<unsigned char>(ptr[len - 1])))
        --len;
}

lstr_t lstr_t::take_front(size_t n) noexcept
{
    if (n > len)
        n = size();
    lstr_t piece(ptr, n);
    ptr += n;
    len -= n;
    return piece;
}

lstr_t lstr_t::take_back(size_t n) noexcept
{
    if (n > len)
        n = size();
    // len is lowered first, so ptr + len is then the start of the piece: taking 2 from "abcdef"
    // leaves len at 4 and returns "ef".
    len -= n;
    return lstr_t(ptr + len, n);
}

lstr_t lstr_t::split_first_any(const lstr_t& set, bool strict) noexcept
{
    if (len == 0)
        return lstr_t();
    const byte_set s(set);
    size_t i = 0;
    while (i < size() && !s.has(byte(i)))
        ++i;
    lstr_t piece(ptr, i);
    while (i < size() && s.has(byte(i)))
        ++i;
    // Nothing follows the separators, or there were none. strict then returns an empty view and
    // leaves the text in the object without its trailing separators, so "abc;;" becomes "abc".
    // Otherwise the text is returned and the object ends up empty.
    if (i == size()) {
        if (strict) {
            len = piece.len;
            return lstr_t();
        }
        ptr += i;
        len = 0;
        return piece;
    }
    ptr += i;
    len -= i;
    return piece;
}

// The two characters act as a set, so "\r\n" ends one line and blank lines after it are skipped.
lstr_t lstr_t::next_line(bool strict) noexcept { return split_first_any(lstr_t("\r\n", 2), strict); }

lstr_t lstr_t::split_last(char c, bool strict) noexcept
{
    const int64_t at = rfind_char(c);
    if (at < 0)
        return strict ? lstr_t() : take_all(*this);
    lstr_t piece(ptr + at + 1, size() - static_cast<size_t>(at) - 1);
    len = static_cast<uint64_t>(at);
    return piece;
}

lstr_t lstr_t::split_last_any(const lstr_t& set, bool strict) noexcept
{
    if (len == 0)
        return lstr_t();
    const byte_set s(set);
    size_t i = size();
    while (i > 0 && !s.has(byte(i - 1)))
        --i;
    // The piece is fixed before the loop below steps back over the separators, which belong to
    // neither part: "a;;b" gives "b" and leaves "a".
    lstr_t piece(ptr + i, size() - i);
    while (i > 0 && s.has(byte(i - 1)))
        --i;
    // No text lies before the separators. strict keeps the tail in the object and returns an empty
    // view, so ";;b" becomes "b"; otherwise the tail is returned and the object emptied.
    if (i == 0) {
        if (strict) {
            *this = piece;
            return lstr_t();
        }
        ptr += len;
        len = 0;
        return piece;
    }
    len = i;
    return piece;
}

lstr_t lstr_t::split_first_text(const lstr_t& b, bool strict) noexcept
{
    return split_first_text_impl(*this, b, strict, false);
}

lstr_t lstr_t::isplit_first_text(const lstr_t& b, bool strict) noexcept
{
    return split_first_text_impl(*this, b, strict, true);
}

lstr_t lstr_t::split_last_text(const lstr_t& b, bool strict) noexcept
{
    return split_last_text_impl(*this, b, strict, false);
}

lstr_t lstr_t::isplit_last_text(const lstr_t& b, bool strict) noexcept
{
    return split_last_text_impl(*this, b, strict, true);
}

size_t lstr_t::skip_fields(size_t n, char c) noexcept
{
    while (n > 0) {
        // Leading separators go before a field is counted, so repeated ones form no empty fields.
        skip(c);
        if (len == 0)
            break;
        const void* hit = std::memchr(ptr, c, size());
        const size_t drop = hit ? static_cast<size_t>(static_cast<const char*>(hit) - ptr) + 1 : size();
        ptr += drop;
        len -= drop;
        --n;
    }
    // Number of fields that were missing: skipping 3 in "a b" at ' ' removes two and returns 1.
    return n;
}

// ---------------------------------------------------------------- containers

void lstr_t::split_to_list(char c, std::list<lstr_t>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, push_ref);
}
void lstr_t::split_any_to_list(const lstr_t& set, std::list<lstr_t>& out, bool skip_leading) const
{
    split_by_set(*this, set, skip_leading, out, push_ref);
}
void lstr_t::split_to_vector(char c, std::vector<lstr_t>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, push_ref);
}
void lstr_t::split_any_to_vector(const lstr_t& set, std::vector<lstr_t>& out, bool skip_leading) const
{
    split_by_set(*this, set, skip_leading, out, push_ref);
}
void lstr_t::split_to_deque(char c, std::deque<lstr_t>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, push_ref);
}
void lstr_t::split_any_to_deque(const lstr_t& set, std::deque<lstr_t>& out, bool skip_leading) const
{
    split_by_set(*this, set, skip_leading, out, push_ref);
}
void lstr_t::split_to_set(char c, std::set<lstr_t>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, insert_ref);
}
void lstr_t::split_any_to_set(const lstr_t& set, std::set<lstr_t>& out, bool skip_leading) const
{
    split_by_set(*this, set, skip_leading, out, insert_ref);
}
void lstr_t::split_to_strings(char c, std::vector<std::string>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, push_str);
}
void lstr_t::split_to_string_list(char c, std::list<std::string>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, push_str);
}
void lstr_t::split_to_string_deque(char c, std::deque<std::string>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, push_str);
}
void lstr_t::split_to_string_set(char c, std::set<std::string>& out, bool skip_leading) const
{
    split_by_char(*this, c, skip_leading, out, insert_str);
}

// Runs the same loop as split_by_set, so the result equals the number of pieces
// split_any_to_vector adds for the same arguments.
size_t lstr_t::count_tokens_any(const lstr_t& set_arg, bool skip_leading) const noexcept
{
    const lstr_t set = set_arg.empty() ? white_space : set_arg;
    lstr_t copy = *this;
    if (skip_leading)
        copy.skip_any(set);
    size_t n = 0;
    while (!copy.empty()) {
        copy.split_first_any(set, false);
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------- copies and hashes

std::string lstr_t::to_upper() const
{
    std::string s(size(), '\0');
    for (size_t i = 0; i < size(); ++i)
        s[i] = static_cast<char>(ascii_upper_table[byte(i)]);
    return s;
}

std::string lstr_t::to_lower() const
{
    std::string s(size(), '\0');
    for (size_t i = 0; i < size(); ++i)
        s[i] = static_cast<char>(ascii_lower_table[byte(i)]);
    return s;
}

uint64_t lstr_t::hash() const noexcept
{
    uint64_t h = 1125899906842597ULL;
    for (size_t i = 0; i < size(); ++i)
        h = h * 31 + byte(i);
    return h;
}

uint32_t lstr_t::hash32() const noexcept
{
    // Starts at 0, so an empty text hashes to 0 and "ab" to 97 * 31 + 98 = 3105. Leading zero
    // bytes do not change the result, and overflow wraps by definition.
    uint32_t h = 0;
    for (size_t i = 0; i < size(); ++i)
        h = h * 31 + byte(i);
    return h;
}

} // namespace runtime
