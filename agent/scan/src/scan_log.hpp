#pragma once
// The framework log behind the threshold test, and the names the scanning component logs with.

#include <framework/log.hpp>

#include <string>

namespace ov::scan::detail {

inline bool log_enabled(int level) noexcept { return sx_component_log_t::enabled(level); }
inline constexpr sx_component_log_t log_line;

// The lexical name of the file-check daemon's application (its number when it has none).
const std::string& quarrox_name();

} // namespace ov::scan::detail
