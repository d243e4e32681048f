// The child-process runner against the real /bin/sh: exit statuses, signals, a command that is
// not found, standard error dropped, and no descriptor of the agent beyond 0 to 2 in the child.
#include <ov/utils/async_system.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct outcome_t {
    boost::system::error_code ec;
    int code = -2;
    int calls = 0;
};

outcome_t run(const std::string& command, int* pid = nullptr)
{
    boost::asio::io_context io;
    outcome_t out;
    const int child = ov::utils::async_system(
        io,
        [&](const boost::system::error_code& ec, int code) {
            out.ec = ec;
            out.code = code;
            ++out.calls;
        },
        command);
    if (pid)
        *pid = child;
    io.run();
    return out;
}

struct temp_dir_t {
    temp_dir_t() : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("utils-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(path);
    }
    ~temp_dir_t() { boost::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
    boost::filesystem::path path;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(AsyncSystem, ExitCodes)
{
    struct {
        const char* command;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -9 $$", 9},
        {"kill -TERM $$", 15},
        {"/no/such/program", 127},
        {"no-such-command-anywhere", 127},
    };
    for (const auto& c : cases) {
        int pid = 0;
        const outcome_t out = run(c.command, &pid);
        EXPECT_GT(pid, 0) << c.command;
        EXPECT_FALSE(out.ec) << c.command << ": " << out.ec.message();
        EXPECT_EQ(out.code, c.code) << c.command;
        EXPECT_EQ(out.calls, 1) << c.command;
    }
}

TEST(AsyncSystem, StandardErrorIsDroppedAndOutputKept)
{
    temp_dir_t dir;
    const std::string err = dir.file("err"), out = dir.file("out");
    // The command's own redirection of standard output works; what goes to standard error is
    // gone even when the shell itself complains.
    const outcome_t result =
        run("(echo visible; echo hidden >&2; no-such-command-anywhere) > " + out + "; ls -l /proc/self/fd/2 > " + err);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(read_file(out), "visible\n");
    EXPECT_NE(read_file(err).find("/dev/null"), std::string::npos) << read_file(err);
}

TEST(AsyncSystem, NoDescriptorOfTheAgentReachesTheChild)
{
    temp_dir_t dir;
    // Descriptors without close-on-exec, as a careless part of the agent might leave them.
    const int leaked = ::open(dir.file("leak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);
    const int high = ::fcntl(leaked, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    // The child writes to the agent's standard output: here a file, for the time of the run.
    const std::string listing = dir.file("fds");
    std::fflush(stdout);
    const int saved_out = ::dup(1);
    const int file = ::open(listing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 1);
    ::close(file);
    const outcome_t result = run("ls /proc/$$/fd");
    ::dup2(saved_out, 1);
    ::close(saved_out);
    ::close(leaked);
    ::close(high);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(read_file(listing), "0\n1\n2\n");
}

TEST(AsyncSystem, TheChildKeepsRunningAfterTheCall)
{
    boost::asio::io_context io;
    int calls = 0;
    int code = -2;
    const int pid = ov::utils::async_system(
        io,
        [&](const boost::system::error_code&, int c) {
            code = c;
            ++calls;
        },
        "sleep 0.2; exit 4");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(calls, 0);
    io.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, 4);
}
