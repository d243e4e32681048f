#pragma once
#include <string>

#include <framework/log.hpp>

namespace ov::station::detail {

inline void log(int level, const std::string& text) {
    if (level >= sx_log_threshold.load(std::memory_order_relaxed)) sx_log_write(level, text);
}

}  // namespace ov::station::detail
