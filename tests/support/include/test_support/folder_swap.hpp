#pragma once
// A folder swapped under the code that holds it, as someone who may write in the folder above
// would: the folder renamed away and a symbolic link to another folder put at its path. What the
// code then does by the folder's path reaches the other folder; what it does through the folder it
// holds open reaches the folder renamed away. The swap can be run at the moment a write fails
// (write_failure_trap_t), so that a test puts it between the code's opening of the folder and
// what it does on that failure.

#include <cerrno>
#include <csignal>
#include <string>

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

namespace test_support {

class folder_swap_t {
public:
    // The folder at path, to be renamed to moved and replaced by a link to target.
    folder_swap_t(std::string path, std::string moved, std::string target)
        : path_(std::move(path)), moved_(std::move(moved)), target_(std::move(target))
    {
    }

    // Renames the folder and puts the link in its place; true when both were done. Only rename
    // and symlink: safe in a signal handler.
    bool operator()() const noexcept
    {
        done_ = ::rename(path_.c_str(), moved_.c_str()) == 0 && ::symlink(target_.c_str(), path_.c_str()) == 0;
        return done_;
    }
    bool done() const noexcept { return done_; }

    const std::string& path() const noexcept { return path_; }
    const std::string& moved() const noexcept { return moved_; }
    const std::string& target() const noexcept { return target_; }

private:
    std::string path_;
    std::string moved_;
    std::string target_;
    mutable volatile sig_atomic_t done_ = 0;
};

// While it lives, the process's next write that would grow a file fails with EFBIG (the soft
// RLIMIT_FSIZE lowered to 0), and at that moment, in the SIGXFSZ handler on the writing thread,
// the swap is run and the limit put back: later writes go through. One at a time in a process.
class write_failure_trap_t {
public:
    explicit write_failure_trap_t(const folder_swap_t& swap)
    {
        swap_ = &swap;
        sprung_ = 0;
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction action {};
        action.sa_handler = &on_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGXFSZ, &action, &previous_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~write_failure_trap_t()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &previous_, nullptr);
        swap_ = nullptr;
    }
    write_failure_trap_t(const write_failure_trap_t&) = delete;
    write_failure_trap_t& operator=(const write_failure_trap_t&) = delete;

    // A write met the limit.
    bool sprung() const noexcept { return sprung_ != 0; }

private:
    static void on_signal(int) noexcept
    {
        const int saved_errno = errno;
        if (!sprung_ && swap_) {
            sprung_ = 1;
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            (*swap_)();
        }
        errno = saved_errno;
    }

    static inline const folder_swap_t* swap_ = nullptr;
    static inline struct rlimit saved_ {
    };
    static inline volatile sig_atomic_t sprung_ = 0;
    struct sigaction previous_ {};
};

} // namespace test_support
