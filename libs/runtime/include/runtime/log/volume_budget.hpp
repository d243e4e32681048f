// A volume budget of log lines per source, over a window: whoever can make the process log by
// sending (a peer, a local user) gets a bounded share of the log, however much it sends.
//
// A source is a short text (a component's tag, and the peer's key where one is known). Each
// source has two allowances a window, one for lines below Error and one for Error and above, so
// that a flood of Debug lines never starves the Errors; each allowance bounds both the lines and
// their bytes. All sources together have an allowance of each class too, so that the budget bounds
// the whole log however many sources there are. A source's window begins with its first line
// and lasts the window; the next line after it begins the next.
//
// Past an allowance lines are left out and counted. The count is given back once, either with
// the source's first line of a later window (verdict_t::left_out, said before that line) or by
// take_due() once the window is over, so that the last of a burst is told too.
//
// Memory is bounded: at most limits_t::sources sources are held, each cut to
// limits_t::max_source_size bytes. When all are held, the sources whose windows are over are
// forgotten (what they left out and did not yet tell goes to the budget of the sources that find
// no room); a new source that still finds no room shares that one budget.
//
// Any thread may use one budget (a mutex guards it).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace runtime::logging {

class volume_budget_t {
public:
    using clock = std::chrono::steady_clock;

    // Lines below Error, and Error and above.
    enum class kind_t : std::size_t { ordinary = 0, errors = 1 };

    struct allowance_t {
        std::size_t lines = std::numeric_limits<std::size_t>::max();
        std::size_t bytes = std::numeric_limits<std::size_t>::max();
    };

    struct limits_t {
        // Per source and window, ordinary lines then errors.
        std::array<allowance_t, 2> per_source{};
        // All sources together, per window of each of them.
        std::array<allowance_t, 2> all_sources{};
        clock::duration window = std::chrono::seconds(10);
        // Sources held at most.
        std::size_t sources = 1024;
        // Sources are cut to this many bytes.
        std::size_t max_source_size = 64;
    };

    // What to do with one line.
    struct verdict_t {
        // The line goes to the log.
        bool log = false;
        // Lines (and their bytes) of the source and kind left out in its window just over, not
        // told yet: said first.
        std::uint64_t left_out = 0;
        std::uint64_t left_out_bytes = 0;
        // The line was left out while no count waited to be told: whoever tells the counts of
        // windows over (take_due) is needed again.
        bool began_waiting = false;
    };

    // The count of one window that is over.
    struct report_t {
        // The source; shared is set for the budget of the sources that found no room.
        std::string source;
        bool shared = false;
        kind_t kind = kind_t::ordinary;
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
    };

    explicit volume_budget_t(const limits_t& limits) : limits_(limits) {}
    volume_budget_t(const volume_budget_t&) = delete;
    volume_budget_t& operator=(const volume_budget_t&) = delete;

    // Takes one line of that many bytes from the source's allowance of its kind.
    verdict_t take(std::string_view source, kind_t kind, std::size_t bytes, clock::time_point now = clock::now());

    // The counts of the windows over at now that left lines out, each taken out so that it is
    // told once; clock::time_point::max() takes every count, windows over or not (at exit).
    std::vector<report_t> take_due(clock::time_point now = clock::now());

    // Whether some count may still wait to be told (false once take_due took the last one).
    bool waiting() const;

    // Sources held now (at most limits_t::sources).
    std::size_t sources_held() const;
    const limits_t& limits() const noexcept { return limits_; }

private:
    struct window_t {
        clock::time_point since{};
        bool open = false;
        std::size_t lines = 0;
        std::size_t bytes = 0;
        std::uint64_t left_out = 0;
        std::uint64_t left_out_bytes = 0;
    };
    using windows_t = std::array<window_t, 2>;

    bool over(const window_t& window, clock::time_point now) const noexcept;
    // Begins the next window when the last one is over; what it left out goes into the verdict.
    void roll(window_t& window, clock::time_point now, verdict_t& verdict) const;
    // Forgets the sources whose windows are over; their counts go to the shared budget.
    void forget_expired(clock::time_point now);

    const limits_t limits_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, windows_t> sources_;
    // The budget of the sources that find no room.
    windows_t shared_{};
    // The lines of all sources: one window of each kind.
    windows_t all_{};
    // Some window holds a count not yet told.
    bool pending_ = false;
    // No source held expires before then: a full table is not searched again until then.
    clock::time_point next_expiry_{};
};

} // namespace runtime::logging
