// The child-process runner: /bin/sh started by the runtime's launcher (a failed exec reported
// through its error pipe), and the child's end noticed on the event loop through a process
// descriptor (or SIGCHLD where the kernel has none).
#include <ov/utils/async_system.hpp>

#include <runtime/sys/child_process.hpp>
#include <runtime/sys/eintr.hpp>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ov::utils {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

[[noreturn]] void raise(int e, const char* what) { throw boost::system::system_error(errno_code(e), what); }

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
    runtime::child_spec_t spec;
    spec.path = "/bin/sh";
    spec.argv = {spec.path, "-c", command};
    spec.stdio[STDERR_FILENO] = runtime::child_fd_null;
    pid_t pid;
    try {
        pid = runtime::start_child(spec);
    } catch (const exceptions_namespace::fork_exception::shell& e) {
        // Posted, never run inside this call: the caller is not done with its own set-up yet.
        boost::asio::post(io, [completion = std::move(completion), fork_error = e.error()] {
            if (completion)
                completion(errno_code(fork_error), -1);
        });
        return -1;
    } catch (const exceptions_namespace::child_process_exception::shell& e) {
        raise(e.error(), e.what());
    }

    std::make_shared<child_watch_t>(io, pid, std::move(completion))->start();
    return pid;
}

} // namespace ov::utils
