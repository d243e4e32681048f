// The runtime's clocks.  Times are counted in ticks of 10 ns.
#pragma once

#include <cstdint>

namespace runtime {

// Ticks between 0001-01-01 00:00:00 UTC and the Unix epoch.
inline constexpr std::int64_t unix_epoch_ticks = 6213559680000000000LL;
inline constexpr std::int64_t ticks_per_second = 100000000LL;

// The wall clock (CLOCK_REALTIME) in ticks since 0001-01-01 00:00:00 UTC,
// saturating at the largest value.  A runtime::timestamp_t is made from it
// (see timestamp.hpp); the raw reading is returned here.
std::int64_t now() noexcept;

// CPU time of the calling thread in ticks; 0 when the clock cannot be read.
std::int64_t thread_cpu_time() noexcept;

// User plus system CPU time of the whole process in ticks; 0 on failure.
std::int64_t process_cpu_time() noexcept;

// Nanoseconds of the monotonic clock chosen by choose_monotonic_clock.
std::uint64_t clock_ns() noexcept;

// Chooses the first clock the system accepts of CLOCK_BOOTTIME,
// CLOCK_MONOTONIC_RAW (else CLOCK_MONOTONIC), keeps it for clock_ns and
// returns its id.  Run once at start-up.
int choose_monotonic_clock() noexcept;

} // namespace runtime
