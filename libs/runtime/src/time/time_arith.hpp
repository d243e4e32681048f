#pragma once
// Arithmetic shared by the time sources.

#include <cstdint>

namespace runtime::time_detail {

// Wrapping 64-bit arithmetic where the rules ask for no checks.
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

} // namespace runtime::time_detail
