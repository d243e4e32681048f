// The clock of the timers: the runtime's monotonic clock in nanoseconds, as a
// clock for boost.asio's waitable timer.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/time/clock.hpp"

namespace network::timers::impl {

struct steady_clock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<steady_clock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept { return time_point(duration(static_cast<rep>(runtime::clock_ns()))); }
};

} // namespace network::timers::impl
