// The runtime's time stamp: a signed 64-bit count of 10-ns ticks since
// 0001-01-01 00:00:00 UTC.  0 means unset; the largest value means never.
// Durations and time-outs are tick counts too.
#pragma once

#include <cstdint>
#include <limits>

#include "runtime/time/clock.hpp"

namespace runtime {

class timestamp_t {
public:
    static constexpr std::int64_t unset = 0;
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

    constexpr timestamp_t() noexcept = default;
    // A negative value is stored as 0.
    constexpr timestamp_t(std::int64_t ticks) noexcept : ticks_(ticks < 0 ? 0 : ticks) {}

    constexpr std::int64_t ticks() const noexcept { return ticks_; }
    constexpr operator std::int64_t() const noexcept { return ticks_; }
    constexpr bool is_set() const noexcept { return ticks_ != unset; }
    constexpr bool is_never() const noexcept { return ticks_ == never; }

    // Stores runtime::now() (0 when negative) and returns the unclamped reading.
    std::int64_t now() noexcept
    {
        const std::int64_t t = runtime::now();
        ticks_ = t < 0 ? 0 : t;
        return t;
    }

private:
    std::int64_t ticks_ = 0;
};

} // namespace runtime
