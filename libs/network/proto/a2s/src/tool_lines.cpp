// Running a package tool and reading its output line by line.
#include <network/proto/a2s/tool_lines.hpp>

#include <runtime/sys/base.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/format.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

extern char** environ;

namespace network::proto::a2s {

namespace {

// Between fork and exec the child makes only async-signal-safe calls.
[[noreturn]] void run_child(int read_end, int write_end, char* const* argv)
{
    ::close(read_end);
    if (write_end != STDOUT_FILENO) {
        if (::dup2(write_end, STDOUT_FILENO) < 0)
            ::_exit(errno);
        ::close(write_end);
    } else if (::fcntl(write_end, F_SETFD, 0) != 0) {
        ::_exit(errno);
    }
    if (::close_range(3, UINT_MAX, 0) != 0)
        runtime::close_inherited_fds();
    ::signal(SIGPIPE, SIG_DFL); // the agent ignores it; the tool must not
    ::execve(argv[0], argv, environ);
    ::_exit(errno);
}

// Waits for the child, again while the wait is interrupted.
void reap(pid_t child) noexcept
{
    int status = 0;
    (void)runtime::retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
}

} // namespace

bool run_tool_lines(const std::string& path, const std::string& argument, const tool_line_t& on_line,
                    std::string& error)
{
    std::string path_text = path, argument_text = argument;
    char* const argv[] = {path_text.data(), argument_text.data(), nullptr};

    // Close-on-exec on both ends: only the duplicate on descriptor 1 reaches the tool, and no
    // other child started meanwhile inherits the pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = runtime::errno_text(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        error = runtime::errno_text(code);
        return false;
    }
    if (child == 0)
        run_child(fds[0], fds[1], argv);
    ::close(fds[1]);

    const int fd = fds[0];
    try {
        std::string line;
        char chunk[16384];
        for (;;) {
            const ssize_t n = runtime::retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
            if (n <= 0)
                break;
            const char* at = chunk;
            const char* const end = chunk + n;
            while (at < end) {
                const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
                if (!lf) {
                    line.append(at, static_cast<std::size_t>(end - at));
                    break;
                }
                if (line.empty()) {
                    if (lf > at)
                        on_line(runtime::lstr_t(at, static_cast<std::size_t>(lf - at)));
                } else {
                    line.append(at, static_cast<std::size_t>(lf - at));
                    on_line(runtime::lstr_t(line));
                    line.clear();
                }
                at = lf + 1;
            }
        }
        if (!line.empty())
            on_line(runtime::lstr_t(line));
    } catch (...) {
        ::close(fd);
        reap(child);
        throw;
    }
    ::close(fd);
    reap(child);
    return true;
}

} // namespace network::proto::a2s
