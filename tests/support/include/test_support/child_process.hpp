#pragma once
// Helpers of the framework tests: child processes with captured output, temporary folders.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fwtest {

struct child_result_t {
    int status = -1;        // exit status, or 128 + signal
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs fn in a forked child whose standard output and error are captured; the child ends with
// std::exit(fn()) so that at-exit handlers run, unless fn ends the process itself.
child_result_t run_child(const std::function<int()>& fn);

// Runs a program with the given arguments (argv[0] included) and the environment of this
// process changed by env (a missing value removes the variable); stdin_fd, when not negative,
// becomes the program's standard input; exe, when not empty, is started in place of argv[0].
using env_t = std::map<std::string, std::optional<std::string>>;
child_result_t run_program(const std::vector<std::string>& argv,
                           const env_t& env = {}, int stdin_fd = -1,
                           const std::string& exe = {});

// A fresh folder under the temporary directory, removed with everything in it at destruction.
class temp_dir_t {
public:
    temp_dir_t();
    ~temp_dir_t();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_text(const std::string& path);

} // namespace fwtest
