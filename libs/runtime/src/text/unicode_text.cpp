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
    // A name ICU cannot canonicalize, or one that does not fit, is used exactly as given.
    if (status > U_ZERO_ERROR || n >= static_cast<int32_t>(sizeof(canonical)))
        return locale_name;
    return std::string(canonical, static_cast<std::size_t>(n));
}

// Full case mapping; false when ICU could not map (the caller keeps its input).
bool map_units(u16string_t& out, const char16_t* units, int32_t count, case_mapping_t mapping,
               const std::string& locale)
{
    // Full case mapping can lengthen text, for example "ß" becomes "SS" in upper case. The 8 extra
    // units absorb a few such cases without a second pass.
    out.resize(static_cast<std::size_t>(count) + 8);
    // The second attempt has the exact size ICU asked for. Twenty "ß" start with 28 units,
    // overflow with a needed length of 40, and then fit exactly. On a false return the contents of
    // out are meaningless.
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

// Decodes from ICU's default charset, applies fn to the UTF-16 text and encodes the result back to
// the same charset.
std::string local_form(text_view_t text, u16string_t (*fn)(const u16string_t&))
{
    u16string_t units;
    to_utf16(units, text.ptr, text.len);
    return from_utf16(fn(units));
}

// Closes the iterator on every way out of a scope, including when check_status() throws after
// ubrk_open(). It must not be copied, as both copies would close the same iterator.
struct break_iterator_t {
    UBreakIterator* it = nullptr;
    ~break_iterator_t()
    {
        if (it)
            ubrk_close(it);
    }
};

// Returns index itself when it is a boundary, otherwise the nearest boundary before it, or 0 when
// there is none. Positions are UTF-16 units. For "hello world" and index 8 both line and word
// breaks give 6; for index 5 a word break gives 5, but a line break gives 0, since a line may
// break only after the space.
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

// Byte length of the UTF-8 character at p (avail > 0 bytes from p): a well-formed sequence's
// length, or for an ill-formed one the length of its longest start that a well-formed sequence
// could have (at least 1 byte), which counts as one character of that length.
std::size_t utf8_step(const unsigned char* p, std::size_t avail)
{
    const unsigned char c = p[0];
    // The number of continuation bytes the lead byte calls for. Bytes that cannot start a sequence
    // get 0, so the loop below does not run and the step is 1.
    const std::size_t need = c < 0x80 ? 0
        : (c >= 0xC2 && c <= 0xDF)    ? 1
        : (c >= 0xE0 && c <= 0xEF)    ? 2
        : (c >= 0xF0 && c <= 0xF4)    ? 3
                                      : 0;
    // The second byte's range in the well-formed table; later bytes are 80..BF.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    std::size_t n = 1;
    // The length test comes before p[n] is read, which keeps the loop inside the text. The
    // narrowed range holds for the second byte only and is widened after it: E2 82 41 stops at 41
    // with a step of 2, while E0 80 stops at once with a step of 1.
    while (n <= need && n < avail && p[n] >= lo && p[n] <= hi) {
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return n;
}

// The code point of the character of `step` bytes at p (utf8_step): U+FFFD for an ill-formed one.
char32_t utf8_code_point(const unsigned char* p, std::size_t step)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return c;
    // Continuation bytes and C0, C1 also fall into the length 2 case here; the next test sorts
    // them out by the lead byte. A step shorter than the length means the sequence broke off. The
    // byte ranges need no further check, because utf8_step() has tested them.
    const std::size_t length = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
    if (c < 0xC2 || c > 0xF4 || step != length)
        return 0xFFFD;
    // The shift leaves only the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and
    // 4. For E2 82 AC this starts with 2, then gives 82 and finally 20AC in hex.
    char32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (p[k] & 0x3F);
    return cp;
}

} // namespace

// The result may differ in length from the input, and the input is returned unchanged when ICU
// reports an error. The locale matters: under Turkish rules "i" becomes a dotted capital letter.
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
    // to_upper is overloaded, and the cast selects the UTF-16 version to hand over as a function
    // pointer.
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
    // A surrogate pair is one character and has to be mapped as a whole; an unpaired surrogate is
    // taken as a single unit.
    std::size_t first = U16_IS_LEAD(text[0]) && text.size() > 1 && U16_IS_TRAIL(text[1]) ? 2 : 1;
    u16string_t mapped;
    if (!map_units(mapped, text.data(), static_cast<int32_t>(first), mapping, locale_for(locale_name)) ||
        mapped.empty())
        return text;
    // The mapped part may be longer than what it replaces, so the rest is appended rather than
    // written over: "ßa" becomes "SSa" with the upper mapping.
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

// This and the four tests below take a whole code point. A caller holding UTF-16 must join a
// surrogate pair first, or the lone half is what gets classified.
bool is_print(int32_t code_point) { return u_isprint(code_point) != 0; }
bool is_cntrl(int32_t code_point) { return u_iscntrl(code_point) != 0; }
bool is_upper(int32_t code_point) { return u_isupper(code_point) != 0; }
bool is_lower(int32_t code_point) { return u_islower(code_point) != 0; }
bool is_space(int32_t code_point) { return u_isspace(code_point) != 0; }

int compare_nocase(const char16_t* a, const char16_t* b)
{
    return collate(u16_view_t(a, a ? u_strlen(a) : 0), u16_view_t(b, b ? u_strlen(b) : 0), 1, nullptr);
}

// n limits the bytes read from each side, and reading also stops at a zero byte. It does not count
// characters, so a limit inside a multibyte character hands an incomplete sequence to the decoder.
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

// Here n counts UTF-16 units, and the views point straight at the caller's text without copying
// it. Null is measured as empty.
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

// Computes one sort key per text and compares only keys, so the collation rules are applied once
// per text and not once per comparison. Texts with equal keys, such as "a" and "A" when case is
// ignored, end up in no guaranteed order, because std::sort is not stable.
void sort(std::vector<u16string_t>& texts, bool ignore_case, const char* locale_name)
{
    if (texts.size() < 2)
        return;
    collator_t collator(locale_name, ignore_case ? 1 : 2);
    struct record_t {
        std::vector<uint8_t> key;
        u16string_t text;
    };
    // Created at full size up front, so the pointers kept in order stay valid. Sorting then swaps
    // pointers and leaves keys and texts in place.
    std::vector<record_t> records(texts.size());
    std::vector<record_t*> order;
    order.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        record_t& r = records[i];
        r.text = std::move(texts[i]);
        r.key.resize(64);
        int32_t n = ucol_getSortKey(collator.get(), r.text.data(), static_cast<int32_t>(r.text.size()), r.key.data(),
                                    static_cast<int32_t>(r.key.size()));
        // ICU returns the full key length even when the key did not fit, so one retry with that
        // size is enough. The length includes the terminating zero.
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
        // A sort key has no zero byte except its terminator, so strcmp() sees the whole key and
        // its order is the collation order.
        return std::strcmp(reinterpret_cast<const char*>(a->key.data()), reinterpret_cast<const char*>(b->key.data())) <
            0;
    });
    for (std::size_t i = 0; i < order.size(); ++i)
        texts[i] = std::move(order[i]->text);
}

// count is both input and output: the graphemes wanted and, on return, the number actually passed.
// For "e", U+0301, "x" a count of 1 returns begin + 2, while a count of 5 returns begin + 3 and
// sets count to 2.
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
        // Iterator positions are relative to begin. The last one reached is kept, because
        // UBRK_DONE is not a usable position.
        last = b;
        ++passed;
    }
    count = passed;
    return begin + last;
}

// Returns the largest grapheme boundary, in bytes, that does not exceed the limit. For the bytes
// 61 65 CC 81 62 a limit of 3 falls inside the accent, so the result is 1 and the "e" goes with
// it; a limit of 4 is a boundary and is returned as it is. The result is 0 when the first grapheme
// alone is longer than the limit.
std::size_t utf8_grapheme_cut(text_view_t utf8_text, std::size_t limit)
{
    const std::size_t len = utf8_text.len > 0 ? static_cast<std::size_t>(utf8_text.len) : 0;
    if (limit == 0)
        return 0;
    // Past this point the limit is less than len, so the decoding loop, which runs only while end
    // <= limit, always has at least one byte left for utf8_step().
    if (limit >= len)
        return len;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8_text.ptr);
    // The prefix ends after the character that holds the byte at the limit: one that starts there
    // shows whether the limit is a boundary, and one the limit falls inside is cut before. An
    // ill-formed sequence is one character of its own length, decoded as U+FFFD.
    u16string_t units;
    units.reserve(limit + 1);
    std::size_t end = 0;
    while (end <= limit) {
        const std::size_t step = utf8_step(p + end, len - end);
        const char32_t cp = utf8_code_point(p + end, step);
        if (cp > 0xFFFF) {
            units.push_back(static_cast<char16_t>(U16_LEAD(cp)));
            units.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
        end += step;
    }
    break_iterator_t bi;
    UErrorCode status = U_ZERO_ERROR;
    bi.it = ubrk_open(UBRK_CHARACTER, uloc_getDefault(), units.data(), static_cast<int32_t>(units.size()), &status);
    check_status(status);
    // Boundaries in UTF-16 units, translated to byte offsets by stepping over the same characters.
    // The last boundary is the prefix's end, past the limit.
    std::size_t unit = 0, offset = 0, prev_offset = 0;
    for (int32_t b = ubrk_next(bi.it); b != UBRK_DONE; b = ubrk_next(bi.it)) {
        // Both counters carry on from the previous boundary, so the prefix is walked only once
        // more. The steps must match those of the decoding loop, or units and bytes would drift
        // apart.
        while (unit < static_cast<std::size_t>(b) && offset < end) {
            const std::size_t step = utf8_step(p + offset, len - offset);
            unit += utf8_code_point(p + offset, step) > 0xFFFF ? 2 : 1;
            offset += step;
        }
        if (offset == limit)
            return limit;
        // The grapheme that ends here runs across the limit, so the cut goes back to where it
        // began.
        if (offset > limit)
            return prev_offset;
        prev_offset = offset;
    }
    return prev_offset;
}

int32_t line_break_before(u16_view_t text, int32_t index) { return break_at_or_before(text, index, UBRK_LINE); }
int32_t word_break_before(u16_view_t text, int32_t index) { return break_at_or_before(text, index, UBRK_WORD); }

} // namespace local
} // namespace unicode
