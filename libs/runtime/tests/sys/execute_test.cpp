// Child processes: exit statuses and signals, LD_PRELOAD cleaning, the
// command-line splitter and the count of synchronous runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys/execute.hpp"
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

namespace {

std::int64_t run_shell(const std::string& script) { return runtime::execute("/bin/sh", {"-c", script}, true); }

TEST(Execute, SynchronousExitStatuses)
{
    struct status_case_t {
        const char* script;
        std::int64_t expected;
    };
    const status_case_t cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 254", 254},
        {"exit 255", -1},
        {"kill -TERM $$", -15},
        {"kill -HUP $$", -1 * SIGHUP},
        {"kill -USR1 $$", -1 * SIGUSR1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_shell(c.script), c.expected) << c.script;
}

TEST(Execute, TraceLineNamesTheRun)
{
    test_support::log_capture_t capture("Runtime:TRACE3");
    EXPECT_EQ(runtime::execute("/bin/sh", {"-c", "exit 0"}, true), 0);
    EXPECT_TRUE(capture.contains(" Synchronously executing '/bin/sh' '-c' 'exit 0'"));
    const std::int64_t child = runtime::execute("/bin/true", {}, false);
    ASSERT_GT(child, 0);
    ::waitpid(static_cast<pid_t>(child), nullptr, 0);
    EXPECT_TRUE(capture.contains(" Asynchronously executing '/bin/true'"));
    for (const auto& line : capture.lines()) {
        if (line.find("'/bin/true'") != std::string::npos) {
            EXPECT_EQ(line, " Asynchronously executing '/bin/true'");
        }
    }
}

TEST(Execute, SigkillIsMinusOneWithEnoent)
{
    errno = 0;
    EXPECT_EQ(run_shell("kill -KILL $$"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Execute, MissingProgramExitsWithItsErrno)
{
    EXPECT_EQ(runtime::execute("/nonexistent/program", {}, true), ENOENT);
    test_support::temp_dir_t tmp("not-executable");
    const std::string name = tmp.file("program");
    test_support::write_file(name, "");
    ::chmod(name.c_str(), 0644); // not executable
    EXPECT_EQ(runtime::execute(name, {}, true), EACCES);
}

TEST(Execute, ArgumentsReachTheProgramUnchanged)
{
    test_support::temp_dir_t tmp("program-output");
    const std::string name = tmp.file("out");
    test_support::write_file(name, "");
    const std::string script = "printf '%s|' \"$0\" \"$@\" > " + name;
    EXPECT_EQ(runtime::execute("/bin/sh", {"-c", script, "zero", "a b", "", "'q'"}, true), 0);
    EXPECT_EQ(test_support::read_file(name), "zero|a b||'q'|");
}

TEST(Execute, ChildDoesNotInheritDescriptors)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0); // without close-on-exec
    const std::string script = "[ -e /proc/self/fd/" + std::to_string(fds[1]) + " ] && exit 1; exit 0";
    EXPECT_EQ(run_shell(script), 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Execute, AsynchronousReturnsTheChild)
{
    const std::int64_t child = runtime::execute("/bin/sh", {"-c", "exit 7"}, false);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(runtime::sync_exec_idle());
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(child), &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Execute, PreloadCleaning)
{
    struct preload_case_t {
        const char* value;
        const char* expected; // null: no change needed
    };
    const preload_case_t cases[] = {
        {"/opt/a/libzlvx.so /usr/lib/libfoo.so", "/usr/lib/libfoo.so"},
        {"/opt/a/libzlvx.so", ""},
        {"libfoo.so:libbar.so", nullptr},
        {"libfoo.so  libzlv1.so::libbar.so", "libfoo.so:libbar.so"},
        {":libzlv.so:libfoo.so", ":libfoo.so"},
        {"libfoo.so:libzlv.so:", "libfoo.so"},
        {"/opt/LIBZLV.so", nullptr}, // compared case-sensitively
    };
    for (const auto& c : cases) {
        const auto cleaned = runtime::stripped_preload(c.value);
        if (c.expected) {
            ASSERT_TRUE(cleaned.has_value()) << c.value;
            EXPECT_EQ(*cleaned, c.expected) << c.value;
        } else {
            EXPECT_FALSE(cleaned.has_value()) << c.value;
        }
    }
    EXPECT_FALSE(runtime::stripped_preload(nullptr).has_value());
}

TEST(Execute, StripPreloadChangesTheEnvironment)
{
    const char* old = ::secure_getenv("LD_PRELOAD");
    const std::string saved = old ? old : "";
    ::setenv("LD_PRELOAD", "/opt/a/libzlvx.so /usr/lib/libfoo.so", 1);
    runtime::strip_preload();
    EXPECT_STREQ(::secure_getenv("LD_PRELOAD"), "/usr/lib/libfoo.so");
    ::setenv("LD_PRELOAD", "/opt/a/libzlvx.so", 1);
    runtime::strip_preload();
    EXPECT_EQ(::secure_getenv("LD_PRELOAD"), nullptr);
    ::setenv("LD_PRELOAD", "libfoo.so:libbar.so", 1);
    runtime::strip_preload();
    EXPECT_STREQ(::secure_getenv("LD_PRELOAD"), "libfoo.so:libbar.so");
    if (old)
        ::setenv("LD_PRELOAD", saved.c_str(), 1);
    else
        ::unsetenv("LD_PRELOAD");
}

TEST(Execute, ChildSeesTheCleanedPreload)
{
    test_support::temp_dir_t tmp("program-output");
    const std::string name = tmp.file("out");
    test_support::write_file(name, "");
    // The preloaded objects do not exist: the loader only warns about them.
    const std::string value = "/nonexistent/libzlvx.so /nonexistent/libother.so";
    const std::string script = "printf '%s' \"${LD_PRELOAD-unset}\" > " + name;
    // The parent's own environment stays as it is.
    ::setenv("LD_PRELOAD", value.c_str(), 1);
    const std::int64_t status = run_shell(script);
    ::unsetenv("LD_PRELOAD");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test_support::read_file(name), "/nonexistent/libother.so");
    ::setenv("LD_PRELOAD", "/nonexistent/libzlvx.so", 1);
    EXPECT_EQ(run_shell(script), 0);
    EXPECT_STREQ(::secure_getenv("LD_PRELOAD"), "/nonexistent/libzlvx.so");
    ::unsetenv("LD_PRELOAD");
    EXPECT_EQ(test_support::read_file(name), "unset");
}

TEST(Execute, SplitCommandLine)
{
    using v = std::vector<std::string>;
    EXPECT_EQ(runtime::split_command_line("  a  b "), (v{"a", "b"}));
    EXPECT_EQ(runtime::split_command_line(""), v{});
    EXPECT_EQ(runtime::split_command_line("   \t "), v{});
    EXPECT_EQ(runtime::split_command_line("\tprog \"x y\"\n"), (v{"prog", "\"x", "y\""}));
    EXPECT_EQ(runtime::split_command_line("one"), v{"one"});
}

std::atomic<int> g_self_sigchld{0};

void count_self_sigchld(int, siginfo_t* info, void*)
{
    if (info->si_code == SI_USER && info->si_pid == ::getpid())
        g_self_sigchld.fetch_add(1);
}

TEST(Execute, LastSynchronousRunSignalsOnce)
{
    struct sigaction action {
    }, old{};
    action.sa_sigaction = count_self_sigchld;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &action, &old), 0);
    g_self_sigchld = 0;

    runtime::sync_exec_guard_t first, second;
    EXPECT_FALSE(first.armed());
    first.disarm(); // a fresh guard: nothing happens
    EXPECT_TRUE(runtime::sync_exec_idle());
    first.arm();
    second.arm();
    EXPECT_FALSE(runtime::sync_exec_idle());
    first.disarm();
    EXPECT_EQ(g_self_sigchld.load(), 0);
    EXPECT_FALSE(runtime::sync_exec_idle());
    second.disarm();
    EXPECT_TRUE(runtime::sync_exec_idle());
    EXPECT_EQ(g_self_sigchld.load(), 1);
    second.disarm(); // disarmed once only
    EXPECT_EQ(g_self_sigchld.load(), 1);
    EXPECT_TRUE(runtime::sync_exec_idle());

    ::sigaction(SIGCHLD, &old, nullptr);
}

TEST(Execute, RunInProgressIsCounted)
{
    test_support::temp_dir_t tmp("start-flag");
    const std::string flag = tmp.file("go");
    std::int64_t result = -100;
    std::thread runner([&] { result = run_shell("while [ ! -e '" + flag + "' ]; do sleep 0.01; done; exit 5"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runtime::sync_exec_idle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(runtime::sync_exec_idle());
    std::FILE* f = std::fopen(flag.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    runner.join();
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(runtime::sync_exec_idle());
}

} // namespace
