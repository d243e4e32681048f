#include <test_support/child_process.hpp>

#include <framework/log.hpp>

#include <runtime/log/peer_scope.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

using budget_t = runtime::logging::volume_budget_t;

// Prints what it receives to standard output, its message hook (the copy to the extra
// descriptor) too.
class print_sink_t : public sx_log_t {
public:
    print_sink_t() : sx_log_t([](const std::string& line) { std::cout << "hook " << line << '\n'; }) {}
    void open() override {}
    void write(int level, const std::string& text) override { std::cout << level << ' ' << text << '\n'; }
    void write_at(const char*, int, const std::string& text) override { std::cout << "at " << text << '\n'; }
    void out_of_memory() noexcept override {}
};

budget_t::limits_t small_budget()
{
    budget_t::limits_t limits;
    limits.per_source = {budget_t::allowance_t{3, 100000}, budget_t::allowance_t{2, 100000}};
    limits.window = std::chrono::milliseconds(100);
    return limits;
}

} // namespace

// Every line passes the budget before any sink sees it, hooks included: a source past its lines
// is cut, the Errors of that source still come, another tag and another peer of the same tag
// have their own budgets, and what was left out is told once the window is over, by the timer's
// call, or at exit for windows still open.
TEST(LogBudget, ASourcePastItIsCountedOnTheTimerAndErrorsAreNotStarved)
{
    const auto r = test_support::run_child([] {
        sx_log_set_sink(std::make_shared<print_sink_t>());
        sx_log_set_budget(small_budget());
        for (int i = 0; i < 6; ++i)
            sx_log_write(SX_LOG_DEBUG, "[Flood] " + std::to_string(i));
        sx_log_write(SX_LOG_ERROR, "[Flood] error 1");
        sx_log_write_at("f.cpp", 1, "[Flood] error 2");
        sx_log_write(SX_LOG_ERROR, "[Flood] error 3");
        sx_log_write(SX_LOG_INFO, "[Other] quiet");
        sx_log_report_left_out();
        std::cout << "-- window over\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sx_log_report_left_out();
        sx_log_report_left_out();
        std::cout << "-- peers\n";
        for (const char* peer : {"uid 1", "uid 2"}) {
            const runtime::logging::peer_scope_t scope(peer);
            for (int i = 0; i < 4; ++i)
                sx_log_write(SX_LOG_NOTICE, "[Client] " + std::string(peer));
        }
        std::cout << "-- exit\n";
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += "0 [Flood] " + std::to_string(i) + "\nhook Debug: [Flood] " + std::to_string(i) + "\n";
    expected += "4 [Flood] error 1\nhook Error: [Flood] error 1\nat [Flood] error 2\n"
                "1 [Other] quiet\nhook Info: [Other] quiet\n"
                "-- window over\n"
                "3 Log budget: 3 lines (123 bytes) left out: [Flood]\n"
                "hook Warning: Log budget: 3 lines (123 bytes) left out: [Flood]\n"
                "4 Log budget: 1 line at Error (47 bytes) left out: [Flood]\n"
                "hook Error: Log budget: 1 line at Error (47 bytes) left out: [Flood]\n"
                "-- peers\n";
    for (const char* peer : {"uid 1", "uid 2"})
        for (int i = 0; i < 3; ++i)
            expected += std::string("2 [Client] ") + peer + "\nhook Notice: [Client] " + peer + "\n";
    expected += "-- exit\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err,
              "Warning: Log budget: 1 line (46 bytes) left out: [Client] uid 1\n"
              "Warning: Log budget: 1 line (46 bytes) left out: [Client] uid 2\n");
}

// The teller of the counts hears when one begins to wait, once until it has told them all, and
// sx_log_report_left_out says whether counts still wait, so that its timer runs only then.
TEST(LogBudget, TheTellerIsNoticedWhenACountBeginsToWait)
{
    const auto r = test_support::run_child([] {
        sx_log_set_sink(std::make_shared<print_sink_t>());
        sx_log_set_budget(small_budget());
        sx_log_set_left_out_notice([] { std::cout << "notice\n"; });
        const auto report = [] {
            const bool waiting = sx_log_report_left_out();
            std::cout << "waiting " << waiting << '\n';
        };
        report();
        for (int i = 0; i < 5; ++i)
            sx_log_write(SX_LOG_DEBUG, "[Flood] " + std::to_string(i));
        sx_log_write(SX_LOG_NOTICE, "[Other] 1");
        report();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        report();
        sx_log_set_left_out_notice({});
        for (int i = 0; i < 5; ++i)
            sx_log_write(SX_LOG_DEBUG, "[Flood] again " + std::to_string(i));
        std::cout << "-- exit\n";
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::string expected = "waiting 0\n";
    for (int i = 0; i < 3; ++i)
        expected += "0 [Flood] " + std::to_string(i) + "\nhook Debug: [Flood] " + std::to_string(i) + "\n";
    expected += "notice\n"
                "2 [Other] 1\nhook Notice: [Other] 1\n"
                "waiting 1\n"
                "3 Log budget: 2 lines (82 bytes) left out: [Flood]\n"
                "hook Warning: Log budget: 2 lines (82 bytes) left out: [Flood]\n"
                "waiting 0\n";
    for (int i = 0; i < 3; ++i)
        expected += "0 [Flood] again " + std::to_string(i) + "\nhook Debug: [Flood] again " + std::to_string(i) + "\n";
    expected += "-- exit\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "Warning: Log budget: 2 lines (94 bytes) left out: [Flood]\n");
}

// The source of a line is its leading tag; a bracket far into the text is no tag.
TEST(LogBudget, TagOfALine)
{
    EXPECT_EQ(sx_log_tag("[Connector] Got new scan request"), "[Connector]");
    EXPECT_EQ(sx_log_tag("[Discovery/Server] udp://127.0.0.1:1: request"), "[Discovery/Server]");
    EXPECT_EQ(sx_log_tag("Writing cache file: \"store\""), "");
    EXPECT_EQ(sx_log_tag("[unclosed"), "");
    EXPECT_EQ(sx_log_tag("[" + std::string(100, 'x') + "] long"), "");
    // A tag has at most 64 bytes, brackets included.
    const std::string longest = "[" + std::string(62, 'x') + "]";
    EXPECT_EQ(sx_log_tag(longest + " text"), longest);
    EXPECT_EQ(sx_log_tag("[" + std::string(63, 'x') + "] text"), "");
    EXPECT_EQ(sx_log_tag("["), "");
    EXPECT_EQ(sx_log_tag("[]"), "[]");
    EXPECT_EQ(sx_log_tag(""), "");
}
