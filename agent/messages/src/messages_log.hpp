#pragma once
// The framework log behind the threshold test, for the messages component.

#include <framework/log.hpp>

#include <string>

namespace ov::messages::detail {

inline void log(int level, const std::string& text)
{
    if (level >= sx_log_threshold.load(std::memory_order_relaxed))
        sx_log_write(level, text);
}

} // namespace ov::messages::detail
