// printf-style formatting into strings, system error texts and hex helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace d_runtime {

// Replaces the content of `out` with the formatted text.  Never raises for a
// bad format or a failing vsnprintf: the failure becomes the text
// "vsnprintf: <errno text>, format=\"<format>\"".  Short texts (below 2048
// bytes) are formatted in one pass.
void format(std::string& out, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
void format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

namespace detail {
void format_one(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}

// A single literal 0 (or NULL, nullptr) after the format would otherwise pick
// the va_list overload above (a null pointer constant converts to va_list on
// most ABIs); these two route such calls to the variadic form.  Where va_list
// is a plain `char*` (64-bit PowerPC), a lone non-const `char*` argument also
// selects the va_list form: pass it as `const char*`.
// They forward the caller's format unchanged, so they cannot be checked here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
requires std::is_integral_v<T>
inline void format(std::string& out, const char* fmt, T value) { detail::format_one(out, fmt, value); }
inline void format(std::string& out, const char* fmt, std::nullptr_t)
{
    detail::format_one(out, fmt, static_cast<void*>(nullptr));
}
#pragma GCC diagnostic pop

// A new string with the formatted text.
std::string vformat_string(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
std::string format_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats with `format` and copies min(length, size - 1) bytes into the
// buffer followed by a NUL; returns the number of bytes copied.  Size 0 writes
// nothing and returns 0.
std::size_t format_to_buffer(char* buffer, std::size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace d_runtime

namespace runtime {

// ---- system error texts ---------------------------------------------------

// Tidies a system message in place: LF becomes a blank, control characters
// are dropped, leading white space and trailing '.'/' ' are removed and, with
// lower_first, "Permission denied" becomes "permission denied" (a text that
// begins with two capitals keeps them).
void normalize_error_text(std::string& text, bool lower_first);

// Normalises `text` (lower_first set) and appends " (<name>=<value>)".
void append_error_code(std::string& text, const char* name, std::int64_t value);

// «no such file or directory (errno=2)».  errno is left unchanged.
std::string errno_text(int error);
void errno_text(std::string& out, int error);

// Keeps errno intact while a message is built.
class errno_saver_t {
public:
    errno_saver_t() noexcept;
    ~errno_saver_t() { restore(); }
    errno_saver_t(const errno_saver_t&) = delete;
    errno_saver_t& operator=(const errno_saver_t&) = delete;
    void restore() const noexcept;
    int value() const noexcept { return saved_; }

private:
    int saved_;
};

// Formats `fmt`, whose single "%s" is filled with the text of the current
// errno; errno is the same after the call.
std::string format_with_errno(const char* fmt);

// ---- hex and encodings ----------------------------------------------------

// Two hex digits per byte, high nibble first.
void append_hex(std::string& text, const void* bytes, std::size_t count, bool upper);
std::string to_hex(const void* bytes, std::size_t count, bool upper);
// "<count> <hex>"; the count in decimal or, with hex_count, as exactly 16
// upper-case hex digits.
std::string counted_hex(const void* bytes, std::size_t count, bool hex_count, bool upper);

namespace detail {
inline constexpr signed char hex_values[55] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,                  // '0'..'9'
                                               -1, -1, -1, -1, -1, -1, -1,                             // ':'..'@'
                                               10, 11, 12, 13, 14, 15,                                 // 'A'..'F'
                                               -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 'G'..'T'
                                               -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,         // 'U'..'`'
                                               10, 11, 12, 13, 14, 15};                                // 'a'..'f'
}

// 0..15 for a hex digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) noexcept
{
    const unsigned index = static_cast<unsigned char>(static_cast<unsigned char>(c) - '0');
    return index > 54 ? -1 : detail::hex_values[index];
}

// An encoded word: "<n>b=?ASCII?Q?" then the bytes ('=' doubled, other bytes
// outside 0x20..0x7E as "=XX"), then "?=".
std::string mime_q_word(const void* bytes, std::size_t count);

} // namespace runtime
