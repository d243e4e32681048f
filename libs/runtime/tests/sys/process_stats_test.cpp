// Process statistics and their reports.
#include "runtime/sys/process_stats.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "runtime/log/log_target.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/time/time.hpp"

#include "../helpers/env_probe.hpp"

namespace {

namespace lg = runtime::logging;

// A log target that keeps the text of each message in memory, so that tests can compare whole
// report lines.
class capture_t : public lg::logger {
public:
    capture_t() : logger("ALL", false) {}
    void message(param& record) override
    {
        // Protects the list against messages from several threads. The tests read lines without
        // this mutex, so they may do so only when nothing else is logging.
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(record.text.str());
    }
    std::string name() override { return "capture://"; }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Makes the capture the only log target during a test and puts a logger on descriptor 2, standard
// error, back afterwards.
class ProcessReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        lg::startup();
        lg::remove_all_targets();
        // The tests count lines, so a message that repeats an earlier one must not be swallowed.
        lg::set_repeat_suppression(false);
        capture = std::make_shared<capture_t>();
        lg::add_logger(capture);
    }
    void TearDown() override
    {
        lg::remove_all_targets();
        lg::set_repeat_suppression(true);
        lg::add_fd_logger(nullptr, 2, true, true);
    }
    std::shared_ptr<capture_t> capture;
};

TEST(ProcessStatus, ParsesTheStatusText)
{
    runtime::process_status_t status;
    // Sizes come out in bytes: kB multiplies by 1024, MB by 1048576, and a number without a unit
    // is taken as it is. Blanks before the number are skipped, and a value that is not a number
    // leaves the thread count at 0.
    runtime::parse_process_status("Name:\tagent\nThreads:\t7\nVmSize:\t  2048 kB\nVmRSS:\t1234 kB\nVmPeak:\t99 kB\n",
                                  status);
    EXPECT_EQ(status.threads, 7u);
    EXPECT_EQ(status.virtual_size, 2048u * 1024);
    EXPECT_EQ(status.resident_size, 1234u * 1024);
    runtime::process_status_t other;
    runtime::parse_process_status("VmRSS: 3 MB\nVmSize: 5\nThreads: x\n", other);
    EXPECT_EQ(other.resident_size, 3u * 1048576);
    EXPECT_EQ(other.virtual_size, 5u);
    EXPECT_EQ(other.threads, 0u);

    runtime::process_status_t live;
    runtime::process_status(live);
    EXPECT_GE(live.threads, 1u);
    EXPECT_GT(live.resident_size, 0u);
}

TEST(ProcessStatus, TimesAndCounts)
{
    // One second is 100000000 ticks and 2 microseconds are 200 more.
    EXPECT_EQ(runtime::timeval_to_ticks({1, 2}), 100000200);
    // 25 ns are two and a half ticks; the fraction is dropped.
    EXPECT_EQ(runtime::timespec_to_ticks({1, 25}), 100000002);
    // The product with 100000000 does not fit into 64 bits, so the result stops at the largest
    // value instead of wrapping round.
    EXPECT_EQ(runtime::timeval_to_ticks({INT64_MAX / 10, 0}), INT64_MAX);
    std::int64_t user = -1, system = -1;
    EXPECT_TRUE(runtime::process_cpu_times(&user, &system));
    EXPECT_GE(user, 0);
    // Either output may be left out by passing null.
    EXPECT_TRUE(runtime::process_cpu_times(nullptr, nullptr));
    std::uint64_t minor = 0, major = 0, swaps = 0;
    EXPECT_TRUE(runtime::page_fault_counts(minor, major, swaps));
    EXPECT_GT(minor, 0u);
    // Counts on standard input, output and error being open.
    EXPECT_GE(runtime::open_descriptor_count(), 3u);
    const auto load = runtime::load_averages();
    EXPECT_GE(load.one, 0.0);
    std::uint64_t in = 1, out = 1;
    runtime::process_io_counts(in, out);
    // Preset to a value other than zero, so a 0 afterwards proves that the call wrote its result.
    std::uint64_t reads = 5, writes = 5;
    runtime::thread_io_calls(nullptr, reads, writes);
    EXPECT_EQ(reads, 0u);
}

TEST(ProcessServices, SignalsWaitsAndSleeps)
{
    EXPECT_STREQ(runtime::signal_text(SIGTERM), "Terminated");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The flag selects readiness for reading (true) or writing (false), and a timeout of 0 only
    // polls. An empty pipe has nothing to read, but its other end can be written.
    EXPECT_FALSE(runtime::wait_fd(fds[0], true, 0));
    EXPECT_TRUE(runtime::wait_fd(fds[1], false, 0));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(runtime::wait_fd(fds[0], true, 0));
    ::close(fds[0]);
    ::close(fds[1]);
    const auto before = runtime::localtime_t::now().time.ticks();
    runtime::sleep_for(2 * runtime::ticks_per_millisecond);
    EXPECT_GE(runtime::localtime_t::now().time.ticks() - before, 2 * runtime::ticks_per_millisecond);
}

TEST_F(ProcessReports, StackSizesWithAnUnlimitedStack)
{
    // The limit is changed in a child process, so the test program keeps its own. Exit code 2
    // tells a refused setrlimit, which may need privileges, from a wrong report, code 1. An
    // unlimited stack is the largest 64-bit number, and divided by 1024 it gives the
    // 18014398509481983KB in the pattern.
    EXPECT_EXIT(
        {
            struct rlimit limit;
            limit.rlim_cur = RLIM_INFINITY;
            limit.rlim_max = RLIM_INFINITY;
            if (::setrlimit(RLIMIT_STACK, &limit) != 0)
                std::exit(2);
            runtime::log_stack_sizes(lg::make_key(lg::subsystems::process, lg::levels::info));
            const bool ok =
                capture->lines.size() == 1 &&
                std::regex_match(
                    capture->lines[0],
                    std::regex(
                        R"(Stack size: thread \d+KB \(512KB configured\), process 18014398509481983KB \(18014398509481983KB maximum\))"));
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessReports, MemoryLayout)
{
    // The level is lowered to trace detail before the report is asked for, so that its lines reach
    // the capture.
    lg::set_level(lg::subsystems::process, lg::levels::trace3);
    runtime::log_memory_layout();
    ASSERT_GT(capture->lines.size(), 2u);
    EXPECT_EQ(capture->lines[0], "Current memory layout");
    bool short_form = false, file_form = false;
    for (const auto& line : capture->lines) {
        // Matches a line such as "rw-p 0x00007FFC12340000  132KB [stack]". The other pattern wants
        // a path and eight hex digits after a colon. One line of each form anywhere in the report
        // is enough.
        short_form = short_form || std::regex_match(line, std::regex(R"([rwxps-]{4} 0x[0-9A-F]{16} +\d+KB \[\w+\])"));
        file_form =
            file_form || std::regex_match(line, std::regex(R"([rwxps-]{4} 0x[0-9A-F]{16} +\d+KB /\S+:[0-9a-f]{8})"));
    }
    EXPECT_TRUE(short_form);
    EXPECT_TRUE(file_form);
}

TEST_F(ProcessReports, SyncStatisticsAndAllocator)
{
    runtime::sync_statistics_report();
    ASSERT_EQ(capture->lines.size(), 6u);
    EXPECT_TRUE(std::regex_match(
        capture->lines[0], std::regex(R"(Spinlock: \d+ total, \d+ locks, \d+ tries; \d+ existing, \d+ locked now)")));
    // rfind with position 0 tests for a prefix: it returns 0 only if the line starts with this
    // text.
    EXPECT_EQ(capture->lines[5].rfind("R/W Lock: ", 0), 0u);
    runtime::log_allocator_version();
    EXPECT_EQ(capture->lines.back(), "Using malloc library V0.0");
    runtime::log_allocator_statistics(lg::make_key(lg::subsystems::process, lg::levels::info));
    // Six statistics lines and one version line make seven; the last call must add none.
    EXPECT_EQ(capture->lines.size(), 7u); // no allocator statistics without the allocator
}

// The configured stack size in the report is what runtime threads really get,
// whatever form the switch takes.
TEST(ProcessStackSize, ReportShowsWhatThreadsGet)
{
    struct row_t {
        const char* value; // nullptr: unset
        unsigned long kb;
    };
    // 70000 bytes are 68 whole KB, the rest being cut off, and 1000 bytes are raised to the
    // minimum of 64 KB.
    const row_t rows[] = {{nullptr, 512}, {"512K", 512}, {"1M", 1024}, {"70000", 68}, {"1000", 64}};
    const std::regex configured(R"(\((\d+)KB configured\))");
    const std::regex thread(R"(thread=(\d+))");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        // Pointing to a file that does not exist keeps settings of the host out of the result.
        std::vector<std::string> env = {"ZLVSRD_ENVVAR_FILE=/nonexistent"};
        if (row.value)
            env.push_back(std::string("ZLVSRD_THREAD_STACK_SIZE=") + row.value);
        // The stack size is read at start-up, so each value needs a fresh process. The report
        // arrives on its standard error and the measured size on its standard output.
        const auto result = test_support::run_with_environment({runtime_test::probe_path(), "stack"}, env);
        ASSERT_EQ(result.status, 0) << result.err;
        std::smatch reported, real;
        ASSERT_TRUE(std::regex_search(result.err, reported, configured)) << result.err;
        ASSERT_TRUE(std::regex_search(result.out, real, thread)) << result.out;
        EXPECT_EQ(std::stoul(reported[1]), row.kb);
#ifndef __SANITIZE_THREAD__
        // ThreadSanitizer gives threads stacks of its own size.
        EXPECT_EQ(std::stoul(real[1]) / 1024, row.kb);
#endif
    }
}

} // namespace
