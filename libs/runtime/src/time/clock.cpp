// The runtime's clocks in ticks of 10 ns.
#include "runtime/time/clock.hpp"

#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <initializer_list>
#include <limits>

namespace runtime {

namespace {

// Reads the system clocks for wall time, CPU time and a steadily running counter. Wall and CPU
// readings are turned into ticks and stop at a limit on overflow, while clock_ns answers in
// nanoseconds from the clock held in monotonic_clock_id. choose_monotonic_clock replaces that id,
// so readings from before and after the choice may belong to different clocks and must not be
// compared.
constexpr std::int64_t tick_max = std::numeric_limits<std::int64_t>::max();

int monotonic_clock_id = CLOCK_MONOTONIC;

// seconds * per_second + fraction, limited to the largest tick count.
std::int64_t limited_ticks(std::int64_t seconds, std::int64_t per_second, std::int64_t fraction)
{
    std::int64_t whole = 0;
    if (__builtin_mul_overflow(seconds, per_second, &whole))
        return tick_max;
    if (fraction >= tick_max - whole)
        return tick_max;
    return whole + fraction;
}

} // namespace

std::int64_t now() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::int64_t t = 0;
    // Each step is checked for overflow, and the sign of the seconds picks the limit to return.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), ticks_per_second, &t) ||
        __builtin_add_overflow(t, static_cast<std::int64_t>(ts.tv_nsec / 10), &t) ||
        __builtin_add_overflow(t, unix_epoch_ticks, &t))
        return ts.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : tick_max;
    return t;
}

std::int64_t thread_cpu_time() noexcept
{
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return limited_ticks(ts.tv_sec, ticks_per_second, ts.tv_nsec / 10);
}

std::int64_t process_cpu_time() noexcept
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // One microsecond is 100 ticks, so a tv_usec of 5 adds 500.
    const std::int64_t user = limited_ticks(usage.ru_utime.tv_sec, ticks_per_second, usage.ru_utime.tv_usec * 100);
    const std::int64_t system = limited_ticks(usage.ru_stime.tv_sec, ticks_per_second, usage.ru_stime.tv_usec * 100);
    std::int64_t sum = 0;
    if (__builtin_add_overflow(user, system, &sum))
        return tick_max;
    return sum;
}

std::uint64_t clock_ns() noexcept
{
    timespec ts{};
    ::clock_gettime(monotonic_clock_id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

int choose_monotonic_clock() noexcept
{
    const int saved = errno;
    int chosen = CLOCK_MONOTONIC;
    for (int id : {CLOCK_BOOTTIME, CLOCK_MONOTONIC_RAW}) {
        timespec ts{};
        // EINVAL means the system does not know this clock id; if both ids are refused,
        // CLOCK_MONOTONIC stays.
        if (::clock_gettime(id, &ts) == 0 || errno != EINVAL) {
            chosen = id;
            break;
        }
    }
    // The probing may have set errno, and the caller should not notice it.
    errno = saved;
    monotonic_clock_id = chosen;
    return chosen;
}

} // namespace runtime
