// The statistics counters and trace lines of the data buffers.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "network/stream/data_buffer.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"

namespace network::stream::detail {

// Objects alive and bytes accounted, one pair per class.
struct counters_t {
    std::atomic<std::int64_t> objects{0};
    std::atomic<std::int64_t> bytes{0};
};
template <class T> counters_t& counters()
{
    static counters_t c;
    return c;
}

inline runtime::logging::log_key_t trace_key()
{
    return runtime::switches().stream_buffer_debug
        ? runtime::logging::is_enabled(runtime::logging::subsystems::buffer_debug, runtime::logging::levels::error)
        : 0;
}

__attribute__((format(printf, 1, 2))) inline void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    runtime::logging::vprint_if(runtime::switches().stream_buffer_debug, runtime::logging::subsystems::buffer_debug,
                                runtime::logging::levels::error, format, args);
    va_end(args);
}

// "Buffer %p: <what> %9sb <type>" for a buffer or block.
template <class T> void trace_bytes(const T* self, const char* what, std::uint64_t bytes, const char* unit = "b")
{
    if (trace_key())
        trace("Buffer %p: %s %9s%s %s", static_cast<const void*>(self), what, std::to_string(bytes).c_str(), unit,
              type_name(*self).c_str());
}

// Counts an object of class C in (at construction) or out.
// `what` replaces the "ctor" or "dtor" of the trace line.
template <class C, class T>
void account(const T* self, bool statistics, std::uint64_t bytes, bool made, const char* what = nullptr)
{
    if (statistics) {
        counters<C>().objects += made ? 1 : -1;
        counters<C>().bytes += made ? static_cast<std::int64_t>(bytes) : -static_cast<std::int64_t>(bytes);
    }
    trace_bytes(self, what ? what : made ? "ctor" : "dtor", bytes);
}

} // namespace network::stream::detail
