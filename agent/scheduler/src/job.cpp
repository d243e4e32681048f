// Jobs without a period, and the random offset of every job.
#include <ov/scheduler/job.hpp>

#include <random>
#include <utility>

namespace {

// name() and id() return a reference to this for a job without a task, so it must outlive the
// call.
const std::string no_text;

boost::posix_time::time_duration random_offset_for(std::uint32_t random_gap)
{
    // Zero means no offset; it also may not reach the distribution below, whose lower bound of 1
    // would exceed the upper.
    if (random_gap == 0)
        return boost::posix_time::seconds(0);
    std::random_device device("default");
    std::mt19937 generator(device());
    // Both bounds are included: a gap of 60 gives 1 to 60 seconds, never 0.
    std::uniform_int_distribution<std::uint32_t> seconds(1, random_gap);
    return boost::posix_time::seconds(seconds(generator));
}

} // namespace

// The offset is drawn from the parameter, not the member, so it does not depend on the members'
// declaration order.
job_t::job_t(boost::intrusive_ptr<ov_task_t> task_, bool once_only_, std::uint32_t random_gap_)
    : random_gap(random_gap_),
      random_offset(random_offset_for(random_gap_)),
      task(std::move(task_)),
      once_only(once_only_)
{
}

job_t::~job_t() = default;

const std::string& job_t::name() const noexcept { return task ? task->name() : no_text; }

const std::string& job_t::id() const noexcept { return task ? task->id() : no_text; }

relative_job_t::relative_job_t(boost::intrusive_ptr<ov_task_t> task_, bool once_only_, std::uint32_t random_gap_,
                               std::string after_, std::uint32_t in_minutes_)
    : job_t(std::move(task_), once_only_, random_gap_), after(std::move(after_)), in_minutes(in_minutes_)
{
}
