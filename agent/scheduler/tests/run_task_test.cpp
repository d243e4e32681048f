// Run tasks through the scheduler against the real /bin/sh: the job results of waited-for and
// not waited-for programs.
#include "scheduler_fixture.hpp"

#include <chrono>

using namespace sched_test;

using run_tasks = scheduler_fixture_t;

namespace {

// Builds a schedule with one item of id 7 and state 1. Path and args are put in as they are, so a
// blank inside them must be written as %S.
std::string run_job(const std::string& path, const std::string& args, bool synchronous)
{
    return schedule_of({{"7",
                         1,
                         {{"Class", "run_job_t"},
                          {"Name", "Run"},
                          {"Path", path},
                          {"Args", args},
                          {"Synchronous", synchronous ? "1" : "0"}},
                         {},
                         "at_start_job_t"}});
}

} // namespace

// In the kill case the shell replaces $$ with its own process id and so ends itself; the result
// shows signal number 9. 127 is the shell's own code for a command it cannot find.
TEST_F(run_tasks, JobResults)
{
    make();
    scheduler->configure(true);
    struct {
        std::string path, args;
        bool synchronous;
        std::string result;
    } cases[] = {
        {"exit", "3", true, "ok|Run|7|Process exit code is #3"},
        {"exit", "0", true, "ok|Run|7|Process exit code is #0"},
        {"kill", "-9%S$$", true, "ok|Run|7|Process exit code is #9"},
        {"/no/such/program", "%Z", true, "ok|Run|7|Process exit code is #127"},
        {"echo", "to%Sstandard%Serror%S>&2;%Sexit%S5", true, "ok|Run|7|Process exit code is #5"},
        {"sleep", "0.1", false, "ok|Run|7|Created process #"},
    };
    for (const auto& c : cases) {
        scheduler->execute_instant_job(run_job(c.path, c.args, c.synchronous));
        // An io_context that ran out of work stays stopped, and run_one_for would then return at
        // once without handling the next program's end.
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A program that is not waited for may have its result already, and the loop is then
        // skipped. The deadline keeps a lost completion from hanging the test.
        while (results.empty() && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(std::chrono::milliseconds(100));
        ASSERT_EQ(results.size(), 1u) << c.path;
        const std::string result = take_results()[0];
        // Compares only the beginning, because the process id at the end differs from run to run.
        EXPECT_EQ(result.substr(0, c.result.size()), c.result) << c.path;
        if (!c.synchronous) {
            EXPECT_GT(std::stoi(result.substr(c.result.size())), 0) << result;
        }
    }
    EXPECT_TRUE(log->contains("[Scheduler] Created run task: Path & args: \"kill -9 $$\"; Synchronous: true"));
    EXPECT_TRUE(log->contains("[Scheduler] Starting run task"));
    // Waited-for jobs too must have left the running set once their results are in.
    EXPECT_TRUE(scheduler->running_jobs().empty());
}
