#pragma once
// Runs a package tool and hands its standard output to the caller line by line, as it comes.
//
// The tool runs directly (no shell) with the argument vector (path, argument) and the inherited
// environment. The child keeps only descriptors 0 to 2, its standard output being the pipe; when
// the program cannot be executed the child ends with the error number as its status, without
// running any of the parent's exit handlers. The exit status is not looked at.

#include <runtime/text/lstr.hpp>

#include <functional>
#include <string>

namespace network::proto::a2s {

using tool_line_t = std::function<void(runtime::lstr_t line)>;

// Runs the tool and calls `on_line` for every non-empty line (without its LF; a last line without
// LF counts). Returns false with the error text in `error` when the pipe or the child cannot be
// made; nothing runs then. When `on_line` raises, reading stops, the child is still waited for
// and the exception goes on to the caller.
bool run_tool_lines(const std::string& path, const std::string& argument, const tool_line_t& on_line,
                    std::string& error);

} // namespace network::proto::a2s
