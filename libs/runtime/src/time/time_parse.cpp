// Time: the parsers of the text forms.

#include "runtime/time/time.hpp"

#include "time_arith.hpp"

#include <cstdio>
#include <cstring>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

using time_detail::wrap_add;
using time_detail::wrap_mul;

namespace {

// Adds the milliseconds to the time of the parsed fields (0 when all six are 0).
std::int64_t parsed_time(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    std::int64_t t = 0;
    // make_time reads year 0 as the current year, so the all-zero text has to be caught here to
    // stay 0. If just the year is 0, the current year is used.
    if (year != 0 || month != 0 || day != 0 || hour != 0 || minute != 0 || second != 0)
        t = make_time(second, minute, hour, day, month, year);
    // Added afterwards because make_time goes no finer than seconds.
    if (millisecond != 0)
        t = wrap_add(t, wrap_mul(millisecond, ticks_per_millisecond));
    return t;
}

// Safe "%.*s" arguments of a piece of text.
inline int width(const lstr_t& s) noexcept { return static_cast<int>(s.size()); }
// An empty piece may have no usable pointer, so the literal gives the format something valid to
// point at.
inline const char* chars(const lstr_t& s) noexcept { return s.size() != 0 ? s.data() : ""; }

} // namespace

timestamp_t parse_compact_time(const lstr_t& text)
{
    const std::size_t n = text.size();
    // Empty text and a lone "0" are accepted as the default timestamp; other texts must have the
    // full length.
    if (n == 0 || (n == 1 && text[0] == '0'))
        return timestamp_t();
    // A terminated copy, needed for sscanf and for the "%s" in the messages.
    const std::string s = text.str();
    if (n != 17)
        exceptions_namespace::raise_timestamp_format_exception(
            "not timestamp \"%s\" because of 17 digits expected, not %lu", s.c_str(), static_cast<unsigned long>(n));
    // sscanf alone would let blanks and signs through in front of a number, so each character is
    // checked first, and the message can name the exact position.
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = text.byte(i);
        if (c < '0' || c > '9')
            exceptions_namespace::raise_timestamp_format_exception(
                "not timestamp \"%s\" because of digits expected, not \"%c\" (0x%x) at position #%lu", s.c_str(), c,
                static_cast<unsigned>(c), static_cast<unsigned long>(i));
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    // The widths alone separate the fields, as the text has no delimiters: 20151021072800005 is
    // read as 2015, 10, 21, 07, 28, 00 and 005.
    const int fields = std::sscanf(s.c_str(), "%04d%02d%02d%02d%02d%02d%03d", &year, &month, &day, &hour, &minute,
                                   &second, &millisecond);
    if (fields < 7)
        exceptions_namespace::raise_timestamp_format_exception(
            "not timestamp \"%s\" because of expected 7 fields instead of %d", s.c_str(), fields);
    return timestamp_t(parsed_time(year, month, day, hour, minute, second, millisecond));
}

timestamp_t parse_time_string(const lstr_t& text)
{
    const std::string s = text.str();
    const std::size_t n = text.size();
    // 19 characters is the form without milliseconds and 23 the form with them, as time_string
    // writes them.
    if (n != 19 && n != 23)
        exceptions_namespace::raise_timestamp_format_exception(
            "unable convert string \"%s\" to timestamp because of %s", s.c_str(), "is has invalid length");
    // Read once, so that both date separators are compared with the same character even if the
    // setting changes meanwhile.
    const char delimiter = date_delimiter();
    // Starts at zero so that the shorter form leaves the milliseconds at 0.
    int fields[7] = {};
    try {
        struct field_t {
            std::size_t width;
            char delimiter;
            bool last; // followed by the end of the text
        };
        // In the shorter form the seconds are the last field, so no '.' is expected after them.
        const field_t layout[7] = {
            {4, delimiter, false}, {2, delimiter, false}, {2, ' ', false}, {2, ':', false},
            {2, ':', false},       {2, '.', n == 19},     {3, '\0', true},
        };
        // The widths and delimiters of 6 fields add up to 19 characters and those of 7 to 23, so
        // with the length checked above no read goes past the end.
        const std::size_t count = n == 23 ? 7 : 6;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const lstr_t digits(text.data() + pos, layout[i].width);
            fields[i] = static_cast<int>(parse_signed_number(digits, 10, typeid(int)));
            pos += layout[i].width;
            if (!layout[i].last) {
                if (text[pos] != layout[i].delimiter)
                    exceptions_namespace::raise_timestamp_format_exception("unknown delimiter %c", text[pos]);
                ++pos;
            }
        }
    } catch (const exceptions::impl::exception::shell& e) {
        // The failing field knows its reason but not the full text, so the error is raised again
        // with both.
        exceptions_namespace::raise_timestamp_format_exception_because(
            e, "unable convert string \"%s\" to timestamp because of %s", s.c_str(), e.what());
    }
    return timestamp_t(parsed_time(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]));
}

namespace {

// The week-day date parser: a view of the rest of the text.
class weekday_parser_t {
public:
    // Both views start out equal; parsing shortens the second one.
    explicit weekday_parser_t(const lstr_t& text) : whole_(text), rest_(text) {}

    // Consumes the text from left to right, each step leaving rest_ at the next token, so the
    // order of the calls is the order of the fields. The name before the comma must be present but
    // is not compared with the date.
    timestamp_t parse()
    {
        const std::size_t comma = find(rest_, ',');
        // A comma at the very end fails too, since a date has to follow.
        if (comma == npos || comma + 1 >= rest_.size()) {
            const lstr_t day_name(rest_.data(), comma == npos ? rest_.size() : comma);
            exceptions_namespace::raise_timestamp_format_exception("expected week day at \"%.*s\" in \"%.*s\"",
                                                                   width(day_name), chars(day_name), width(whole_),
                                                                   chars(whole_));
        }
        advance(comma + 1);

        // Any number of blanks may follow the comma, including none.
        skip(' ');
        const int day = number("day", ' ');
        const lstr_t at = rest_;
        lstr_t month_token;
        if (!cut(' ', month_token))
            exceptions_namespace::raise_timestamp_format_exception("expected month at \"%.*s\" in \"%.*s\"", width(at),
                                                                   chars(at), width(whole_), chars(whole_));
        // 0 is free to signal failure because months count from 1.
        const int month = month_of(month_token);
        if (month == 0)
            exceptions_namespace::raise_timestamp_format_exception("invalid month at \"%.*s\" in \"%.*s\"",
                                                                   width(month_token), chars(month_token),
                                                                   width(whole_), chars(whole_));
        skip(' ');
        const int year = number("year", ' ');
        skip(':');
        const int hours = number("hours", ':');
        skip(':');
        const int minutes = number("minutes", ':');

        skip(' ');
        // The seconds may end the text, while cut insists on something after the separator, so
        // this token is taken apart by hand.
        lstr_t seconds_token = rest_;
        const std::size_t blank = find(rest_, ' ');
        if (blank == npos) {
            // Nothing is left, which the check for "GMT" below accepts.
            rest_ = lstr_t();
        } else {
            seconds_token = lstr_t(rest_.data(), blank);
            advance(blank + 1);
        }
        const int seconds = parse("seconds", seconds_token);
        // A text without a zone is read as UTC just like one with "GMT". A numeric offset, as
        // localtime_t::date_time_string writes it, is refused.
        if (rest_.size() != 0 && rest_.view() != "GMT")
            exceptions_namespace::raise_timestamp_format_exception(
                "expected word \"GMT\" or nothing at \"%.*s\" in \"%.*s\"", width(rest_), chars(rest_), width(whole_),
                chars(whole_));
        return timestamp_t(make_time(seconds, minutes, hours, day, month, year));
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    static std::size_t find(const lstr_t& s, char c) noexcept
    {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] == c)
                return i;
        return npos;
    }

    // The count must not exceed the remaining size, or the unsigned subtraction would wrap. The
    // callers keep to this by searching within rest_ first.
    void advance(std::size_t count) noexcept { rest_ = lstr_t(rest_.data() + count, rest_.size() - count); }

    // Finding none of the character is no error, so the padding is optional.
    void skip(char c) noexcept
    {
        std::size_t i = 0;
        while (i < rest_.size() && rest_[i] == c)
            ++i;
        advance(i);
    }

    // Cuts the token up to the next separator; false (and nothing cut) when
    // there is no separator or no text after it.
    bool cut(char separator, lstr_t& token) noexcept
    {
        const std::size_t at = find(rest_, separator);
        // Requiring text after the separator means that a date cut short is reported at the field
        // where it breaks off.
        if (at == npos || at + 1 >= rest_.size())
            return false;
        token = lstr_t(rest_.data(), at);
        advance(at + 1);
        return true;
    }

    // A numeric token ended by separator and followed by more text.
    int number(const char* name, char separator)
    {
        // A failed cut leaves rest_ alone, so the message shows the place where the number was
        // expected.
        const lstr_t at = rest_;
        lstr_t token;
        if (!cut(separator, token))
            exceptions_namespace::raise_timestamp_format_exception("expected %s number at \"%.*s\" in \"%.*s\"", name,
                                                                   width(at), chars(at), width(whole_), chars(whole_));
        // rest_ has already moved past the token, which is what lets the message in parse quote
        // the text that follows.
        return parse(name, token);
    }

    // Turns a failure of parse_number into a timestamp format error that names the field, the
    // token and its surroundings.
    int parse(const char* name, const lstr_t& token)
    {
        try {
            return static_cast<int>(parse_number(token, 10, typeid(int)));
        } catch (const exceptions::impl::exception::shell& e) {
            exceptions_namespace::raise_timestamp_format_exception_because(
                e, "invalid %s number \"%.*s\" before \"%.*s\" in \"%.*s\" because of %s", name, width(token),
                chars(token), width(rest_), chars(rest_), width(whole_), chars(whole_), e.what());
        }
    }

    // 1..12 for the first month name that begins with the token, else 0.
    static int month_of(const lstr_t& token) noexcept
    {
        // The table holds three-letter names, so this also keeps memcmp within them. A full name
        // such as "October" is refused.
        if (token.size() > 3)
            return 0;
        // The search runs in calendar order, so a shortened name takes the earliest match: "Ju"
        // gives 6 and "Ma" gives 3. Upper and lower case must agree with the table.
        for (int m = 0; m < 12; ++m)
            if (token.size() == 0 || std::memcmp(month_names[m], token.data(), token.size()) == 0)
                return m + 1;
        return 0;
    }

    // The complete input, kept for the error messages.
    lstr_t whole_;
    // The part not yet consumed; it shrinks from the front and points into the caller's text.
    lstr_t rest_;
};

} // namespace

// The parser lives just for this call, so its views do not outlast the text.
timestamp_t parse_weekday_date(const lstr_t& text) { return weekday_parser_t(text).parse(); }

} // namespace runtime
