#include "runtime/log/volume_budget.hpp"

#include <gtest/gtest.h>

#include <string>

using runtime::logging::volume_budget_t;
using namespace std::chrono_literals;

namespace {

using kind_t = volume_budget_t::kind_t;
using allowance_t = volume_budget_t::allowance_t;

const volume_budget_t::clock::time_point start{std::chrono::hours(1)};

// The reports as "source[ E] lines/bytes", joined by ", "; "*" stands for the shared budget.
std::string text(const std::vector<volume_budget_t::report_t>& reports)
{
    std::string out;
    for (const auto& r : reports) {
        if (!out.empty())
            out += ", ";
        out += (r.shared ? std::string("*") : r.source) + (r.kind == kind_t::errors ? " E " : " ") +
            std::to_string(r.lines) + "/" + std::to_string(r.bytes);
    }
    return out;
}

} // namespace

// Each source has its lines and bytes a window, Errors apart, and all sources together a cap. What
// is left out is told once: with the source's first line of a later window, or by take_due once
// its window is over.
TEST(VolumeBudget, SourcesKindsAndCounts)
{
    volume_budget_t::limits_t limits;
    limits.per_source = {allowance_t{3, 1000}, allowance_t{2, 1000}};
    limits.all_sources = {allowance_t{5, 100000}, allowance_t{100, 100000}};
    limits.window = 10s;
    volume_budget_t budget(limits);
    struct step_t {
        const char* source;
        kind_t kind;
        std::size_t bytes;
        volume_budget_t::clock::duration at;
        bool log;
        std::uint64_t left_out;
        // For a step without a source: take_due at `at`, and what it tells.
        const char* due;
    } const steps[] = {
        {"a", kind_t::ordinary, 10, 0s, true, 0, nullptr},
        {"a", kind_t::ordinary, 10, 1s, true, 0, nullptr},
        {"a", kind_t::ordinary, 10, 1s, true, 0, nullptr},
        {"a", kind_t::ordinary, 10, 2s, false, 0, nullptr}, // past its lines
        {"a", kind_t::errors, 10, 2s, true, 0, nullptr},    // Errors are counted apart
        {"a", kind_t::errors, 10, 2s, true, 0, nullptr},
        {"a", kind_t::errors, 10, 2s, false, 0, nullptr},
        {"b", kind_t::ordinary, 2000, 3s, true, 0, nullptr}, // one line may pass the bytes
        {"b", kind_t::ordinary, 1, 3s, false, 0, nullptr},   // past its bytes
        {"c", kind_t::ordinary, 1, 4s, true, 0, nullptr},    // the fifth line of all sources
        {"d", kind_t::ordinary, 1, 4s, false, 0, nullptr},   // past the cap of all sources
        {nullptr, kind_t::ordinary, 0, 5s, false, 0, ""},    // no window is over
        {"a", kind_t::ordinary, 10, 10s, true, 1, nullptr},  // a later window: the count comes first
        {nullptr, kind_t::ordinary, 0, 12s, false, 0, "a E 1/10"},
        {nullptr, kind_t::ordinary, 0, 14s, false, 0, "b 1/1, d 1/1"},
        {nullptr, kind_t::ordinary, 0, 30s, false, 0, ""}, // each count told once
        {"b", kind_t::ordinary, 1, 30s, true, 0, nullptr},
        {"b", kind_t::ordinary, 5, 30s, true, 0, nullptr},
        {"b", kind_t::ordinary, 5, 30s, true, 0, nullptr},
        {"b", kind_t::ordinary, 7, 31s, false, 0, nullptr},
        // At exit, the windows still open are told too.
        {nullptr, kind_t::ordinary, 0, volume_budget_t::clock::time_point::max() - start, false, 0, "b 1/7"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.source ? step.source : "due") + " at " + std::to_string(step.at / 1s));
        if (!step.source) {
            EXPECT_EQ(text(budget.take_due(start + step.at)), step.due);
            continue;
        }
        const auto verdict = budget.take(step.source, step.kind, step.bytes, start + step.at);
        EXPECT_EQ(verdict.log, step.log);
        EXPECT_EQ(verdict.left_out, step.left_out);
    }
}

// However many sources come, the table holds its maximum and the lines stay bounded: sources
// that find no room share one budget; sources whose windows are over make room, and what they
// left out untold is told as the shared budget's.
TEST(VolumeBudget, SourcesHeldAreBounded)
{
    volume_budget_t::limits_t limits;
    limits.per_source = {allowance_t{2, 1000}, allowance_t{2, 1000}};
    limits.window = 10s;
    limits.sources = 8;
    limits.max_source_size = 16;
    volume_budget_t budget(limits);
    std::size_t logged = 0;
    for (int i = 0; i < 10000; ++i)
        logged += budget.take("peer " + std::to_string(i), kind_t::ordinary, 1, start).log ? 1 : 0;
    EXPECT_EQ(budget.sources_held(), 8u);
    EXPECT_EQ(logged, 8u + 2u);
    for (int i = 0; i < 3; ++i)
        budget.take("peer 0", kind_t::ordinary, 1, start + 1s);
    EXPECT_EQ(text(budget.take_due(start + 10s)), "peer 0 2/2, * 9990/9990");

    // Past the windows, new sources are held again; what the forgotten ones left out untold
    // goes to the shared budget.
    budget.take("peer 1", kind_t::ordinary, 1, start + 20s);
    budget.take("peer 1", kind_t::ordinary, 1, start + 20s);
    budget.take("peer 1", kind_t::ordinary, 1, start + 20s);
    for (int i = 0; i < 8; ++i)
        budget.take("new " + std::to_string(i), kind_t::ordinary, 1, start + 31s);
    EXPECT_EQ(budget.sources_held(), 8u);
    EXPECT_EQ(text(budget.take_due(volume_budget_t::clock::time_point::max())), "* 1/1");

    // A long source is held by its first bytes.
    const std::string long_source(10000, 's');
    EXPECT_TRUE(budget.take(long_source + "1", kind_t::errors, 1, start + 50s).log);
    EXPECT_TRUE(budget.take(long_source + "2", kind_t::errors, 1, start + 50s).log);
    EXPECT_FALSE(budget.take(long_source, kind_t::errors, 1, start + 50s).log);
}

// Whoever tells the counts is needed only while one waits: the first line left out while none
// waited says so, the ones after it do not, and once take_due has told the last count nothing
// waits until a line is left out again.
TEST(VolumeBudget, ACountBeginsToWaitOnce)
{
    volume_budget_t::limits_t limits;
    limits.per_source = {allowance_t{1, 1000}, allowance_t{1, 1000}};
    limits.window = 10s;
    volume_budget_t budget(limits);
    struct step_t {
        const char* source;
        volume_budget_t::clock::duration at;
        bool log;
        bool began_waiting;
        // For a step without a source: take_due at `at`, and whether a count waits after it.
        bool waiting;
    } const steps[] = {
        {"a", 0s, true, false, false},       {"a", 1s, false, true, true},  // the first count
        {"a", 2s, false, false, true},                                      // one waits already
        {"b", 2s, true, false, true},        {"b", 3s, false, false, true}, // another source, while a count waits
        {nullptr, 5s, false, false, true},                                  // no window over yet
        {nullptr, 13s, false, false, false},                                // every count told
        {nullptr, 20s, false, false, false}, {"a", 30s, true, false, false},
        {"a", 30s, false, true, true}, // a new count
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.source ? step.source : "due") + " at " + std::to_string(step.at / 1s));
        if (!step.source) {
            budget.take_due(start + step.at);
        } else {
            const auto verdict = budget.take(step.source, kind_t::ordinary, 1, start + step.at);
            EXPECT_EQ(verdict.log, step.log);
            EXPECT_EQ(verdict.began_waiting, step.began_waiting);
        }
        EXPECT_EQ(budget.waiting(), step.waiting);
    }
}

// A run of one source's lines is counted without a lookup; once that source is forgotten, a
// line of its text is looked up again (and finds no room while the table is full).
TEST(VolumeBudget, TheLastSourceIsLookedUpAgainOnceForgotten)
{
    volume_budget_t::limits_t limits;
    limits.per_source = {allowance_t{1, 1000}, allowance_t{1, 1000}};
    limits.window = 10s;
    limits.sources = 1;
    volume_budget_t budget(limits);
    struct step_t {
        const char* source;
        volume_budget_t::clock::duration at;
        bool log;
        std::uint64_t left_out;
    } const steps[] = {
        {"a", 0s, true, 0},   {"a", 1s, false, 0}, // the same source again: past its line
        {"b", 20s, true, 0},                       // the table is full: "a", over, is forgotten
        {"a", 20s, true, 1},                       // no room: the shared budget, with what "a" left out
        {"b", 21s, false, 0},                      // "b" is still held
        {"a", 21s, false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.source) + " at " + std::to_string(step.at / 1s));
        const auto verdict = budget.take(step.source, kind_t::ordinary, 1, start + step.at);
        EXPECT_EQ(verdict.log, step.log);
        EXPECT_EQ(verdict.left_out, step.left_out);
    }
    EXPECT_EQ(budget.sources_held(), 1u);
}

// A run of one source's lines ends where a line of the whole way would: at its bytes (the line
// that reaches them still goes), at the cap of all sources, and at the end of either window (that
// of all sources first), after which the source's count comes first and a new window begins.
TEST(VolumeBudget, ARunOfOneSourceEndsAtEachLimit)
{
    volume_budget_t::limits_t limits;
    limits.per_source = {allowance_t{100, 100}, allowance_t{100, 100}};
    limits.all_sources = {allowance_t{6, 100000}, allowance_t{100, 100000}};
    limits.window = 10s;
    volume_budget_t budget(limits);
    struct step_t {
        const char* source;
        volume_budget_t::clock::duration at;
        std::size_t bytes;
        bool log;
        std::uint64_t left_out;
    } const steps[] = {
        {"a", 0s, 10, true, 0},  {"a", 1s, 40, true, 0}, {"a", 1s, 49, true, 0}, // 99 bytes
        {"a", 1s, 5, true, 0},                                                   // under its bytes until now
        {"a", 1s, 1, false, 0},                                                  // past its bytes
        {"b", 2s, 1, true, 0},                                                   // the fifth line of all
        {"b", 10s, 1, true, 0}, // the window of all sources is over before its own: a new one
        {"b", 10s, 1, true, 0},  {"b", 10s, 1, true, 0}, {"b", 10s, 1, true, 0},
        {"b", 10s, 1, true, 0},  {"b", 10s, 1, true, 0}, // the sixth line of all in it
        {"b", 10s, 1, false, 0},                         // past the cap of all sources
        {"b", 20s, 1, true, 1},                          // both windows over
        {"b", 21s, 1, true, 0},  {"b", 30s, 1, true, 0}, // over again, with lines left
        {"b", 30s, 90, true, 0}, {"b", 30s, 9, true, 0}, // 100 bytes in the new window
        {"b", 30s, 1, false, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.source) + " at " + std::to_string(step.at / 1s));
        const auto verdict = budget.take(step.source, kind_t::ordinary, step.bytes, start + step.at);
        EXPECT_EQ(verdict.log, step.log);
        EXPECT_EQ(verdict.left_out, step.left_out);
    }
    EXPECT_EQ(text(budget.take_due(start + 50s)), "a 1/1, b 1/1");
}
