// The start-up hooks of other libraries: each runs once, at its place of the
// start-up order, and the hooks of one place run by rank.
#include <gtest/gtest.h>

#include <string>

#include "runtime/sys/startup.hpp"
#include "runtime/sys/startup_hooks.hpp"

namespace {

// Filled before main by the hooks below: constant-initialised, so the start-up
// may write into it before any static constructor of this file ran.
char g_order[16] = {};
int g_count = 0;

void record(char mark)
{
    if (g_count < static_cast<int>(sizeof g_order) - 1)
        g_order[g_count++] = mark;
}

void proto_late() { record('c'); }
void proto_early() { record('b'); }
void dns() { record('a'); }
void shaper() { record('d'); }

} // namespace

// Registered out of order on purpose: the places and ranks decide.
RUNTIME_STARTUP_HOOK(runtime_test_shaper_hook, runtime::startup::place_t::after_shaper_switches, 0, &shaper)
RUNTIME_STARTUP_HOOK(runtime_test_proto_late_hook, runtime::startup::place_t::after_proto_switches, 7, &proto_late)
RUNTIME_STARTUP_HOOK(runtime_test_dns_hook, runtime::startup::place_t::after_dns_switches, 3, &dns)
RUNTIME_STARTUP_HOOK(runtime_test_proto_early_hook, runtime::startup::place_t::after_proto_switches, 2, &proto_early)

TEST(StartupHooks, RunOnceBeforeMainInPlaceAndRankOrder)
{
    ASSERT_TRUE(runtime::startup::done());
    EXPECT_EQ(std::string(g_order), "abcd");
    // The start-up runs once: running it again adds nothing.
    runtime::startup::run();
    EXPECT_EQ(std::string(g_order), "abcd");
}

TEST(StartupHooks, APlaceWithoutHooksIsPassedBy)
{
    const int before = g_count;
    runtime::startup::run_hooks(runtime::startup::place_t::after_request_switches);
    EXPECT_EQ(g_count, before);
    // Running one place again runs just its hooks, by rank.
    runtime::startup::run_hooks(runtime::startup::place_t::after_proto_switches);
    EXPECT_EQ(std::string(g_order), "abcdbc");
}
