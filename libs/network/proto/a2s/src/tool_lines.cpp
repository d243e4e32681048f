// Running a package tool and reading its output line by line.
#include <network/proto/a2s/tool_lines.hpp>

#include <runtime/sys/child_process.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/format.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace network::proto::a2s {

namespace {

// Waits for the child, again while the wait is interrupted.
void reap(pid_t child) noexcept
{
    int status = 0;
    (void)runtime::retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
}

} // namespace

// Returns false with error set only when the pipe or the child cannot be made. The tool's exit
// status is not passed on. An exception from on_line reaches the caller after the child is reaped.
bool run_tool_lines(const std::string& path, const std::string& argument, const tool_line_t& on_line,
                    std::string& error)
{
    // Close-on-exec on both ends: only the duplicate on descriptor 1 reaches the tool, and no
    // other child started meanwhile inherits the pipe.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = runtime::errno_text(errno);
        return false;
    }
    runtime::child_spec_t spec;
    spec.path = path;
    spec.argv = {path, argument};
    spec.stdio[STDOUT_FILENO] = fds[1];
    spec.on_exec_failure = runtime::exec_failure_t::exit_status;
    pid_t child;
    try {
        child = runtime::start_child(spec);
    } catch (const exceptions_namespace::child_process_exception::shell& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        error = runtime::errno_text(e.error());
        return false;
    }
    ::close(fds[1]);

    const int fd = fds[0];
    try {
        std::string line;
        char chunk[16384];
        for (;;) {
            // End of file comes only when no write end is open, which is why the parent closed its
            // own copy first.
            const ssize_t n = runtime::retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
            if (n <= 0)
                break;
            const char* at = chunk;
            const char* const end = chunk + n;
            while (at < end) {
                const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
                if (!lf) {
                    // Keeps an unfinished line for the next chunk: reads of "ab" and "c\nd\n"
                    // deliver "abc" and then "d".
                    line.append(at, static_cast<std::size_t>(end - at));
                    break;
                }
                if (line.empty()) {
                    // A line feed with nothing before it is an empty line, which is not delivered.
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
        // Delivers a last line that has no line feed.
        if (!line.empty())
            on_line(runtime::lstr_t(line));
    } catch (...) {
        ::close(fd);
        // The read end is closed before the wait; a tool blocked on a full pipe would otherwise
        // never exit, and waitpid would not return.
        reap(child);
        throw;
    }
    ::close(fd);
    reap(child);
    return true;
}

} // namespace network::proto::a2s
