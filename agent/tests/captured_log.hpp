#pragma once
// A process log sink for tests that keeps every line as "level|text".

#include <framework/log.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_log {

class memory_log_t : public sx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::to_string(level) + "|" + text);
    }
    void write_at(const char*, int, const std::string& text) override { write(SX_LOG_DEBUG, text); }
    void out_of_memory() noexcept override {}

    std::mutex mutex;
    std::vector<std::string> lines;
};

// Installs a fresh sink with the given threshold and returns it.
inline std::shared_ptr<memory_log_t> capture(int threshold = SX_LOG_DEBUG)
{
    auto sink = std::make_shared<memory_log_t>();
    sx_log_set_sink(sink);
    sink->lines.clear();
    sx_log_threshold = threshold;
    return sink;
}

} // namespace test_log
