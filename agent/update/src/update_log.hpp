#pragma once
// The update subsystem writes to the process-wide log without a component prefix.

#include <framework/log.hpp>
#include <runtime/fs/guarded_dir.hpp>

#include <string>

namespace ov::update::detail {

inline bool log_enabled(int level) noexcept { return sx_component_log_t::enabled(level); }
inline constexpr sx_component_log_t log_line;

// A name in double quotes, as the update log lines show product and component names.
inline std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// A line about the update folders and files another user could have reached, at its level.
inline void report_line(runtime::file::report_level_t level, const std::string& line)
{
    log_line(level == runtime::file::report_level_t::warning ? SX_LOG_WARNING : SX_LOG_ERROR, line);
}

} // namespace ov::update::detail
