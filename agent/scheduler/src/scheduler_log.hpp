#pragma once
// The scheduler's lines in the framework log, all with the prefix "[Scheduler] ".
#include <string>

#include <framework/log.hpp>

#include <runtime/text/excerpt.hpp>

namespace scheduler_log {

inline bool enabled(int level) noexcept { return sx_component_log_t::enabled(level); }

// Writes the text; a callable is asked for the text only when the level passes the threshold.
inline constexpr sx_component_log_t write{"[Scheduler] "};

// A text of the schedule (the server's) as it stands in a log line: escaped and cut.
inline std::string shown(const std::string& text) { return runtime::excerpt(text); }

// The text between double quotes, as task names stand in log lines.
inline std::string quoted(const std::string& text) { return "\"" + shown(text) + "\""; }

} // namespace scheduler_log
