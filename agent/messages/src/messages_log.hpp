#pragma once
// The framework log behind the threshold test, for the messages component.

#include <framework/log.hpp>

namespace ov::messages::detail {

inline constexpr sx_component_log_t log_line;

} // namespace ov::messages::detail
