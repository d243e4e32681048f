// Starting a child process: fork, the child's descriptors 0 to 2, its working
// directory, then exec of the program with its arguments and environment.
//
// Everything the child needs is made before fork; between fork and exec the
// child makes only async-signal-safe calls.  The program starts with an empty
// signal mask, SIGPIPE at its default action (the agent ignores it) and no
// descriptor of the parent beyond 0 to 2.  Waiting for the child and reading
// its output are the caller's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/log/exceptions.hpp"

namespace exceptions_namespace {

// A child process could not be started.  The reason names the failed step
// ("pipe(2) failed", "open /dev/null failed", "Error read pipe", "execve
// failed": the child's own set-up or its exec); error() is its error number.
class child_process_exception : public api_exception {
public:
    using base_exception_t = api_exception;
    explicit child_process_exception(int error) noexcept : error_(error) {}
    ~child_process_exception() override;
    int error() const noexcept { return error_; }

    class shell : public api_exception::shell {
    public:
        using base_shell_t = api_exception::shell;
        [[gnu::always_inline]] shell(std::shared_ptr<::exceptions::impl::exception> held, const char* fmt, va_list args)
            : base_shell_t(std::move(held), fmt, args)
        {
        }
        shell(const shell&) noexcept = default;
        shell(shell&&) noexcept = default;
        shell& operator=(const shell&) noexcept = default;
        shell& operator=(shell&&) noexcept = default;
        ~shell() override;
        // The error number of the held exception.
        int error() const noexcept;
    };

private:
    int error_ = 0;
};

// fork itself failed ("fork failed"): no child exists.
RUNTIME_EXCEPTION_CLASS(fork_exception, child_process_exception)

} // namespace exceptions_namespace

namespace runtime {

// What a standard descriptor of the child is, besides a descriptor of the
// parent (close-on-exec or not: the child gets a copy without the flag).
inline constexpr int child_fd_inherited = -1; // the parent's own descriptor of that number, as it is
inline constexpr int child_fd_null = -2;      // /dev/null: read-only on 0, write-only on 1 and 2

// What becomes of a failure in the child before its program runs (a
// descriptor that cannot be set up, the working directory, exec).
enum class exec_failure_t {
    // The error number goes to the parent through a close-on-exec pipe and the
    // child ends with status 127; start_child reaps it and raises "execve
    // failed" with that number.
    raise,
    // The child ends with the error number as its exit status; start_child
    // returns as soon as the child exists.
    exit_status,
};

struct child_spec_t {
    // The program, run directly: no search along PATH, no shell.
    std::string path;
    // The argument vector, element 0 included.
    std::vector<std::string> argv;
    // "NAME=value" texts; nullopt: the parent's environment at fork.
    std::optional<std::vector<std::string>> environment;
    // Descriptors 0, 1 and 2 of the child: a descriptor of the parent,
    // child_fd_inherited or child_fd_null.
    int stdio[3] = {child_fd_inherited, child_fd_inherited, child_fd_inherited};
    // Empty: the parent's.
    std::string working_directory;
    exec_failure_t on_exec_failure = exec_failure_t::raise;
};

// Closes every descriptor from `first` to `last` (both included): with
// close_range where the kernel has it, else one by one below the soft limit of
// open files.  Async-signal-safe, for a child between fork and exec.
void close_fd_range(unsigned int first, unsigned int last) noexcept;

// Starts the child and returns its process id.  Raises fork_exception when
// fork fails and child_process_exception for the other failures; then
// nothing of the launch is left open and a child that was started is reaped.
pid_t start_child(const child_spec_t& spec);

} // namespace runtime
