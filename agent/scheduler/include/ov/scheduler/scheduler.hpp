#pragma once
// The job scheduler: runs the server's schedule and instant jobs. The schedule's jobs are kept
// in sets by kind; one timer sleeps until the earliest is due (30 minutes at most), due jobs
// start their tasks, and every finished job is reported as a job result through the report
// queue. The jobs survive restarts in the state cache's `scheduler` section.
//
// Everything runs on the agent's event-loop thread: the operations, the timer's completion
// and the tasks' completions. "Now" is the local wall-clock time in whole seconds, and UTC for the
// jobs in UTC.
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <ov/scheduler/job.hpp>
#include <ov/scheduler/periodic_job.hpp>
#include <ov/scheduler/schedule_text.hpp>
#include <ov/scheduler/task.hpp>

namespace ov::cache {
class store_t;
class deprecated_t;
} // namespace ov::cache

// The scheduler's one wake-up timer.
class scheduler_timer_iface {
public:
    using handler_t = std::function<void(const boost::system::error_code&)>;

    virtual ~scheduler_timer_iface() = default;
    // Starts a wait of the delay; a wait still pending completes first as cancelled.
    virtual void wait(const boost::posix_time::time_duration& delay, handler_t handler) = 0;
    // A pending wait completes as cancelled (operation_aborted).
    virtual void cancel() = 0;
};

// What the scheduler needs of the agent.
struct scheduler_links_t {
    task_links_t tasks;
    // Local wall-clock time in whole seconds.
    std::function<boost::posix_time::ptime()> local_now;
    // UTC in whole seconds, the clock of the jobs in UTC; when empty, local_now converted.
    std::function<boost::posix_time::ptime()> utc_now;
    // Queues a job result: success, task name, job id, result text.
    std::function<void(bool, const std::string&, const std::string&, const std::string&)> add_jobx;
    std::function<ov::cache::store_t&()> store;
    std::function<ov::cache::deprecated_t&()> cache_directory;
};

class scheduler_t : public boost::enable_shared_from_this<scheduler_t> {
public:
    static constexpr long longest_sleep_minutes = 30;

    static boost::shared_ptr<scheduler_t> create(scheduler_links_t links, std::unique_ptr<scheduler_timer_iface> timer);
    // The wake-up timer of the agent's scheduler: a deadline timer on the event loop.
    static std::unique_ptr<scheduler_timer_iface> deadline_timer(boost::asio::io_context& io);
    ~scheduler_t();

    scheduler_t(const scheduler_t&) = delete;
    scheduler_t& operator=(const scheduler_t&) = delete;

    // Only the first call acts: loads the stored jobs, runs the start jobs and starts scheduling.
    void configure(bool first_time);
    // Replaces the periodic, start and relative jobs by those of the text and restarts
    // scheduling; a text that cannot be read leaves everything as it was.
    void set_schedule(const std::string& text);
    // Runs the one job of the text at once; a bad text is logged and dropped.
    void execute_instant_job(const std::string& text);
    // Interrupts the scan of every running scan task.
    void interrupt_ovscans();
    // Writes every job set to the state cache and saves it. Throws what the save throws.
    void serialize();
    // No wake-up after this; the jobs are saved, once the first configuration has read them.
    void stop();

    // For inspection.
    const job_sets_t& jobs() const noexcept { return sets_; }
    const std::set<boost::intrusive_ptr<job_t>>& running_jobs() const noexcept { return running_jobs_; }
    const std::set<boost::intrusive_ptr<at_start_job_t>>& delayed_start_jobs() const noexcept
    {
        return delayed_start_jobs_;
    }

private:
    // Now on both clocks: a job in UTC is due and rescheduled by the UTC one.
    struct now_t {
        boost::posix_time::ptime local;
        boost::posix_time::ptime utc;
        const boost::posix_time::ptime& of(const periodic_job_t& job) const { return job.use_utc ? utc : local; }
    };

    scheduler_t(scheduler_links_t links, std::unique_ptr<scheduler_timer_iface> timer);
    now_t read_clock() const;

    void load();
    void load_deprecated();
    // The four archives into the State's `scheduler` section (without saving).
    void write_section();
    // Drops, with the parser's line for an item it skips, every periodic job of a new schedule
    // whose first planned run could not be written to the store. A job whose run cannot be
    // planned at all stays: start_scheduling marks it invalid.
    void drop_unstorable(job_sets_t& incoming) const;
    void start_scheduling();
    void arm_timer(const now_t& now);
    void on_timer(const boost::system::error_code& ec);
    // A due job: started, or reported as still running.
    void due(const boost::intrusive_ptr<job_t>& job, const boost::posix_time::ptime& due_time);
    void run_job(const boost::intrusive_ptr<job_t>& job);
    void on_task_finished(const boost::intrusive_ptr<job_t>& job, const boost::system::error_code& ec);
    void reconcile_start_jobs(const job_sets_t& incoming);
    // afresh from now in the job's zone; a failure marks the job invalid.
    void schedule_periodic(periodic_job_t& job, const now_t& now);

    scheduler_links_t links_;
    std::unique_ptr<scheduler_timer_iface> timer_;
    bool stopping_ = false;
    bool configured_ = false;
    job_sets_t sets_;
    std::set<boost::intrusive_ptr<job_t>> running_jobs_;
    std::set<boost::intrusive_ptr<at_start_job_t>> delayed_start_jobs_;
};
