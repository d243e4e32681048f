// The child-process runner: fork and exec of /bin/sh with an error pipe, and the child's end
// noticed on the event loop through a process descriptor (or SIGCHLD where the kernel has none).
#include <ov/utils/async_system.hpp>

#include <runtime/sys/eintr.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ov::utils {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

[[noreturn]] void raise(int e, const char* what) { throw boost::system::system_error(errno_code(e), what); }

void close_quietly(int fd) noexcept
{
    if (fd >= 0)
        ::close(fd);
}

// In the child, between fork and exec: closes every descriptor from `from` to `to` (both
// included); only async-signal-safe calls.
void close_range_in_child(unsigned from, unsigned to) noexcept
{
    if (from > to)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, from, to, 0) == 0)
        return;
#endif
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t last = limit.rlim_cur < static_cast<rlim_t>(INT_MAX) ? limit.rlim_cur : INT_MAX;
    for (rlim_t fd = from; fd < last && fd <= to; ++fd)
        ::close(static_cast<int>(fd));
}

// Waits for one child's end on the event loop and reaps it.
class child_watch_t : public std::enable_shared_from_this<child_watch_t> {
public:
    child_watch_t(boost::asio::io_context& io, pid_t pid, async_system_completion_t completion)
        : io_(io), pid_(pid), completion_(std::move(completion))
    {
    }

    void start()
    {
#ifdef SYS_pidfd_open
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (fd >= 0) {
            descriptor_.emplace(io_, fd);
            wait_descriptor();
            return;
        }
#endif
        signals_.emplace(io_, SIGCHLD);
        wait_signal();
        // The child may have ended before the signal was watched.
        try_reap();
    }

private:
    void wait_descriptor()
    {
        auto self = shared_from_this();
        descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                [self](const boost::system::error_code& ec) {
                                    if (ec)
                                        self->finish(ec, -1);
                                    else if (!self->try_reap())
                                        self->wait_descriptor();
                                });
    }

    void wait_signal()
    {
        auto self = shared_from_this();
        signals_->async_wait([self](const boost::system::error_code& ec, int) {
            if (ec)
                self->finish(ec, -1);
            else if (!self->try_reap())
                self->wait_signal();
        });
    }

    // True when the child is gone (reaped, or lost to another reaper).
    bool try_reap()
    {
        if (done_)
            return true;
        int status = 0;
        pid_t r;
        r = runtime::retry_on_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
        if (r == 0)
            return false;
        if (r < 0)
            finish(errno_code(errno), -1);
        else if (WIFEXITED(status))
            finish({}, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            finish({}, WTERMSIG(status));
        else
            return false;
        return true;
    }

    void finish(const boost::system::error_code& ec, int code)
    {
        if (done_)
            return;
        done_ = true;
        if (signals_) {
            boost::system::error_code ignored;
            signals_->cancel(ignored);
        }
        auto completion = std::move(completion_);
        if (completion)
            completion(ec, code);
    }

    boost::asio::io_context& io_;
    pid_t pid_;
    async_system_completion_t completion_;
    bool done_ = false;
    std::optional<boost::asio::posix::stream_descriptor> descriptor_;
    std::optional<boost::asio::signal_set> signals_;
};

} // namespace

int async_system(boost::asio::io_context& io, async_system_completion_t completion, const std::string& command)
{
    // Everything the child needs is made before fork.
    std::string shell = "/bin/sh", dash_c = "-c", text = command;
    char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0)
        raise(errno, "pipe(2) failed");
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        const int e = errno;
        close_quietly(error_pipe[0]);
        close_quietly(error_pipe[1]);
        raise(e, "open /dev/null failed");
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The shell gets the signal state of a fresh process: the agent ignores SIGPIPE.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(null_fd, STDERR_FILENO) < 0) {
            const int e = errno;
            (void)!::write(error_pipe[1], &e, sizeof e);
            ::_exit(127);
        }
        // Nothing of the agent beyond 0 to 2 reaches the program: not the configuration
        // daemon's socket, the server connection or the databases. The error pipe closes
        // itself at exec.
        const unsigned keep = static_cast<unsigned>(error_pipe[1]);
        close_range_in_child(3, keep - 1);
        close_range_in_child(keep + 1, ~0U);
        ::execve(argv[0], argv, environ);
        const int e = errno;
        (void)!::write(error_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    const int fork_error = errno;
    close_quietly(error_pipe[1]);
    close_quietly(null_fd);
    if (pid < 0) {
        close_quietly(error_pipe[0]);
        // Posted, never run inside this call: the caller is not done with its own set-up yet.
        boost::asio::post(io, [completion = std::move(completion), fork_error] {
            if (completion)
                completion(errno_code(fork_error), -1);
        });
        return -1;
    }

    int child_error = 0;
    ssize_t n;
    n = runtime::retry_on_eintr([&] { return ::read(error_pipe[0], &child_error, sizeof child_error); });
    const int read_error = errno;
    close_quietly(error_pipe[0]);
    if (n != 0) {
        int status = 0;
        runtime::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
        if (n < 0)
            raise(read_error, "Error read pipe");
        raise(child_error, "execve failed");
    }

    std::make_shared<child_watch_t>(io, pid, std::move(completion))->start();
    return pid;
}

} // namespace ov::utils
