#pragma once
// Polls a condition, bounded: for tests that wait on work done by another thread or process.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// True as soon as done() holds; false once the limit has passed without it.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace test_support
