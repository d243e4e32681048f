/*
 * Turns bytes into printable text and back. Blanks, percent signs and bytes outside visible ASCII
 * become sequences that start with '%', and an empty input becomes "%Z" so that it stays visible.
 * One table built at compile time drives the quoting as well as the length and need tests, while
 * decoding has its own switch that must be kept in step with it. The calls for blanks use neither
 * and change only ' ' and '%'. Full quoting and unquoting also add to shared counters while their
 * timing probe is armed.
 */
#include "runtime/text/quote.hpp"

#include <array>
#include <climits>
#include <cstring>

#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/text/format.hpp"

namespace runtime {

namespace quote_stats {
uint64_t quote_calls = 0;
uint64_t quote_bytes = 0;
uint64_t quote_cpu_time = 0;
uint64_t unquote_calls = 0;
uint64_t unquote_bytes = 0;
uint64_t unquote_cpu_time = 0;
} // namespace quote_stats

namespace {

// len is the number of bytes of text in use, 1 to 3. With all three taken there is no terminator,
// so text must not be read as a C string.
struct entry_t {
    unsigned char len;
    char text[3];
};

constexpr char upper_hex(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

// A byte such as 'a' stays itself, 0x0A becomes "%0A" (high half 0, low half 10, hence 'A') and
// 0xFF becomes "%FF". '%' must be tested before the visible range, which contains it, or it would
// pass unescaped and decoding would be ambiguous.
constexpr std::array<entry_t, 256> make_table()
{
    std::array<entry_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        if (b == ' ') {
            t[b] = {2, {'%', 'S', 0}};
        } else if (b == '%') {
            t[b] = {2, {'%', 'P', 0}};
        } else if (b >= 0x21 && b <= 0x7E) {
            t[b] = {1, {static_cast<char>(b), 0, 0}};
        } else {
            t[b] = {3, {'%', upper_hex(b >> 4), upper_hex(b & 15)}};
        }
    }
    return t;
}

constexpr std::array<entry_t, 256> table = make_table();

// Ends a timed section on every way out.
struct probe_scope_t {
    cpu_time_probe_t probe;
    probe_scope_t(uint64_t* time, uint64_t* calls, uint64_t* bytes, size_t count) noexcept : probe(time)
    {
        // The counters move only while the probe is armed; count is the size of the input, not of
        // the result.
        if (probe.armed) {
            atomic_inc(*calls);
            atomic_add(*bytes, count);
        }
    }
    ~probe_scope_t() { cpu_time_scope_end(probe); }
    probe_scope_t(const probe_scope_t&) = delete;
    probe_scope_t& operator=(const probe_scope_t&) = delete;
};

// Quotes in[i..) into out. The chunked form stops once `limit` output bytes
// are passed and needs room for limit + 3 bytes (every table entry is copied
// whole, three bytes, before the cursor advances by its length); the exact
// form writes only what it produces and stops at the end of the input.
template <bool chunked> size_t quote_some(const unsigned char* in, size_t n, size_t& i, char* out, size_t limit)
{
    char* o = out;
    while (i < n && (!chunked || static_cast<size_t>(o - out) <= limit)) {
        const unsigned char b = in[i];
        // The look-ahead reads the input and not the chunk, so a pair is never split between two
        // chunks. A lone CR, also one that ends the input, goes through the table and becomes
        // "%0D".
        if (b == '\r' && i + 1 < n && in[i + 1] == '\n') {
            o[0] = '%';
            o[1] = 'L';
            o += 2;
            i += 2;
            continue;
        }
        // A comma alone is plain text. Folding the pair gives 2 bytes instead of the 3 of ",%S".
        if (b == ',' && i + 1 < n && in[i + 1] == ' ') {
            o[0] = '%';
            o[1] = 'M';
            o += 2;
            i += 2;
            continue;
        }
        const entry_t& e = table[b];
        if (e.len == 1) {
            *o++ = static_cast<char>(b);
        } else if (chunked) {
            std::memcpy(o, e.text, 3);
            o += e.len;
        } else {
            memcpy_advance(o, e.text, e.len);
        }
        ++i;
    }
    return static_cast<size_t>(o - out);
}

inline int printed_length(const lstr_t& text) noexcept
{
    return text.len > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.len);
}

} // namespace

void quote(const void* bytes, size_t count, std::string& out)
{
    probe_scope_t scope(&quote_stats::quote_cpu_time, &quote_stats::quote_calls, &quote_stats::quote_bytes, count);
    if (count == 0) {
        out.append("%Z", 2);
        return;
    }
    // Quoted text is never shorter than its input, so at least this much is needed; longer results
    // grow the string chunk by chunk.
    out.reserve(out.size() + count);
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    constexpr size_t chunk = 4096;
    char buffer[chunk + 8];
    size_t i = 0;
    // i carries the input position from chunk to chunk. Each call consumes at least one byte, so
    // the loop ends.
    while (i < count) {
        const size_t n = quote_some<true>(in, count, i, buffer, chunk);
        out.append(buffer, n);
    }
}

void quote_append(const void* bytes, size_t count, std::string& out) { quote(bytes, count, out); }

// The caller supplies the room: up to 3 * count bytes, or 2 when count is 0. No terminator is
// written, so the returned length marks the end.
size_t quote_to_buffer(const void* bytes, size_t count, char* buffer)
{
    probe_scope_t scope(&quote_stats::quote_cpu_time, &quote_stats::quote_calls, &quote_stats::quote_bytes, count);
    if (count == 0) {
        char* o = buffer;
        memcpy_advance(o, "%Z", 2);
        return 2;
    }
    size_t i = 0;
    return quote_some<false>(static_cast<const unsigned char*>(bytes), count, i, buffer, 0);
}

// Adds up the entries of single bytes without folding pairs, so the result is an upper bound: CR
// LF counts 6 here, while quoting writes the 2 bytes of "%L".
size_t quoted_length(const lstr_t& text) noexcept
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i)
        n += table[text.byte(i)].len;
    return n == 0 ? 2 : n;
}

bool needs_quoting(const lstr_t& text) noexcept
{
    if (text.empty())
        return true;
    // Single bytes cover the pairs too: CR and the space after a comma both have entries longer
    // than 1.
    for (size_t i = 0; i < text.size(); ++i)
        if (table[text.byte(i)].len > 1)
            return true;
    return false;
}

void unquote(const lstr_t& view, std::string& out)
{
    out.clear();
    unquote_append(view, out);
}

void unquote_append(const lstr_t& view, std::string& out)
{
    probe_scope_t scope(&quote_stats::unquote_cpu_time, &quote_stats::unquote_calls, &quote_stats::unquote_bytes,
                        view.size());
    if (view.empty() || (view.len == 2 && view[0] == '%' && view[1] == 'Z'))
        return;
    // Most parameters hold no sequence at all: they are their own bytes.
    if (!std::memchr(view.ptr, '%', view.len)) {
        out.append(view.ptr, view.len);
        return;
    }
    // No sequence yields more bytes than it has, so the view's length suffices;
    // the text is cut to what was decoded at the end or before a fault.
    const size_t before = out.size();
    out.resize(before + view.size());
    char* const first = out.data() + before;
    char* o = first;
    const char* p = view.ptr;
    const char* const end = view.ptr + view.len;
    auto cut = [&] { out.resize(before + static_cast<size_t>(o - first)); };
    const int shown = printed_length(view);
    while (p < end) {
        if (*p != '%') {
            *o++ = *p++;
            continue;
        }
        const char* const pct = p;
        if (pct + 1 == end) {
            cut();
            exceptions_namespace::raise_quoted_format_exception("single %% at end: \"%.*s\"", shown, view.ptr);
        }
        // Assumes a sequence of two bytes; the hex form below sets p to pct + 3 itself.
        p = pct + 2;
        switch (pct[1]) {
        case 'P':
            *o++ = '%';
            continue;
        case 'S':
            *o++ = ' ';
            continue;
        case 'R':
            *o++ = '\r';
            continue;
        case 'N':
            *o++ = '\n';
            continue;
        case 'T':
            *o++ = '\t';
            continue;
        case 'L':
            *o++ = '\r';
            *o++ = '\n';
            continue;
        case 'M':
            *o++ = ',';
            *o++ = ' ';
            continue;
        default:
            break;
        }
        // Hex needs two digits, so pct[2] may be read only after this test; a final "%4" fails
        // here.
        if (pct + 2 == end) {
            cut();
            exceptions_namespace::raise_quoted_format_exception("single char after %%: \"%.*s\"", shown, view.ptr);
        }
        const int hi = hex_digit_value(pct[1]);
        const int lo = hex_digit_value(pct[2]);
        if (hi < 0 || lo < 0) {
            cut();
            exceptions_namespace::raise_quoted_format_exception("invalid quoted string \"%.*s\" at %lu", shown,
                                                                view.ptr,
                                                                static_cast<unsigned long>(pct - view.ptr + 3));
        }
        *o++ = static_cast<char>(hi * 16 + lo);
        p = pct + 3;
    }
    cut();
}

// Consumes the caller's view, which is empty afterwards. Control bytes and commas pass unchanged.
std::string quote_blanks(lstr_t& view)
{
    std::string out;
    if (view.empty()) {
        out.assign("%Z", 2);
        return out;
    }
    out.reserve(view.size());
    while (!view.empty()) {
        const char c = view[0];
        view.pop_front();
        if (c == ' ') {
            out.append("%S", 2);
        } else if (c == '%') {
            out.append("%P", 2);
        } else {
            out += c;
        }
    }
    return out;
}

// The named parameter is an lvalue, so this calls the overload above and not itself.
std::string quote_blanks(lstr_t&& view) { return quote_blanks(view); }

// Reports no format errors, unlike unquote: an unknown sequence such as "%41" stays as it is, and
// a final '%' is kept.
std::string unquote_blanks(const lstr_t& view)
{
    std::string out;
    if (view.len == 2 && view[0] == '%' && view[1] == 'Z')
        return out;
    out.reserve(view.size());
    for (size_t i = 0; i < view.size(); ++i) {
        const char c = view[i];
        if (c != '%') {
            out += c;
        } else if (i + 1 == view.size()) {
            out += '%';
        } else {
            const char next = view[++i];
            if (next == 'S') {
                out += ' ';
            } else if (next == 'P') {
                out += '%';
            } else {
                out += '%';
                out += next;
            }
        }
    }
    return out;
}

} // namespace runtime
