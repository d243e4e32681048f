// A volume budget of log lines per source.
#include "runtime/log/volume_budget.hpp"

#include <algorithm>
#include <tuple>

namespace runtime::logging {

namespace {

// Decides whether a log line goes out, by counting lines and bytes per source and kind in time
// windows, against the source's own allowance and one for all sources together. take_slow settles
// the used part of the current runs, finds the source's windows, restarts those that have ended,
// decides, and makes new runs. A run is a stretch granted in advance to the last held source and
// charged to the windows on settling. Refused lines are tallied in the source's windows until roll
// or take_due hands the tally out.
void add_to(std::uint64_t& total, std::uint64_t more) noexcept
{
    // Saturates: a total 5 short of the maximum grows by 5 when 9 is added, so a tally cannot wrap
    // round to a small number.
    total += std::min(more, std::numeric_limits<std::uint64_t>::max() - total);
}

} // namespace

volume_budget_t::verdict_t volume_budget_t::take_slow(std::string_view source, kind_t kind, std::size_t bytes,
                                                      clock::time_point now)
{
    const auto k = static_cast<std::size_t>(kind);
    // Made again below from what this line leaves; none meanwhile, should a new source not be held.
    settle_runs();
    windows_t* windows = nullptr;
    if (last_source_ && same_source(*last_source_, source)) {
        windows = last_windows_;
    } else if (auto found = sources_.find(source); found != sources_.end()) {
        windows = &found->second;
        last_source_ = &found->first;
        last_windows_ = windows;
    } else {
        // A full table is swept only once the earliest known window end has come, so a flood of
        // new sources does not walk it for each line.
        if (sources_.size() >= limits_.sources && now >= next_expiry_)
            forget_expired(now);
        if (sources_.size() >= limits_.sources) {
            // Sources that find no room share one set of windows. last_source_ stays as it was, so
            // the runs made at the end belong to that held source and not to this one.
            windows = &shared_;
        } else {
            const auto made = sources_.emplace(std::string(source), windows_t{}).first;
            windows = &made->second;
            last_source_ = &made->first;
            last_windows_ = windows;
        }
    }

    verdict_t verdict;
    window_t& own = (*windows)[k];
    // Rolling comes before the comparison below; the counts of an ended window would otherwise
    // refuse lines in the new one.
    roll(own, now, verdict);
    window_t& all = all_[k];
    verdict_t unused;
    // Refused lines are tallied in the source's windows alone, so the totals have nothing to
    // report and this verdict is dropped.
    roll(all, now, unused);

    const allowance_t& mine = limits_.per_source[k];
    const allowance_t& everyone = limits_.all_sources[k];
    // A line goes while the bytes so far are under the allowance: one line may pass it.
    if (own.lines < mine.lines && own.bytes < mine.bytes && all.lines < everyone.lines && all.bytes < everyone.bytes) {
        count(own, bytes);
        count(all, bytes);
        verdict.log = true;
    } else {
        add_to(own.left_out, 1);
        add_to(own.left_out_bytes, bytes);
        // True for the first refusal while nothing was pending; take_due clears pending_ once no
        // tally is left waiting.
        verdict.began_waiting = !pending_;
        pending_ = true;
    }
    make_runs(now);
    return verdict;
}

void volume_budget_t::settle_runs() noexcept
{
    for (std::size_t k = 0; k < runs_.size(); ++k) {
        const run_t& run = runs_[k];
        if (run.lines == run.lines_made)
            continue;
        // last_windows_ is set here, since without it make_runs leaves the runs at zero. Settling
        // must come before last_windows_ moves, or the lines would be charged to another source.
        window_t& own = (*last_windows_)[k];
        // What was used is the grant less the rest: 10 lines made and 7 left charge 3.
        const std::size_t lines = run.lines_made - run.lines;
        const std::size_t bytes = run.bytes_made - run.bytes;
        own.lines += lines;
        own.bytes += bytes;
        all_[k].lines += lines;
        all_[k].bytes += bytes;
    }
    runs_ = {};
}

void volume_budget_t::make_runs(clock::time_point now) noexcept
{
    runs_ = {};
    if (!last_windows_)
        return;
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 0; k < runs_.size(); ++k) {
        const window_t& own = (*last_windows_)[k];
        const window_t& all = all_[k];
        const allowance_t& mine = limits_.per_source[k];
        const allowance_t& everyone = limits_.all_sources[k];
        // A kind whose window has ended or whose allowance is used up keeps a zero run.
        if (over(own, now) || over(all, now) || own.lines >= mine.lines || own.bytes >= mine.bytes ||
            all.lines >= everyone.lines || all.bytes >= everyone.bytes)
            continue;
        // The tighter allowance decides: 60 lines left to the source and 30 left to all give a run
        // of 30.
        const std::size_t lines = std::min(mine.lines - own.lines, everyone.lines - all.lines);
        // The last two terms keep the byte sums in settle_runs from overflowing when a run is used
        // in full.
        const std::size_t bytes =
            std::min({mine.bytes - own.bytes, everyone.bytes - all.bytes, most - own.bytes, most - all.bytes});
        // The run ends with whichever window ends first, as its grant holds for both.
        runs_[k] = run_t{std::min(own.until, all.until), lines, bytes, lines, bytes};
    }
}

std::vector<volume_budget_t::report_t> volume_budget_t::take_due(clock::time_point now)
{
    std::vector<report_t> reports;
    const auto held = guard();
    if (!pending_)
        return reports;
    bool still = false;
    const auto take_from = [&](windows_t& windows, const std::string& source, bool shared) {
        for (std::size_t k = 0; k < windows.size(); ++k) {
            window_t& w = windows[k];
            if (w.left_out == 0)
                continue;
            // A window still running may gather more refusals, so its tally stays and keeps
            // pending_ set.
            if (!over(w, now)) {
                still = true;
                continue;
            }
            reports.push_back(report_t{source, shared, static_cast<kind_t>(k), w.left_out, w.left_out_bytes});
            w.left_out = 0;
            w.left_out_bytes = 0;
        }
    };
    for (auto& [source, windows] : sources_)
        take_from(windows, source, false);
    take_from(shared_, std::string(), true);
    pending_ = still;
    // Orders the reports by source and kind whatever the map's order, with the shared ones last
    // because false sorts before true.
    std::sort(reports.begin(), reports.end(), [](const report_t& a, const report_t& b) {
        return std::tie(a.shared, a.source, a.kind) < std::tie(b.shared, b.source, b.kind);
    });
    return reports;
}

bool volume_budget_t::waiting() const
{
    const auto held = guard();
    return pending_;
}

std::size_t volume_budget_t::sources_held() const
{
    const auto held = guard();
    return sources_.size();
}

void volume_budget_t::roll(window_t& window, clock::time_point now, verdict_t& verdict) const
{
    if (!over(window, now))
        return;
    verdict.left_out = window.left_out;
    verdict.left_out_bytes = window.left_out_bytes;
    // Near the end of the clock's range now plus the window would overflow, so the end is capped
    // at the latest time point.
    const auto room = clock::time_point::max() - now;
    window = window_t{room > limits_.window ? now + limits_.window : clock::time_point::max(), 0, 0, 0, 0};
}

void volume_budget_t::forget_expired(clock::time_point now)
{
    // Both pointers lead into the table and would dangle if their entry were erased below.
    last_source_ = nullptr;
    last_windows_ = nullptr;
    runs_ = {};
    auto earliest = clock::time_point::max();
    for (auto it = sources_.begin(); it != sources_.end();) {
        windows_t& windows = it->second;
        if (over(windows[0], now) && over(windows[1], now)) {
            for (std::size_t k = 0; k < windows.size(); ++k) {
                // The tally outlives its source: it moves to the shared windows, where take_due
                // reports it without a name.
                add_to(shared_[k].left_out, windows[k].left_out);
                add_to(shared_[k].left_out_bytes, windows[k].left_out_bytes);
            }
            it = sources_.erase(it);
            continue;
        }
        for (const window_t& w : windows) {
            if (!over(w, now))
                earliest = std::min(earliest, w.until);
        }
        ++it;
    }
    // With no window left running the next sweep may come at once; otherwise it waits for the
    // earliest end.
    next_expiry_ = earliest == clock::time_point::max() ? now : earliest;
}

} // namespace runtime::logging
