/*
 * Packs the variable arguments of both functions into a va_list and hands it to the logger's
 * vprint_if, with the condition fixed to true.
 */
#include "trace.hpp"

#include <cstdarg>

namespace dns::impl {

void dns_log(runtime::logging::level_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, runtime::logging::subsystems::dns, level, format, args);
    va_end(args);
}

void dns_trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(true, runtime::logging::subsystems::dns, runtime::logging::levels::error, format, args);
    va_end(args);
}

} // namespace dns::impl
