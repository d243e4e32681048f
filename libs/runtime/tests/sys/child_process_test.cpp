// The child-process launcher: a failure before the program runs reaches the
// parent with its error number, and the program starts with a fresh signal
// state, the descriptors it was given and nothing else of the parent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/sys/child_process.hpp"
#include <test_support/temp_dir.hpp>

namespace {

using exceptions_namespace::child_process_exception;
using exceptions_namespace::fork_exception;

TEST(ChildProcess, FailureBeforeTheProgramReachesTheParent)
{
    test_support::temp_dir_t tmp("child-launch");
    const std::string plain = tmp.file("plain");
    test_support::write_file(plain, "");
    ::chmod(plain.c_str(), 0644); // not executable
    struct failure_case_t {
        std::string path;
        std::string directory;
        int error;
    };
    const failure_case_t cases[] = {
        {"/nonexistent/program", "", ENOENT},
        {plain, "", EACCES},
        {"/bin/true", tmp.file("missing"), ENOENT},
    };
    for (const auto& c : cases) {
        runtime::child_spec_t spec;
        spec.path = c.path;
        spec.argv = {c.path};
        spec.working_directory = c.directory;
        try {
            runtime::start_child(spec);
            ADD_FAILURE() << c.path << " started";
        } catch (const fork_exception::shell&) {
            ADD_FAILURE() << c.path << ": fork failed";
        } catch (const child_process_exception::shell& e) {
            EXPECT_EQ(e.error(), c.error) << c.path;
            EXPECT_STREQ(e.what(), "execve failed") << c.path;
        }
    }
}

// Runs the child with its standard output and error on a pipe; its output once it has ended.
std::string output_of(runtime::child_spec_t spec)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    spec.stdio[1] = spec.stdio[2] = out[1];
    const pid_t child = runtime::start_child(spec);
    ::close(out[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    return status == 0 ? text : text + "status " + std::to_string(status);
}

// The hexadecimal mask of a /proc/<pid>/status line ("SigBlk:\t0000000000000200").
std::uint64_t status_mask(const std::string& status, const std::string& name)
{
    const auto at = status.find("\n" + name + ":\t");
    return at == std::string::npos ? ~std::uint64_t(0)
                                   : std::strtoull(status.c_str() + at + name.size() + 3, nullptr, 16);
}

TEST(ChildProcess, ProgramStartsWithAFreshSignalState)
{
    // What the agent's thread passes on to fork: a blocked signal and SIGPIPE ignored.
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
    struct sigaction ignore {
    }, saved_pipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
    runtime::child_spec_t spec;
    spec.path = "/bin/cat"; // run directly: a shell would set its own mask
    spec.argv = {spec.path, "/proc/self/status"};
    const std::string status = output_of(spec);
    ::sigaction(SIGPIPE, &saved_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

    EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << status;
    EXPECT_EQ(status_mask(status, "SigIgn") & (std::uint64_t(1) << (SIGPIPE - 1)), 0u) << status;
}

TEST(ChildProcess, ProgramGetsOnlyItsDescriptorsAndDirectory)
{
    test_support::temp_dir_t tmp("child-launch");
    char real_dir[PATH_MAX];
    ASSERT_NE(::realpath(tmp.path().c_str(), real_dir), nullptr);
    // A descriptor the agent holds without close-on-exec.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    runtime::child_spec_t spec;
    spec.path = "/bin/sh";
    spec.argv = {spec.path, "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; pwd -P"};
    spec.stdio[0] = runtime::child_fd_null;
    spec.working_directory = tmp.path();
    const std::string text = output_of(spec);
    ::close(held);
    EXPECT_EQ(text, "0\n1\n2\n/dev/null\n" + std::string(real_dir) + "\n");
}

} // namespace
