// The report of a failing owner's callback: "<name>: <what> because of
// <error>" with the error's call stack, at ERROR of the subsystem.
#pragma once

#include <exception>
#include <string>

#include "runtime/log/error_report.hpp"
#include "runtime/log/logging.hpp"

namespace network::stream::detail {

inline void report_callback_failure(runtime::logging::subsystem_id_t subsystem, const std::string& name,
                                    const char* what, const std::exception* error)
{
    try {
        const auto key = runtime::logging::is_enabled(subsystem, runtime::logging::levels::error);
        if (!key)
            return;
        const std::string text = name + ": " + what + " because of " +
            (error ? exceptions::impl::exception_text(*error) : std::string("general error"));
        pretty_print_exception(nullptr, 1, 0, key, text.c_str(), nullptr, error);
    } catch (...) {
        // A report that fails to be written changes nothing.
    }
}

} // namespace network::stream::detail
