#pragma once
// The shaper's log lines: to its controller's subsystem; the enqueue traces only with
// ZLVSRD_SHAPER_DEBUG.

#include <runtime/log/logging.hpp>

#include <cstdarg>
#include <cstdint>

namespace network::proto::shaper::detail {

void log(std::uint32_t subsystem, runtime::logging::level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void trace(std::uint32_t subsystem, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace network::proto::shaper::detail
