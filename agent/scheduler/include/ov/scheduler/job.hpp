#pragma once
// Jobs: one task bound to a time policy. This header has the base and the jobs without a
// period (at start, instant, relative); periodic_job.hpp has the periodic kinds.
//
// Times are zone-less boost::posix_time::ptime values in the station's local time;
// not_a_date_time means "not set".
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/access.hpp>

#include <ov/scheduler/task.hpp>
#include <ov/utils/ref_counted.hpp>

class job_t : public ref_counted_t {
public:
    // The state before an archive is read into it: no task, no gap, no offset.
    job_t() = default;
    // A job built from a schedule: with a gap, its random offset is chosen here, once, uniformly
    // in 1..random_gap seconds.
    job_t(boost::intrusive_ptr<ov_task_t> task, bool once_only, std::uint32_t random_gap);
    ~job_t() override;

    // The task's name and the job id (the schedule item key), empty without a task.
    const std::string& name() const noexcept;
    const std::string& id() const noexcept;

    std::uint32_t random_gap = 0;                   // RandomGap of the schedule, seconds
    boost::posix_time::time_duration random_offset; // 0 when random_gap is 0
    boost::intrusive_ptr<ov_task_t> task;
    bool once_only = false; // runs once ever

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// Runs when the agent starts, after its random offset.
class at_start_job_t : public job_t {
public:
    using job_t::job_t;

    boost::posix_time::ptime run_time; // of this agent start; cleared once started (not stored)

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// Runs at once; never stored.
class instant_job_t : public job_t {
public:
    explicit instant_job_t(boost::intrusive_ptr<ov_task_t> task_) : job_t(std::move(task_), false, 0) {}
};

// Runs in_minutes minutes (plus its offset) after the job with the id `after` finished.
class relative_job_t : public job_t {
public:
    relative_job_t() = default;
    relative_job_t(boost::intrusive_ptr<ov_task_t> task, bool once_only, std::uint32_t random_gap, std::string after,
                   std::uint32_t in_minutes);

    std::string after;
    std::uint32_t in_minutes = 0;
    boost::posix_time::ptime pending_time; // set when `after` finished; cleared once started (not stored)

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};
