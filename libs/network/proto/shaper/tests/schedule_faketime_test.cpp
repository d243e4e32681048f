// The schedule against the wall clock: under faketime (the monotonic clock left alone, so timers
// run normally) the probe starts two seconds before a quarter hour whose schedule item limits the
// bandwidth, and the rate in force switches exactly when the local time reaches it.
#include <test_support/child_process.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

TEST(ShaperSchedule, SwitchesAtTheQuarterHourUnderFaketime)
{
    TEST_SUPPORT_NEEDS_TOOL(::access("/usr/bin/faketime", X_OK) == 0, "faketime is not installed");
    // faketime preloads its library ahead of a sanitizer's runtime: let the sanitizer accept that.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    // 2026-12-16 is a Wednesday (day 2); the item covers 10:15 to 10:30.
    const auto result = test_support::run_program(
        {"/usr/bin/faketime", "2026-12-16 10:14:58", test_support::own_directory() + "/shaper_schedule_probe", "2",
         "10", "15", "1000000", "10000", "3500"},
        {{"TZ", "UTC"}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::vector<std::pair<std::string, std::string>> changes;
    std::string time, bandwidth;
    while (lines >> time >> bandwidth)
        changes.emplace_back(time, bandwidth);
    ASSERT_EQ(changes.size(), 2u) << result.out;
    EXPECT_EQ(changes[0].first.substr(0, 5), "10:14");
    EXPECT_EQ(changes[0].second, "1000000");
    EXPECT_EQ(changes[1].first, "10:15:00");
    EXPECT_EQ(changes[1].second, "10000");
}
