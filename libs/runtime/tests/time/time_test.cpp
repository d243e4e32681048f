/*
 * Checks the conversions between tick counts, calendar dates, texts, units and local time. Ticks
 * are 10 ns long and count from the start of year 1, with 0 also standing for an unset time. A
 * table of Unix times is formatted by the date command and by the library, and the texts are then
 * parsed back to the same ticks. Further tests cover calendar edges, saturation, duration texts
 * and the exact wording of parse errors. The date delimiter, the log precision and TZ are shared
 * by the whole process, so the tests that change them hold a guard that resets them on leaving the
 * scope.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log/exceptions.hpp"
#include "runtime/time/time.hpp"

namespace {

using runtime::lstr_t;

// Ticks in one second. A millisecond is therefore 100000 ticks, and 123 ms are the 12300000 used
// further down.
constexpr std::int64_t second = 100000000;

// Ticks of a Unix time in seconds.
std::int64_t ticks_of_unix(std::int64_t s) { return (s + runtime::unix_epoch_seconds) * second; }

// Output of a shell command.
std::string run(const std::string& command)
{
    // The exit status is not looked at: a failed command shows only as missing or short output,
    // which the callers notice through their comparisons.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The text of the timestamp_format_exception a call raises.
template <typename F> std::string format_error(F&& f)
{
    // Catches only the timestamp format error; an exception of another type passes on and fails
    // the test. A call that raises nothing returns a text that matches none of the expected
    // messages.
    try {
        f();
    } catch (const exceptions_namespace::timestamp_format_exception::shell& e) {
        return e.what();
    }
    return "<nothing raised>";
}

// Restores the date delimiter and the log stamp precision.
struct settings_guard_t {
    // Sets the fixed values '-' and false, not the values found at the start, so the other tests
    // can count on these defaults. As a destructor it also runs when an assertion or an exception
    // leaves the test early.
    ~settings_guard_t()
    {
        runtime::set_date_delimiter('-');
        runtime::set_log_time_msec(false);
    }
};

// Sets TZ for the scope.
struct tz_guard_t {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. The tzset call makes the C library take up the new zone.
    explicit tz_guard_t(const char* tz)
    {
        if (const char* old = std::getenv("TZ"))
            saved = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // An empty optional means that TZ was not set at all. It is then removed again, because an
    // empty TZ is not the same as none: it selects UTC instead of the system's zone.
    ~tz_guard_t()
    {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> saved;
};

// Seconds since 1970 across the scale: before 1970, around 2038, leap days
// (1600, 1904, 2000, 2024), a century that is no leap year (1900, 2100),
// first and last second of a day, late in the scale.
const std::vector<std::int64_t> unix_seconds = {
    -62135596799, // 0001-01-01 00:00:01
    -30610224000, // 1000-01-01
    -11670955200, // 1600-02-28 12:00
    -11670912000, // 1600-02-29
    -2203891200,  // 1900-02-28
    -2203804800,  // 1900-03-01
    -2077574401,  // 1904-02-28 23:59:59
    -2077574400,  // 1904-02-29
    -1,           0,           86399,
    951782400,  // 2000-02-29
    951868799,  // 2000-02-29 23:59:59
    1445412480, // 2015-10-21 07:28:00
    1709164800, // 2024-02-29
    2147483647, // 2038-01-19 03:14:07
    2147483648,
    4107542399, // 2100-02-28 23:59:59
    4107542400, // 2100-03-01
    29000000000,  30000000000,
};

// Each line from date carries five forms of one time, separated by '|': the plain form, the
// compact form, the log form, the weekday form and the number of the weekday. None of them
// contains a '|' itself, so the line can be split on it.
TEST(Time, TextFormsMatchDate)
{
    // One shell loop handles the whole table and prints one line for each value in table order,
    // which is why the line index also serves as the table index.
    std::ostringstream script;
    script << "for s in";
    for (std::int64_t s : unix_seconds)
        script << ' ' << s;
    // LC_ALL=C keeps the day and month names English, and -u keeps the local zone out of the
    // result.
    script << "; do LC_ALL=C TZ=UTC date -u -d @$s '+%Y-%m-%d %H:%M:%S|%Y%m%d%H%M%S|%Y%m%d.%H%M%S|"
              "%a, %d %b %Y %H:%M:%S|%u'; done";
    std::istringstream lines(run(script.str()));
    std::string line;
    std::size_t index = 0;
    for (; std::getline(lines, line) && index < unix_seconds.size(); ++index) {
        const std::int64_t s = unix_seconds[index];
        SCOPED_TRACE("seconds " + std::to_string(s) + ": " + line);
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');)
            f.push_back(field);
        // Stops the test here if a line is malformed, since f[0] to f[4] are read below without
        // another check.
        ASSERT_EQ(f.size(), 5u);

        const std::int64_t t = ticks_of_unix(s);
        // The extra 123 ms stay within the same second, so the fields from date remain valid and
        // only the fraction is added to them.
        const std::int64_t t_ms = t + 123 * runtime::ticks_per_millisecond;
        EXPECT_EQ(runtime::time_string(t), f[0]);
        EXPECT_EQ(runtime::time_string(t_ms, true), f[0] + ".123");
        EXPECT_EQ(runtime::compact_time_string(t_ms), f[1] + "123");
        // At the default precision the log stamp has two decimals: .123 is shown as .12.
        EXPECT_EQ(runtime::log_time_string(t_ms), f[2] + ".12");
        std::string weekday;
        runtime::append_weekday_date(t, weekday);
        EXPECT_EQ(weekday, f[3]);
        std::string gmt;
        runtime::append_weekday_date_gmt(t, gmt);
        EXPECT_EQ(gmt, f[3] + " GMT");
        // date's %u counts Monday as 1, week_day counts it as 0.
        EXPECT_EQ(runtime::week_day(t), std::stoi(f[4]) - 1);
        // The 14 digits of the compact form are moved up by three places for the milliseconds,
        // giving 17 digits, which fit in 64 bits.
        EXPECT_EQ(runtime::time_as_decimal(t_ms), std::stoll(f[1]) * 1000 + 123);
        // Times before 1970 give 0 instead of a negative number.
        EXPECT_EQ(runtime::to_unix_time(t), s > 0 ? s : 0);
        // 2440588 is the Julian day number of 1970-01-01. Division in C++ rounds towards zero, so
        // negative seconds are shifted first to round down: -1 gives -86400 / 86400 = -1, the day
        // before, where a plain -1 / 86400 would give 0.
        EXPECT_EQ(runtime::julian_day(t), (s >= 0 ? s / 86400 : (s - 86399) / 86400) + 2440588);

        // Back through the parsers.
        EXPECT_EQ(runtime::parse_time_string(lstr_t(f[0])).ticks(), t);
        const std::string with_ms = f[0] + ".123";
        EXPECT_EQ(runtime::parse_time_string(lstr_t(with_ms)).ticks(), t_ms);
        const std::string compact = f[1] + "123";
        EXPECT_EQ(runtime::parse_compact_time(lstr_t(compact)).ticks(), t_ms);
        EXPECT_EQ(runtime::parse_weekday_date(lstr_t(gmt)).ticks(), t);
        EXPECT_EQ(runtime::parse_weekday_date(lstr_t(weekday)).ticks(), t);
    }
    // The loop also ends when the output runs out. Without this check a missing or failing date
    // command would let the test pass with nothing compared.
    EXPECT_EQ(index, unix_seconds.size()) << "date gave too few lines";
}

TEST(Time, CalendarEdges)
{
    // The arguments run from seconds up to the year. The value is 719162 days of 86400 seconds at
    // 100000000 ticks.
    EXPECT_EQ(runtime::make_time(0, 0, 0, 1, 1, 1970), 6213559680000000000LL);
    EXPECT_EQ(runtime::make_time(0, 0, 0, 1, 1, 1), 0);
    // 1970-01-01 was a Thursday, which is 3 when Monday is 0; tick 0 falls on a Monday.
    EXPECT_EQ(runtime::week_day(runtime::make_time(0, 0, 0, 1, 1, 1970)), 3);
    EXPECT_EQ(runtime::week_day(0), 0);

    // Zero ticks is split as an unset date, all zeros, although make_time gives 0 for the first of
    // January of year 1 as well. One tick later the real date appears.
    const runtime::split_date_t unset = runtime::split_date(0);
    EXPECT_EQ(unset.year, 0);
    EXPECT_EQ(unset.month, 0);
    EXPECT_EQ(unset.day, 0);
    const runtime::split_date_t first = runtime::split_date(1);
    EXPECT_EQ(first.year, 1);
    EXPECT_EQ(first.month, 1);
    EXPECT_EQ(first.day, 1);

    // 1 BC has no year 0 in between.
    const std::int64_t bc = runtime::make_time(0, 0, 0, 1, 1, -1);
    // Year -1 directly precedes year 1 and is a leap year in the proleptic Gregorian calendar,
    // hence 366 days and not 365.
    EXPECT_EQ(bc, -366 * runtime::ticks_per_day);
    EXPECT_EQ(runtime::split_date(bc).year, -1);
    EXPECT_EQ(runtime::split_date(bc).month, 1);
    EXPECT_EQ(runtime::split_date(bc).day, 1);

    // The outputs start at -1 so that a value that was not written would show. The month is passed
    // as null because it is not wanted.
    std::int32_t day = -1, year = -1;
    runtime::date_parts(runtime::make_time(0, 0, 0, 29, 2, 2000), &day, nullptr, &year);
    EXPECT_EQ(day, 29);
    EXPECT_EQ(year, 2000);

    // Year 0 stands for the current year.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The middle of the year is used so that the year read back does not hang on a zone offset of
    // some hours. tm_year counts from 1900.
    EXPECT_EQ(runtime::split_date(runtime::make_time(0, 0, 12, 1, 7, 0)).year, tm.tm_year + 1900);
}

TEST(Time, NowIsOnTheScale)
{
    runtime::timestamp_t now;
    now.now();
    const std::int64_t seconds = runtime::to_unix_time(now.ticks());
    const std::int64_t expected = std::time(nullptr);
    // The distance is taken the larger way round, and five seconds are allowed between the two
    // clock readings.
    EXPECT_LE(seconds > expected ? seconds - expected : expected - seconds, 5) << runtime::time_string(now.ticks());
    const runtime::localtime_t local = runtime::localtime_t::now();
    EXPECT_GE(local.time.ticks(), now.ticks());
}

TEST(Time, AddMonths)
{
    // Months run from 1 to 12, so a result must wrap to December of the year before and not to
    // month 0. November 2020 plus 3 is February 2021, and minus 11 is December 2019.
    runtime::year_month_t a{2020, 11};
    runtime::add_months(a, 3);
    EXPECT_EQ(a.year, 2021);
    EXPECT_EQ(a.month, 2);
    runtime::year_month_t b{2020, 11};
    runtime::add_months(b, -11);
    EXPECT_EQ(b.year, 2019);
    EXPECT_EQ(b.month, 12);
    runtime::year_month_t c{2020, 1};
    // Crosses more than two years: January 2020 less 24 months is January 2018, and one more gives
    // December 2017.
    runtime::add_months(c, -25);
    EXPECT_EQ(c.year, 2017);
    EXPECT_EQ(c.month, 12);
}

TEST(Time, Units)
{
    // Unit 0 is the second, 1 the minute, 2 the hour and 3 the day; a negative unit is a power of
    // ten of a second, so -3 is the millisecond and -9 the nanosecond.
    EXPECT_EQ(runtime::time_from_unit(5, 0), 500000000);
    // 15 ns are one and a half ticks and come out as 1: the rest is cut off, not rounded.
    EXPECT_EQ(runtime::time_from_unit(15, -9), 1);
    // The product would be about 8.6e24 ticks, far above the 64-bit range, so the result stops at
    // the largest value instead of wrapping.
    EXPECT_EQ(runtime::time_from_unit(1000000000000LL, 3), INT64_MAX);
    EXPECT_EQ(runtime::time_from_unit(-2, 2), -2 * runtime::ticks_per_hour);
    EXPECT_EQ(runtime::time_from_unit(3, -3), 300000);

    // The nearest values outside the accepted range, which runs from -9 to 3 as the calls above
    // show.
    for (int unit : {4, -10}) {
        try {
            runtime::time_from_unit(1, unit);
            ADD_FAILURE() << "unit " << unit << " accepted";
        } catch (const exceptions_namespace::invalid_time_unit_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), "invalid time unit " + std::to_string(unit));
        }
    }
    // The same bad unit raises a different exception here than in time_from_unit, so a caller
    // cannot handle both with one catch of the specific type.
    EXPECT_THROW(runtime::time_in_unit(1, 4, 0), exceptions_namespace::BUG_exception::shell);

    // One day, one hour, one minute and one second, plus 250 ms: 90061.25 seconds in all.
    const std::int64_t t = runtime::make_duration(1, 1, 1, 1) + 250 * runtime::ticks_per_millisecond;
    // A third argument above zero leaves only the part within the unit that many steps higher. The
    // time holds 25 whole hours, of which 1 is left within the day; for milliseconds it holds
    // 90061250, of which 250 are left within the second. With 0 the whole count is returned.
    EXPECT_EQ(runtime::time_in_unit(t, 2, 1), 1);
    EXPECT_EQ(runtime::time_in_unit(t, 3, 0), 1);
    EXPECT_EQ(runtime::time_in_unit(t, -3, 3), 250);
    EXPECT_EQ(runtime::time_in_unit(t, 1, 1), 1);
    EXPECT_EQ(runtime::time_in_unit(t, 0, 1), 1);
    EXPECT_EQ(runtime::time_in_unit(7, -9, 0), 70);
    EXPECT_EQ(runtime::time_in_unit(t, -8, -1), 0);
    // A combined unit above the day: 10 days.
    EXPECT_EQ(runtime::time_in_unit(12 * runtime::ticks_per_day, 3, 1), 2);
    // Half a minute is 0 whole minutes, so the sign is returned instead: 1 here and -1 for the
    // negative time. The caller can thus tell a short time from none at all, and only a time of
    // zero gives 0.
    EXPECT_EQ(runtime::time_in_unit_or_sign(30 * second, 1, 1), 1);
    EXPECT_EQ(runtime::time_in_unit_or_sign(90 * second, 1, 1), 1);
    EXPECT_EQ(runtime::time_in_unit_or_sign(-30 * second, 1, 1), -1);
    EXPECT_EQ(runtime::time_in_unit_or_sign(0, 1, 1), 0);

    // The whole day in the duration is left out: the hours are 1, not 25.
    const runtime::split_time_t st = runtime::split_time_of_day(t);
    EXPECT_EQ(st.hours, 1);
    EXPECT_EQ(st.minutes, 1);
    EXPECT_EQ(st.seconds, 1);
    EXPECT_EQ(st.milliseconds, 250);
    // The span is the first time less the second, 5 - 2 = 3 seconds. With the pair the other way
    // round it would be negative and is given as 0.
    EXPECT_EQ(runtime::time_span_in_unit(std::pair<std::int64_t, std::int64_t>(5 * second, 2 * second), 0, 0), 3);
    EXPECT_EQ(runtime::time_span_in_unit(std::pair<std::int64_t, std::int64_t>(2 * second, 5 * second), 0, 0), 0);
}

TEST(Time, UnixConversionsAre64Bit)
{
    EXPECT_EQ(runtime::to_unix_time(runtime::make_time(0, 0, 0, 31, 12, 1969)), 0);
    EXPECT_EQ(runtime::to_unix_ms(runtime::make_time(0, 0, 0, 31, 12, 1969)), 0);
    // Nothing stops at 2038-01-19 03:14:07.
    EXPECT_EQ(runtime::to_unix_time(ticks_of_unix(2147483648LL)), 2147483648LL);
    EXPECT_EQ(runtime::to_unix_time(ticks_of_unix(30000000000LL)), 30000000000LL);
    // 4102444800 seconds already exceed 32 bits, and the milliseconds exceed them far more, so a
    // narrower type at some step would show.
    EXPECT_EQ(runtime::to_unix_ms(ticks_of_unix(4102444800LL) + 5 * runtime::ticks_per_millisecond), 4102444800005LL);
}

TEST(Time, DurationTexts)
{
    struct row_t {
        std::int64_t ticks;
        const char* log_text;
        const char* duration;
        const char* short_duration;
    };
    const std::int64_t day_hour_minute = runtime::make_duration(1, 1, 1, 1) + 250 * runtime::ticks_per_millisecond;
    // In these rows the first text drops a fraction of zero once there are minutes: 61 seconds
    // give "01:01", while 250 ms after the seconds are kept. The second text always has hours and
    // milliseconds; the third leaves out leading zero hours and minutes but keeps the fraction.
    const row_t rows[] = {
        {0, "00.000", "00:00:00.000", "00.000"},
        {150000000, "01.500", "00:00:01.500", "01.500"},
        {61 * second, "01:01", "00:01:01.000", "01:01.000"},
        {3600 * second, "01:00:00", "01:00:00.000", "01:00:00.000"},
        {runtime::ticks_per_day, "1-00:00:00", "1-00:00:00.000", "1-00:00:00.000"},
        {day_hour_minute, "1-01:01:01.250", "1-01:01:01.250", "1-01:01:01.250"},
        {12 * runtime::ticks_per_day + 5 * runtime::ticks_per_millisecond, "12-00:00:00.005", "12-00:00:00.005",
         "12-00:00:00.005"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.log_text);
        EXPECT_EQ(runtime::time_to_string(r.ticks), r.log_text);
        std::string d;
        runtime::duration_string(r.ticks, d);
        EXPECT_EQ(d, r.duration);
        std::string s;
        runtime::short_duration_string(r.ticks, s);
        EXPECT_EQ(s, r.short_duration);
    }
    // The largest value is a marker and not a length, so it must not be formatted as a number of
    // days.
    EXPECT_EQ(runtime::time_to_string(INT64_MAX), "never");

    std::string text;
    // Writes only the time within the day and drops the whole day that the duration also contains.
    runtime::append_time_of_day(day_hour_minute, text);
    EXPECT_EQ(text, "01:01:01.250");
    text.clear();
    // The number of days comes from the caller: 7 is written, although the duration itself holds
    // one day.
    runtime::append_days_time(day_hour_minute, text, 7);
    EXPECT_EQ(text, "7-01:01:01.250");

    // The age of a time in the future is 0; of a time long past it has days.
    {
        runtime::timestamp_t now;
        now.now();
        EXPECT_EQ(runtime::age_to_string(now.ticks() + 3600 * second), "00.000");
        // Only the days are compared, because some time passes between the two clock readings and
        // the rest of the text cannot be foreseen.
        EXPECT_EQ(runtime::age_to_string(now.ticks() - 3 * runtime::ticks_per_day).substr(0, 2), "3-");
    }
}

TEST(Time, DelimiterAndLogPrecision)
{
    // Must exist before the first setting is changed, so that each way out of the test resets
    // both.
    settings_guard_t restore;
    const std::int64_t t = runtime::make_time(0, 28, 7, 21, 10, 2015) + 500 * runtime::ticks_per_millisecond;
    runtime::set_log_time_msec(true);
    // With millisecond precision the stamp has three decimals where the default has two.
    EXPECT_EQ(runtime::log_time_string(t), "20151021.072800.500");
    runtime::set_date_delimiter('/');
    EXPECT_EQ(runtime::time_string(t, true), "2015/10/21 07:28:00.500");
    // The parser follows the same setting as the formatter. Text written under one delimiter is
    // therefore refused after the delimiter changes, as the next check shows.
    EXPECT_EQ(runtime::parse_time_string("2015/10/21 07:28:00").ticks(), t - 500 * runtime::ticks_per_millisecond);
    EXPECT_EQ(format_error([] { runtime::parse_time_string("2015-10-21 07:28:00"); }),
              "unable convert string \"2015-10-21 07:28:00\" to timestamp because of unknown delimiter -");
    // A delimiter set to the empty value is the zero byte, written and expected.
    runtime::set_date_delimiter('\0');
    const std::string zero = runtime::time_string(t);
    // The length of 19 is needed because the text contains zero bytes. The literal is split after
    // each \0 because an octal escape takes up to three digits: "\010" would be a single
    // character.
    EXPECT_EQ(zero,
              std::string("2015\0"
                          "10\0"
                          "21 07:28:00",
                          19));
    EXPECT_EQ(runtime::parse_time_string(lstr_t(zero)).ticks(), t - 500 * runtime::ticks_per_millisecond);
}

TEST(Time, ParseCompactTime)
{
    // The 17 digits are four for the year, two each for month, day, hours, minutes and seconds,
    // and three for the milliseconds.
    EXPECT_EQ(runtime::parse_compact_time("20151021072800123").ticks(),
              runtime::make_time(0, 28, 7, 21, 10, 2015) + 12300000);
    // All zeros, an empty text and a single "0" all stand for the unset time and raise no error.
    EXPECT_EQ(runtime::parse_compact_time("00000000000000000").ticks(), 0);
    EXPECT_EQ(runtime::parse_compact_time("").ticks(), 0);
    EXPECT_EQ(runtime::parse_compact_time("0").ticks(), 0);
    // Sixteen valid digits are refused for their number. The next two texts have the right length
    // and are refused for a character; the position in the message counts from 0, so the last of
    // 17 is #16.
    EXPECT_EQ(format_error([] { runtime::parse_compact_time("2015102107280012"); }),
              "not timestamp \"2015102107280012\" because of 17 digits expected, not 16");
    EXPECT_EQ(format_error([] { runtime::parse_compact_time("2015102107280012x"); }),
              "not timestamp \"2015102107280012x\" because of digits expected, not \"x\" (0x78) at position #16");
    EXPECT_EQ(format_error([] { runtime::parse_compact_time("-0151021072800123"); }),
              "not timestamp \"-0151021072800123\" because of digits expected, not \"-\" (0x2d) at position #0");
}

TEST(Time, ParseTimeString)
{
    const std::int64_t t = runtime::make_time(0, 28, 7, 21, 10, 2015);
    EXPECT_EQ(runtime::parse_time_string("2015-10-21 07:28:00").ticks(), t);
    EXPECT_EQ(runtime::parse_time_string("2015-10-21 07:28:00.500").ticks(), t + 50000000);
    // Month 0 and day 0 are accepted only as part of this unset form, the counterpart of splitting
    // tick 0 into zeros.
    EXPECT_EQ(runtime::parse_time_string("0000-00-00 00:00:00").ticks(), 0);

    // The messages are compared word for word, so a change to the wording in the parser has to be
    // made here as well.
    EXPECT_EQ(format_error([] { runtime::parse_time_string("2015-10-21 07:28"); }),
              "unable convert string \"2015-10-21 07:28\" to timestamp because of is has invalid length");
    EXPECT_EQ(format_error([] { runtime::parse_time_string("2015-10-21T07:28:00"); }),
              "unable convert string \"2015-10-21T07:28:00\" to timestamp because of unknown delimiter T");
    EXPECT_EQ(format_error([] { runtime::parse_time_string("2015-10-21 07:28:00,500"); }),
              "unable convert string \"2015-10-21 07:28:00,500\" to timestamp because of unknown delimiter ,");

    // A bad number is chained to the number error.
    try {
        // The failing number raises its own error, which is kept as the cause. The outer message
        // must end with exactly the text of that cause, so the test does not repeat the wording of
        // the number parser.
        runtime::parse_time_string("2015-1x-21 07:28:00");
        ADD_FAILURE() << "accepted";
    } catch (const exceptions_namespace::timestamp_format_exception::shell& e) {
        const std::string text = e.what();
        const std::string prefix = "unable convert string \"2015-1x-21 07:28:00\" to timestamp because of ";
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        // Has to stop the test when there is no cause, because the next lines read through the
        // pointer.
        ASSERT_NE(e.held()->cause(), nullptr);
        EXPECT_EQ(text.substr(prefix.size()), e.held()->cause()->what());
        EXPECT_NE(dynamic_cast<exceptions_namespace::number_format_exception*>(e.held()->cause().get()), nullptr);
    }
}

TEST(Time, ParseWeekdayDate)
{
    const std::int64_t t = runtime::make_time(0, 28, 7, 21, 10, 2015);
    EXPECT_EQ(runtime::parse_weekday_date("Wed, 21 Oct 2015 07:28:00 GMT").ticks(), t);
    EXPECT_EQ(runtime::parse_weekday_date("Wed, 21 Oct 2015 07:28:00").ticks(), t);
    // The week-day name is not checked; a month is found by its first letters.
    EXPECT_EQ(runtime::parse_weekday_date("Sun, 21 Oct 2015 07:28:00").ticks(), t);
    // Only the comma after the first word matters, not the word itself. Repeated spaces are
    // skipped, and "Oc" is enough to find October.
    EXPECT_EQ(runtime::parse_weekday_date("x,   21 Oc   2015 07:28:00").ticks(), t);

    struct row_t {
        const char* text;
        const char* error;
    };
    // Most rows cut the text short at a later field each time. A field that needs something after
    // it is reported as expected even if its own text is good: in "Wed, 21" the day is named
    // because nothing follows it. "October" fails where "Oc" is accepted, since a month may be
    // shortened but not run past its three letters.
    const row_t rows[] = {
        {"Wed, 21 Oct 2015 07:28:00 UTC",
         "expected word \"GMT\" or nothing at \"UTC\" in \"Wed, 21 Oct 2015 07:28:00 UTC\""},
        {"Wed 21 Oct 2015 07:28:00",
         "expected week day at \"Wed 21 Oct 2015 07:28:00\" in \"Wed 21 Oct 2015 07:28:00\""},
        {"Wed,", "expected week day at \"Wed\" in \"Wed,\""},
        {"Wed, 21", "expected day number at \"21\" in \"Wed, 21\""},
        {"Wed, 21 Oct", "expected month at \"Oct\" in \"Wed, 21 Oct\""},
        {"Wed, 21 October 2015 07:28:00", "invalid month at \"October\" in \"Wed, 21 October 2015 07:28:00\""},
        {"Wed, 21 Okt 2015 07:28:00", "invalid month at \"Okt\" in \"Wed, 21 Okt 2015 07:28:00\""},
        {"Wed, 21 Oct 2015", "expected year number at \"2015\" in \"Wed, 21 Oct 2015\""},
        {"Wed, 21 Oct 2015 07", "expected hours number at \"07\" in \"Wed, 21 Oct 2015 07\""},
        {"Wed, 21 Oct 2015 07:28", "expected minutes number at \"28\" in \"Wed, 21 Oct 2015 07:28\""},
    };
    for (const row_t& r : rows)
        EXPECT_EQ(format_error([&] { runtime::parse_weekday_date(r.text); }), r.error);

    // A token that is no number is chained to the number error.
    try {
        runtime::parse_weekday_date("Wed, 2x Oct 2015 07:28:00");
        ADD_FAILURE() << "accepted";
    } catch (const exceptions_namespace::timestamp_format_exception::shell& e) {
        const std::string text = e.what();
        // This message also quotes what is left after the bad token, then the whole text, and ends
        // with the text of the cause.
        const std::string prefix =
            "invalid day number \"2x\" before \"Oct 2015 07:28:00\" in \"Wed, 2x Oct 2015 07:28:00\" because of ";
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        ASSERT_NE(e.held()->cause(), nullptr);
        EXPECT_EQ(text.substr(prefix.size()), e.held()->cause()->what());
    }
    const std::string seconds_error =
        format_error([] { runtime::parse_weekday_date("Wed, 21 Oct 2015 07:28:0s GMT"); });
    // Tests only the start of the message, since the number parser's own wording comes after it.
    EXPECT_EQ(seconds_error.rfind("invalid seconds number \"0s\" before \"GMT\" in ", 0), 0u) << seconds_error;
}

TEST(Time, LocalTimeOffsets)
{
    const std::int64_t t = runtime::make_time(0, 28, 7, 21, 10, 2015);
    struct row_t {
        const char* tz;
        std::int64_t seconds; // a distinct second per zone (the offset is cached per second)
        const char* offset;
    };
    // A TZ rule has the opposite sign to the printed offset: it states what to add to local time
    // to reach UTC. "IST-5:30" therefore lies east of UTC and prints as +0530, and "EDT4" prints
    // as -0400.
    const row_t rows[] = {
        {"IST-5:30", 1, "+0530"},
        {"EDT4", 2, "-0400"},
        {"UTC0", 3, "+0000"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.tz);
        // The zone has to be in place before the local time is built from the timestamp alone,
        // since its offset comes from the zone.
        tz_guard_t tz(r.tz);
        const runtime::localtime_t local{runtime::timestamp_t(t + r.seconds * second)};
        std::string text;
        local.append_offset(text);
        EXPECT_EQ(text, r.offset);

        // Checked against date in the same zone.
        const std::int64_t unix_seconds_of = runtime::to_unix_time(local.time.ticks());
        // The zone is also set within the command, so date works in the same zone as the library.
        // The newline that ends its output is kept by run and added to our text for the
        // comparison.
        const std::string expected = run("LC_ALL=C TZ=" + std::string(r.tz) + " date -d @" +
                                         std::to_string(unix_seconds_of) + " '+%a, %d %b %Y %H:%M:%S %z'");
        std::string date_time;
        local.date_time_string(date_time);
        EXPECT_EQ(date_time + "\n", expected);
        // The layout has a fixed width: 5 characters up to the day, 12 for the date, 9 for the
        // time with its space and 5 for the offset.
        EXPECT_EQ(date_time.size(), 31u);
    }

    // Offsets given by the caller are kept; the local time is time - offset.
    const runtime::localtime_t east{runtime::timestamp_t(t), -3 * runtime::ticks_per_hour};
    EXPECT_EQ(east.string(), "2015-10-21 10:28:00");
    EXPECT_EQ(east.week_day(), 2);
    EXPECT_EQ(east.date().day, 21);
    EXPECT_EQ(east.time_of_day().hours, 10);
    EXPECT_EQ(east.compact_string(), "20151021102800000");
    std::string offset;
    east.append_offset(offset);
    EXPECT_EQ(offset, "+0300");
    const runtime::localtime_t west{runtime::timestamp_t(t), 4 * runtime::ticks_per_hour};
    // The offset of the second less that of the first: 4 - (-3) = 7 hours. The time points
    // themselves play no part, as both are the same.
    EXPECT_EQ(runtime::localtime_t::utc_difference(east, west), 7 * runtime::ticks_per_hour);
    // Uses the local time, so the hour within the day is 10 and not the 7 of UTC.
    EXPECT_EQ(runtime::time_span_in_unit(east, 2, 1), 10);

    // Addition saturates; subtraction stops at 0.
    tz_guard_t utc("UTC0");
    runtime::localtime_t a{runtime::timestamp_t(t)};
    // The sum would overflow a signed 64-bit value. It stops at the largest one instead, and
    // remaining() passes that on as endless instead of subtracting the current time.
    a += INT64_MAX;
    EXPECT_EQ(a.time.ticks(), INT64_MAX);
    EXPECT_EQ(a.remaining(), INT64_MAX);
    // Takes away one tick more than there is: the result is 0, the unset time, and not -1.
    const runtime::localtime_t b = runtime::localtime_t{runtime::timestamp_t(t)} - (t + 1);
    EXPECT_EQ(b.time.ticks(), 0);
    const runtime::localtime_t c = runtime::localtime_t{runtime::timestamp_t(t)} + 5 * second;
    EXPECT_EQ(c.time.ticks(), t + 5 * second);
    // The time lies in 2015, so it is already past and what remains is negative, not cut off at 0.
    EXPECT_LT(c.remaining(), 0);
}

} // namespace
