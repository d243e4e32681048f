#pragma once
// The process log in tests: a sink that keeps every line as "level|text", and one that prints
// every line to standard output (for child processes).

#include <framework/log.hpp>

#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Keeps every line as "level|text".
class memory_log_t : public sx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(std::to_string(level) + "|" + text);
        }
        if (on_write)
            on_write(level, text);
    }
    void write_at(const char*, int, const std::string& text) override { write(SX_LOG_DEBUG, text); }
    void out_of_memory() noexcept override {}

    // Called with each line once it is kept, on the thread that logs it: a test acts at the
    // moment a line is written, before the code that logged it goes on.
    std::function<void(int level, const std::string& text)> on_write;

    // How many lines hold the text.
    std::size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& line : lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) { return count(text) != 0; }
    // The lines so far, removed from the sink.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto result = std::move(lines);
        lines.clear();
        return result;
    }
    void clear() { take(); }
    // Every line followed by a line feed.
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

// Prints every line to standard output as "level|text".
class printed_log_t : public sx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override { std::cout << level << '|' << text << '\n'; }
    void write_at(const char*, int, const std::string&) override {}
    void out_of_memory() noexcept override {}
};

// Installs a fresh sink with the given threshold and returns it. The log's volume budget is lifted,
// so that a test sees every line its component writes (the budget's own tests set theirs).
inline std::shared_ptr<memory_log_t> capture_log(int threshold = SX_LOG_DEBUG)
{
    sx_log_set_budget(runtime::logging::volume_budget_t::limits_t{});
    auto sink = std::make_shared<memory_log_t>();
    sx_log_set_sink(sink);
    sink->clear();
    sx_log_threshold = threshold;
    return sink;
}

} // namespace test_support
