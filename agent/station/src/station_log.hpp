/*
 * Gives the station sources one shared log object, log_line.
 */
#pragma once
#include <framework/log.hpp>

namespace ov::station::detail {

inline constexpr sx_component_log_t log_line;

} // namespace ov::station::detail
