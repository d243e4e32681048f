#include <test_support/child_process.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// An unnamed file that receives one output stream of a child.
int make_capture_file(const char* stream)
{
    std::string name = (std::filesystem::temp_directory_path() / (std::string("child-") + stream + "-XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot make a capture file " + name);
    ::unlink(name.c_str());
    return fd;
}

std::string read_all_from_start(int fd)
{
    std::string data;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// Waits for the child and collects its captured output.
child_result_t collect(pid_t pid, int out_fd, int err_fd)
{
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    child_result_t result;
    result.status = decode_status(raw);
    result.out = read_all_from_start(out_fd);
    result.err = read_all_from_start(err_fd);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Starts the program with the environment; the spawn error, or 0.
int spawn(std::vector<std::string> argv, std::vector<std::string> environment, int stdin_fd, const std::string& exe,
          int out_fd, int err_fd, pid_t& pid)
{
    const auto argp = pointers(argv);
    const auto envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    const int rc =
        ::posix_spawn(&pid, exe.empty() ? argp[0] : exe.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

} // namespace

child_result_t run_child(const std::function<int()>& fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int out_fd = make_capture_file("stdout");
    const int err_fd = make_capture_file("stderr");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        int rc = 99;
        try {
            rc = fn();
        } catch (...) {
            rc = 98;
        }
        std::fflush(stdout);
        std::exit(rc);
    }
    return collect(pid, out_fd, err_fd);
}

bool cap_address_space(std::size_t more)
{
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + more;
    const rlimit limit{cap, cap};
    return pages > 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
}

child_result_t run_program(const std::vector<std::string>& argv, const env_t& env, int stdin_fd, const std::string& exe)
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [name, value] : env) {
        if (!value)
            vars.erase(name);
        else
            vars[name] = *value;
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : vars)
        environment.push_back(name + "=" + value);

    const int out_fd = make_capture_file("stdout");
    const int err_fd = make_capture_file("stderr");
    pid_t pid = 0;
    const int rc = spawn(argv, environment, stdin_fd, exe, out_fd, err_fd, pid);
    if (rc != 0) {
        ::close(out_fd);
        ::close(err_fd);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return collect(pid, out_fd, err_fd);
}

child_result_t run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    const int out_fd = make_capture_file("stdout");
    const int err_fd = make_capture_file("stderr");
    pid_t pid = 0;
    if (spawn(argv, environment, -1, {}, out_fd, err_fd, pid) != 0) {
        ::close(out_fd);
        ::close(err_fd);
        child_result_t result;
        result.status = 127;
        return result;
    }
    return collect(pid, out_fd, err_fd);
}

std::string run_shell(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

std::string own_directory()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace test_support
