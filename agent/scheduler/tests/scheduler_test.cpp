// The scheduler's timer loop, job results, instant jobs, once-only jobs and bad input, on a fake
// clock and a fake timer.
#include "scheduler_fixture.hpp"

#include <framework/error.hpp>

#include <boost/system/system_error.hpp>

using namespace sched_test;

using scheduler_loop = scheduler_fixture_t;

// Follows the wake-up delay through one hour of the fake clock, which starts at 10:00: each
// sleep() moves the clock by exactly the armed delay, so every expected delay is the distance to
// the nearest due time, cut to 30 minutes.
TEST_F(scheduler_loop, SleepsUntilTheEarliestJobAndAtMostHalfAnHour)
{
    make();
    scheduler->configure(true);
    // Nothing to wait for.
    EXPECT_FALSE(timer->armed());
    scheduler->set_schedule(schedule_of({{"a", 1, log_action("Every"), {{"Every", 15}}, "every_N_mins_job_t"},
                                         {"b", 1, log_action("Hourly"), {{"Minute", 59}}, "hourly_job_t"}}));
    ASSERT_TRUE(timer->armed());
    // The jobs are due at 10:15 and 10:59, so the nearer one sets the delay.
    EXPECT_EQ(*timer->delay, pt::minutes(15));
    sleep();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|Every|a|Success"}));
    // The action's text is "hello%Sworld"; the schedule's tokens are separated by blanks, so a
    // blank inside a value travels as %S and is back by the time the task logs it.
    EXPECT_TRUE(log->contains("[Scheduler] Sheduled log message: hello world"));
    EXPECT_TRUE(log->contains("[Scheduler] Job \"Every\" scheduled to 2024-Jan-05 10:15:00 has to be run now"));
    EXPECT_EQ(*timer->delay, pt::minutes(15));
    // Only the hourly job left: the longest sleep is 30 minutes.
    scheduler->set_schedule(schedule_of({{"b", 1, log_action("Hourly"), {{"Minute", 59}}, "hourly_job_t"}}));
    // It is 10:15 and the job is due at 10:59, 44 minutes away, so the limit applies.
    EXPECT_EQ(*timer->delay, pt::minutes(30));
    EXPECT_TRUE(log->contains("[Scheduler] Time until next scheduler wakeup: 00:30:00"));
    // This wake-up at 10:45 finds nothing due and only arms the timer for the remaining 14
    // minutes.
    sleep();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(*timer->delay, pt::minutes(14));
    sleep();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|Hourly|b|Success"}));
    // After stop no wake-up, even with jobs left.
    scheduler->stop();
    // The fake timer completes a cancelled wait with operation_aborted, so an unarmed timer also
    // shows that the aborted handler did not start another wait.
    EXPECT_FALSE(timer->armed());
    scheduler.reset();
}

// Uses fire() instead of sleep() so that the clock moves independently of the armed delay, as when
// the wall clock is set during a wait.
TEST_F(scheduler_loop, ClockJumpsRunSkippedJobsOnceAtTheNextWakeUp)
{
    make();
    scheduler->configure(true);
    scheduler->set_schedule(schedule_of({{"d", 1, log_action("Daily"), {{"Hour", 11}, {"Minute", 0}}, "daily_job_t"}}));
    EXPECT_EQ(*timer->delay, pt::minutes(30));
    // The wall clock is set three days ahead while the scheduler sleeps.
    now += pt::hours(72);
    fire();
    // The clock went from 5 January 10:00 to 8 January 10:00, passing 11:00 three times, yet there
    // is one result: missed runs are not made up one by one.
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|Daily|d|Success"}));
    EXPECT_TRUE(log->contains("[Scheduler] Task Daily rescheduled due to timing lag"));
    // Set back: the job waits for its next time (tomorrow 11:00 of the new date).
    now -= pt::hours(72);
    fire();
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(*timer->delay, pt::minutes(30));
}

// The scanner stub keeps the completion instead of calling it, so the job counts as running until
// the test completes it by hand.
TEST_F(scheduler_loop, ARunningJobIsNotStartedTwice)
{
    std::vector<task_completion_t> scans;
    int interrupts = 0;
    scan = [&](const std::string& settings, task_completion_t completion) -> std::function<void()> {
        EXPECT_EQ(settings, "settings");
        scans.push_back(std::move(completion));
        return [&] { ++interrupts; };
    };
    make();
    scheduler->configure(true);
    scheduler->set_schedule(schedule_of({{"s", 1, scan_action("Scan"), {{"Every", 15}}, "every_N_mins_job_t"}}));
    sleep();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scheduler->running_jobs().size(), 1u);
    // At 10:30 the job is due again while the scan from 10:15 is open. The skipped run is reported
    // as a failure, and the job still gets its next time, 10:45.
    sleep();
    EXPECT_EQ(scans.size(), 1u);
    EXPECT_EQ(take_results(), (std::vector<std::string>{"failed|Scan|s|Job is still running"}));
    EXPECT_TRUE(log->contains("[Scheduler] Job \"Scan\" is still running, skipping"));
    EXPECT_EQ(*timer->delay, pt::minutes(15));
    scheduler->interrupt_ovscans();
    EXPECT_EQ(interrupts, 1);
    // Interrupting only calls the function the scanner returned; the job leaves the running set
    // and reports its result when the completion is called.
    scans[0](sx_make_error_code(zl::EC_CANCELED));
    EXPECT_EQ(take_results().size(), 1u);
    EXPECT_TRUE(scheduler->running_jobs().empty());
    // The scanner's refusal is the job's failure.
    scan = [](const std::string&, task_completion_t) -> std::function<void()> {
        throw boost::system::system_error(sx_make_error_code(zl::EC_NOT_READY));
    };
    // The link set up in make() looks up scan at each call, so the replacement serves this wake-up
    // without a new scheduler.
    sleep();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"failed|Scan|s|Not ready"}));
    // Only scan_settings_error may produce this line; a system_error thrown by the scanner is
    // reported through its error text alone.
    EXPECT_FALSE(log->contains("Cannot convert scan settings"));
    // Settings that do not convert fail the job too, with a line that names the fault.
    scan = [](const std::string&, task_completion_t) -> std::function<void()> {
        throw scan_settings_error("unknown action");
    };
    sleep();
    EXPECT_EQ(take_results().size(), 1u);
    EXPECT_TRUE(log->contains("[Scheduler] Cannot convert scan settings: unknown action")) << log->text();
}

// A relative job has no due time of its own: it gets one when the job whose id it names in After
// has run, here "i" for the five-minute job and "j" for the zero-minute one.
TEST_F(scheduler_loop, InstantJobsAndTheRelativeJobsTheyArm)
{
    make();
    scheduler->configure(true);
    scheduler->set_schedule(schedule_of({{"r", 1, log_action("After"), {{"In", 5}}, "in_N_mins_after_job_t", "i"},
                                         {"z", 1, log_action("AfterNow"), {{"In", 0}}, "in_N_mins_after_job_t", "j"}}));
    // Relative jobs without a pending time: the longest sleep.
    EXPECT_EQ(*timer->delay, pt::minutes(30));
    // The policy class "ignored" is no known kind of job, which shows that an instant job is run
    // whatever its Time groups say.
    scheduler->execute_instant_job(schedule_of({{"i", 1, log_action("Instant"), {}, "ignored"}}));
    run_posted();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|Instant|i|Success"}));
    EXPECT_EQ(*timer->delay, pt::minutes(5));
    // A relative job keeps its pending time across a schedule that still has it.
    now += pt::minutes(2);
    scheduler->set_schedule(schedule_of({{"r", 1, log_action("After"), {{"In", 5}}, "in_N_mins_after_job_t", "i"},
                                         {"z", 1, log_action("AfterNow"), {{"In", 0}}, "in_N_mins_after_job_t", "j"}}));
    // Armed at 10:00 for 10:05, and it is now 10:02. Had the new schedule dropped the pending
    // time, the delay would be back at 30 minutes.
    EXPECT_EQ(*timer->delay, pt::minutes(3));
    sleep();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|After|r|Success"}));
    // Once run, the relative job has no pending time until "i" runs again.
    EXPECT_EQ(*timer->delay, pt::minutes(30));
    // A job already due waits exactly one second.
    scheduler->execute_instant_job(schedule_of({{"j", 1, log_action("Now"), {}, "ignored"}}));
    run_posted();
    EXPECT_EQ(*timer->delay, pt::seconds(1));

    // In order: two jobs where one is allowed, a task class that is not supported, one token where
    // a group needs six, and an action without a name. The log is not cleared between the cases,
    // so their error texts have to differ.
    struct {
        std::string text, error;
    } refused[] = {
        {schedule_of({{"i", 1, log_action("A"), {}, "x"}, {"k", 1, log_action("B"), {}, "x"}}),
         "Unexpected number of tasks"},
        {schedule_of({{"i", 1, {{"Class", "mail_job_t"}, {"Name", "M"}}, {}, "x"}}), "Unsupported task class"},
        {"1 Job", "invalid number of tokens"},
        {schedule_of({{"i", 1, {{"Class", "log_job_t"}}, {}, "x"}}), "cannot find item \"Name\""},
    };
    // Drops the result of the job "Now", so that the final check sees only what the refused texts
    // might have reported.
    take_results();
    for (const auto& r : refused) {
        scheduler->execute_instant_job(r.text);
        run_posted();
        EXPECT_TRUE(log->contains("[Scheduler] Cannot execute instant job: " + r.error)) << r.text;
    }
    EXPECT_TRUE(results.empty());
}

// State 5 marks the job once-only, where the other jobs here use 1. After its run it leaves the
// periodic set and its id is remembered, which is what keeps it out when the same schedule arrives
// again.
TEST_F(scheduler_loop, OnceOnlyJobsRunOnce)
{
    make();
    scheduler->configure(true);
    const std::string text = schedule_of({{"o", 5, log_action("Once"), {{"Every", 10}}, "every_N_mins_job_t"},
                                          {"f", 1, log_action("Follow"), {{"In", 1}}, "in_N_mins_after_job_t", "o"}});
    scheduler->set_schedule(text);
    sleep();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|Once|o|Success"}));
    EXPECT_TRUE(scheduler->jobs().periodic_jobs.empty());
    EXPECT_EQ(scheduler->jobs().once_executed, (std::set<std::string>{"o"}));
    // The relative job that follows it is armed all the same.
    EXPECT_EQ(*timer->delay, pt::minutes(1));
    scheduler->set_schedule(text);
    EXPECT_TRUE(scheduler->jobs().periodic_jobs.empty());
    EXPECT_TRUE(log->contains("[Scheduler] Skipping once executed job with id o"));
}

// A text that fails to parse as a whole must change nothing: the jobs, the stored section and the
// armed wait all stay as they were.
TEST_F(scheduler_loop, ABadScheduleLeavesTheRunningAndTheStoredOne)
{
    make();
    scheduler->configure(true);
    const std::string good = schedule_of({{"a", 1, log_action("Every"), {{"Every", 15}}, "every_N_mins_job_t"}});
    scheduler->set_schedule(good);
    const std::string stored = store.state()->scheduler().SerializeAsString();
    // The count of waits reveals a timer that was armed again even if the new delay happened to
    // equal the old one.
    const int waits = timer->waits;
    // In order: no group count, a count of two with one group, a type 2 value whose number is not
    // numeric, and an escape that is not known.
    for (const std::string bad : {"", "2 Job State a 1 0 1", "1 Job State a 2 0 true", "1 Action Name a 0 %Q 0"}) {
        log->clear();
        scheduler->set_schedule(bad);
        EXPECT_TRUE(log->contains("4|[Scheduler] Schedule parse failed: ")) << bad << "\n" << log->text();
        EXPECT_EQ(scheduler->jobs().periodic_jobs.size(), 1u) << bad;
    }
    EXPECT_EQ(store.state()->scheduler().SerializeAsString(), stored);
    EXPECT_EQ(timer->waits, waits);
    sleep();
    EXPECT_EQ(take_results(), (std::vector<std::string>{"ok|Every|a|Success"}));
    // An item that alone is bad is skipped; the rest of the schedule is used.
    scheduler->set_schedule(schedule_of({{"a", 1, log_action("Every"), {{"Every", 15}}, "every_N_mins_job_t"},
                                         {"m", 1, log_action("Monthly"), {{"Day", 0}}, "monthly_job_t"}}));
    // The missing Hour is what fails the item; with Hour and Minute present, day 0 is accepted as
    // a job that has no valid time.
    EXPECT_TRUE(log->contains("Skipping unparsable item with id m: cannot find item \"Hour\"")) << log->text();
    EXPECT_EQ(scheduler->jobs().periodic_jobs.size(), 1u);
}

// The job's invalid time must neither shorten the sleep nor compare as due at a wake-up, so the
// delay stays at the 30-minute limit and three wake-ups, up to 11:30, report nothing.
TEST_F(scheduler_loop, MonthlyDayZeroIsInvalidAndNeverDue)
{
    make();
    scheduler->configure(true);
    scheduler->set_schedule(
        schedule_of({{"m", 1, log_action("Monthly"), {{"Day", 0}, {"Hour", 1}, {"Minute", 0}}, "monthly_job_t"}}));
    EXPECT_TRUE(log->contains("3|[Scheduler] Invalid datetime for task : Monthly"));
    EXPECT_TRUE(log->contains("[Scheduler] Ignoring invalid task : Monthly"));
    EXPECT_EQ(*timer->delay, pt::minutes(30));
    for (int i = 0; i < 3; ++i)
        sleep();
    EXPECT_TRUE(results.empty());
}

// A call with false starts nothing and does not use up the start: the first call with true still
// starts the scheduling, and a second one has no effect.
TEST_F(scheduler_loop, ConfigureActsOnlyTheFirstTime)
{
    make();
    scheduler->configure(false);
    EXPECT_FALSE(store.state()->has_scheduler());
    EXPECT_FALSE(log->contains("Starting scheduling"));
    scheduler->configure(true);
    EXPECT_TRUE(log->contains("[Scheduler] Starting scheduling, now: 2024-Jan-05 10:00:00"));
    // Without clearing, the line from the first start would still be found below.
    log->clear();
    scheduler->configure(true);
    EXPECT_FALSE(log->contains("Starting scheduling"));
}
