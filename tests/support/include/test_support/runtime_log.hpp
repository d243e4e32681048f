// Helpers of the runtime tests that start programs and capture log lines.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log/log_target.hpp"
#include "runtime/log/logging.hpp"

namespace test_support {

// The directory of the running test program (the helper programs sit there).
inline std::string own_directory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

inline std::string probe_path() { return own_directory() + "/runtime_env_probe"; }

inline std::string read_whole(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

struct run_result_t {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv with exactly the given environment; standard output and error
// are captured through temporary files.
inline run_result_t run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    char out_name[] = "/tmp/runtime-test-out-XXXXXX";
    char err_name[] = "/tmp/runtime-test-err-XXXXXX";
    const int out_fd = ::mkstemp(out_name);
    const int err_fd = ::mkstemp(err_name);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    run_result_t result;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(out_fd);
    ::close(err_fd);
    result.out = read_whole(out_name);
    result.err = read_whole(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    return result;
}

// Collects the texts that the runtime logs while it lives.
class log_capture_t {
public:
    explicit log_capture_t(const char* specification) {
        target_ = runtime::logging::add_callback_logger(
            specification, [this](runtime::logging::log_key_t, const runtime::lstr_t&, const runtime::lstr_t&,
                                  const runtime::lstr_t& text, const runtime::lstr_t&, const runtime::localtime_t&,
                                  std::uint64_t, std::uint64_t) {
                std::lock_guard<std::mutex> guard(mutex_);
                lines_.push_back(text.str());
            });
    }
    ~log_capture_t() { runtime::logging::remove_logger(target_.get()); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool contains(const std::string& part) {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& part) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    std::shared_ptr<runtime::logging::logger> target_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace test_support
