// Trace lines of the socket layer: written at ERROR of the object's logging
// subsystem, only under ZLVSRD_STREAM_SOCKET_DEBUG (deep ones under
// ZLVSRD_STREAM_SOCKET_DEEP_DEBUG).
#pragma once

#include <cstdarg>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/text/format.hpp"

namespace network::stream::detail {

inline bool socket_debug() noexcept { return runtime::switches().stream_socket_debug; }
inline bool socket_deep_debug() noexcept { return runtime::switches().stream_socket_deep_debug; }

// A line in the subsystem at the level, when it logs there.
__attribute__((format(printf, 3, 4))) inline void log_at(runtime::logging::subsystem_id_t subsystem,
                                                         runtime::logging::level_t level, const char* format, ...)
{
    if (auto key = runtime::logging::is_enabled(subsystem, level)) {
        va_list args;
        va_start(args, format);
        runtime::logging::vprint(key, format, args);
        va_end(args);
    }
}

// A socket's own trace line, "Socket <address>:<name>: <text>", under the debug switch.
__attribute__((format(printf, 5, 0))) inline void socket_vtrace(runtime::logging::subsystem_id_t subsystem,
                                                                runtime::logging::level_t level, const void* self,
                                                                const std::string& name, const char* format,
                                                                va_list args)
{
    if (!socket_debug())
        return;
    const auto key = runtime::logging::is_enabled(subsystem, level);
    if (!key)
        return;
    const std::string text = d_runtime::vformat_string(format, args);
    runtime::logging::print(key, "Socket %p:%s: %s", self, name.c_str(), text.c_str());
}

// A debug trace line (the switch is tested first).
#define NETWORK_SOCKET_TRACE(subsystem, ...)                                                                           \
    do {                                                                                                               \
        if (::network::stream::detail::socket_debug())                                                                 \
            ::network::stream::detail::log_at(subsystem, ::runtime::logging::levels::error, __VA_ARGS__);              \
    } while (0)

} // namespace network::stream::detail

// A data socket's own trace line (its trace and trace_at members), the arguments evaluated only
// when the debug switch is on.
#define SOCKET_TRACE(...)                                                                                              \
    do {                                                                                                               \
        if (::network::stream::detail::socket_debug())                                                                 \
            trace(__VA_ARGS__);                                                                                        \
    } while (0)
#define SOCKET_TRACE_AT(...)                                                                                           \
    do {                                                                                                               \
        if (::network::stream::detail::socket_debug())                                                                 \
            trace_at(__VA_ARGS__);                                                                                     \
    } while (0)
