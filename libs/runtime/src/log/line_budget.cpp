// A budget of log lines per key.
#include "runtime/log/line_budget.hpp"

#include <algorithm>
#include <limits>

namespace runtime::logging {

line_budget_t::verdict_t line_budget_t::take(std::string_view key, clock::time_point now)
{
    key = key.substr(0, max_key_size);
    const std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) {
        if (entries_.size() >= limits_.keys && now >= next_expiry_)
            forget_expired(now);
        if (entries_.size() >= limits_.keys)
            return take_from(shared_, now);
        found = entries_.emplace(std::string(key), entry_t{now, 0, 0}).first;
    }
    return take_from(found->second, now);
}

std::size_t line_budget_t::keys_held() const
{
    const std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

line_budget_t::verdict_t line_budget_t::take_from(entry_t& entry, clock::time_point now) const
{
    verdict_t verdict;
    if (now - entry.since >= limits_.period) {
        verdict.left_out = entry.left_out;
        entry = entry_t{now, 0, 0};
    }
    if (entry.used < limits_.lines) {
        ++entry.used;
        verdict.log = true;
        return verdict;
    }
    if (entry.left_out < std::numeric_limits<std::uint64_t>::max())
        ++entry.left_out;
    return verdict;
}

void line_budget_t::forget_expired(clock::time_point now)
{
    auto earliest = clock::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.since >= limits_.period) {
            const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - shared_.left_out;
            shared_.left_out += std::min(room, it->second.left_out);
            it = entries_.erase(it);
        } else {
            earliest = std::min(earliest, it->second.since);
            ++it;
        }
    }
    next_expiry_ = earliest == clock::time_point::max() ? now : earliest + limits_.period;
}

} // namespace runtime::logging
