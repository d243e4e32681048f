// Starting other programs: fork, close the inherited descriptors, remove the
// runtime's own libraries from LD_PRELOAD, exec; then wait and decode the
// exit status (synchronous run) or return the child's id (asynchronous run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace runtime {

// Runs the program with the arguments (element 0 of its argument vector is
// the path).  Synchronous: the exit code (0..254), -1 for a failure or exit
// code 255, minus the signal number for a child killed by a signal (SIGKILL
// gives -1 with errno ENOENT), 0 when the child was reaped elsewhere.
// Asynchronous: the child's process id, or -1 when fork fails.
std::int64_t execute(const std::string& path, const std::vector<std::string>& args, bool synchronous);

// Removes every LD_PRELOAD element that contains "libzlv" from the
// environment of the calling process.
void strip_preload();
// The LD_PRELOAD value without the runtime's libraries: nullopt when the
// value needs no change, an empty text when nothing is left.
std::optional<std::string> stripped_preload(const char* value);

// Cuts a command line at blanks (after trimming white space); no quoting.
std::vector<std::string> split_command_line(const lstr_t& text);

// The count of synchronous runs in progress.
class sync_exec_guard_t {
public:
    // Increments the count and marks the guard armed.
    void arm() noexcept;
    // Decrements the count once (only when armed); the decrement that reaches
    // 0 sends SIGCHLD to the own process.
    void disarm() noexcept;
    bool armed() const noexcept { return armed_ != 0; }

private:
    unsigned char reserved_ = 0;
    unsigned char armed_ = 0;
};

// True when no synchronous run is in progress.
bool sync_exec_idle() noexcept;

} // namespace runtime
