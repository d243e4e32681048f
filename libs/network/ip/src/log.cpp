/*
 * Hands printf-style arguments to the shared vprint_if, whose first argument is the condition:
 * constantly true for ordinary lines, and for trace lines the transport debug switch, read anew at
 * each call.
 */
#include "log.hpp"

#include <cstdarg>

#include "runtime/sys/startup.hpp"

namespace network::ip::impl {

void log_line(runtime::logging::subsystem_id_t subsystem, runtime::logging::level_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, subsystem, level, format, args);
    va_end(args);
}

void transport_trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(runtime::switches().transport_layer_debug,
                                runtime::logging::subsystems::transport_debug, runtime::logging::levels::error, format,
                                args);
    va_end(args);
}

} // namespace network::ip::impl
