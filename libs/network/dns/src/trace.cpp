#include "trace.hpp"

#include <cstdarg>

namespace dns::impl {

void dns_log(runtime::logging::level_t level, const char* format, ...)
{
    const auto key = runtime::logging::is_enabled(runtime::logging::subsystems::dns, level);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

void dns_trace(const char* format, ...)
{
    const auto key = runtime::logging::is_enabled(runtime::logging::subsystems::dns, runtime::logging::levels::error);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vprint(key, format, args);
    va_end(args);
}

} // namespace dns::impl
