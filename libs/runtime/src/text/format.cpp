// printf-style formatting, system error texts and hex helpers.
#include "runtime/text/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <new>
#include <system_error>

namespace d_runtime {

namespace {

// Builds strings from printf-style arguments, errno values and raw bytes. The d_runtime entry
// points all end in the va_list form of format, which replaces its output with the result or, on
// failure, with a failure text and, memory permitting, the quoted format. When vsnprintf fails,
// that text comes from errno_text in the runtime half, which passes the system message through
// append_error_code and normalize_error_text.
constexpr std::size_t first_pass_size = 2048;
constexpr std::size_t quoted_format_limit = 1048576;

void append_quoted_format(std::string& out, const char* fmt)
{
    // Null gives an empty quote; a long format is cut at 1048576 bytes.
    const std::size_t length = fmt ? strnlen(fmt, quoted_format_limit) : 0;
    out.append(", format=\"");
    out.append(fmt ? fmt : "", length);
    out.push_back('"');
}

// Steps 1-4: false when vsnprintf failed (out then holds the failure text).
bool format_checked(std::string& out, const char* fmt, va_list args)
{
    va_list first;
    // vsnprintf uses up the list it is given, so each pass works on its own copy and args stays
    // fresh for the second one.
    va_copy(first, args);
    char buffer[first_pass_size];
    int r = std::vsnprintf(buffer, first_pass_size, fmt, first);
    va_end(first);
    // r does not count the terminator: 2047 characters still fit the stack buffer, 2048 need the
    // second pass.
    if (r >= 0 && static_cast<std::size_t>(r) < first_pass_size) {
        out.assign(buffer, static_cast<std::size_t>(r));
        return true;
    }
    if (r >= 0) {
        const std::size_t size = static_cast<std::size_t>(r) + 1;
        out.resize(size);
        va_list second;
        va_copy(second, args);
        r = std::vsnprintf(out.data(), size, fmt, second);
        va_end(second);
        if (r >= 0) {
            // Drops the terminator's byte: r = 3000 gave size 3001 and leaves 3000. Should the
            // second pass report more than the first, size - 1 characters are kept.
            out.resize(static_cast<std::size_t>(r) < size ? static_cast<std::size_t>(r) : size - 1);
            return true;
        }
    }
    std::string text;
    {
        runtime::errno_saver_t saved;
        runtime::errno_text(text, saved.value());
    }
    out.assign("vsnprintf: ");
    out.append(text);
    return false;
}

} // namespace

// A vsnprintf failure and a lack of memory both go on to the second try block, which appends the
// format to the failure text already in out.
void format(std::string& out, const char* fmt, va_list args)
{
    try {
        if (format_checked(out, fmt, args))
            return;
    } catch (const std::bad_alloc&) {
        try {
            out.assign("d_runtime::format: no enough memory to format message");
        } catch (const std::bad_alloc&) {
            // Gives up the old storage first; a single character fits the inline buffer of the
            // common std::string implementations, so it needs no new memory.
            out.clear();
            out.shrink_to_fit();
            out.assign(1, '?');
            return;
        }
    }
    try {
        append_quoted_format(out, fmt);
    } catch (const std::bad_alloc&) {
        out.clear();
        out.shrink_to_fit();
        out.assign(1, '?');
    }
}

void format(std::string& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    format(out, fmt, args);
    va_end(args);
}

void detail::format_one(std::string& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    format(out, fmt, args);
    va_end(args);
}

std::string vformat_string(const char* fmt, va_list args)
{
    std::string out;
    format(out, fmt, args);
    return out;
}

std::string format_string(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out;
    format(out, fmt, args);
    va_end(args);
    return out;
}

std::size_t format_to_buffer(char* buffer, std::size_t size, const char* fmt, ...)
{
    if (size == 0)
        return 0;
    va_list args;
    va_start(args, fmt);
    std::string text;
    format(text, fmt, args);
    va_end(args);
    // Leaves room for the terminator: size 8 and an 11-character text give n = 7. The result is
    // the length stored, not the length needed as with snprintf.
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

} // namespace d_runtime

namespace runtime {

// ---- error texts ------------------------------------------------------------

void normalize_error_text(std::string& text, bool lower_first)
{
    const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
    std::string::size_type w = 0;
    // Compacts in place, as w never passes the character being read. A newline turns into a space
    // before the control test, which would otherwise drop it and join two words.
    for (char c : text) {
        if (c == '\n')
            c = ' ';
        if (ct.is(std::ctype_base::cntrl, c))
            continue;
        text[w++] = c;
    }
    text.resize(w);
    std::string::size_type lead = 0;
    while (lead < text.size() && ct.is(std::ctype_base::space, text[lead]))
        ++lead;
    text.erase(0, lead);
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    // "No such file" becomes "no such file", while "RPC failed" keeps its capitals because its
    // second letter is upper case too.
    if (lower_first && text.size() >= 2 && ct.is(std::ctype_base::upper, text[0]) &&
        !ct.is(std::ctype_base::upper, text[1]))
        text[0] = ct.tolower(text[0]);
}

// With name "errno" and value 2, "No such file or directory" becomes "no such file or directory
// (errno=2)".
void append_error_code(std::string& text, const char* name, std::int64_t value)
{
    normalize_error_text(text, true);
    text.append(" (");
    text.append(name ? name : "");
    text.push_back('=');
    text.append(std::to_string(value));
    text.push_back(')');
}

void errno_text(std::string& out, int error)
{
    errno_saver_t saved;
    out = std::system_category().message(error);
    append_error_code(out, "errno", error);
}

std::string errno_text(int error)
{
    std::string out;
    errno_text(out, error);
    return out;
}

// Takes errno at construction, so the object has to be declared before any call that may change
// errno.
errno_saver_t::errno_saver_t() noexcept : saved_(errno) {}

void errno_saver_t::restore() const noexcept { errno = saved_; }

// The caller's format, with its one "%s", is passed on as it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string format_with_errno(const char* fmt)
{
    errno_saver_t saved;
    const std::string text = errno_text(saved.value());
    return d_runtime::format_string(fmt, text.c_str());
}
#pragma GCC diagnostic pop

// ---- hex and encodings ----------------------------------------------------

void append_hex(std::string& text, const void* bytes, std::size_t count, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    const std::size_t at = text.size();
    text.resize(at + 2 * count);
    // Taken only after resize, which may move the storage; for the same reason bytes must not
    // point into text.
    char* out = text.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        *out++ = digits[p[i] >> 4];
        *out++ = digits[p[i] & 0x0F];
    }
}

std::string to_hex(const void* bytes, std::size_t count, bool upper)
{
    std::string text;
    append_hex(text, bytes, count, upper);
    return text;
}

std::string counted_hex(const void* bytes, std::size_t count, bool hex_count, bool upper)
{
    std::string text;
    if (hex_count) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(count));
        text.append(digits, 16);
    } else {
        text.append(std::to_string(count));
    }
    text.push_back(' ');
    append_hex(text, bytes, count, upper);
    return text;
}

std::string mime_q_word(const void* bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string text = std::to_string(count);
    text.append("b=?ASCII?Q?");
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = p[i];
        if (c == '=') {
            // Doubled, because a single '=' introduces two hex digits: the three bytes 'a', '='
            // and newline give 3b=?ASCII?Q?a===0A?=.
            text.append("==");
        } else if (c >= 0x20 && c <= 0x7E) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back('=');
            text.push_back(digits[c >> 4]);
            text.push_back(digits[c & 0x0F]);
        }
    }
    text.append("?=");
    return text;
}

} // namespace runtime
