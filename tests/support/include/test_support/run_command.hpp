#pragma once
// Runs a shell command line for a test and returns what it printed and its exit status.

#include <cstdio>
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
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.out.append(chunk, n);
    const int raw = ::pclose(pipe);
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
