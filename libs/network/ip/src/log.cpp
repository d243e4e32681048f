#include "log.hpp"

#include <cstdarg>

#include "runtime/sys/startup.hpp"

namespace network::ip::impl {

void log_line(runtime::logging::subsystem_id_t subsystem, runtime::logging::level_t level, const char* format, ...)
{
    const auto key = runtime::logging::is_enabled(subsystem, level);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

void transport_trace(const char* format, ...)
{
    if (!runtime::switches().transport_layer_debug)
        return;
    const auto key =
        runtime::logging::is_enabled(runtime::logging::subsystems::transport_debug, runtime::logging::levels::error);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

} // namespace network::ip::impl
