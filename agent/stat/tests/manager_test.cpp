// The statistics manager's texts: the statistics period of the interval setting and the
// STATISTICS line.
#include <ov/stat/manager.hpp>

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <chrono>
#include <optional>

TEST(StatisticsPeriod, IntervalTexts)
{
    using namespace std::chrono;
    const struct {
        const char* text;
        std::optional<nanoseconds> period; // none: the conversion fails
    } cases[] = {
        {"", hours(1)},
        {"0", nanoseconds(0)},
        {"15", seconds(900)},
        {"+15", seconds(900)},
        {"-0", nanoseconds(0)},
        {"1a", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"18446744073709551615", nanoseconds::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.period)
            EXPECT_EQ(ov::stat::statistics_period(c.text), *c.period);
        else
            EXPECT_THROW(ov::stat::statistics_period(c.text), boost::bad_lexical_cast);
    }
}

TEST(StatisticsText, RunCodeCountersDurationAndQuotedUser)
{
    ov::stat::counters_t counters;
    counters.values = {15, 1, 0, 2, 1, 0, 0, 1, 0, 0, 3, 4096};
    counters.duration = 60;
    EXPECT_EQ(ov::stat::statistics_text("3f2c6a4e-0000-4000-8000-000000000001", 1001, "bob smith", counters),
              "3f2c6a4e-0000-4000-8000-000000000001 1001 15 1 0 2 1 0 0 1 0 0 3 4096 60 bob%Ssmith");
    EXPECT_EQ(ov::stat::statistics_text("r", 7, "", counters), "r 7 15 1 0 2 1 0 0 1 0 0 3 4096 60 %Z");
}

TEST(ApplicationToString, LexNameOrNumber)
{
    EXPECT_EQ(ov::stat::application_to_string(zl::APP_LINUX_SKARN), "LinuxSkarn");
    EXPECT_EQ(ov::stat::application_to_string(static_cast<zl::Application>(777)), "777");
}
