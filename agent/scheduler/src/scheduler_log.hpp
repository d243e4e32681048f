#pragma once
// The scheduler's lines in the framework log, all with the prefix "[Scheduler] ".
#include <string>

#include <framework/log.hpp>

namespace scheduler_log {

inline bool enabled(int level) noexcept { return sx_component_log_t::enabled(level); }

// Writes the text; a callable is asked for the text only when the level passes the threshold.
inline constexpr sx_component_log_t write{"[Scheduler] "};

// The text between double quotes, as task names stand in log lines.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace scheduler_log
