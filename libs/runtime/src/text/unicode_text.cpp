// Case mapping, comparisons, sorting and text boundaries over ICU.
#include "runtime/text/unicode_text.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace unicode {
namespace local {

namespace {

// The locale a form works for: the canonical form of a given name, or
// ICU's default locale.
std::string locale_for(const char* locale_name)
{
    if (!locale_name)
        return uloc_getDefault();
    char canonical[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uloc_canonicalize(locale_name, canonical, sizeof(canonical), &status);
    if (status > U_ZERO_ERROR || n >= static_cast<int32_t>(sizeof(canonical)))
        return locale_name;
    return std::string(canonical, static_cast<std::size_t>(n));
}

// Full case mapping; false when ICU could not map (the caller keeps its input).
bool map_units(u16string_t& out, const char16_t* units, int32_t count, case_mapping_t mapping,
               const std::string& locale)
{
    out.resize(static_cast<std::size_t>(count) + 8);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = mapping == case_mapping_t::upper
            ? u_strToUpper(out.data(), static_cast<int32_t>(out.size()), units, count, locale.c_str(), &status)
            : u_strToLower(out.data(), static_cast<int32_t>(out.size()), units, count, locale.c_str(), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (status > U_ZERO_ERROR && status != U_STRING_NOT_TERMINATED_WARNING)
            return false;
        out.resize(static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

std::string local_form(text_view_t text, u16string_t (*fn)(const u16string_t&))
{
    u16string_t units;
    to_utf16(units, text.ptr, text.len);
    return from_utf16(fn(units));
}

struct break_iterator_t {
    UBreakIterator* it = nullptr;
    ~break_iterator_t()
    {
        if (it)
            ubrk_close(it);
    }
};

int32_t break_at_or_before(u16_view_t text, int32_t index, UBreakIteratorType type)
{
    break_iterator_t bi;
    UErrorCode status = U_ZERO_ERROR;
    bi.it = ubrk_open(type, uloc_getDefault(), text.ptr, text.len, &status);
    check_status(status);
    if (ubrk_isBoundary(bi.it, index))
        return index;
    int32_t b = ubrk_preceding(bi.it, index);
    return b == UBRK_DONE ? 0 : b;
}

// Byte length of the UTF-8 character at p: its well-formed length, or 1.
std::size_t utf8_step(const unsigned char* p, std::size_t avail)
{
    unsigned char c = p[0];
    std::size_t need = c < 0x80    ? 0
        : (c >= 0xC2 && c <= 0xDF) ? 1
        : (c >= 0xE0 && c <= 0xEF) ? 2
        : (c >= 0xF0 && c <= 0xF4) ? 3
                                   : 99;
    if (need == 0 || need == 99)
        return 1;
    if (need >= avail)
        return 1;
    // Check second-byte ranges of the well-formed table.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
        lo = 0xA0;
    if (c == 0xED)
        hi = 0x9F;
    if (c == 0xF0)
        lo = 0x90;
    if (c == 0xF4)
        hi = 0x8F;
    if (p[1] < lo || p[1] > hi)
        return 1;
    for (std::size_t k = 2; k <= need; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF)
            return 1;
    return need + 1;
}

} // namespace

u16string_t map_case(const u16string_t& text, case_mapping_t mapping, const char* locale_name)
{
    if (text.empty())
        return {};
    u16string_t out;
    if (!map_units(out, text.data(), static_cast<int32_t>(text.size()), mapping, locale_for(locale_name)))
        return text;
    return out;
}

u16string_t to_upper(const u16string_t& text) { return map_case(text, case_mapping_t::upper, nullptr); }
u16string_t to_lower(const u16string_t& text) { return map_case(text, case_mapping_t::lower, nullptr); }
std::string to_upper(text_view_t local_text)
{
    return local_form(local_text, static_cast<u16string_t (*)(const u16string_t&)>(&to_upper));
}
std::string to_lower(text_view_t local_text)
{
    return local_form(local_text, static_cast<u16string_t (*)(const u16string_t&)>(&to_lower));
}

u16string_t map_first_case(const u16string_t& text, case_mapping_t mapping, const char* locale_name)
{
    if (text.empty())
        return text;
    std::size_t first = U16_IS_LEAD(text[0]) && text.size() > 1 && U16_IS_TRAIL(text[1]) ? 2 : 1;
    u16string_t mapped;
    if (!map_units(mapped, text.data(), static_cast<int32_t>(first), mapping, locale_for(locale_name)) ||
        mapped.empty())
        return text;
    return mapped + text.substr(first);
}

u16string_t upper_first(const u16string_t& text) { return map_first_case(text, case_mapping_t::upper, nullptr); }
u16string_t lower_first(const u16string_t& text) { return map_first_case(text, case_mapping_t::lower, nullptr); }
std::string upper_first(text_view_t local_text)
{
    return local_form(local_text, static_cast<u16string_t (*)(const u16string_t&)>(&upper_first));
}
std::string lower_first(text_view_t local_text)
{
    return local_form(local_text, static_cast<u16string_t (*)(const u16string_t&)>(&lower_first));
}

bool is_print(int32_t code_point) { return u_isprint(code_point) != 0; }
bool is_cntrl(int32_t code_point) { return u_iscntrl(code_point) != 0; }
bool is_upper(int32_t code_point) { return u_isupper(code_point) != 0; }
bool is_lower(int32_t code_point) { return u_islower(code_point) != 0; }
bool is_space(int32_t code_point) { return u_isspace(code_point) != 0; }

int compare_nocase(const char16_t* a, const char16_t* b)
{
    return collate(u16_view_t(a, a ? u_strlen(a) : 0), u16_view_t(b, b ? u_strlen(b) : 0), 1, nullptr);
}

int compare_nocase(const char* a, const char* b, std::size_t n)
{
    auto measure = [n](const char* s) {
        std::size_t k = 0;
        if (s)
            while (k < n && s[k])
                ++k;
        return static_cast<int32_t>(k);
    };
    u16string_t ua, ub;
    to_utf16(ua, a, measure(a));
    to_utf16(ub, b, measure(b));
    return collate(u16_view_t(ua), u16_view_t(ub), 1, nullptr);
}

int compare_nocase(const char16_t* a, const char16_t* b, std::size_t n)
{
    auto measure = [n](const char16_t* s) {
        std::size_t k = 0;
        if (s)
            while (k < n && s[k])
                ++k;
        return static_cast<int32_t>(k);
    };
    return collate(u16_view_t(a, measure(a)), u16_view_t(b, measure(b)), 1, nullptr);
}

int compare_nocase(u16_view_t a, u16_view_t b, const char* locale_name) { return collate(a, b, 1, locale_name); }
int compare_nocase(u16_view_t a, u16_view_t b) { return collate(a, b, 1, nullptr); }
int compare_case(u16_view_t a, u16_view_t b, const char* locale_name) { return collate(a, b, 2, locale_name); }
int compare_case(u16_view_t a, u16_view_t b) { return collate(a, b, 2, nullptr); }

void sort(std::vector<u16string_t>& texts, bool ignore_case, const char* locale_name)
{
    if (texts.size() < 2)
        return;
    collator_t collator(locale_name, ignore_case ? 1 : 2);
    struct record_t {
        std::vector<uint8_t> key;
        u16string_t text;
    };
    std::vector<record_t> records(texts.size());
    std::vector<record_t*> order;
    order.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        record_t& r = records[i];
        r.text = std::move(texts[i]);
        r.key.resize(64);
        int32_t n = ucol_getSortKey(collator.get(), r.text.data(), static_cast<int32_t>(r.text.size()), r.key.data(),
                                    static_cast<int32_t>(r.key.size()));
        if (n > static_cast<int32_t>(r.key.size())) {
            r.key.resize(static_cast<std::size_t>(n));
            n = ucol_getSortKey(collator.get(), r.text.data(), static_cast<int32_t>(r.text.size()), r.key.data(),
                                static_cast<int32_t>(r.key.size()));
        }
        if (n <= 0)
            throw icu_exception("U_INTERNAL_PROGRAM_ERROR");
        r.key.resize(static_cast<std::size_t>(n));
        order.push_back(&r);
    }
    std::sort(order.begin(), order.end(), [](const record_t* a, const record_t* b) {
        return std::strcmp(reinterpret_cast<const char*>(a->key.data()), reinterpret_cast<const char*>(b->key.data())) <
            0;
    });
    for (std::size_t i = 0; i < order.size(); ++i)
        texts[i] = std::move(order[i]->text);
}

const char16_t* advance_graphemes(const char16_t* begin, const char16_t* end, std::size_t& count)
{
    if (count == 0 || begin >= end) {
        count = 0;
        return begin;
    }
    break_iterator_t bi;
    UErrorCode status = U_ZERO_ERROR;
    bi.it = ubrk_open(UBRK_CHARACTER, uloc_getDefault(), begin, static_cast<int32_t>(end - begin), &status);
    check_status(status);
    std::size_t passed = 0;
    int32_t last = 0;
    while (passed < count) {
        int32_t b = ubrk_next(bi.it);
        if (b == UBRK_DONE)
            break;
        last = b;
        ++passed;
    }
    count = passed;
    return begin + last;
}

std::size_t utf8_grapheme_cut(text_view_t utf8_text, std::size_t limit)
{
    std::size_t len = utf8_text.len > 0 ? static_cast<std::size_t>(utf8_text.len) : 0;
    if (limit == 0)
        return 0;
    if (limit >= len)
        return len;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8_text.ptr);
    // Extend the prefix over the character that starts at the limit.
    std::size_t end = limit + 1;
    unsigned char lead = p[limit];
    if (lead >= 0xC2 && lead <= 0xF4) {
        std::size_t need = lead <= 0xDF ? 1 : lead <= 0xEF ? 2 : 3;
        for (std::size_t k = 0; k < need && end < len && p[end] >= 0x80 && p[end] <= 0xBF; ++k)
            ++end;
    }
    // A limit inside a well-formed character: the prefix takes that whole character, so that no
    // boundary falls inside it and the cut comes before it.
    for (std::size_t start = limit; start > 0 && limit - start < 3;) {
        --start;
        if (p[start] >= 0x80 && p[start] <= 0xBF)
            continue;
        const std::size_t step = utf8_step(p + start, len - start);
        if (start + step > limit)
            end = start + step;
        break;
    }
    u16string_t units;
    utf8_to_utf16(units, utf8_text.ptr, static_cast<int32_t>(end));
    break_iterator_t bi;
    UErrorCode status = U_ZERO_ERROR;
    bi.it = ubrk_open(UBRK_CHARACTER, uloc_getDefault(), units.data(), static_cast<int32_t>(units.size()), &status);
    check_status(status);
    int32_t prev = 0;
    std::size_t offset = 0, prev_offset = 0;
    for (int32_t b = ubrk_next(bi.it); b != UBRK_DONE; b = ubrk_next(bi.it)) {
        // Code points between the previous boundary and this one.
        std::size_t code_points = 0;
        for (int32_t i = prev; i < b; ++i)
            if (!(U16_IS_TRAIL(units[static_cast<std::size_t>(i)]) && i > prev &&
                  U16_IS_LEAD(units[static_cast<std::size_t>(i) - 1])))
                ++code_points;
        for (std::size_t k = 0; k < code_points && offset < end; ++k)
            offset += utf8_step(p + offset, end - offset);
        if (offset == limit)
            return limit;
        if (offset > limit)
            return prev_offset;
        prev = b;
        prev_offset = offset;
    }
    return len;
}

int32_t line_break_before(u16_view_t text, int32_t index) { return break_at_or_before(text, index, UBRK_LINE); }
int32_t word_break_before(u16_view_t text, int32_t index) { return break_at_or_before(text, index, UBRK_WORD); }

} // namespace local
} // namespace unicode
