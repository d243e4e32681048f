// A budget of log lines per key (a local user's uid, a peer): whoever can make the agent log
// by sending gets a few lines a period, however much it sends. Past its budget a key's lines are
// left out and counted; the first line of the key let through once its period is over carries
// that count, which the caller logs first as one line of its own ("N lines ... left out").
//
// Memory is bounded: at most limits_t::keys keys are held, each cut to max_key_size bytes. When
// all are held, keys whose period is over are forgotten (their counts go on in the budget of
// the keys that find no room); a new key that still finds no room shares that one budget, so
// the lines of the process stay bounded however many keys there are.
//
// A line budget is a volume budget (volume_budget.hpp) of one kind and a bound on lines alone.
//
// Any thread may use one budget (a mutex guards it).
#pragma once

#include "runtime/log/volume_budget.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runtime::logging {

class line_budget_t {
public:
    using clock = std::chrono::steady_clock;

    struct limits_t {
        // Lines let through per key and period.
        std::size_t lines = 5;
        clock::duration period = std::chrono::minutes(1);
        // Keys held at most.
        std::size_t keys = 1024;
    };

    // What to do with one line.
    struct verdict_t {
        // The line goes to the log.
        bool log = false;
        // Lines of the key left out since its last line that went to the log: said first.
        std::uint64_t left_out = 0;
    };

    // Keys are cut to this many bytes.
    static constexpr std::size_t max_key_size = 64;

    explicit line_budget_t(const limits_t& limits);
    line_budget_t() : line_budget_t(limits_t{}) {}
    line_budget_t(const line_budget_t&) = delete;
    line_budget_t& operator=(const line_budget_t&) = delete;

    // Takes one line of key from its budget.
    verdict_t take(std::string_view key, clock::time_point now = clock::now());

    // Keys held now (at most limits_t::keys).
    std::size_t keys_held() const;
    const limits_t& limits() const noexcept { return limits_; }

private:
    static volume_budget_t::limits_t volume_limits(const limits_t& limits) noexcept;

    const limits_t limits_;
    volume_budget_t budget_;
};

} // namespace runtime::logging
