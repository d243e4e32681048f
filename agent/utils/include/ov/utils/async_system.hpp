#pragma once
// One shell command line run as a child process without blocking the event loop.
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace ov::utils {

// (error code, exit code): a clear error code and the exit status for a normal end, or the
// signal number for a child killed by a signal; a failure of the runner itself and -1.
using async_system_completion_t = std::function<void(const boost::system::error_code&, int)>;

// Starts "/bin/sh -c <command>" with standard error on /dev/null, standard input, standard
// output, the environment and the working directory of the agent, and every other descriptor
// of the agent closed. Returns the child's process id; the child is never killed by the agent.
// The completion runs at most once, on the event loop (which must be running for it), when the
// child has ended. Called on the event-loop thread.
// Throws boost::system::system_error when the child cannot be set up ("pipe(2) failed",
// "open /dev/null failed") or the shell cannot be executed ("execve failed", "Error read
// pipe"); the completion is then never called. When fork itself fails nothing is thrown: the
// completion is posted with the error and -1, and -1 is returned.
int async_system(boost::asio::io_context& io, async_system_completion_t completion, const std::string& command);

} // namespace ov::utils
