#pragma once
// The scheduler's lines in the framework log, all with the prefix "[Scheduler] ".
#include <string>
#include <type_traits>
#include <utility>

#include <framework/log.hpp>

namespace scheduler_log {

inline bool enabled(int level) noexcept { return sx_log_threshold <= level; }

// Writes the text; a callable is asked for the text only when the level passes the threshold.
template <class Text> void write(int level, Text&& text)
{
    if (!enabled(level))
        return;
    if constexpr (std::is_invocable_v<Text>)
        sx_log_write(level, "[Scheduler] " + std::string(text()));
    else
        sx_log_write(level, "[Scheduler] " + std::string(std::forward<Text>(text)));
}

// The text between double quotes, as task names stand in log lines.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace scheduler_log
