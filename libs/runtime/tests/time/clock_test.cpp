#include "runtime/time/clock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "runtime/time/timestamp.hpp"

namespace {

std::int64_t seconds_from_date_command()
{
    FILE* p = popen("date -u +%s", "r");
    if (!p)
        return -1;
    long long s = -1;
    if (std::fscanf(p, "%lld", &s) != 1)
        s = -1;
    pclose(p);
    return s;
}

TEST(Clock, NowCountsTicksSinceYearOne)
{
    // The same clock as the one under test: time() reads the coarse clock, which may still show
    // the last second for a few milliseconds after a finer read has passed into the next.
    const auto seconds = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<std::int64_t>(ts.tv_sec);
    };
    const std::int64_t before = seconds();
    const std::int64_t t = runtime::now();
    const std::int64_t after = seconds();
    EXPECT_GE((t - runtime::unix_epoch_ticks) / runtime::ticks_per_second, before);
    EXPECT_LE((t - runtime::unix_epoch_ticks) / runtime::ticks_per_second, after);
    const std::int64_t date_seconds = seconds_from_date_command();
    if (date_seconds > 0) {
        EXPECT_LE(std::llabs((t - runtime::unix_epoch_ticks) / runtime::ticks_per_second - date_seconds), 5);
    }
    // 1970-01-01 is day 719162 of the proleptic Gregorian calendar.
    EXPECT_EQ(runtime::unix_epoch_ticks, 719162LL * 86400 * runtime::ticks_per_second);
}

TEST(Clock, TimestampType)
{
    runtime::timestamp_t unset;
    EXPECT_FALSE(unset.is_set());
    EXPECT_EQ(runtime::timestamp_t(-5).ticks(), 0);
    runtime::timestamp_t never = runtime::timestamp_t::never;
    EXPECT_TRUE(never.is_never());
    EXPECT_EQ(static_cast<std::int64_t>(never), std::numeric_limits<std::int64_t>::max());

    runtime::timestamp_t t;
    const std::int64_t raw = t.now();
    EXPECT_EQ(t.ticks(), raw);
    EXPECT_GT(raw, runtime::unix_epoch_ticks);
    EXPECT_LE(raw, runtime::now());
}

TEST(Clock, CpuTimes)
{
    const std::int64_t thread_start = runtime::thread_cpu_time();
    const std::int64_t process_start = runtime::process_cpu_time();
    volatile std::uint64_t sink = 0;
    while (runtime::thread_cpu_time() < thread_start + 2000000)
        sink = sink + 1; // 20 ms
    const std::int64_t thread_end = runtime::thread_cpu_time();
    EXPECT_GE(thread_end - thread_start, 2000000);
    // getrusage counts in microseconds; allow for its coarser accounting.
    EXPECT_GE(runtime::process_cpu_time() - process_start, 1000000);
    EXPECT_GE(runtime::process_cpu_time(), thread_end - 10000000);
}

TEST(Clock, MonotonicClock)
{
    const int id = runtime::choose_monotonic_clock();
    EXPECT_EQ(id, CLOCK_BOOTTIME); // every supported Linux kernel has it
    timespec ts{};
    clock_gettime(id, &ts);
    const std::uint64_t reference = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
    const std::uint64_t a = runtime::clock_ns();
    const std::uint64_t b = runtime::clock_ns();
    EXPECT_GE(a, reference);
    EXPECT_LT(a - reference, 5000000000ULL);
    EXPECT_GE(b, a);
}

} // namespace
