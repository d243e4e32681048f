#pragma once
// Periodic jobs: every N minutes, hourly, daily, weekly and monthly, each computing its first
// and next run times in local time or, with use_utc, in UTC: the policy's fields are read as UTC
// and the job is due when the UTC clock shows its time.
#include <cstdint>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <ov/scheduler/job.hpp>

// The local time of the station as UTC: through mktime (the system's zone decides summer time,
// a local time skipped by a clock change counts as before it) and gmtime_r; whole seconds.
boost::posix_time::ptime local_to_utc(const boost::posix_time::ptime& local);
// UTC as the station's local time; throws std::out_of_range before 1970-01-01.
boost::posix_time::ptime utc_to_local(const boost::posix_time::ptime& utc);

class periodic_job_t : public job_t {
public:
    periodic_job_t() = default;
    periodic_job_t(boost::intrusive_ptr<ov_task_t> task, bool critical, bool once_only, bool use_utc,
                   std::uint32_t random_gap);

    // The run one period after t.
    virtual boost::posix_time::ptime next_run(const boost::posix_time::ptime& t) const = 0;
    // The first candidate run at or after base (the caller moves it on when it is not later).
    virtual boost::posix_time::ptime first_run(const boost::posix_time::ptime& base) const = 0;

    // The run schedule_afresh plans from base, in the job's zone. Throws what first_run and
    // next_run throw.
    boost::posix_time::ptime first_after(const boost::posix_time::ptime& base) const;
    // Plans the next run after base (local now, or local now as UTC with use_utc): a first run
    // equal to base counts as passed. Throws what first_run and next_run throw (the
    // day-of-month range error for a monthly day 0).
    void schedule_afresh(const boost::posix_time::ptime& base);
    // After the job fell due: one period on from its next run, or, when the agent lagged past
    // that too, afresh from now (in the job's zone like base).
    void reschedule(const boost::posix_time::ptime& now);
    // The next run in the job's zone: next_utc with use_utc, else next_time.
    boost::posix_time::ptime next_in_zone() const;

    bool broken = false;                // lacks data its kind needs; never runs (not stored)
    bool critical = false;              // a run missed while the agent was down is made up
    boost::posix_time::ptime next_time; // always local time
    // With use_utc, the next run as UTC, which next_time shows (not stored): the one the job is
    // due and goes on from, as a local time may occur twice.
    boost::posix_time::ptime next_utc;
    bool use_utc = false;
    bool valid = true; // false when the last afresh scheduling failed (not stored)

private:
    // next_time (and next_utc with use_utc) from a run in the job's zone.
    void set_next(const boost::posix_time::ptime& in_zone);

    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class every_n_mins_job_t : public periodic_job_t {
public:
    every_n_mins_job_t() = default;
    // A period of 0 minutes becomes 1; the random gap is always 0.
    every_n_mins_job_t(boost::intrusive_ptr<ov_task_t> task, bool critical, bool once_only, bool use_utc,
                       std::uint32_t minutes);

    boost::posix_time::ptime next_run(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_run(const boost::posix_time::ptime& base) const override;

    std::uint32_t minutes = 1;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class hourly_job_t : public periodic_job_t {
public:
    hourly_job_t() = default;
    hourly_job_t(boost::intrusive_ptr<ov_task_t> task, bool critical, bool once_only, bool use_utc,
                 std::uint32_t random_gap, std::uint32_t minute);

    boost::posix_time::ptime next_run(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_run(const boost::posix_time::ptime& base) const override;

    std::uint32_t minute = 0;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class daily_job_t : public periodic_job_t {
public:
    daily_job_t() = default;
    daily_job_t(boost::intrusive_ptr<ov_task_t> task, bool critical, bool once_only, bool use_utc,
                std::uint32_t random_gap, boost::posix_time::time_duration time_of_day);

    boost::posix_time::ptime next_run(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_run(const boost::posix_time::ptime& base) const override;

    boost::posix_time::time_duration time_of_day;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class weekly_job_t : public periodic_job_t {
public:
    weekly_job_t() = default;
    weekly_job_t(boost::intrusive_ptr<ov_task_t> task, bool critical, bool once_only, bool use_utc,
                 std::uint32_t random_gap, boost::posix_time::time_duration time_of_day,
                 boost::gregorian::greg_weekday weekday);

    boost::posix_time::ptime next_run(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_run(const boost::posix_time::ptime& base) const override;

    boost::posix_time::time_duration time_of_day;
    boost::gregorian::greg_weekday weekday{boost::date_time::Sunday}; // 0 Sunday .. 6 Saturday

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class monthly_job_t : public periodic_job_t {
public:
    monthly_job_t() = default;
    monthly_job_t(boost::intrusive_ptr<ov_task_t> task, bool critical, bool once_only, bool use_utc,
                  std::uint32_t random_gap, boost::posix_time::time_duration time_of_day, std::int32_t day);

    // A day beyond the month's length is its last day; day 0 raises boost's day-of-month range
    // error (boost::gregorian::bad_day_of_month).
    boost::posix_time::ptime next_run(const boost::posix_time::ptime& t) const override;
    boost::posix_time::ptime first_run(const boost::posix_time::ptime& base) const override;

    boost::posix_time::time_duration time_of_day;
    std::int32_t day = 0;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};
