// For the targets whose code writes the framework's log. Until a sink is set the log holds every
// line for the sink to come (the agent sets its own at start), so a run that sets none would hold
// the lines of every input it tries until it runs out of memory. Including this header sends them
// to standard error from the start, as the log does after exit.
#pragma once

#include <framework/log.hpp>

namespace fuzz {

inline const bool framework_log_unheld = (sx_log_flush_to_stderr(), true);

} // namespace fuzz
