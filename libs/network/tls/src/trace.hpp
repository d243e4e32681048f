// Trace lines of the TLS code: level 2 of "SSL", only with
// ZLVSRD_NETWORK_TLS_DEBUG on.
#pragma once

#include <cstdarg>

#include "network/tls/utils.hpp"
#include "runtime/log/logging.hpp"

namespace network::tls::detail {

inline runtime::logging::log_key_t trace_key(runtime::logging::level_t level = runtime::logging::levels::error)
{
    return debug() ? runtime::logging::is_enabled(runtime::logging::subsystems::ssl, level) : 0;
}

__attribute__((format(printf, 1, 2))) inline void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(debug(), runtime::logging::subsystems::ssl, runtime::logging::levels::error, format,
                                args);
    va_end(args);
}

} // namespace network::tls::detail
