#pragma once
// Runs a shell command line for a test and returns what it printed and its exit status.

#include <test_support/child_process.hpp>

#include <string>
#include <sys/wait.h>

namespace test_support {

struct command_result_t {
    std::string out; // standard output
    int status = -1; // exit status, -1 when the command did not end normally
};

inline command_result_t run_command(const std::string& command)
{
    command_result_t result;
    int raw = -1;
    result.out = run_shell(command, &raw);
    if (raw != -1 && WIFEXITED(raw))
        result.status = WEXITSTATUS(raw);
    return result;
}

// The output without its trailing line feeds.
inline std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace test_support
