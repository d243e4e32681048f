// Starting a child process.
#include "runtime/sys/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>

#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"

extern char** environ;

RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, child_process_exception)
RUNTIME_EXCEPTION_DESTRUCTORS(exceptions_namespace, fork_exception)

int exceptions_namespace::child_process_exception::shell::error() const noexcept
{
    const auto* held_exception = static_cast<const child_process_exception*>(held().get());
    return held_exception ? held_exception->error() : 0;
}

namespace runtime {

void close_fd_range(unsigned int first, unsigned int last) noexcept
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
#endif
    rlimit limit{};
    int r = runtime::retry_on_eintr([&] { return ::getrlimit(RLIMIT_NOFILE, &limit); });
    if (r != 0)
        return;
    const rlim_t end = limit.rlim_cur < static_cast<rlim_t>(INT_MAX) ? limit.rlim_cur : INT_MAX;
    for (rlim_t fd = first; fd < end && fd <= last; ++fd)
        ::close(static_cast<int>(fd));
}

namespace {

using exceptions_namespace::child_process_exception;
using exceptions_namespace::fork_exception;

template <class E>
[[noreturn]] __attribute__((format(printf, 2, 3))) void raise_with_error(int error, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    typename E::shell stack_shell(std::make_shared<E>(error), fmt, args);
    va_end(args);
    const typename E::shell& thrown = stack_shell;
    throw thrown;
}

// Pointers into the given texts, which must outlive them; a null pointer ends the list.
std::vector<char*> pointers_of(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts)
        out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// What the child works from, all made before fork.
struct launch_t {
    const char* path;
    char* const* argv;
    char* const* envp;
    int stdio[3];
    const char* directory; // null: the parent's
    int report_fd;         // the error pipe's writing end; -1 without one
};

// The parent's descriptors of one launch; whatever is still open is closed at
// the end.
struct launch_fds_t {
    int error_pipe[2] = {-1, -1};
    int null_fds[3] = {-1, -1, -1};

    ~launch_fds_t()
    {
        close_parent_side();
        close_one(error_pipe[0]);
    }
    // The descriptors only the child needs.
    void close_parent_side() noexcept
    {
        close_one(error_pipe[1]);
        for (int& fd : null_fds)
            close_one(fd);
    }
    static void close_one(int& fd) noexcept
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

[[noreturn]] void fail_in_child(int report_fd, int error) noexcept
{
    if (report_fd < 0)
        ::_exit(error);
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const launch_t& launch) noexcept
{
    int report = launch.report_fd;
    // Descriptors 0 to 2 are about to be replaced: what is still needed from
    // among them moves up first.
    if (report >= 0 && report < 3) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (report < 0)
            ::_exit(127);
    }
    int source[3];
    for (int i = 0; i < 3; ++i) {
        source[i] = launch.stdio[i];
        if (source[i] >= 0 && source[i] < 3 && source[i] != i) {
            source[i] = ::fcntl(source[i], F_DUPFD, 3);
            if (source[i] < 0)
                fail_in_child(report, errno);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (source[i] < 0)
            continue;
        // The copy of dup2 is without close-on-exec; a descriptor already in
        // place loses the flag here.
        const int r = source[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(source[i], i);
        if (r < 0)
            fail_in_child(report, errno);
    }
    if (launch.directory && ::chdir(launch.directory) != 0)
        fail_in_child(report, errno);
    // Nothing of the parent beyond 0 to 2 reaches the program: not the
    // configuration daemon's socket, the server connection or the databases.
    // The error pipe closes itself at exec.
    if (report >= 3) {
        close_fd_range(3, static_cast<unsigned>(report) - 1);
        close_fd_range(static_cast<unsigned>(report) + 1, UINT_MAX);
    } else {
        close_fd_range(3, UINT_MAX);
    }
    // The signal state of a fresh process: the agent ignores SIGPIPE, and the
    // forking thread may block signals.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.path, launch.argv, launch.envp);
    fail_in_child(report, errno);
}

} // namespace

pid_t start_child(const child_spec_t& spec)
{
    const std::vector<char*> argv = pointers_of(spec.argv);
    std::vector<char*> envp;
    if (spec.environment)
        envp = pointers_of(*spec.environment);
    launch_t launch{spec.path.c_str(),
                    argv.data(),
                    spec.environment ? envp.data() : environ,
                    {spec.stdio[0], spec.stdio[1], spec.stdio[2]},
                    spec.working_directory.empty() ? nullptr : spec.working_directory.c_str(),
                    -1};

    launch_fds_t fds;
    const bool report = spec.on_exec_failure == exec_failure_t::raise;
    if (report) {
        if (::pipe2(fds.error_pipe, O_CLOEXEC) != 0)
            raise_with_error<child_process_exception>(errno, "pipe(2) failed");
        launch.report_fd = fds.error_pipe[1];
    }
    for (int i = 0; i < 3; ++i) {
        if (spec.stdio[i] != child_fd_null)
            continue;
        fds.null_fds[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fds.null_fds[i] < 0)
            raise_with_error<child_process_exception>(errno, "open /dev/null failed");
        launch.stdio[i] = fds.null_fds[i];
    }

    const pid_t child = ::fork();
    if (child == 0)
        run_child(launch);
    const int fork_error = errno;
    fds.close_parent_side();
    if (child < 0)
        raise_with_error<fork_exception>(fork_error, "fork failed");
    if (!report)
        return child;

    // End of file: the exec closed the pipe.  Anything read is the error
    // number of the child, which has ended.
    int child_error = 0;
    const ssize_t n = retry_on_eintr([&] { return ::read(fds.error_pipe[0], &child_error, sizeof child_error); });
    const int read_error = errno;
    if (n == 0)
        return child;
    int status = 0;
    (void)retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
    if (n < 0)
        raise_with_error<child_process_exception>(read_error, "Error read pipe");
    raise_with_error<child_process_exception>(child_error, "execve failed");
}

} // namespace runtime
