#pragma once
// The transformation layer's own traces and failure logging, shared by its
// two sources (transformation_layer.cpp, transformation_receive.cpp).
#include <exception>

#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"

namespace network::transformation_impl {

// The debug traces (ZLVSRD_TRANSPORT_LAYER_DEBUG) on "Transport/Debug": the
// counting ones at DEBUG, the handler names at ERROR.
__attribute__((format(printf, 2, 3))) void debug_trace(runtime::logging::level_t level, const char* format, ...);

// The handler-name trace "<layer name>: <text>"; the name is asked only when the switch is on.
#define HANDLER_TRACE(text)                                                                                            \
    do {                                                                                                               \
        if (runtime::switches().transport_layer_debug)                                                                 \
            ::network::transformation_impl::debug_trace(::runtime::logging::levels::error, "%s: %s", name().c_str(),   \
                                                        text);                                                         \
    } while (0)

// Logs a caught failure at ERROR on "Transformation" with the format (its
// one conversion, "%s", takes the error's text).
void log_caught(const char* format, const std::exception* error);

// Runs fn; a failure is logged at ERROR on "Transformation" with the format.
template <class F> void logged(const char* format, F&& fn) noexcept
{
    try {
        fn();
    } catch (const std::exception& e) {
        log_caught(format, &e);
    } catch (...) {
        log_caught(format, nullptr);
    }
}

} // namespace network::transformation_impl
