// ASCII case-insensitive comparison: only 'A'..'Z' and 'a'..'z' match across case, every
// other byte only itself, whatever the locale. Header only, needing nothing of the runtime's
// objects, so that the framework may use it too.
#pragma once

#include <cstddef>
#include <string_view>

namespace runtime {

// Whether the texts are of one length and equal byte for byte once 'A'..'Z' are taken as
// 'a'..'z'.
constexpr bool ascii_iequal(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace runtime
