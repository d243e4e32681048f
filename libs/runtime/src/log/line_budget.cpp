// A budget of log lines per key.
#include "runtime/log/line_budget.hpp"

namespace runtime::logging {

line_budget_t::line_budget_t(const limits_t& limits) : limits_(limits), budget_(volume_limits(limits)) {}

volume_budget_t::limits_t line_budget_t::volume_limits(const limits_t& limits) noexcept
{
    volume_budget_t::limits_t volume;
    volume.per_source[0].lines = limits.lines;
    volume.window = limits.period;
    volume.sources = limits.keys;
    volume.max_source_size = max_key_size;
    return volume;
}

line_budget_t::verdict_t line_budget_t::take(std::string_view key, clock::time_point now)
{
    const auto taken = budget_.take(key, volume_budget_t::kind_t::ordinary, 0, now);
    return verdict_t{taken.log, taken.left_out};
}

std::size_t line_budget_t::keys_held() const { return budget_.sources_held(); }

} // namespace runtime::logging
