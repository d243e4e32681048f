// The start-up of programs that use the runtime: the environment-variable
// file applied before every switch, the safety checks of that file, and the
// switch table with its defaults and bounds (seen through a helper program).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <test_support/temp_dir.hpp>

#include "../helpers/env_probe.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/env.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/time/time.hpp"

namespace {

using test_support::run_with_environment;

// Turns the helper's output into a map. Each line is split at its first '=', so a value may
// contain more of them, and a line such as "ZLVSRD_LC_CHARSET unset" is stored as "(unset)". Lines
// of neither form are dropped.
std::map<std::string, std::string> parse_switches(const std::string& out)
{
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        else if (line.size() > 6 && line.compare(line.size() - 6, 6, " unset") == 0)
            values[line.substr(0, line.size() - 6)] = "(unset)";
        start = end + 1;
    }
    return values;
}

// Creates variable files in a temporary directory and starts the helper program on them. A
// separate process is needed because the start-up reads its environment before main, when this
// program has long passed that point.
class StartupFile : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(dir_.c_str(), 0755); }
    std::string write(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        // The mode is set with chmod after writing because the umask does not affect chmod; the
        // group-writable and other-writable cases depend on the exact bits. The temporary stream
        // is closed at the end of its statement, so the content is complete by then.
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }
    test_support::child_result_t probe(std::vector<std::string> args, std::vector<std::string> env)
    {
        // The program path goes in front, so callers pass only the arguments.
        args.insert(args.begin(), runtime_test::probe_path());
        return run_with_environment(args, env);
    }
    test_support::temp_dir_t tmp_{"startup-files"};
    // Must stay declared after tmp_, since members are initialised in order of declaration.
    std::string dir_ = tmp_.path();
};

TEST_F(StartupFile, AppliesLinesBeforeEverySwitch)
{
    // Spaces around names and values are trimmed, and a '#' after a space starts a comment, so the
    // first line gives RT_A the value "b = c". Lines that start with '#', have no '=' or have an
    // empty name are ignored. Quotes are kept, a lone carriage return ends a line like a newline
    // does, and a leading tab, unlike a space, stays part of the name.
    const std::string path = write("envvars.conf",
                                   "  RT_A = b = c  # note\n"
                                   "#RT_B=1\n"
                                   "RT_C\n"
                                   "=x\n"
                                   "RT_D=\n"
                                   "RT_E=\"x y\"\r\n"
                                   "\tRT_T=tab\r"
                                   "RT_INHERITED=from file\n"
                                   "ZLVSRD_THREAD_STACK_SIZE=1M\n"
                                   "ZLVSRD_STACK_TRACE=0\n"
                                   "ZLVSRD_DATE_DELIMITER=/\n"
                                   "RT_LAST=unterminated");
    // RT_INHERITED is set both by the parent and in the file, and the value from the file wins.
    auto r = probe({"getenv", "RT_A", "RT_B", "RT_C", "RT_D", "RT_E", "\tRT_T", "RT_INHERITED", "RT_LAST"},
                   {"ZLVSRD_ENVVAR_FILE=" + path, "RT_INHERITED=from parent"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "RT_A=b = c\n"
              "RT_B unset\n"
              "RT_C unset\n"
              "RT_D=\n"
              "RT_E=\"x y\"\n"
              "\tRT_T=tab\n"
              "RT_INHERITED=from file\n"
              "RT_LAST=unterminated\n");
    EXPECT_EQ(r.err, "");
    auto s = parse_switches(probe({"switches"}, {"ZLVSRD_ENVVAR_FILE=" + path}).out);
    EXPECT_EQ(s["envvar_file_read"], "1");
    EXPECT_EQ(s["ZLVSRD_THREAD_STACK_SIZE"], "1048576");
    // The file says 0, but for a flag its mere presence counts, so it is on.
    EXPECT_EQ(s["ZLVSRD_STACK_TRACE"], "1");
    EXPECT_EQ(s["ZLVSRD_DATE_DELIMITER"], "/");
}

TEST_F(StartupFile, FileMayNameAnotherFileForTheReportOnly)
{
    // The start-up reads the file named by the parent. The name set inside it is not opened, as
    // RT_X still being applied shows, but it replaces the name printed in the report.
    const std::string path = write("envvars.conf", "ZLVSRD_ENVVAR_FILE=/nonexistent/other.conf\nRT_X=1\n");
    auto r = probe({"report"}, {"ZLVSRD_ENVVAR_FILE=" + path});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Environment variables were read from file /nonexistent/other.conf"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  RT_X=1"), std::string::npos) << r.err;
}

TEST_F(StartupFile, MissingFileIsSilent)
{
    auto r = probe({"switches"}, {"ZLVSRD_ENVVAR_FILE=" + dir_ + "/absent.conf"});
    EXPECT_EQ(r.status, 0);
    // A file that does not exist is an ordinary case, so no warning is expected.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parse_switches(r.out)["envvar_file_read"], "0");
}

TEST_F(StartupFile, UnsafeFilesAreSkippedWithAWarning)
{
    const std::string content = "RT_UNSAFE=applied\n";
    const std::string good = write("good.conf", content, 0644);
    const std::string read_only = write("ro.conf", content, 0400);
    // This mode gives write access to the group alone and 0646 below to others alone, so the two
    // bits are tested apart.
    const std::string group_writable = write("group.conf", content, 0664);
    const std::string other_writable = write("other.conf", content, 0646);
    const std::string foreign = write("foreign.conf", content, 0644);
    // Giving a file to another user normally needs root privileges on Linux, so this test has to
    // run with them.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const std::string link = dir_ + "/link.conf";
    // The target is the file accepted in the first case, so the refusal can only be due to the
    // link itself.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    const std::string directory = dir_ + "/dir.conf";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    const std::string fifo = dir_ + "/fifo.conf";
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so
    // the case also shows that the start-up does not get stuck.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    struct file_case_t {
        std::string path;
        bool applied;
        // Null for files that are applied; it is read only in the branch for skipped ones.
        const char* reason;
    };
    const file_case_t cases[] = {
        {good, true, nullptr},
        {read_only, true, nullptr},
        {group_writable, false, "it is writable by group or others"},
        {other_writable, false, "it is writable by group or others"},
        {foreign, false, "it is owned by user 65534"},
        {link, false, "it is a symbolic link"},
        {directory, false, "it is not a regular file"},
        {fifo, false, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = probe({"getenv", "RT_UNSAFE"}, {"ZLVSRD_ENVVAR_FILE=" + c.path});
        // A refused file only costs its variables: the program itself still runs and ends
        // normally.
        EXPECT_EQ(r.status, 0) << c.path;
        if (c.applied) {
            EXPECT_EQ(r.out, "RT_UNSAFE=applied\n") << c.path;
            EXPECT_EQ(r.err, "") << c.path;
        } else {
            EXPECT_EQ(r.out, "RT_UNSAFE unset\n") << c.path;
            EXPECT_NE(r.err.find("Environment variables file " + c.path + " is skipped because " + c.reason),
                      std::string::npos)
                << c.path << ": " << r.err;
        }
    }
}

TEST_F(StartupFile, SwitchDefaults)
{
    auto r = probe({"switches"}, {"ZLVSRD_ENVVAR_FILE=" + dir_ + "/absent.conf"});
    ASSERT_EQ(r.status, 0);
    auto s = parse_switches(r.out);
    const std::map<std::string, std::string> expected = {
        {"ZLVSRD_STACK_TRACE", "0"},
        {"ZLVSRD_SHOW_GETENV", "0"},
        {"ZLVSRD_THREAD_STACK_SIZE", "524288"},
        {"ZLVSRD_DATE_DELIMITER", "-"},
        {"ZLVSRD_LOG_RECREATE_GAP", "5"},
        {"ZLVSRD_LOG_DEFAULT_LEVEL", "(unset)"},
        {"ZLVSRD_DYNALIB_TTL", "60"},
        {"ZLVSRD_ZLIB_WINDOW_SIZE", "15"},
        {"ZLVSRD_ZLIB_MEMORY_LEVEL", "7"},
        {"ZLVSRD_SHAPER_CHUNK_SIZE", "7168"},
        {"ZLVSRD_SHAPER_CHUNK_WINDOW", "16"},
        {"ZLVSRD_SHAPER_DEFAULT_QUEUESIZE", "0"},
        {"ZLVSRD_SHAPER_DEFAULT_BANDWIDTH", "18446744073709551615"},
        {"ZLVSRD_SFTP_NAME_BUNDLE_SIZE", "10"},
        {"ZLVSRD_SFTP_AGENT_VFS_FILES", "64"},
        {"ZLVSRD_LC_CHARSET", "(unset)"},
        {"ZLVSRD_CPUs", std::to_string(::sysconf(_SC_NPROCESSORS_CONF))},
    };
    // Looking up a missing name in s yields an empty string, so a switch absent from the output
    // fails the comparison too.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(s[name], value) << name;
    // Every flag of the table is off.
    for (const auto& [name, value] : s)
        if (value == "1" && name != "spinning")
            ADD_FAILURE() << name << " is on by default";
}

TEST_F(StartupFile, SwitchValuesThroughTheFile)
{
    struct switch_case_t {
        const char* line;
        const char* name;
        const char* expected;
    };
    // Flags turn on with any value, even 0, no or nothing, but need the '='. Numbers may be
    // hexadecimal or end in K, M or G. Those out of range move to the nearest bound: a window of
    // 5000 becomes 1024 and 0 becomes 1, while 8G stops at 4294967295. Text that is not a number,
    // such as big, leaves the default of 524288. Only the first character of a date delimiter is
    // used.
    const switch_case_t cases[] = {
        {"ZLVSRD_STACK_TRACE=", "ZLVSRD_STACK_TRACE", "1"},
        {"ZLVSRD_STACK_TRACE=0", "ZLVSRD_STACK_TRACE", "1"},
        {"ZLVSRD_THREAD_STACK_SIZE=512K", "ZLVSRD_THREAD_STACK_SIZE", "524288"},
        {"ZLVSRD_THREAD_STACK_SIZE=32768", "ZLVSRD_THREAD_STACK_SIZE", "65536"},
        {"ZLVSRD_THREAD_STACK_SIZE=64k", "ZLVSRD_THREAD_STACK_SIZE", "65536"},
        {"ZLVSRD_THREAD_STACK_SIZE=0x20000", "ZLVSRD_THREAD_STACK_SIZE", "131072"},
        {"ZLVSRD_THREAD_STACK_SIZE=big", "ZLVSRD_THREAD_STACK_SIZE", "524288"},
        {"ZLVSRD_SHAPER_CHUNK_WINDOW=5000", "ZLVSRD_SHAPER_CHUNK_WINDOW", "1024"},
        {"ZLVSRD_SHAPER_CHUNK_WINDOW=0", "ZLVSRD_SHAPER_CHUNK_WINDOW", "1"},
        {"ZLVSRD_SFTP_AGENT_VFS_FILES=10", "ZLVSRD_SFTP_AGENT_VFS_FILES", "64"},
        {"ZLVSRD_SFTP_AGENT_VFS_FILES=100000", "ZLVSRD_SFTP_AGENT_VFS_FILES", "4096"},
        {"ZLVSRD_ZLIB_WINDOW_SIZE=20", "ZLVSRD_ZLIB_WINDOW_SIZE", "15"},
        {"ZLVSRD_ZLIB_WINDOW_SIZE=9", "ZLVSRD_ZLIB_WINDOW_SIZE", "9"},
        {"ZLVSRD_ZLIB_MEMORY_LEVEL=12", "ZLVSRD_ZLIB_MEMORY_LEVEL", "9"},
        {"ZLVSRD_SHAPER_CHUNK_SIZE=100", "ZLVSRD_SHAPER_CHUNK_SIZE", "1024"},
        {"ZLVSRD_SHAPER_DEFAULT_QUEUESIZE=8G", "ZLVSRD_SHAPER_DEFAULT_QUEUESIZE", "4294967295"},
        {"ZLVSRD_SFTP_NAME_BUNDLE_SIZE=0", "ZLVSRD_SFTP_NAME_BUNDLE_SIZE", "1"},
        {"ZLVSRD_LOG_RECREATE_GAP=1M", "ZLVSRD_LOG_RECREATE_GAP", "1048576"},
        {"ZLVSRD_DYNALIB_TTL=0", "ZLVSRD_DYNALIB_TTL", "0"},
        {"ZLVSRD_DATE_DELIMITER=ab", "ZLVSRD_DATE_DELIMITER", "a"},
        {"ZLVSRD_LOG_DEFAULT_LEVEL=Runtime:DEBUG", "ZLVSRD_LOG_DEFAULT_LEVEL", "Runtime:DEBUG"},
        {"ZLVSRD_LC_LANGUAGE=ru", "ZLVSRD_LC_LANGUAGE", "ru"},
        {"ZLVSRD_CPUs=3", "ZLVSRD_CPUs", "3"},
        {"ZLVSRD_PCRE_JIT=no", "ZLVSRD_PCRE_JIT", "1"},
        {"ZLVSRD_NETWORK_PTIMER_DEBUG", "ZLVSRD_NETWORK_PTIMER_DEBUG", "0"}, // no '=': ignored
        {"ZLVSRD_NETWORK_PTIMER_DEBUG=", "ZLVSRD_NETWORK_PTIMER_DEBUG", "1"},
        {"ZLVSRD_SFTP_AGENT_VFS_DEBUG=1", "ZLVSRD_SFTP_AGENT_VFS_DEBUG", "1"},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file, which works because the previous helper has ended
        // by then.
        const std::string path = write("switch.conf", std::string(c.line) + "\n");
        auto r = probe({"switches"}, {"ZLVSRD_ENVVAR_FILE=" + path});
        ASSERT_EQ(r.status, 0) << c.line;
        EXPECT_EQ(parse_switches(r.out)[c.name], c.expected) << c.line;
    }
}

TEST_F(StartupFile, SpinningFollowsTheCpuCount)
{
    struct cpu_case_t {
        std::vector<std::string> env;
        const char* cpus; // null: the configured count
        const char* spinning;
        const char* disable;
    };
    const std::string configured = std::to_string(::sysconf(_SC_NPROCESSORS_CONF));
    const bool many = ::sysconf(_SC_NPROCESSORS_CONF) >= 2;
    // Spinning needs at least two CPUs and no disable switch, and that switch works by presence,
    // so 0 disables as well. A count of 0 or one that is not a number falls back to the configured
    // number of processors.
    const cpu_case_t cases[] = {
        {{"ZLVSRD_CPUs=1", "ZLVSRD_SPINLOCK_DISABLE="}, "1", "0", "0"}, // not even looked up
        {{"ZLVSRD_CPUs=1"}, "1", "0", "0"},
        {{"ZLVSRD_CPUs=4"}, "4", "1", "0"},
        {{"ZLVSRD_CPUs=4", "ZLVSRD_SPINLOCK_DISABLE=0"}, "4", "0", "1"},
        {{"ZLVSRD_CPUs=0"}, nullptr, many ? "1" : "0", "0"},
        {{"ZLVSRD_CPUs=lots"}, nullptr, many ? "1" : "0", "0"},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        // Added to a copy of the environment so that a variable file on the host cannot change the
        // outcome.
        env.push_back("ZLVSRD_ENVVAR_FILE=/nonexistent");
        auto s = parse_switches(probe({"switches"}, env).out);
        EXPECT_EQ(s["ZLVSRD_CPUs"], c.cpus ? c.cpus : configured) << c.env[0];
        EXPECT_EQ(s["spinning"], c.spinning) << c.env[0];
        EXPECT_EQ(s["ZLVSRD_SPINLOCK_DISABLE"], c.disable) << c.env[0];
    }
}

// The start-up has run in this very program before main.
TEST(Startup, RanBeforeMainAndHandedItsChoicesOn)
{
    EXPECT_TRUE(runtime::startup::done());
    // The settings in force are compared with the switches they came from. A test in the same
    // program that changes the lock choice therefore has to put it back.
    const auto& s = runtime::switches();
    EXPECT_EQ(runtime::lock_spinning(), s.spinning);
    EXPECT_EQ(runtime::lock_owner_checks(), s.spinlock_debug);
    EXPECT_EQ(runtime::lock_writers_preferred(), s.rwlock_writeprefered);
    EXPECT_EQ(runtime::date_delimiter(), s.date_delimiter);
    EXPECT_EQ(runtime::log_time_msec(), s.log_time_msec);
    EXPECT_EQ(exceptions::impl::stack_trace, s.stack_trace);
    EXPECT_EQ(runtime::env::file_was_read(), s.envvar_file_read);
    // A second run changes nothing.
    runtime::startup::run();
    EXPECT_TRUE(runtime::startup::done());
}

} // namespace
