// Time: units, calendar, local time and text forms (the parsers are in time_parse.cpp).

#include "runtime/time/time.hpp"

#include "time_arith.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <typeinfo>

#include "runtime/log/exceptions.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

// Converts 64-bit tick counts to and from units, calendar fields, local time and text. The text
// writers first take a time apart with split_date and split_time_of_day, then pass the parts
// through small digit helpers that write into a fixed buffer and return the next free position.
// localtime_t pairs a UTC time with an offset equal to UTC minus local, so its accessors subtract
// the offset and then use the same functions. Shared by all callers are the date delimiter, the
// millisecond switch and a one-entry offset cache behind a spin lock.
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by week_day, where 0 is Monday.
const char* const week_day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

using time_detail::wrap_add;
using time_detail::wrap_mul;

namespace {

// Used by time_string for writing and, through date_delimiter, by parse_time_string for reading,
// so a text written under one delimiter is not accepted under another.
char date_delimiter_setting = '-';
// Chooses between three digits of milliseconds and two digits of hundredths in put_log_time.
bool log_time_msec_setting = false;

// Ticks of units -8..3 (index unit + 8).
constexpr std::int64_t unit_ticks[12] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, ticks_per_minute, ticks_per_hour, ticks_per_day,
};

// Ticks of a combined unit -8..; above 3 it is 10^(c-3) days. 0 stands for
// a size beyond any tick count.
std::int64_t combined_unit_ticks(int c) noexcept
{
    if (c <= 3)
        return unit_ticks[c + 8];
    std::int64_t size = ticks_per_day;
    for (int i = 3; i < c; ++i) {
        // Tested before the multiplication, so the product cannot overflow. With 8.64e12 ticks to
        // a day, c = 9 still fits as 8.64e18 and c = 10 gives 0.
        if (size > INT64_MAX / 10)
            return 0;
        size *= 10;
    }
    return size;
}

// Floor division by a positive divisor.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept
{
    const std::int64_t q = a / b;
    // C++ division rounds toward zero, so a negative value with a remainder must go one lower: -7
    // by 5 gives -1 and then -2.
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Julian day number of a proleptic Gregorian date (astronomical year).
std::int64_t julian_day_number(std::int64_t year, std::int64_t month, std::int64_t day) noexcept
{
    // This is -1 for January and February and 0 otherwise. It counts them as months 11 and 12 of
    // the preceding year, which puts the leap day at the end of the counted year. 1970-01-01 gives
    // 2472377 + 336 - 51 + 1 - 32075 = 2440588.
    const std::int64_t a = (month - 14) / 12;
    return (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 - (3 * ((year + 4900 + a) / 100)) / 4 +
        day - 32075;
}

// Ticks of a broken-down time, with the arithmetic of make_time.
std::int64_t ticks_of(const std::tm& tm) noexcept
{
    // std::tm counts years from 1900 and months from 0, whereas the day number formula wants the
    // full year and months from 1.
    const std::int64_t days =
        julian_day_number(std::int64_t(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday) - julian_day_of_scale_start;
    return make_duration(tm.tm_sec, tm.tm_min, tm.tm_hour, days);
}

// ---- fixed-width digit fields

constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// Cuts a value to the digits its field can hold and drops the sign, so the text keeps its width
// whatever comes in: under modulus 10000, 12015 becomes 2015 and -44 becomes 44.
inline unsigned last_digits(std::int64_t value, unsigned modulus) noexcept
{
    const std::int64_t r = value % modulus;
    // Negating the small remainder instead of the value avoids overflow for INT64_MIN.
    return static_cast<unsigned>(r < 0 ? -r : r);
}

// Copies two characters from the pair table; 7 reads positions 14 and 15, "07". No terminator is
// written, and the returned end lets calls be nested.
inline char* put2(char* p, std::int64_t value) noexcept
{
    const unsigned v = last_digits(value, 100);
    p[0] = digit_pairs[2 * v];
    p[1] = digit_pairs[2 * v + 1];
    return p + 2;
}

// Writes the hundreds itself and leaves the rest to put2, so 45 becomes "0" and "45".
inline char* put3(char* p, std::int64_t value) noexcept
{
    const unsigned v = last_digits(value, 1000);
    p[0] = static_cast<char>('0' + v / 100);
    return put2(p + 1, v % 100);
}

// Splits the value into two pairs, so 2015 is written as 20 and 15.
inline char* put4(char* p, std::int64_t value) noexcept
{
    const unsigned v = last_digits(value, 10000);
    return put2(put2(p, v / 100), v % 100);
}

// YYYY MM DD of a split date, the separator (when given) between the fields.
inline char* put_date(char* p, const split_date_t& d, const char* separator) noexcept
{
    // Takes 8 characters without a separator and 10 with one. The separator points to a single
    // character, not to a terminated string.
    p = put4(p, d.year);
    if (separator != nullptr)
        *p++ = *separator;
    p = put2(p, d.month);
    if (separator != nullptr)
        *p++ = *separator;
    return put2(p, d.day);
}

// hh mm ss of a split time, the separator (when given) between the fields.
inline char* put_clock(char* p, const split_time_t& t, const char* separator) noexcept
{
    // Takes 6 characters without a separator and 8 with one.
    p = put2(p, t.hours);
    if (separator != nullptr)
        *p++ = *separator;
    p = put2(p, t.minutes);
    if (separator != nullptr)
        *p++ = *separator;
    return put2(p, t.seconds);
}

inline char* put_hms(char* p, const split_time_t& t) noexcept { return put_clock(p, t, ":"); }

// "Wed, 21 Oct 2015 07:28:00" (25 characters).
char* put_weekday_date(char* p, std::int64_t time) noexcept
{
    const split_date_t d = split_date(time);
    const split_time_t t = split_time_of_day(time);
    std::memcpy(p, week_day_names[week_day(time)], 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    p = put2(p, d.day);
    *p++ = ' ';
    // split_date gives month 0 for time 0, which would index before the table; such a date is
    // shown with "Jan".
    const int month = d.month >= 1 && d.month <= 12 ? d.month - 1 : 0;
    std::memcpy(p, month_names[month], 3);
    p += 3;
    *p++ = ' ';
    p = put4(p, d.year);
    *p++ = ' ';
    return put_hms(p, t);
}

// ---- the local offset cache

struct offset_cache_t {
    // The lock must be initialised before its first use, and the constructor does so as part of
    // creating the cache.
    offset_cache_t() { lock.init(); }
    spinlock_t lock;
    // Tells an empty cache from one that holds second 0, which is a valid key.
    bool filled = false;
    // Key of the entry, in whole Unix seconds.
    std::int64_t second = 0;
    // UTC minus local, in ticks.
    std::int64_t offset = 0;
};

offset_cache_t& offset_cache()
{
    // Constructed on the first call. The language makes that construction thread-safe, so no
    // caller can meet an uninitialised lock.
    static offset_cache_t cache;
    return cache;
}

// Takes a non-negative duration apart for the duration texts; a negative one
// is written as its magnitude after a '-'.
std::int64_t magnitude(std::int64_t ticks, std::string& text)
{
    if (ticks >= 0)
        return ticks;
    text.push_back('-');
    // INT64_MIN has no positive counterpart in 64 bits, so the nearest value, one tick smaller,
    // stands in for it.
    return ticks == INT64_MIN ? INT64_MAX : -ticks;
}

} // namespace

void set_date_delimiter(char delimiter) noexcept { date_delimiter_setting = delimiter; }
char date_delimiter() noexcept { return date_delimiter_setting; }
void set_log_time_msec(bool on) noexcept { log_time_msec_setting = on; }
bool log_time_msec() noexcept { return log_time_msec_setting; }

// ---------------------------------------------------------------- calendar

void add_months(year_month_t& date, std::int32_t months) noexcept
{
    // Widened to 64 bits so that the most negative 32-bit count can be negated.
    const std::int64_t m = months;
    const std::int64_t magnitude_of = m < 0 ? -m : m;
    const std::int32_t q = static_cast<std::int32_t>(magnitude_of / 12);
    const std::int32_t r = static_cast<std::int32_t>(magnitude_of % 12);
    if (m >= 0) {
        date.year += q;
        date.month += r;
        // With a starting month of 1..12 and r of at most 11, one correction is enough. November
        // 2020 plus 14 gives 2021 and month 13, which becomes January 2022.
        if (date.month > 12) {
            date.month -= 12;
            date.year += 1;
        }
    } else {
        date.year -= q;
        date.month -= r;
        // The same on the way down: February 2020 minus 14 gives 2019 and month 0, which becomes
        // December 2018.
        if (date.month <= 0) {
            date.month += 12;
            date.year -= 1;
        }
    }
}

// Sums the parts without limiting them to their usual ranges, so 90 minutes count as an hour and a
// half. Results beyond 64 bits wrap.
std::int64_t make_duration(std::int64_t seconds, std::int64_t minutes, std::int64_t hours, std::int64_t days) noexcept
{
    std::int64_t t = wrap_mul(days, ticks_per_day);
    t = wrap_add(t, wrap_mul(hours, ticks_per_hour));
    t = wrap_add(t, wrap_mul(minutes, ticks_per_minute));
    return wrap_add(t, wrap_mul(seconds, 100000000));
}

std::int64_t make_time(std::int32_t second, std::int32_t minute, std::int32_t hour, std::int32_t day,
                       std::int32_t month, std::int32_t year)
{
    std::int64_t y = year;
    // Year 0 stands for the current year in UTC.
    if (y == 0) {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        y = std::int64_t(tm.tm_year) + 1900;
    } else if (y < 0) {
        // Calendar years have no year 0, but the day number formula counts one, so -1 becomes 0.
        // split_date makes the opposite step.
        y += 1;
    }
    // The day enters the formula as a plain addend, so 32 January yields the same day as 1
    // February.
    const std::int64_t days = julian_day_number(y, month, day) - julian_day_of_scale_start;
    return make_duration(second, minute, hour, days);
}

void check_time_unit(int unit)
{
    // Accepts one unit more than unit_ticks covers: -9 is a tenth of a tick, and the conversions
    // must handle it before they index the table.
    if (unit < -9 || unit > 3)
        exceptions_namespace::raise_invalid_time_unit_exception("invalid time unit %d", unit);
}

std::int64_t time_from_unit(std::int64_t count, int unit)
{
    check_time_unit(unit);
    // Ten of these make one tick and the rest is dropped, so 25 gives 2.
    if (unit == -9)
        return count / 10;
    const std::int64_t size = unit_ticks[unit + 8];
    // Counts whose product would reach the limit become INT64_MAX, the value that time_to_string
    // shows as "never".
    if (count >= INT64_MAX / size)
        return INT64_MAX;
    return wrap_mul(count, size);
}

std::int64_t from_seconds(std::int64_t count) { return time_from_unit(count, 0); }

// Without a span the whole duration is converted. With one, the ticks are first reduced modulo the
// unit that lies span steps higher: 125 seconds in unit 0 with span 1 leave 5, the seconds within
// the minute.
std::int64_t time_in_unit(std::int64_t ticks, int unit, int span)
{
    check_time_unit(unit);
    if (span != 0) {
        const int c = unit + span;
        // The modulus would be finer than one tick, and whole ticks leave no remainder there.
        if (c < -8)
            return 0;
        const std::int64_t size = combined_unit_ticks(c);
        // Size 0 means a modulus larger than any tick count, so the ticks already are the
        // remainder.
        if (size != 0)
            ticks %= size;
    }
    if (unit == -9) {
        // The unit is finer than a tick, so the value grows tenfold and is held at the limits on
        // both sides.
        if (ticks > INT64_MAX / 10)
            return INT64_MAX;
        if (ticks < INT64_MIN / 10)
            return INT64_MIN;
        return ticks * 10;
    }
    return ticks / unit_ticks[unit + 8];
}

std::int64_t time_in_unit_or_sign(std::int64_t ticks, int unit, int span)
{
    // The test ignores the span, so that only durations shorter than one unit are replaced by
    // their sign. In seconds with span 1, 120 s gives 0, as it is exactly two minutes, while 0.3 s
    // gives 1.
    if (time_in_unit(ticks, unit, 0) != 0)
        return time_in_unit(ticks, unit, span);
    return ticks > 0 ? 1 : (ticks < 0 ? -1 : 0);
}

std::int64_t to_unix_time(std::int64_t time) noexcept
{
    // Times at or before the Unix epoch give 0, so callers see no negative seconds.
    return time > unix_epoch_ticks ? (time - unix_epoch_ticks) / 100000000 : 0;
}

std::int64_t to_unix_ms(std::int64_t time) noexcept
{
    return time > unix_epoch_ticks ? (time - unix_epoch_ticks) / ticks_per_millisecond : 0;
}

std::int64_t julian_day(std::int64_t time) noexcept
{
    // Rounds down, so that a time just before the start of the scale falls on the preceding day.
    return floor_div(time, ticks_per_day) + julian_day_of_scale_start;
}

int week_day(std::int64_t time) noexcept
{
    // Day number 0 was a Monday, so the remainder is the index into week_day_names: 2440588, which
    // is 1970-01-01, leaves 3, "Thu". Negative day numbers are moved back into 0..6.
    const std::int64_t r = julian_day(time) % 7;
    return static_cast<int>(r < 0 ? r + 7 : r);
}

split_date_t split_date(std::int64_t time) noexcept
{
    // Time 0 stands for no date and gives zero fields; the parsers turn all-zero fields back into
    // 0.
    if (time == 0)
        return {0, 0, 0};
    // Undoes julian_day_number: n counts centuries, i the years within one, and j the months from
    // March. For day 2440588 the values are n = 68, i = 69 and j = 11.
    std::int64_t l = julian_day(time) + 68569;
    const std::int64_t n = (4 * l) / 146097;
    l = l - (146097 * n + 3) / 4;
    const std::int64_t i = (4000 * (l + 1)) / 1461001;
    l = l - (1461 * i) / 4 + 31;
    const std::int64_t j = (80 * l) / 2447;
    const std::int64_t day = l - (2447 * j) / 80;
    // 1 for January and February, which end a year counted from March; it moves them into the next
    // year as months 1 and 2.
    l = j / 11;
    const std::int64_t month = j + 2 - 12 * l;
    std::int64_t year = 100 * (n - 49) + i + l;
    // Astronomical year 0 is shown as -1, since the calendar has no year 0.
    if (year <= 0)
        year -= 1;
    return {static_cast<std::int32_t>(year), static_cast<std::int32_t>(month), static_cast<std::int32_t>(day)};
}

void date_parts(std::int64_t time, std::int32_t* day, std::int32_t* month, std::int32_t* year) noexcept
{
    const split_date_t d = split_date(time);
    // Each output is optional; a null pointer skips it.
    if (day != nullptr)
        *day = d.day;
    if (month != nullptr)
        *month = d.month;
    if (year != nullptr)
        *year = d.year;
}

split_time_t split_time_of_day(std::int64_t ticks) noexcept
{
    // Units and spans below are all valid, so nothing raises here.
    const auto part = [ticks](std::int64_t size, std::int64_t modulus) {
        // The remainder drops everything above the field and the division everything below it, so
        // 26 hours give hour 2. Negative ticks give negative or zero parts.
        return static_cast<std::int32_t>((ticks % (size * modulus)) / size);
    };
    return {part(ticks_per_hour, 24), part(ticks_per_minute, 60), part(100000000, 60),
            part(ticks_per_millisecond, 1000)};
}

std::int64_t time_as_decimal(std::int64_t time) noexcept
{
    const split_date_t d = split_date(time);
    const split_time_t t = split_time_of_day(time);
    // Each factor leaves room for the digits of the smaller fields, so the number reads like the
    // compact text: 2015-10-21 07:28:00.005 becomes 20151021072800005.
    return d.year * 10000000000000LL + d.month * 100000000000LL + d.day * 1000000000LL + t.hours * 10000000LL +
        t.minutes * 100000LL + t.seconds * 1000LL + t.milliseconds;
}

// ---------------------------------------------------------------- local time

std::int64_t local_offset(std::int64_t time)
{
    // The cache works per whole second, and times up to the Unix epoch share key 0.
    const std::int64_t s = to_unix_time(time);
    offset_cache_t& cache = offset_cache();
    {
        // Key and offset are read under one lock, so they belong to the same entry.
        spinlock_guard_t guard(cache.lock);
        if (cache.filled && cache.second == s)
            return cache.offset;
    }
    // The system calls run outside the spin lock; the result is stored under it.
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm local{};
    std::tm utc{};
    std::int64_t offset = 0;
    // If either conversion fails the offset stays 0, so local time equals UTC. A zone two hours
    // ahead of UTC gives minus two hours.
    if (localtime_r(&t, &local) != nullptr && gmtime_r(&t, &utc) != nullptr)
        offset = ticks_of(utc) - ticks_of(local);
    // Several threads may miss at once and compute side by side; the last one to store leaves its
    // entry, and each returns its own result.
    spinlock_guard_t guard(cache.lock);
    cache.filled = true;
    cache.second = s;
    cache.offset = offset;
    return offset;
}

localtime_t localtime_t::now()
{
    timestamp_t t;
    t.now();
    return localtime_t(t);
}

std::int64_t localtime_t::utc_difference(const localtime_t& a, const localtime_t& b) noexcept
{
    return (a.time.ticks() - a.offset) - (b.time.ticks() - b.offset);
}

// An offset of INT64_MAX asks for a lookup; any other value is taken as given.
localtime_t::localtime_t(timestamp_t time_, std::int64_t offset_)
    : time(time_), offset(offset_ == INT64_MAX ? local_offset(time_.ticks()) : offset_)
{
}

localtime_t& localtime_t::operator+=(std::int64_t duration)
{
    const std::int64_t t = time.ticks();
    // Compares before adding, and a sum beyond the limit becomes INT64_MAX.
    time = timestamp_t(duration > INT64_MAX - t ? INT64_MAX : t + duration);
    // The new time may lie on the other side of a daylight saving change, so the old offset cannot
    // be kept.
    offset = local_offset(time.ticks());
    return *this;
}

localtime_t& localtime_t::operator-=(std::int64_t duration)
{
    const std::int64_t t = time.ticks();
    // The result stops at 0 instead of going below the start of the scale.
    time = timestamp_t(duration >= t ? 0 : t - duration);
    offset = local_offset(time.ticks());
    return *this;
}

localtime_t localtime_t::operator+(std::int64_t duration) const
{
    localtime_t copy(*this);
    return copy += duration;
}

localtime_t localtime_t::operator-(std::int64_t duration) const
{
    localtime_t copy(*this);
    return copy -= duration;
}

std::int64_t localtime_t::remaining() const
{
    // INT64_MAX means no end, so it is passed on rather than reduced by the current time.
    if (time.ticks() == INT64_MAX)
        return INT64_MAX;
    return utc_difference(*this, localtime_t::now());
}

// The result is meant for splitting and printing. It is shifted by the offset, so it must not be
// treated as a UTC time again.
timestamp_t localtime_t::local() const noexcept { return timestamp_t(time.ticks() - offset); }

std::pair<split_date_t, split_time_t> localtime_t::split() const noexcept
{
    const std::int64_t t = local().ticks();
    return {split_date(t), split_time_of_day(t)};
}

split_date_t localtime_t::date() const noexcept { return split_date(local().ticks()); }
split_time_t localtime_t::time_of_day() const noexcept { return split_time_of_day(local().ticks()); }
// The member hides the free function of the same name, hence the qualified call.
int localtime_t::week_day() const noexcept { return runtime::week_day(local().ticks()); }

std::string localtime_t::compact_string() const { return compact_time_string(local().ticks()); }
std::string localtime_t::string(bool with_milliseconds) const
{
    return time_string(local().ticks(), with_milliseconds);
}
std::string localtime_t::log_string() const { return log_time_string(local().ticks()); }

void localtime_t::date_time_string(std::string& text) const
{
    append_weekday_date(local().ticks(), text);
    text.push_back(' ');
    append_offset(text);
}

void localtime_t::append_offset(std::string& text) const
{
    // Unit 1 is minutes.
    const std::int64_t m = time_in_unit(offset, 1, 0);
    const std::int64_t a = m < 0 ? -m : m;
    char buffer[5];
    // The sign is reversed because the offset is UTC minus local: -120 minutes is written as
    // "+0200".
    buffer[0] = m > 0 ? '-' : '+';
    put2(put2(buffer + 1, a / 60), a % 60);
    text.append(buffer, sizeof buffer);
}

std::string localtime_t::duration_string() const
{
    std::string text;
    runtime::duration_string(local().ticks(), text);
    return text;
}

std::string localtime_t::short_time_string() const
{
    std::string text;
    runtime::short_duration_string(local().ticks(), text);
    return text;
}

std::int64_t time_span_in_unit(const std::pair<std::int64_t, std::int64_t>& pair, int unit, int span)
{
    // The pair holds a time and its offset, so the difference is the local reading.
    return time_in_unit(timestamp_t(pair.first - pair.second).ticks(), unit, span);
}

std::int64_t time_span_in_unit(const localtime_t& time, int unit, int span)
{
    return time_span_in_unit(std::pair<std::int64_t, std::int64_t>(time.time.ticks(), time.offset), unit, span);
}

// ---------------------------------------------------------------- texts

std::string compact_time_string(std::int64_t time)
{
    const split_date_t d = split_date(time);
    const split_time_t t = split_time_of_day(time);
    // 8 characters of date, 6 of clock and 3 of milliseconds, the length parse_compact_time
    // requires.
    char buffer[17];
    put3(put_clock(put_date(buffer, d, nullptr), t, nullptr), t.milliseconds);
    return std::string(buffer, sizeof buffer);
}

std::string time_string(std::int64_t time, bool with_milliseconds)
{
    const split_date_t d = split_date(time);
    const split_time_t t = split_time_of_day(time);
    // Room for 10 + 1 + 8 + 1 + 3 characters. Without milliseconds 19 are used, and
    // parse_time_string accepts exactly these two lengths.
    char buffer[23];
    char* p = put_date(buffer, d, &date_delimiter_setting);
    *p++ = ' ';
    p = put_hms(p, t);
    if (with_milliseconds) {
        *p++ = '.';
        p = put3(p, t.milliseconds);
    }
    return std::string(buffer, static_cast<std::size_t>(p - buffer));
}

// The buffer must hold 19 characters, or 18 when the millisecond switch is off. No terminator is
// written, so the caller needs the returned length.
std::size_t put_log_time(std::int64_t time, char* buffer)
{
    const split_date_t d = split_date(time);
    const split_time_t t = split_time_of_day(time);
    char* p = put_date(buffer, d, nullptr);
    *p++ = '.';
    p = put_clock(p, t, nullptr);
    *p++ = '.';
    // Hundredths are cut, not rounded: 987 ms gives "98".
    p = log_time_msec_setting ? put3(p, t.milliseconds) : put2(p, t.milliseconds / 10);
    return static_cast<std::size_t>(p - buffer);
}

std::string log_time_string(std::int64_t time)
{
    char buffer[log_time_size];
    // The length argument is computed before the string is built, so the buffer is already filled
    // when it is copied.
    return std::string(buffer, put_log_time(time, buffer));
}

void append_weekday_date(std::int64_t time, std::string& text)
{
    char buffer[25];
    put_weekday_date(buffer, time);
    text.append(buffer, sizeof buffer);
}

// Adds the zone name without converting anything, so the time passed in must be UTC.
void append_weekday_date_gmt(std::int64_t time, std::string& text)
{
    char buffer[29];
    std::memcpy(put_weekday_date(buffer, time), " GMT", 4);
    text.append(buffer, sizeof buffer);
}

// Whole days are lost here, so 26 hours give "02:00:00.000"; append_days_time puts them in front.
void append_time_of_day(std::int64_t ticks, std::string& text)
{
    const split_time_t t = split_time_of_day(ticks);
    char buffer[12];
    char* p = put_hms(buffer, t);
    *p++ = '.';
    put3(p, t.milliseconds);
    text.append(buffer, sizeof buffer);
}

// Takes the day count from the caller, so 26 hours with days = 1 give "1-02:00:00.000".
void append_days_time(std::int64_t ticks, std::string& text, std::int64_t days)
{
    append_long(text, static_cast<long>(days));
    text.push_back('-');
    append_time_of_day(ticks, text);
}

void duration_string(std::int64_t ticks, std::string& text)
{
    // Must come first, as it also writes the minus sign ahead of the digits.
    ticks = magnitude(ticks, text);
    const std::int64_t days = ticks / ticks_per_day;
    if (days != 0)
        append_days_time(ticks, text, days);
    else
        append_time_of_day(ticks, text);
}

void short_duration_string(std::int64_t ticks, std::string& text)
{
    ticks = magnitude(ticks, text);
    if (ticks / ticks_per_day != 0) {
        append_days_time(ticks, text, ticks / ticks_per_day);
        return;
    }
    const split_time_t t = split_time_of_day(ticks);
    char buffer[12];
    char* p = buffer;
    if (t.hours != 0) {
        p = put2(p, t.hours);
        *p++ = ':';
    }
    // Once hours are written the minutes must follow even when 0, or "01:05" could be misread. 1 h
    // 5 s gives "01:00:05.000" and 65.25 s gives "01:05.250".
    if (t.hours != 0 || t.minutes != 0) {
        p = put2(p, t.minutes);
        *p++ = ':';
    }
    p = put2(p, t.seconds);
    *p++ = '.';
    p = put3(p, t.milliseconds);
    text.append(buffer, static_cast<std::size_t>(p - buffer));
}

std::string time_to_string(std::int64_t ticks)
{
    if (ticks == INT64_MAX)
        return "never";
    std::string text;
    ticks = magnitude(ticks, text);
    const std::int64_t days = ticks / ticks_per_day;
    // Set once a larger field stands in the text; from then on the smaller ones are written even
    // when 0.
    bool written = false;
    if (days != 0) {
        append_long(text, static_cast<long>(days));
        text.push_back('-');
        written = true;
    }
    const split_time_t t = split_time_of_day(ticks);
    char buffer[16];
    char* p = buffer;
    if (t.hours != 0 || written) {
        p = put2(p, t.hours);
        *p++ = ':';
        written = true;
    }
    if (t.minutes != 0 || written) {
        p = put2(p, t.minutes);
        *p++ = ':';
        written = true;
    }
    p = put2(p, t.seconds);
    // Zero milliseconds are left out when a larger field precedes, so 90 s gives "01:30", but 5 s
    // gives "05.000" to mark it as seconds.
    if (t.milliseconds != 0 || !written) {
        *p++ = '.';
        p = put3(p, t.milliseconds);
    }
    text.append(buffer, static_cast<std::size_t>(p - buffer));
    return text;
}

std::string age_to_string(std::int64_t time)
{
    timestamp_t now;
    now.now();
    const std::int64_t n = now.ticks();
    // A time in the future has age 0 instead of a negative one.
    return time_to_string(time < n ? n - time : 0);
}

} // namespace runtime
