// Periodic jobs: first and next runs of each kind, afresh scheduling and rescheduling.
#include <ov/scheduler/periodic_job.hpp>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include <ctime>
#include <utility>

#include "scheduler_log.hpp"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {

// The day min(day, days in the month) of the month, at midnight.
pt::ptime day_in_month(gr::greg_year year, gr::greg_month month, std::int32_t day)
{
    // end_of_month_day knows leap years, so day 31 becomes 30 in April, 29 in February 2024 and 28
    // in February 2023.
    const std::int32_t last = gr::gregorian_calendar::end_of_month_day(year, month);
    // A day outside 1..31 (only 0 or less gets here) raises bad_day_of_month.
    return pt::ptime(gr::date(year, month, gr::greg_day(static_cast<unsigned short>(day < last ? day : last))));
}

} // namespace

// Reads the value as wall clock time in the process's time zone and goes through time_t, so
// fractions of a second are lost. A special value such as not_a_date_time cannot be turned into a
// std::tm and raises std::out_of_range.
pt::ptime local_to_utc(const pt::ptime& local)
{
    std::tm fields = pt::to_tm(local);
    // A negative value makes mktime work out whether daylight saving time applies at that date.
    // With 0 it would take a summer time for standard time, and the result would be off by the
    // daylight saving shift.
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return pt::ptime_from_tm(utc);
}

// The shift comes from the C library's zone rules for that moment, so times in summer and winter
// get different offsets. Boost refuses dates before 1970 here with an exception.
pt::ptime utc_to_local(const pt::ptime& utc)
{
    return boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(utc);
}

periodic_job_t::periodic_job_t(boost::intrusive_ptr<ov_task_t> task_, bool critical_, bool once_only_, bool use_utc_,
                               std::uint32_t random_gap_)
    : job_t(std::move(task_), once_only_, random_gap_), critical(critical_), use_utc(use_utc_)
{
}

pt::ptime periodic_job_t::next_in_zone() const { return use_utc ? next_utc : next_time; }

// next_time is local for both kinds of job, because the log lines and the check for missed
// critical runs read it as local. A UTC job gets its exact time in next_utc as well; for a local
// job next_utc is left as it was.
void periodic_job_t::set_next(const pt::ptime& in_zone)
{
    if (use_utc) {
        next_utc = in_zone;
        next_time = utc_to_local(in_zone);
    } else {
        next_time = in_zone;
    }
}

// Gives a run strictly later than base, which must be in the job's own zone. A daily job at 03:00
// asked at 10:00 gets 03:00 today from first_run, which has passed, so next_run moves it to 03:00
// tomorrow. One step is enough, since first_run counts from the start of base's hour, day or
// month, or from base itself.
pt::ptime periodic_job_t::first_after(const pt::ptime& base) const
{
    const pt::ptime first = first_run(base);
    return base >= first ? next_run(first) : first;
}

void periodic_job_t::schedule_afresh(const pt::ptime& base)
{
    // first_after may throw, for instance for a monthly job with day 0. The job then still has its
    // former times, as set_next has not been reached.
    set_next(first_after(base));
    scheduler_log::write(SX_LOG_DEBUG, [&] {
        return "Task scheduled afresh for " + pt::to_simple_string(next_time) +
            ", now = " + pt::to_simple_string(use_utc ? utc_to_local(base) : base);
    });
}

// Expects now in the job's zone, as schedule_afresh does. Exceptions from next_run pass to the
// caller, which falls back to planning from the current time.
void periodic_job_t::reschedule(const pt::ptime& now)
{
    // A UTC job goes on from its UTC time: the local time shown for it may occur twice.
    const pt::ptime planned = use_utc && next_utc.is_special() ? local_to_utc(next_time) : next_in_zone();
    // The step is taken from the planned time and not from now, so late wakeups do not add up: an
    // hourly run planned for 10:00:00 and handled at 10:00:07 is followed by 11:00:00.
    const pt::ptime after = next_run(planned);
    // If the following run has already come too, the missed ones are dropped instead of being run
    // in a burst. With a period of 5 minutes, planned 10:00 and now 10:12, the step gives 10:05,
    // so the job is planned afresh for 10:17.
    if (now < after) {
        set_next(after);
    } else {
        scheduler_log::write(SX_LOG_WARNING,
                             [&] { return "Task " + scheduler_log::shown(name()) + " rescheduled due to timing lag"; });
        schedule_afresh(now);
    }
    scheduler_log::write(SX_LOG_DEBUG,
                         [&] { return "Task next launch scheduled for " + pt::to_simple_string(next_time); });
}

// A period of 0 is raised to 1 minute. With 0 next_run would return its own argument and the job
// would be due again at each wakeup.
every_n_mins_job_t::every_n_mins_job_t(boost::intrusive_ptr<ov_task_t> task_, bool critical_, bool once_only_,
                                       bool use_utc_, std::uint32_t minutes_)
    : periodic_job_t(std::move(task_), critical_, once_only_, use_utc_, 0), minutes(minutes_ == 0 ? 1 : minutes_)
{
}

pt::ptime every_n_mins_job_t::next_run(const pt::ptime& t) const { return t + pt::minutes(minutes); }

// Returning base itself makes first_after take one step, so the first run comes a full period
// after scheduling.
pt::ptime every_n_mins_job_t::first_run(const pt::ptime& base) const { return base; }

hourly_job_t::hourly_job_t(boost::intrusive_ptr<ov_task_t> task_, bool critical_, bool once_only_, bool use_utc_,
                           std::uint32_t random_gap_, std::uint32_t minute_)
    : periodic_job_t(std::move(task_), critical_, once_only_, use_utc_, random_gap_), minute(minute_)
{
}

// The minute and the random offset are already part of t, so they must not be added again.
pt::ptime hourly_job_t::next_run(const pt::ptime& t) const { return t + pt::hours(1); }

pt::ptime hourly_job_t::first_run(const pt::ptime& base) const
{
    // The minute is added as a duration and may exceed 59: with base 10:20 and no offset, 15 gives
    // 10:15, which first_after moves to 11:15, while 90 gives 11:30.
    return pt::ptime(base.date()) + pt::hours(base.time_of_day().hours()) + pt::minutes(minute) + random_offset;
}

daily_job_t::daily_job_t(boost::intrusive_ptr<ov_task_t> task_, bool critical_, bool once_only_, bool use_utc_,
                         std::uint32_t random_gap_, pt::time_duration time_of_day_)
    : periodic_job_t(std::move(task_), critical_, once_only_, use_utc_, random_gap_), time_of_day(time_of_day_)
{
}

// A ptime carries no zone, so adding 24 hours to a local time keeps the same wall clock time even
// across a daylight saving change.
pt::ptime daily_job_t::next_run(const pt::ptime& t) const { return t + pt::hours(24); }

pt::ptime daily_job_t::first_run(const pt::ptime& base) const
{
    return pt::ptime(base.date()) + time_of_day + random_offset;
}

weekly_job_t::weekly_job_t(boost::intrusive_ptr<ov_task_t> task_, bool critical_, bool once_only_, bool use_utc_,
                           std::uint32_t random_gap_, pt::time_duration time_of_day_, gr::greg_weekday weekday_)
    : periodic_job_t(std::move(task_), critical_, once_only_, use_utc_, random_gap_),
      time_of_day(time_of_day_),
      weekday(weekday_)
{
}

pt::ptime weekly_job_t::next_run(const pt::ptime& t) const { return t + pt::hours(24 * 7); }

pt::ptime weekly_job_t::first_run(const pt::ptime& base) const
{
    const gr::date day = base.date();
    // Days from base to the wanted weekday, 0 to 6. From Friday (5) to Monday (1) it is (1 - 5 +
    // 7) % 7 = 3; without the 7 the result would be negative. On the weekday itself it is 0 even
    // when the time has passed, and first_after then adds the week.
    const int ahead = (weekday.as_number() - day.day_of_week().as_number() + 7) % 7;
    return pt::ptime(day + gr::days(ahead)) + time_of_day + random_offset;
}

monthly_job_t::monthly_job_t(boost::intrusive_ptr<ov_task_t> task_, bool critical_, bool once_only_, bool use_utc_,
                             std::uint32_t random_gap_, pt::time_duration time_of_day_, std::int32_t day_)
    : periodic_job_t(std::move(task_), critical_, once_only_, use_utc_, random_gap_),
      time_of_day(time_of_day_),
      day(day_)
{
}

pt::ptime monthly_job_t::next_run(const pt::ptime& t) const
{
    // The month t's run belongs to: the time of day and the offset may have carried it past
    // midnight into the next month.
    const gr::date month_of_t = (t - time_of_day - random_offset).date();
    // Counting from the first of the month avoids boost's end of month rules for adding months.
    // The wanted day is applied afresh each time, so a job for day 31 runs on 28 February 2023 and
    // again on 31 March.
    const gr::date next_month = gr::date(month_of_t.year(), month_of_t.month(), 1) + gr::months(1);
    return day_in_month(next_month.year(), next_month.month(), day) + time_of_day + random_offset;
}

pt::ptime monthly_job_t::first_run(const pt::ptime& base) const
{
    // The run of base's own month, which may lie before base. Day 0 throws from day_in_month, and
    // the scheduler then marks the job invalid.
    const gr::date d = base.date();
    return day_in_month(d.year(), d.month(), day) + time_of_day + random_offset;
}
