#pragma once
// The update subsystem writes to the process-wide log without a component prefix.

#include <framework/log.hpp>

#include <string>

namespace ov::update::detail {

inline bool log_enabled(int level) noexcept { return sx_component_log_t::enabled(level); }
inline constexpr sx_component_log_t log_line;

// A name in double quotes, as the update log lines show product and component names.
inline std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

} // namespace ov::update::detail
