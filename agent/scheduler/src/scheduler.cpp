// The job scheduler: the timer loop, running jobs and their results, new schedules and
// instant jobs.
#include <ov/scheduler/scheduler.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include <framework/error.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "scheduler_log.hpp"

namespace pt = boost::posix_time;
using scheduler_log::quoted;

namespace {

// erase returns the iterator after the removed job, so the walk goes on without touching an
// invalid one. The whole set is searched by id, and a set without the id stays unchanged.
template <class Set> void erase_id(Set& jobs, const std::string& id)
{
    for (auto it = jobs.begin(); it != jobs.end();)
        it = (*it)->id() == id ? jobs.erase(it) : std::next(it);
}

} // namespace

// The object must be owned by a shared_ptr before it is used, because run_job and arm_timer call
// shared_from_this.
boost::shared_ptr<scheduler_t> scheduler_t::create(scheduler_links_t links,
                                                   std::unique_ptr<scheduler_timer_iface> timer)
{
    return boost::shared_ptr<scheduler_t>(new scheduler_t(std::move(links), std::move(timer)));
}

scheduler_t::scheduler_t(scheduler_links_t links, std::unique_ptr<scheduler_timer_iface> timer)
    : links_(std::move(links)), timer_(std::move(timer))
{
}

scheduler_t::~scheduler_t() = default;

// Takes effect once, on the first call with first_time set; later calls return at once. Start jobs
// run from here alone, so those of a schedule received later wait for the next start of the agent.
void scheduler_t::configure(bool first_time)
{
    if (!first_time || configured_)
        return;
    // From here on stop() saves the jobs, which is right once load() has been tried.
    configured_ = true;
    load();
    scheduler_log::write(SX_LOG_DEBUG,
                         [&] { return "Have " + std::to_string(sets_.start_jobs.size()) + " jobs to run at start"; });
    // Start jobs with a random offset are set aside to wait for the timer; the others are run
    // right below.
    for (const auto& job : sets_.start_jobs)
        if (job->random_offset != pt::seconds(0))
            delayed_start_jobs_.insert(job);
    for (const auto& job : sets_.start_jobs)
        if (job->random_offset == pt::seconds(0))
            run_job(job);
    // A single reading serves all delayed jobs. With 08:00:00 and an offset of 90 seconds the job
    // is due at 08:01:30.
    const pt::ptime now = links_.local_now();
    for (const auto& job : delayed_start_jobs_)
        job->run_time = now + job->random_offset;
    start_scheduling();
}

// Both clocks are read together and then passed along, so one pass compares all jobs with the same
// moment. Without a UTC clock in the links, UTC is derived from local time.
scheduler_t::now_t scheduler_t::read_clock() const
{
    const pt::ptime local = links_.local_now();
    return {local, links_.utc_now ? links_.utc_now() : local_to_utc(local)};
}

// Planning errors end here: the job stays in its set with valid cleared, and the timer code passes
// over it. One bad job therefore cannot stop the others, and a later successful planning makes it
// valid again.
void scheduler_t::schedule_periodic(periodic_job_t& job, const now_t& now)
{
    try {
        job.schedule_afresh(now.of(job));
        job.valid = true;
    } catch (const boost::gregorian::bad_day_of_month&) {
        scheduler_log::write(SX_LOG_WARNING,
                             [&] { return "Invalid datetime for task : " + scheduler_log::shown(job.name()); });
        job.valid = false;
    } catch (const std::exception&) {
        scheduler_log::write(SX_LOG_WARNING, [&] { return "Unknown exception :" + scheduler_log::shown(job.name()); });
        job.valid = false;
    }
}

// Used after loading and after a new schedule. It plans all jobs that are not broken from the
// current time, so a stored next run matters for critical jobs alone.
void scheduler_t::start_scheduling()
{
    const now_t now = read_clock();
    scheduler_log::write(SX_LOG_DEBUG, [&] { return "Starting scheduling, now: " + pt::to_simple_string(now.local); });
    for (const auto& job : sets_.periodic_jobs) {
        if (job->broken) {
            scheduler_log::write(SX_LOG_WARNING, [&] { return "Skip broken task " + quoted(job->name()); });
            continue;
        }
        // The stored next run is local time (a UTC job's too).
        if (job->critical && !job->next_time.is_special() && job->next_time <= now.local) {
            scheduler_log::write(SX_LOG_DEBUG,
                                 [&] { return "Critical task " + quoted(job->name()) + " missed, will be run now"; });
            // This must come before schedule_periodic, which overwrites next_time. A critical job
            // stored for 02:00 on an agent started at 09:00 runs once now and then follows its
            // normal plan. Jobs of a new schedule have no next_time yet and do not get here.
            run_job(job);
        }
        schedule_periodic(*job, now);
    }
    arm_timer(now);
}

// Waits for the earliest due time over all three sets. The wait is capped at
// longest_sleep_minutes, so a change of the system clock is noticed at the latest then.
void scheduler_t::arm_timer(const now_t& now)
{
    // With nothing to wait for the timer stays idle until a later schedule arms it. After stop()
    // no new wait is begun.
    if (stopping_ || (sets_.periodic_jobs.empty() && sets_.relative_jobs.empty() && delayed_start_jobs_.empty()))
        return;
    // Each time is measured from now on its own clock.
    pt::time_duration delay = pt::minutes(longest_sleep_minutes);
    const auto until = [&](const pt::ptime& time, const pt::ptime& clock) { delay = std::min(delay, time - clock); };
    // A one-time job that is still running is removed from the sets when it ends, so its next time
    // needs no wakeup.
    auto skipped = [&](const boost::intrusive_ptr<job_t>& job) { return job->once_only && running_jobs_.count(job); };
    for (const auto& job : sets_.periodic_jobs) {
        if (job->broken || skipped(job))
            continue;
        if (!job->valid) {
            scheduler_log::write(SX_LOG_DEBUG,
                                 [&] { return "Ignoring invalid task : " + scheduler_log::shown(job->name()); });
            continue;
        }
        // The next run and the clock must be of the same zone, or the delay would be off by the
        // zone's offset.
        if (const pt::ptime next = job->next_in_zone(); !next.is_special())
            until(next, now.of(*job));
    }
    // A relative job without a pending time is waiting for another job to end, and
    // on_task_finished arms the timer then.
    for (const auto& job : sets_.relative_jobs)
        if (!job->pending_time.is_special() && !skipped(job))
            until(job->pending_time, now.local);
    for (const auto& job : delayed_start_jobs_)
        if (!job->run_time.is_special() && !skipped(job))
            until(job->run_time, now.local);
    // Overdue jobs give a zero or negative delay: one due 3 seconds ago gives -3. The lower limit
    // keeps the timer from firing in a tight loop.
    if (delay < pt::seconds(1))
        delay = pt::seconds(1);
    scheduler_log::write(SX_LOG_DEBUG,
                         [&] { return "Time until next scheduler wakeup: " + pt::to_simple_string(delay); });
    // The scheduler lives until the wait completes.
    auto self = shared_from_this();
    timer_->wait(delay, [self](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void scheduler_t::on_timer(const boost::system::error_code& ec)
{
    // A cancelled wait ends here without arming the timer again, which is how stop() breaks the
    // loop.
    if (ec == boost::asio::error::operation_aborted)
        return;
    const now_t now = read_clock();
    scheduler_log::write(SX_LOG_DEBUG,
                         [&] { return "Timer expired, will check jobs, now: " + pt::to_simple_string(now.local); });
    // Copies: a job's run may end in a completion that changes the sets only later (posted),
    // but a failed reschedule must not disturb the walk either.
    const auto periodic = sets_.periodic_jobs;
    for (const auto& job : periodic) {
        if (job->broken || !job->valid || job->next_in_zone().is_special() || job->next_in_zone() > now.of(*job))
            continue;
        // Comes before reschedule, which replaces the next_time reported here.
        due(job, job->next_time);
        try {
            // The job moves on even if due() has refused it because it is still running, so a
            // skipped run is not made up for later.
            job->reschedule(now.of(*job));
        } catch (const std::exception&) {
            // Plans from the current time when no step from the old one was possible. If that
            // fails too, the job is marked invalid and no longer considered.
            schedule_periodic(*job, now);
        }
    }
    const auto relative = sets_.relative_jobs;
    for (const auto& job : relative) {
        if (job->pending_time.is_special() || job->pending_time > now.local)
            continue;
        due(job, job->pending_time);
        // Cleared so that the job runs once per countdown; the next one starts when the preceding
        // job ends again. If the time stayed, the job would be due at each wakeup.
        job->pending_time = pt::ptime();
    }
    const auto delayed = delayed_start_jobs_;
    for (const auto& job : delayed) {
        if (job->run_time.is_special() || job->run_time > now.local)
            continue;
        due(job, job->run_time);
        // A delayed start job runs once. It may stay in the set, but without a time both the walk
        // and arm_timer ignore it.
        job->run_time = pt::ptime();
    }
    arm_timer(now);
}

// Keeps a job from running twice at the same time. A refused run is reported as a failed result,
// so it does not pass unnoticed.
void scheduler_t::due(const boost::intrusive_ptr<job_t>& job, const pt::ptime& due_time)
{
    if (running_jobs_.count(job)) {
        scheduler_log::write(SX_LOG_WARNING,
                             [&] { return "Job " + quoted(job->name()) + " is still running, skipping"; });
        links_.add_jobx(false, job->name(), job->id(), "Job is still running");
        return;
    }
    scheduler_log::write(SX_LOG_DEBUG, [&] {
        return "Job " + quoted(job->name()) + " scheduled to " + pt::to_simple_string(due_time) + " has to be run now";
    });
    run_job(job);
}

// The task is started from the io_context and not inside this call, so callers may walk the job
// sets while calling it. The completion holds the scheduler and the job, which keeps both alive
// until the task has ended.
void scheduler_t::run_job(const boost::intrusive_ptr<job_t>& job)
{
    auto self = shared_from_this();
    task_completion_t completion = [self, job](const boost::system::error_code& ec) {
        self->on_task_finished(job, ec);
    };
    // Marked before posting: a second due time that comes before the posted handler runs already
    // finds the job running.
    running_jobs_.insert(job);
    boost::asio::post(links_.tasks.io_context(), [self, job, completion] {
        try {
            job->task->run(completion, self->links_.tasks);
        } catch (const std::exception& e) {
            // A task that could not even start still ends its job, with the failure.
            completion(sx_exception_error_code(e));
        }
    });
}

// Follows a run to its end: the result is reported, a one-time job is removed, and the countdown
// of jobs that wait for this one begins.
void scheduler_t::on_task_finished(const boost::intrusive_ptr<job_t>& job, const boost::system::error_code& ec)
{
    running_jobs_.erase(job);
    const ov_task_t& task = *job->task;
    // The task's own result text is preferred; without one the text of the error code is sent.
    // Success depends on the error code alone.
    links_.add_jobx(!ec, job->name(), job->id(), task.has_result_text() ? task.result_text() : ec.message());
    if (job->once_only) {
        const std::string id = job->id();
        // Remembered after a failure as well, so a failed one-time job is not tried again while
        // the schedule still holds it.
        sets_.once_executed.insert(id);
        erase_id(sets_.periodic_jobs, id);
        erase_id(sets_.start_jobs, id);
        erase_id(sets_.relative_jobs, id);
        erase_id(delayed_start_jobs_, id);
    }
    const now_t now = read_clock();
    bool armed = false;
    for (const auto& relative : sets_.relative_jobs) {
        if (relative->after != job->id())
            continue;
        // A failed run starts the countdown too, and a countdown already under way begins anew.
        // With 10 minutes, an end at 12:00:00 and an offset of 30 seconds, the job is due at
        // 12:10:30.
        relative->pending_time = now.local + pt::minutes(relative->in_minutes) + relative->random_offset;
        armed = true;
    }
    // The timer may be idle or set to a later time than the new countdown, so it has to be armed
    // again.
    if (armed)
        arm_timer(now);
}

// A delayed start job keeps waiting if the new schedule still has its id with the same random gap.
// Otherwise its time is cleared, and the timer walk then ignores it.
void scheduler_t::reconcile_start_jobs(const job_sets_t& incoming)
{
    for (const auto& delayed : delayed_start_jobs_) {
        const auto same = std::find_if(incoming.start_jobs.begin(), incoming.start_jobs.end(),
                                       [&](const auto& job) { return job->id() == delayed->id(); });
        if (same == incoming.start_jobs.end() || (*same)->random_gap != delayed->random_gap) {
            delayed->run_time = pt::ptime();
            scheduler_log::write(
                SX_LOG_DEBUG, [&] { return "At start job is unscheduled : " + scheduler_log::shown(delayed->name()); });
        }
    }
}

void scheduler_t::set_schedule(const std::string& text)
{
    // The new jobs are built aside: the running schedule is replaced only by an accepted text.
    job_sets_t incoming;
    try {
        schedule_items_t items;
        tokenize_schedule(text, items);
        relative_times_t pending;
        // Countdowns are handed over by id, since the new jobs are separate objects.
        for (const auto& job : sets_.relative_jobs)
            if (!job->pending_time.is_special())
                pending[job->id()] = job->pending_time;
        incoming.once_executed = sets_.once_executed;
        parse_schedule_items(incoming, items, pending);
        // Changes jobs of the running schedule, so it comes last, when the whole text has been
        // parsed.
        reconcile_start_jobs(incoming);
    } catch (const std::exception& e) {
        scheduler_log::write(SX_LOG_ERROR,
                             [&] { return std::string("Schedule parse failed: ") + scheduler_log::shown(e.what()); });
        return;
    }
    // A job that cannot be archived would make each later save of the whole section fail, so it is
    // removed before the schedule takes effect.
    drop_unstorable(incoming);
    sets_ = std::move(incoming);
    // Planning comes before saving, so the stored jobs have their next runs and a missed critical
    // one can be recognized after a restart.
    start_scheduling();
    try {
        serialize();
    } catch (const std::exception& e) {
        // The schedule runs; the store writes it with its next save.
        scheduler_log::write(SX_LOG_ERROR,
                             [&] { return std::string("Cannot store the schedule: ") + sx_exception_text(e); });
    }
}

// Takes the same text format with exactly one item, of which just the "Action" section is used.
// The job joins none of the schedule's sets and so is not stored. Errors are logged and do not
// reach the caller.
void scheduler_t::execute_instant_job(const std::string& text)
{
    try {
        schedule_items_t items;
        tokenize_schedule(text, items);
        if (items.size() != 1)
            throw std::runtime_error("Unexpected number of tasks");
        const auto& [id, item] = *items.begin();
        const auto task = parse_task(id, schedule_section(item, "Action"));
        if (!task)
            throw std::runtime_error("Unsupported task class");
        run_job(new instant_job_t(task));
    } catch (const std::exception& e) {
        scheduler_log::write(
            SX_LOG_ERROR, [&] { return std::string("Cannot execute instant job: ") + scheduler_log::shown(e.what()); });
    }
}

void scheduler_t::interrupt_ovscans()
{
    // Walks a copy, so that a job ending during an interrupt cannot invalidate the iteration.
    const auto running = running_jobs_;
    for (const auto& job : running)
        if (auto* scan = dynamic_cast<ovscan_task_t*>(job->task.get()); scan && scan->scan_started())
            scan->interrupt();
}

void scheduler_t::stop()
{
    // Set before the cancel, so that a job which ends later cannot arm the timer again. Running
    // tasks are not interrupted here.
    stopping_ = true;
    timer_->cancel();
    // Before its first configuration no jobs have been read: there is nothing to save, and a
    // save would replace the stored ones.
    if (configured_)
        serialize();
}
