#pragma once
// The server's action codes of file actions, as its configurations and scan settings carry them.

#include <action.pb.h>

#include <cstdint>

// 0 report, 1 cure, 2 quarantine, 4 delete, 8 ignore; any other code raises
// std::runtime_error "unknown action".
zl::FileAction sx_file_action_from_code(std::int64_t code);
