#pragma once
// Log lines of the state cache.
#include <framework/log.hpp>

namespace ov::cache::detail {

inline constexpr sx_component_log_t log_line;

} // namespace ov::cache::detail
