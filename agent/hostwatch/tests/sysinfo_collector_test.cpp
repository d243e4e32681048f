// The system information collector with the stand-in support script
// (tests/peers/support_report_standin.py): the run's reports, its progress and its descriptors.
#include <ov/hostwatch/sysinfo_collector.hpp>

#include <ov/core/wiring.hpp>

#include <network/proto/sftp/vfs/sysinfo.hpp>

#include <test_support/agent_fakes.hpp>
#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class collector_fixture : public agent_fakes_fixture_t {
protected:
    void SetUp() override
    {
        agent_fakes_fixture_t::SetUp();
        configure([this](zl::OVAgentConfig& settings) { settings.set_cache_dir(dir_ + "/cache"); });
        reports = dir_ + "/cache/sysinfo_reports";
        collector = ov::core::make_sysinfo_collector(*agent_);
        collector->use_script(SUPPORT_STANDIN, std::chrono::milliseconds(700));
        collector->apply_configuration();
    }
    void TearDown() override
    {
        collector.reset();
        ::unsetenv("SUPPORT_STANDIN_MODE");
        ::unsetenv("SUPPORT_STANDIN_LINES");
        agent_fakes_fixture_t::TearDown();
    }

    // Runs one collection in the mode; the reports sent for it, as "op value" lines.
    std::vector<std::string> run(const std::string& mode)
    {
        ::setenv("SUPPORT_STANDIN_MODE", mode.c_str(), 1);
        collector->start_collecting();
        EXPECT_TRUE(run_until([&] { return !collector->collecting(); }));
        return reports_sent();
    }
    // SYSINFORC STATUS NAME [VALUE]: the status in lower case and the value.
    std::vector<std::string> reports_sent()
    {
        std::vector<std::string> lines;
        for (const auto& r : server_.of("SYSINFORC")) {
            EXPECT_EQ(r[1], name()) << r.line;
            std::string line = r[0];
            for (char& c : line)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const std::string value = r[2]; !value.empty())
                line += " " + value;
            lines.push_back(line);
        }
        return lines;
    }
    std::string name()
    {
        const auto sent = server_.of("SYSINFORC");
        return sent.empty() ? std::string() : sent.front()[1];
    }
    std::string sha256_upper(const std::string& path)
    {
        return test_support::run_shell("sha256sum '" + path + "' | cut -c1-64 | tr a-f A-F | tr -d '\\n'");
    }

    std::string reports;
    std::unique_ptr<ov::sysinfo::collector_t> collector;
};

TEST_F(collector_fixture, ArchiveIsAnnouncedWithItsDigestAndServedBySysinfo)
{
    ASSERT_TRUE(collector->enabled());
    EXPECT_EQ(network::proto::sftp::vfs::impl::sysinfo_t::get_root(), reports);
    const auto sent = run("ok");
    ASSERT_FALSE(name().empty());
    EXPECT_EQ(name().size(), 17u) << "milliseconds since 1970 and .tgz: " << name();
    const std::string archive = reports + "/" + name();
    // The channel never passed 100 on: the collector sends it before OK.
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "progress 50", "progress 100", "ok " + sha256_upper(archive)}));
}

TEST_F(collector_fixture, FailedRunsReportFail)
{
    struct case_t {
        const char* mode;
        const char* reason; // the start of FAIL's reason
    };
    for (const case_t& c : {case_t{"status", "support report script exited with status 3"}, case_t{"noarchive", ""}}) {
        server_.clear();
        const auto sent = run(c.mode);
        ASSERT_EQ(sent.size(), 2u) << c.mode;
        EXPECT_EQ(sent[0], "start");
        EXPECT_EQ(sent[1].rfind(std::string("fail ") + c.reason, 0), 0u) << sent[1];
        if (std::string(c.mode) == "noarchive") {
            EXPECT_NE(sent[1].find(name()), std::string::npos) << "the file error names the archive: " << sent[1];
        }
    }
    // A missing script: FAIL from the exec failure, and no START.
    server_.clear();
    collector->use_script(dir_ + "/no-such-script", std::chrono::milliseconds(700));
    const auto sent = run("ok");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("fail execve failed", 0), 0u) << sent[0];
    // The child whose exec failed is gone, not left a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(collector_fixture, StopKillsTheRunAndOnlyStopIsSent)
{
    ::setenv("SUPPORT_STANDIN_MODE", "sleep", 1);
    collector->stop_collecting(); // no run: ignored
    collector->start_collecting();
    collector->start_collecting(); // a second start while running: ignored
    collector->stop_collecting();
    EXPECT_TRUE(run_until([&] { return reports_sent().size() == 2; }));
    EXPECT_EQ(reports_sent(), (std::vector<std::string>{"start", "stop"}));
    // A new run after the stop is a run of its own.
    server_.clear();
    EXPECT_EQ(run("status").size(), 2u);
}

// Whether the process has ended (a zombie not yet reaped by its new parent counts as ended).
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren, 3, ") Z") == 0;
}

// The script runs in a process group of its own: a stop, the collector's end with the agent, and
// the script's own end end what it started in the background along with it.
TEST_F(collector_fixture, StopAndTheCollectorsEndKillWhatTheScriptStarted)
{
    for (const char* way : {"stopped", "script ended on its own", "collector destroyed"}) {
        SCOPED_TRACE(way);
        const std::string how = way;
        server_.clear();
        ::setenv("SUPPORT_STANDIN_MODE", how == "script ended on its own" ? "orphan" : "helper", 1);
        collector->start_collecting();
        ASSERT_FALSE(name().empty());
        const std::string pid_file = reports + "/" + name() + ".helper";
        ASSERT_TRUE(run_until([&] { return ::access(pid_file.c_str(), F_OK) == 0; }));
        const pid_t helper = std::stoi(test_support::read_file(pid_file));
        if (how == "collector destroyed") {
            ASSERT_FALSE(process_gone(helper));
            collector.reset();
        } else if (how == "script ended on its own") {
            EXPECT_TRUE(run_until([&] { return !collector->collecting(); }));
            ASSERT_FALSE(reports_sent().empty());
            EXPECT_EQ(reports_sent().back().substr(0, 3), "ok ");
        } else {
            ASSERT_FALSE(process_gone(helper));
            collector->stop_collecting();
            EXPECT_TRUE(run_until([&] { return reports_sent().size() == 2; }));
            EXPECT_EQ(reports_sent(), (std::vector<std::string>{"start", "stop"}));
        }
        // Ended by its process group's SIGKILL, and reaped by whoever inherited it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!process_gone(helper) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(process_gone(helper)) << "helper " << helper << " still runs";
        if (!process_gone(helper))
            ::kill(helper, SIGKILL);
    }
}

// One run that ends on its own and one that is stopped (traced by the next test).
TEST_F(collector_fixture, DISABLED_EndedAndStoppedRuns)
{
    ASSERT_EQ(run("ok").size(), 4u);
    server_.clear();
    ::setenv("SUPPORT_STANDIN_MODE", "sleep", 1);
    collector->start_collecting();
    collector->stop_collecting();
    EXPECT_TRUE(run_until([&] { return reports_sent().size() == 2; }));
}

// The script's group is killed before the script is reaped, also when the script ended on its
// own: once reaped, its id may name a new process that leads a group of its own (what a tracer of
// the system calls sees).
TEST(collector_trace, TheGroupIsKilledBeforeTheScriptIsReaped)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"strace"}), "strace is not installed");
    test_support::temp_dir_t out{"collector-trace"};
    const std::string trace = out.path() + "/trace";
    const auto traced = test_support::run_command(
        "strace -qq " + test_support::strace_child_options() + "-e trace=kill,wait4,waitid -o '" + trace + "' " +
        test_support::own_directory() + "/agent_hostwatch_tests --gtest_also_run_disabled_tests" +
        " --gtest_filter=collector_fixture.DISABLED_EndedAndStoppedRuns 2>&1");
    ASSERT_EQ(traced.status, 0) << traced.out;
    std::vector<std::string> calls;
    std::istringstream lines(test_support::read_file(trace));
    for (std::string line; std::getline(lines, line);)
        calls.push_back(line);
    std::size_t kills = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        if (calls[k].rfind("kill(-", 0) != 0 || calls[k].find(", SIGKILL)") == std::string::npos)
            continue;
        ++kills;
        const std::string pid = calls[k].substr(6, calls[k].find(',') - 6);
        const auto reaped = std::find_if(calls.begin(), calls.end(), [&](const std::string& l) {
            return l.rfind("wait4(" + pid + ",", 0) == 0 && l.size() > pid.size() + 3 &&
                l.compare(l.size() - pid.size() - 3, std::string::npos, " = " + pid) == 0;
        });
        ASSERT_NE(reaped, calls.end()) << "script " << pid << " is never reaped";
        EXPECT_GT(reaped - calls.begin(), static_cast<std::ptrdiff_t>(k)) << *reaped << " comes before " << calls[k];
    }
    EXPECT_EQ(kills, 2u) << test_support::read_file(trace);
}

TEST_F(collector_fixture, ScriptHoldsOnlyStandardDescriptorsAndProgress)
{
    ASSERT_EQ(run("fds").size(), 3u);
    const std::string held = test_support::read_file(reports + "/" + name() + ".fds");
    EXPECT_EQ(held, "0 1 2 3\n3\n");
}

TEST_F(collector_fixture, ProgressIsRateLimitedAndInvalidLinesDropped)
{
    // Period 700 ms: 42 at once; 43 and 44 within the period, 44 at its end; 101 and "x" are
    // invalid; 100 after the next period.
    ::setenv(
        "SUPPORT_STANDIN_LINES",
        R"([[0, "42\n"], [0.15, "43\n"], [0.15, "44\n"], [0.1, "101\n"], [0.1, "x\n"], [1.0, "100\n"], [0.1, "7"]])",
        1);
    const auto sent = run("lines");
    EXPECT_EQ(sent,
              (std::vector<std::string>{"start", "progress 42", "progress 44", "progress 100",
                                        "ok " + sha256_upper(reports + "/" + name())}));
}

TEST(progress_line, Table)
{
    struct case_t {
        const char* line;
        int value; // -1: invalid
    };
    const case_t cases[] = {{"42", 42},  {"+7", 7},  {"-0", 0},    {"007", 7},  {"100", 100}, {"0", 0},
                            {"101", -1}, {"-1", -1}, {"1000", -1}, {"abc", -1}, {" 5", -1},   {"50\r", -1},
                            {"", -1},    {"+", -1},  {"-", -1},    {"5 ", -1},  {"1e2", -1}};
    for (const auto& c : cases) {
        int value = -1;
        const bool valid = ov::sysinfo::parse_progress_line(c.line, value);
        EXPECT_EQ(valid ? value : -1, c.value) << '"' << c.line << '"';
    }
}

// The script runs as root and writes where it is told: its folder is the agent's alone. A
// reports folder of another user is moved aside and made afresh, a cache folder open to others
// is closed to them, each said once.
TEST_F(collector_fixture, FoldersOthersCouldWriteInAreTakenBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    collector.reset();
    const std::string cache = dir_ + "/cache";
    ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
    ASSERT_EQ(::chown(reports.c_str(), 65534, 65534), 0);
    auto log = test_support::capture_log();
    collector = ov::core::make_sysinfo_collector(*agent_);
    collector->use_script(SUPPORT_STANDIN, std::chrono::milliseconds(700));
    collector->apply_configuration();
    collector->apply_configuration();
    ASSERT_TRUE(collector->enabled());
    struct stat st {};
    ASSERT_EQ(::lstat(reports.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    EXPECT_EQ(log->count("3|Cache directory is writable by group or others: \"" + cache + "\""), 1u) << log->text();
    EXPECT_EQ(log->count("4|Reports directory is owned by another user (65534): \"" + reports + "\""), 1u)
        << log->text();
    const std::string kept = test_support::run_shell("ls -d '" + reports + "'.untrusted-* | tr -d '\\n'");
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
    EXPECT_EQ(st.st_uid, 65534u);
    const auto sent = run("ok");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent.back(), "ok " + sha256_upper(reports + "/" + name()));
}

TEST_F(collector_fixture, ReportsPathThatIsAFileDisablesTheCollector)
{
    collector.reset();
    test_support::run_shell("rm -r '" + reports + "' && touch '" + reports + "'");
    collector = ov::core::make_sysinfo_collector(*agent_);
    collector->use_script(SUPPORT_STANDIN, std::chrono::milliseconds(700));
    collector->apply_configuration();
    EXPECT_FALSE(collector->enabled());
    collector->start_collecting();
    EXPECT_FALSE(collector->collecting());
    EXPECT_TRUE(reports_sent().empty());
}

} // namespace
