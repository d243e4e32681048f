#include "runtime/log/line_budget.hpp"

#include <gtest/gtest.h>

#include <string>

using runtime::logging::line_budget_t;
using namespace std::chrono_literals;

namespace {

const line_budget_t::clock::time_point start{std::chrono::hours(1)};

} // namespace

// Each key gets its lines a period; the first line after it says how many were left out.
TEST(LineBudget, AFewLinesAPeriodThenTheCountLeftOut)
{
    line_budget_t budget({3, 60s, 16});
    struct step_t {
        const char* key;
        line_budget_t::clock::duration at;
        bool log;
        std::uint64_t left_out;
    } const steps[] = {
        {"a", 0s, true, 0},   {"a", 1s, true, 0},   {"a", 2s, true, 0},
        {"a", 3s, false, 0},  {"a", 59s, false, 0}, {"b", 59s, true, 0}, // another key has its own budget
        {"a", 60s, true, 2},                                             // the period is over: the count comes first
        {"a", 61s, true, 0},  {"a", 62s, true, 0},  {"a", 63s, false, 0},
        {"a", 200s, true, 1}, {"a", 400s, true, 0}, // nothing left out since
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at / 1s));
        const auto verdict = budget.take(step.key, start + step.at);
        EXPECT_EQ(verdict.log, step.log);
        EXPECT_EQ(verdict.left_out, step.left_out);
    }
}

// However many keys come, the table holds its maximum and the process's lines stay bounded:
// keys that find no room share one budget; keys whose period is over make room.
TEST(LineBudget, KeysHeldAreBounded)
{
    line_budget_t budget({2, 60s, 8});
    std::size_t logged = 0;
    for (int i = 0; i < 10000; ++i)
        logged += budget.take("key " + std::to_string(i), start).log ? 1 : 0;
    EXPECT_EQ(budget.keys_held(), 8u);
    EXPECT_EQ(logged, 8u + 2u);
    // A held key keeps its own budget.
    EXPECT_TRUE(budget.take("key 0", start + 1s).log);
    EXPECT_FALSE(budget.take("key 0", start + 1s).log);
    // Once the period is over, new keys are held again.
    EXPECT_TRUE(budget.take("new", start + 61s).log);
    EXPECT_EQ(budget.keys_held(), 1u);

    // A long key is held by its first bytes.
    const std::string long_key(10000, 'k');
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(budget.take(long_key + std::to_string(i), start + 61s).log);
    EXPECT_FALSE(budget.take(long_key, start + 61s).log);
    EXPECT_EQ(budget.keys_held(), 2u);
}
