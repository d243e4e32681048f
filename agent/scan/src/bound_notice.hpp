#pragma once
// What a bound of the scanning component says when the file-check daemon's input reaches it:
// one warning when it is reached, naming the bound, and from then on a count of what went past
// it, logged when the store has room again and at most once a minute while it stays full, so
// that a peer that keeps pushing cannot fill the log either.
//
// The pace of the count lines is a line budget of one line an interval.
//
// Not thread-safe: each notice is used by one thread (the event loop, or the threats database
// reader's worker).

#include <runtime/log/line_budget.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace ov::scan::detail {

class bound_notice_t {
public:
    using clock_t = std::chrono::steady_clock;
    static constexpr std::chrono::seconds count_interval{60};

    // reached: the warning logged when the bound is reached, e.g. "Threat notifications before
    // the threats database is open: 1024 kept, further ones are dropped". counted: what the
    // count line adds after the number, e.g. "threat notifications dropped before the threats
    // database was open".
    bound_notice_t(std::string reached, std::string counted, clock_t::duration interval = count_interval);
    ~bound_notice_t();
    bound_notice_t(const bound_notice_t&) = delete;
    bound_notice_t& operator=(const bound_notice_t&) = delete;

    // One more went past the bound: the first logs the warning, later ones are counted. A
    // detail, when given, is added to the warning of the first.
    void past(const std::string& detail = std::string());
    // The store has room again: the count since the last line is logged, and the next one past
    // the bound logs the warning again.
    void settle();
    // Past the bound since the warning, in all.
    std::uint64_t total() const noexcept { return total_; }

private:
    void log_count();

    std::string reached_;
    std::string counted_;
    bool full_ = false;
    std::uint64_t uncounted_ = 0;
    std::uint64_t total_ = 0;
    // One line an interval: the warning begins it, and a count comes once it is over.
    runtime::logging::line_budget_t lines_;
};

} // namespace ov::scan::detail
