#pragma once
// Time on the runtime's scale: signed 64-bit counts of 10-ns ticks, points in
// time counted from 0001-01-01 00:00:00 UTC (proleptic Gregorian calendar).
// Conversions between ticks and units, calendar arithmetic, local time, the
// fixed text forms and their parsers. All arithmetic is 64-bit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/text/lstr.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime {

inline constexpr std::int64_t ticks_per_millisecond = 100000LL;
inline constexpr std::int64_t ticks_per_minute = 6000000000LL;
inline constexpr std::int64_t ticks_per_hour = 360000000000LL;
inline constexpr std::int64_t ticks_per_day = 8640000000000LL;
// 1970-01-01 00:00:00 UTC on the scale.
inline constexpr std::int64_t unix_epoch_day = 719162LL;
inline constexpr std::int64_t unix_epoch_seconds = 62135596800LL;
inline constexpr std::int64_t unix_epoch_time = unix_epoch_ticks;
// The Julian day number of 0001-01-01.
inline constexpr std::int64_t julian_day_of_scale_start = 1721426LL;

// Process-wide settings of the text forms, made at start-up.
void set_date_delimiter(char delimiter) noexcept; // '-' unless set
char date_delimiter() noexcept;
void set_log_time_msec(bool on) noexcept; // log stamps with milliseconds
bool log_time_msec() noexcept;

// ---------------------------------------------------------------- calendar

struct year_month_t {
    std::int32_t year;
    std::int32_t month;
};

struct split_date_t {
    std::int32_t year; // negative before year 1 (1 BC is -1); 0 for the unset time
    std::int32_t month;
    std::int32_t day;
};

struct split_time_t {
    std::int32_t hours;
    std::int32_t minutes;
    std::int32_t seconds;
    std::int32_t milliseconds;
};

// Moves a calendar month by a signed number of months, in place.
void add_months(year_month_t& date, std::int32_t months) noexcept;

// days x 1 day + hours x 1 hour + ... (no overflow check).
std::int64_t make_duration(std::int64_t seconds, std::int64_t minutes = 0, std::int64_t hours = 0,
                           std::int64_t days = 0) noexcept;

// The ticks of a UTC calendar time. Year 0 stands for the current year;
// negative years count before year 1. Fields are not range-checked; times
// before the scale give negative values.
std::int64_t make_time(std::int32_t second, std::int32_t minute, std::int32_t hour, std::int32_t day,
                       std::int32_t month, std::int32_t year);

// Time units: -9..0 are 10^u seconds, 1 the minute, 2 the hour, 3 the day.
// Raises exceptions_namespace::invalid_time_unit_exception unless -9 <= unit <= 3.
void check_time_unit(int unit);

// Ticks of count units (saturating at the largest value).
std::int64_t time_from_unit(std::int64_t count, int unit);
// Ticks of count seconds: time_from_unit(count, 0).
std::int64_t from_seconds(std::int64_t count);
// Whole units in ticks; with span, reduced modulo the unit unit + span first.
std::int64_t time_in_unit(std::int64_t ticks, int unit, int span = 0);
// time_in_unit with span when the count without span is not 0, else the sign.
std::int64_t time_in_unit_or_sign(std::int64_t ticks, int unit, int span);

// Seconds since 1970-01-01 (0 for earlier times).
std::int64_t to_unix_time(std::int64_t time) noexcept;
// Milliseconds since 1970-01-01 (0 for earlier times).
std::int64_t to_unix_ms(std::int64_t time) noexcept;

std::int64_t julian_day(std::int64_t time) noexcept;
// 0 Monday ... 6 Sunday.
int week_day(std::int64_t time) noexcept;

split_date_t split_date(std::int64_t time) noexcept;
// Stores the parts through the pointers that are not null.
void date_parts(std::int64_t time, std::int32_t* day, std::int32_t* month, std::int32_t* year) noexcept;
split_time_t split_time_of_day(std::int64_t ticks) noexcept;
// YYYYMMDDhhmmssmmm as a number.
std::int64_t time_as_decimal(std::int64_t time) noexcept;

extern const char* const month_names[12];
extern const char* const week_day_names[7];

// ---------------------------------------------------------------- local time

class localtime_t {
public:
    // The time stamp of now with its offset.
    static localtime_t now();
    // (a.time - a.offset) - (b.time - b.offset).
    static std::int64_t utc_difference(const localtime_t& a, const localtime_t& b) noexcept;

    // The offset is computed for the time when it is the largest value.
    explicit localtime_t(timestamp_t time = timestamp_t(), std::int64_t offset = INT64_MAX);

    localtime_t& operator+=(std::int64_t duration);
    localtime_t& operator-=(std::int64_t duration);
    localtime_t operator+(std::int64_t duration) const;
    localtime_t operator-(std::int64_t duration) const;

    // Ticks from now until this time in local terms; never stays never.
    std::int64_t remaining() const;

    // time - offset as a time stamp.
    timestamp_t local() const noexcept;
    std::pair<split_date_t, split_time_t> split() const noexcept;
    split_date_t date() const noexcept;
    split_time_t time_of_day() const noexcept;
    int week_day() const noexcept;

    std::string compact_string() const;
    std::string string(bool with_milliseconds = false) const;
    std::string log_string() const;
    // Appends the week-day date form of the local time, a blank and the offset.
    void date_time_string(std::string& text) const;
    // Appends '+' or '-' and hhmm.
    void append_offset(std::string& text) const;
    std::string duration_string() const;
    std::string short_time_string() const;

    timestamp_t time;
    // UTC minus local time (negative east of Greenwich).
    std::int64_t offset;
};

// The offset (UTC minus local time) at a time.
std::int64_t local_offset(std::int64_t time);

// time_in_unit of first - second, made into a time stamp.
std::int64_t time_span_in_unit(const std::pair<std::int64_t, std::int64_t>& pair, int unit, int span);
std::int64_t time_span_in_unit(const localtime_t& time, int unit, int span);

// ---------------------------------------------------------------- texts

// YYYYMMDDhhmmssmmm
std::string compact_time_string(std::int64_t time);
// YYYY-MM-DD hh:mm:ss[.mmm] with the date delimiter.
std::string time_string(std::int64_t time, bool with_milliseconds = false);
// YYYYMMDD.hhmmss.cc, or .mmm with log stamps in milliseconds.
std::string log_time_string(std::int64_t time);
// The same written into a buffer of log_time_size bytes; returns its length.
inline constexpr std::size_t log_time_size = 19;
std::size_t put_log_time(std::int64_t time, char* buffer);
// Appends "Wed, 21 Oct 2015 07:28:00".
void append_weekday_date(std::int64_t time, std::string& text);
// The same followed by " GMT".
void append_weekday_date_gmt(std::int64_t time, std::string& text);
// Appends hh:mm:ss.mmm.
void append_time_of_day(std::int64_t ticks, std::string& text);
// Appends the day count, '-' and hh:mm:ss.mmm.
void append_days_time(std::int64_t ticks, std::string& text, std::int64_t days);
// Appends [d-]hh:mm:ss.mmm.
void duration_string(std::int64_t ticks, std::string& text);
// Appends the duration with the leading zero fields left out.
void short_duration_string(std::int64_t ticks, std::string& text);
// The duration text of log messages ("never" for the largest value).
std::string time_to_string(std::int64_t ticks);
// time_to_string of the time elapsed since time.
std::string age_to_string(std::int64_t time);

// ---------------------------------------------------------------- parsers
// Each raises exceptions_namespace::timestamp_format_exception on bad input.

timestamp_t parse_compact_time(const lstr_t& text);
timestamp_t parse_time_string(const lstr_t& text);
timestamp_t parse_weekday_date(const lstr_t& text);

} // namespace runtime
