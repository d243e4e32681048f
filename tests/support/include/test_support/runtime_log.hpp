/*
 * Registers a callback logger for the object's lifetime and gathers the text of each call in a
 * list guarded by a mutex. Queries search a copy of that list, which is never emptied, so counts
 * run from construction on.
 */
#pragma once
// Captured lines of the runtime's log, for tests.

#include <runtime/log/log_target.hpp>
#include <runtime/log/logging.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

// Collects the texts that the runtime logs while it lives.
class log_capture_t {
public:
    explicit log_capture_t(const char* specification)
    {
        // Set in the body, not the initializer list: target_ is declared first, and the callback
        // needs mutex_ and lines_ already built.
        target_ = runtime::logging::add_callback_logger(specification,
                                                        [this](runtime::logging::log_key_t, const runtime::lstr_t&,
                                                               const runtime::lstr_t&, const runtime::lstr_t& text,
                                                               const runtime::lstr_t&, const runtime::localtime_t&,
                                                               std::uint64_t, std::uint64_t) {
                                                            std::lock_guard<std::mutex> guard(mutex_);
                                                            lines_.push_back(text.str());
                                                        });
    }
    // Runs before the members are destroyed, since the callback uses them through this.
    ~log_capture_t() { runtime::logging::remove_logger(target_.get()); }
    // The callback holds this object's address, so a copy would not receive lines.
    log_capture_t(const log_capture_t&) = delete;
    log_capture_t& operator=(const log_capture_t&) = delete;

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    bool contains(const std::string& part) { return count(part) != 0; }
    std::size_t count(const std::string& part)
    {
        std::size_t n = 0;
        // lines() takes the non-recursive mutex itself, so it must not be held here. A line counts
        // once however often it holds part: "abab" adds 1 for "ab".
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos)
                ++n;
        return n;
    }

private:
    std::shared_ptr<runtime::logging::logger> target_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace test_support
