#pragma once
// Runs an event loop until a condition holds, bounded: for tests whose work is done on that loop.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace test_support {

// True as soon as done() holds; false once the limit has passed without it.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace test_support
