#include "runtime/text/excerpt.hpp"

#include "runtime/text/quote.hpp"
#include "runtime/text/unicode.hpp"

#include <algorithm>
#include <cctype>

namespace runtime {

std::string excerpt(const lstr_t& text, std::size_t limit)
{
    static const char hex[] = "0123456789ABCDEF";
    const std::size_t shown = text.size() < limit ? text.size() : limit;
    std::string out;
    out.reserve(shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text.data()[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    unicode::local::escape_invalid_utf8(out);
    if (shown < text.size())
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string quoted_excerpt(const void* bytes, std::size_t count, std::size_t limit)
{
    std::string quoted;
    // Each byte is quoted as at least one character: the first `limit` bytes show all there is.
    runtime::quote_append(bytes, std::min(count, limit), quoted);
    if (quoted.size() <= limit && count <= limit)
        return quoted;
    quoted.resize(std::min(quoted.size(), limit));
    // A quoted byte ("%XX", or "%S" and the like) is not cut in two.
    const auto percent = quoted.rfind('%');
    if (percent != std::string::npos) {
        const bool hex = percent + 1 == quoted.size() || std::isxdigit(static_cast<unsigned char>(quoted[percent + 1]));
        if (quoted.size() - percent < (hex ? 3u : 2u))
            quoted.resize(percent);
    }
    return quoted + "... (" + std::to_string(count) + " bytes)";
}

} // namespace runtime
