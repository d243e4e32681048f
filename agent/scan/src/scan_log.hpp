#pragma once
// The framework log behind the threshold test, and the names the scanning component logs with.

#include <framework/log.hpp>

#include <string>

namespace ov::scan::detail {

inline bool log_enabled(int level) { return level >= sx_log_threshold.load(std::memory_order_relaxed); }

inline void log(int level, const std::string& text)
{
    if (log_enabled(level))
        sx_log_write(level, text);
}

// The lexical name of the file-check daemon's application (its number when it has none).
const std::string& quarrox_name();

} // namespace ov::scan::detail
