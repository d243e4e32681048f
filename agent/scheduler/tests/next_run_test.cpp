// Next runs of the periodic kinds under the Berlin zone: afresh scheduling, then rescheduling
// at the moments the job is handled.
#include <ov/scheduler/periodic_job.hpp>

#include <test_support/captured_log.hpp>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace pt = boost::posix_time;

namespace {

// The zone belongs to the whole process, and tzset makes the C library read the changed variable.
// Tests that convert between local time and UTC call this first, so they don't depend on the
// machine's own zone or on the order of tests.
void berlin()
{
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
}

pt::ptime at(const std::string& text) { return pt::time_from_string(text); }

// The new task has no other owner; the returned pointer holds the reference that keeps it alive.
boost::intrusive_ptr<ov_task_t> task() { return new log_task_t("n", "1", "t"); }

// Hours past 23 are kept, not wrapped: hm(25, 0) is a duration of 25 hours, which added to a day's
// midnight gives 01:00 on the day after.
pt::time_duration hm(int h, int m) { return pt::hours(h) + pt::minutes(m); }

} // namespace

// Drives each job as its owner would: schedule_afresh() from a base time, then reschedule() at the
// moment the run is handled, collecting the planned times on the way. The rows cover carries past
// an hour, a day or a month, short months, late handling and both clock changes.
TEST(NextRun, Table)
{
    berlin();
    using make_t = std::function<periodic_job_t*()>;
    // Some rows traced: hourly minute 90 counts from the full hour, so 10:00 gives 11:30. Daily
    // 22:00 UTC is 23:00 in Berlin on 30 March, but midnight of 1 April for the run of 31 March,
    // as summer time has begun. The daily job handled 25 hours late is due on 5 January at 09:00
    // and handled on the 6th at 10:00, so its next run is the 7th at 09:00.
    struct {
        const char* name;
        // A factory and not a job, because the table is run twice and scheduling changes the job.
        make_t make;
        // A local time also for jobs with use_utc; the loop converts it for them.
        std::string base;
        // Each later entry: the job is handled at its next run plus `late` seconds.
        std::vector<std::string> runs;
        // In seconds. The row for the skipped hour uses 30 minutes: a job due at 02:30 is handled
        // at 03:00, the first local time that exists after the gap.
        long late = 0;
        // With use_utc, the same runs in UTC (the local times may occur twice).
        std::vector<std::string> utc_runs = {};
    } cases[] = {
        {"every 15 min",
         [] { return new every_n_mins_job_t(task(), false, false, false, 15); },
         "2024-01-05 10:00:00",
         {"2024-01-05 10:15:00", "2024-01-05 10:30:00", "2024-01-05 10:45:00"}},
        {"every 0 min is every minute",
         [] { return new every_n_mins_job_t(task(), false, false, false, 0); },
         "2024-01-05 10:00:00",
         {"2024-01-05 10:01:00"}},
        {"hourly :30 at :30",
         [] { return new hourly_job_t(task(), false, false, false, 0, 30); },
         "2024-01-05 10:30:00",
         {"2024-01-05 11:30:00", "2024-01-05 12:30:00"}},
        {"hourly :30 before :30",
         [] { return new hourly_job_t(task(), false, false, false, 0, 30); },
         "2024-01-05 10:29:59",
         {"2024-01-05 10:30:00"}},
        {"hourly minute 90",
         [] { return new hourly_job_t(task(), false, false, false, 0, 90); },
         "2024-01-05 10:00:00",
         {"2024-01-05 11:30:00"}},
        {"daily 09:00 + 120 s",
         [] {
             auto* j = new daily_job_t(task(), false, false, false, 120, hm(9, 0));
             // The constructor draws the offset at random from the gap, so it is overwritten with
             // its largest value to make the runs predictable: 09:00 plus 120 seconds is 09:02.
             j->random_offset = pt::seconds(120);
             return j;
         },
         "2024-01-05 08:00:00",
         {"2024-01-05 09:02:00", "2024-01-06 09:02:00"}},
        {"daily hour 25",
         [] { return new daily_job_t(task(), false, false, false, 0, hm(25, 0)); },
         "2024-01-05 08:00:00",
         {"2024-01-06 01:00:00", "2024-01-07 01:00:00"}},
        {"weekly Saturday 08:00 from 07:00",
         [] { return new weekly_job_t(task(), false, false, false, 0, hm(8, 0), boost::date_time::Saturday); },
         "2024-01-06 07:00:00",
         {"2024-01-06 08:00:00", "2024-01-13 08:00:00"}},
        {"weekly Saturday 08:00 from 09:00",
         [] { return new weekly_job_t(task(), false, false, false, 0, hm(8, 0), boost::date_time::Saturday); },
         "2024-01-06 09:00:00",
         {"2024-01-13 08:00:00"}},
        {"monthly day 31, leap year",
         [] { return new monthly_job_t(task(), false, false, false, 0, hm(10, 0), 31); },
         "2024-01-01 00:00:00",
         {"2024-01-31 10:00:00", "2024-02-29 10:00:00", "2024-03-31 10:00:00", "2024-04-30 10:00:00"}},
        {"monthly day 31",
         [] { return new monthly_job_t(task(), false, false, false, 0, hm(10, 0), 31); },
         "2023-02-01 00:00:00",
         {"2023-02-28 10:00:00", "2023-03-31 10:00:00"}},
        // A run that passes midnight belongs to the month before.
        {"monthly day 31 23:59 + 120 s",
         [] {
             auto* j = new monthly_job_t(task(), false, false, false, 120, hm(23, 59), 31);
             // Pinned as in the daily row. 31 January 23:59 plus 120 seconds is 1 February 00:01.
             // The next run must still be February's, whose last day is the 29th, and so falls on
             // 1 March at 00:01; counting from the month of the run itself would go wrong here.
             j->random_offset = pt::seconds(120);
             return j;
         },
         "2024-01-01 00:00:00",
         {"2024-02-01 00:01:00", "2024-03-01 00:01:00", "2024-04-01 00:01:00", "2024-05-01 00:01:00"}},
        {"monthly day 31 hour 25",
         [] { return new monthly_job_t(task(), false, false, false, 0, hm(25, 0), 31); },
         "2024-01-01 00:00:00",
         {"2024-02-01 01:00:00", "2024-03-01 01:00:00", "2024-04-01 01:00:00", "2024-05-01 01:00:00"}},
        {"monthly day 30 after February",
         [] { return new monthly_job_t(task(), false, false, false, 0, hm(10, 0), 30); },
         "2024-02-01 00:00:00",
         {"2024-02-29 10:00:00", "2024-03-30 10:00:00", "2024-04-30 10:00:00"}},
        {"daily 09:00 lagging over a day",
         [] { return new daily_job_t(task(), false, false, false, 0, hm(9, 0)); },
         "2024-01-05 08:00:00",
         {"2024-01-05 09:00:00", "2024-01-07 09:00:00"},
         25 * 3600},
        {"daily 22:00 UTC in winter",
         [] { return new daily_job_t(task(), false, false, true, 0, hm(22, 0)); },
         "2024-01-05 12:00:00",
         {"2024-01-05 23:00:00", "2024-01-06 23:00:00"}},
        {"daily 22:00 UTC across the March switch",
         [] { return new daily_job_t(task(), false, false, true, 0, hm(22, 0)); },
         "2024-03-30 12:00:00",
         {"2024-03-30 23:00:00", "2024-04-01 00:00:00"}},
        // 02:30 local occurs twice on 2024-10-27: at 00:30 UTC and at 01:30 UTC.
        {"daily 00:30 UTC over the repeated hour",
         [] { return new daily_job_t(task(), false, false, true, 0, hm(0, 30)); },
         "2024-10-26 12:00:00",
         {"2024-10-27 02:30:00", "2024-10-28 01:30:00", "2024-10-29 01:30:00"},
         0,
         {"2024-10-27 00:30:00", "2024-10-28 00:30:00", "2024-10-29 00:30:00"}},
        {"daily 01:30 UTC over the repeated hour",
         [] { return new daily_job_t(task(), false, false, true, 0, hm(1, 30)); },
         "2024-10-26 12:00:00",
         {"2024-10-27 02:30:00", "2024-10-28 02:30:00", "2024-10-29 02:30:00"},
         0,
         {"2024-10-27 01:30:00", "2024-10-28 01:30:00", "2024-10-29 01:30:00"}},
        // The local time that the clock skips is reached once the clock passes it.
        {"daily 02:30 over the 2024-03-31 gap",
         [] { return new daily_job_t(task(), false, false, false, 0, hm(2, 30)); },
         "2024-03-30 12:00:00",
         {"2024-03-31 02:30:00", "2024-04-01 02:30:00"},
         30 * 60},
        {"daily 02:30 in the repeated hour of 2024-10-27",
         [] { return new daily_job_t(task(), false, false, false, 0, hm(2, 30)); },
         "2024-10-26 12:00:00",
         {"2024-10-27 02:30:00", "2024-10-28 02:30:00"}},
    };
    // Expected times go through the same formatting as the actual ones, so the comparison is
    // between equal forms and a failure prints readable lists.
    const auto texts = [](const std::vector<std::string>& times) {
        std::vector<std::string> out;
        for (const auto& t : times)
            out.push_back(pt::to_simple_string(at(t)));
        return out;
    };
    // Whatever time the process converted last (mktime keeps a guess of summer time from it)
    // has no say in the runs.
    for (const char* last_converted : {"2024-07-01 12:00:00", "2024-12-01 12:00:00"})
        for (const auto& c : cases) {
            boost::intrusive_ptr<periodic_job_t> job(c.make());
            // A new capture for each job, so the check for the lag message below sees only this
            // job's lines.
            auto log = test_support::capture_log();
            // The base must be in the job's own zone, which is UTC for jobs with use_utc.
            job->schedule_afresh(job->use_utc ? local_to_utc(at(c.base)) : at(c.base));
            std::vector<std::string> runs{pt::to_simple_string(job->next_time)};
            std::vector<std::string> utc_runs{pt::to_simple_string(job->next_utc)};
            // The first expected run came from schedule_afresh(), so rescheduling starts with the
            // second. A row with one run never reschedules.
            for (std::size_t i = 1; i < c.runs.size(); ++i) {
                // next_in_zone() and reschedule() use the same zone, so the lateness can be added
                // without a conversion.
                const pt::ptime now = job->next_in_zone() + pt::seconds(c.late);
                // The result is dropped; the call matters only for the state it leaves in mktime.
                // It has to come after next_in_zone() and directly before reschedule(), so that no
                // other conversion comes between.
                local_to_utc(at(last_converted));
                job->reschedule(now);
                runs.push_back(pt::to_simple_string(job->next_time));
                utc_runs.push_back(pt::to_simple_string(job->next_utc));
            }
            EXPECT_EQ(runs, texts(c.runs)) << c.name << " after " << last_converted << "\n" << log->text();
            // Only the rows that give UTC times check them. They tell apart runs whose local times
            // look alike: 02:30 on 27 October is 00:30 UTC in one row and 01:30 UTC in the other.
            if (job->use_utc && !c.utc_runs.empty()) {
                EXPECT_EQ(utc_runs, texts(c.utc_runs)) << c.name << " after " << last_converted;
            }
            // Checked both ways: the message must appear at a lag of 24 hours or more and must be
            // absent below. The 25-hour row expects it, the 30-minute row does not.
            EXPECT_EQ(log->contains("rescheduled due to timing lag"), c.late >= 24 * 3600) << c.name;
        }
}

TEST(NextRun, MonthlyDayZeroRaisesTheDayOfMonthError)
{
    berlin();
    boost::intrusive_ptr<periodic_job_t> job(new monthly_job_t(task(), false, false, false, 0, hm(10, 0), 0));
    // Pins the exception type; the second attempt below pins its text. If nothing were thrown,
    // this line would already fail, so the try block needs no failure of its own.
    EXPECT_THROW(job->schedule_afresh(at("2024-01-05 10:00:00")), boost::gregorian::bad_day_of_month);
    try {
        job->schedule_afresh(at("2024-01-05 10:00:00"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Day of month value is out of range 1..31");
    }
}

TEST(NextRun, ZoneConversions)
{
    berlin();
    // Winter time is one hour ahead of UTC and summer time two, so noon gives 11:00 in January and
    // 10:00 in July.
    EXPECT_EQ(local_to_utc(at("2024-01-05 12:00:00")), at("2024-01-05 11:00:00"));
    EXPECT_EQ(local_to_utc(at("2024-07-05 12:00:00")), at("2024-07-05 10:00:00"));
    // A skipped local time counts as before the switch.
    EXPECT_EQ(local_to_utc(at("2024-03-31 02:30:00")), at("2024-03-31 01:30:00"));
    EXPECT_EQ(utc_to_local(at("2024-07-05 10:00:00")), at("2024-07-05 12:00:00"));
    try {
        // One hour before the epoch in UTC, though midnight of 1 January 1970 on the Berlin clock:
        // the limit applies to the UTC value.
        utc_to_local(at("1969-12-31 23:00:00"));
        // Reached only when the conversion did not throw; without it the test would pass silently.
        ADD_FAILURE() << "no error before 1970";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Cannot convert dates prior to Jan 1, 1970");
    }
}

TEST(NextRun, RandomOffsetStaysInItsGap)
{
    for (int i = 0; i < 200; ++i) {
        // The offset is drawn during construction, so each draw needs a new job. With a gap of 3
        // it must be 1, 2 or 3, never 0.
        daily_job_t job(task(), false, false, false, 3, hm(9, 0));
        EXPECT_GE(job.random_offset, pt::seconds(1));
        EXPECT_LE(job.random_offset, pt::seconds(3));
    }
    // A gap of zero means no offset at all, not a draw from an empty range.
    EXPECT_EQ(daily_job_t(task(), false, false, false, 0, hm(9, 0)).random_offset, pt::seconds(0));
}
