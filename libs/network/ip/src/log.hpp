// Log and trace lines of the addressing helpers.
#pragma once

#include "runtime/log/logging.hpp"

namespace network::ip::impl {

// A line in the logging subsystem when it accepts the level.
void log_line(runtime::logging::subsystem_id_t subsystem, runtime::logging::level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A trace line in "Transport/Debug" at ERROR, only under ZLVSRD_TRANSPORT_LAYER_DEBUG.
void transport_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace network::ip::impl
