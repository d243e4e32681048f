#pragma once
// Child processes for tests: a function or a program run with its standard output and error
// captured, and a shell command's output.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct child_result_t {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};

// Runs fn in a forked child whose standard output and error are captured; the child ends with
// std::exit(fn()) so that at-exit handlers run, unless fn ends the process itself.
child_result_t run_child(const std::function<int()>& fn);

// Caps the address space of this process at what it has now plus `more` bytes (for a child of
// run_child that checks what some work costs at most); false when it cannot.
bool cap_address_space(std::size_t more);

// Runs a program with the given arguments (argv[0] included) and the environment of this
// process changed by env (a missing value removes the variable); stdin_fd, when not negative,
// becomes the program's standard input; exe, when not empty, is started in place of argv[0].
using env_t = std::map<std::string, std::optional<std::string>>;
child_result_t run_program(const std::vector<std::string>& argv, const env_t& env = {}, int stdin_fd = -1,
                           const std::string& exe = {});

// Runs a program with exactly the given environment ("NAME=value" texts); a program that
// cannot be started ends with status 127.
child_result_t run_with_environment(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// The standard output of a shell command; its wait status through `status`.
std::string run_shell(const std::string& command, int* status = nullptr);

// The directory of the running test program (helper programs are built beside it).
std::string own_directory();

} // namespace test_support
