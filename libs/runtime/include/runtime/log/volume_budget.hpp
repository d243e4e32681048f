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
// Any thread may use one budget: a mutex of its own guards it, or, for a budget made with
// guard_t::callers_lock, the caller's lock guards every call (the process-wide log takes its one
// lock a line). Looking a source up allocates nothing; only a new source is copied.
#pragma once

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    enum class guard_t { own_lock, callers_lock };

    explicit volume_budget_t(const limits_t& limits, guard_t guard = guard_t::own_lock)
        : limits_(limits), own_lock_(guard == guard_t::own_lock)
    {
    }
    volume_budget_t(const volume_budget_t&) = delete;
    volume_budget_t& operator=(const volume_budget_t&) = delete;

    // Takes one line of that many bytes from the source's allowance of its kind.
    [[gnu::always_inline]] verdict_t take(std::string_view source, kind_t kind, std::size_t bytes,
                                          clock::time_point now = clock::now())
    {
        if (!own_lock_)
            return take_held(source, kind, bytes, now);
        const std::lock_guard<std::mutex> held(lock_);
        return take_held(source, kind, bytes, now);
    }

    // The counts of the windows over at now that left lines out, each taken out so that it is
    // told once; clock::time_point::max() takes every count, windows over or not (at exit).
    std::vector<report_t> take_due(clock::time_point now = clock::now());

    // Whether some count may still wait to be told (false once take_due took the last one).
    bool waiting() const;

    // Sources held now (at most limits_t::sources).
    std::size_t sources_held() const;
    // The budget's own text of the source it held for the last line (empty when none), alive until
    // a line is taken again. A caller that gives it back as the next line's source is known by its
    // address, without comparing its bytes.
    std::string_view last_source() const noexcept
    {
        return last_source_ ? std::string_view(*last_source_) : std::string_view();
    }
    const limits_t& limits() const noexcept { return limits_; }

    // The clock at the resolution of the kernel's tick (a few milliseconds), at a fraction of the
    // cost of clock::now(): enough for windows of seconds. Of the same epoch as clock::now().
    static clock::time_point coarse_now() noexcept
    {
        timespec now{};
        if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0)
            return clock::now();
        return clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }

private:
    // Sources are looked up by their text as it comes.
    struct source_hash_t {
        using is_transparent = void;
        std::size_t operator()(std::string_view source) const noexcept { return std::hash<std::string_view>{}(source); }
    };

    struct window_t {
        // The window is over from then on; a window never begun is over at once.
        clock::time_point until = clock::time_point::min();
        std::size_t lines = 0;
        std::size_t bytes = 0;
        std::uint64_t left_out = 0;
        std::uint64_t left_out_bytes = 0;
    };
    using windows_t = std::array<window_t, 2>;

    // What further lines of the last source's kind may take without a look at the windows: until
    // the earlier end of its window and of all sources', as many lines as both allowances have
    // left, each of fewer bytes than both have left (so that none reaches an allowance, and no
    // count needs to be bounded). What a run took is counted in the windows by the next line that
    // goes the whole way, which makes the runs again.
    struct run_t {
        clock::time_point until = clock::time_point::min();
        std::size_t lines = 0;
        std::size_t bytes = 0;
        // Lines and bytes the run had when it was made.
        std::size_t lines_made = 0;
        std::size_t bytes_made = 0;
    };

    static bool over(const window_t& window, clock::time_point now) noexcept { return now >= window.until; }
    static void count(window_t& window, std::size_t bytes) noexcept
    {
        ++window.lines;
        window.bytes += std::min(bytes, std::numeric_limits<std::size_t>::max() - window.bytes);
    }
    // The budget's own text of a source, given back, is the same by its address.
    static bool same_source(const std::string& held, std::string_view source) noexcept
    {
        return held.data() == source.data() ? held.size() == source.size() : std::string_view(held) == source;
    }

    // A further line of the source of the last one, within its run, is counted here (inline: the
    // run of one source's lines is the common case); anything else goes the whole way.
    [[gnu::always_inline]] verdict_t take_held(std::string_view source, kind_t kind, std::size_t bytes,
                                               clock::time_point now)
    {
        source = source.substr(0, limits_.max_source_size);
        const auto k = static_cast<std::size_t>(kind);
        run_t& run = runs_[k];
        if (now < run.until && run.lines != 0 && bytes < run.bytes && same_source(*last_source_, source)) {
            --run.lines;
            run.bytes -= bytes;
            verdict_t verdict;
            verdict.log = true;
            return verdict;
        }
        return take_slow(source, kind, bytes, now);
    }
    verdict_t take_slow(std::string_view source, kind_t kind, std::size_t bytes, clock::time_point now);
    // Counts what the runs took in the windows, and ends them.
    void settle_runs() noexcept;
    // Makes the runs of the last source at now; none without one.
    void make_runs(clock::time_point now) noexcept;
    // Begins the next window when the last one is over; what it left out goes into the verdict.
    void roll(window_t& window, clock::time_point now, verdict_t& verdict) const;
    // Forgets the sources whose windows are over; their counts go to the shared budget.
    void forget_expired(clock::time_point now);

    // The budget's own lock, or none when the caller's lock guards it.
    std::unique_lock<std::mutex> guard() const
    {
        return own_lock_ ? std::unique_lock<std::mutex>(lock_) : std::unique_lock<std::mutex>();
    }

    const limits_t limits_;
    const bool own_lock_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, windows_t, source_hash_t, std::equal_to<>> sources_;
    // The source held that took the last line, with its windows: a run of lines of one source
    // is not hashed again. Forgotten when sources are.
    const std::string* last_source_ = nullptr;
    windows_t* last_windows_ = nullptr;
    // The runs of the last source, by kind; a run is only ever made while it is held.
    std::array<run_t, 2> runs_{};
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
