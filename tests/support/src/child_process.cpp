#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fwtest {

namespace {

int make_capture_file()
{
    char name[] = "/tmp/fwtest-capture-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    return fd;
}

std::string read_all_from_start(int fd)
{
    std::string data;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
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
    while (::waitpid(pid, &raw, 0) < 0) {
    }
    child_result_t result;
    result.status = decode_status(raw);
    result.out = read_all_from_start(out_fd);
    result.err = read_all_from_start(err_fd);
    return result;
}

} // namespace

child_result_t run_child(const std::function<int()>& fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int out_fd = make_capture_file();
    const int err_fd = make_capture_file();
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

child_result_t run_program(const std::vector<std::string>& argv, const env_t& env,
                           int stdin_fd, const std::string& exe)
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
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : vars)
        env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);

    const int out_fd = make_capture_file();
    const int err_fd = make_capture_file();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.empty() ? argp[0] : exe.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ::close(out_fd);
        ::close(err_fd);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return collect(pid, out_fd, err_fd);
}

temp_dir_t::temp_dir_t()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir_t::~temp_dir_t()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace fwtest
