// The server traits: the five code tables row by row in both directions and in their stored
// order, their selection by platform and switch, the mesh daemon's codes, and the switch kept in
// the state cache across restarts.
#include <ov/connector/server_connection.hpp>
#include <ov/connector/server_traits.hpp>

#include <runtime/sys/sysinfo_os.hpp>

#include "state_cache_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

// The columns of the table below.
enum column_t { t257, t384, t258, t387, t_default, columns };

// Zero can mark an absent component because no row holds it as a real code. probe_codes still asks
// for 0, and expect_tables then expects the lookup to fail.
constexpr unsigned none = 0;

// One component across the five tables. The initialisers are positional, so they must follow the
// order of column_t: in the APP_GAVROD row 143 belongs to t257, 141 to t387 and 142 to t_default.
struct row_t {
    zl::Application app;
    std::array<unsigned, columns> codes; // none: the table lacks the component
};

// Component identifier -> server code, per table.
const std::vector<row_t> rows{
    {zl::APP_SETROND, {130, 133, 136, 140, 140}},
    {zl::APP_OVSCAN, {62, 62, 62, 107, 107}},
    {zl::APP_QUARROX, {129, 132, 135, 139, 139}},
    {zl::APP_GAVROD, {143, none, none, 141, 142}},
    {zl::APP_ICAPD, {49, 51, 50, none, none}},
    {zl::APP_MAC_GUI, {none, none, none, 101, 109}},
    {zl::APP_MAC_SKARN, {none, none, none, 106, 113}},
    {zl::APP_LINUX_GUI, {7, none, none, none, none}},
    {zl::APP_LINUX_NSS, {108, none, none, none, none}},
    {zl::APP_LINUX_SKARN, {61, none, none, none, none}},
    {zl::APP_VORREL, {128, 131, 134, 138, 138}},
    {zl::APP_SMB_SKARN, {110, 111, 112, none, none}},
    {zl::APP_BRANNIC, {40, 44, 43, none, none}},
    {zl::APP_COMMAND_LINE_TOOL, {3, 3, 3, 3, 3}},
    {zl::APP_LOTUS, {27, 27, 27, 27, 27}},
};

// The components in each table's stored order.
const std::array<std::vector<unsigned>, columns> stored_order{{
    {1, 400, 3, 41, 21, 200, 202, 201, 2, 40, 42, 300, 60},
    {1, 400, 3, 21, 2, 40, 42, 300, 60},
    {1, 400, 3, 21, 2, 40, 42, 300, 60},
    {1, 400, 3, 41, 100, 102, 2, 300, 60},
    {1, 400, 3, 41, 100, 102, 2, 300, 60},
}};

// A platform word and the table chosen for a server that does not merge and for one that does.
struct platform_t {
    const char* name;
    // The upper half selects the platform and the lower bits are flags: 0x01010000 >> 16 is 257.
    std::uint32_t os_code;
    // Also the column expected for statistics codes, whichever way the switch stands.
    column_t unmerged;
    column_t merged;
};

// Only 384 and 258 depend on the switch: merged, they take the table of 257. The bit 31 row is the
// word 0x81020000, which must still select 258.
const std::vector<platform_t> platforms{
    {"Linux", 0x01010000, t257, t257},
    {"257 with low flags", (257u << 16) | 0x80 | 0x1, t257, t257}, // the flag matters for 387 only
    {"384", 384u << 16, t384, t257},
    {"258", 258u << 16, t258, t257},
    {"387", (387u << 16) | 0x7f, t387, t387},
    {"387 with bit 0x80", (387u << 16) | 0x80, t_default, t_default},
    {"bit 31 kept out of the platform", 0x80000000u | (258u << 16), t258, t257},
    {"unknown", 999u << 16, t_default, t_default},
    {"zero", 0, t_default, t_default},
};

// Every code some table holds, plus codes no table holds.
std::set<unsigned> probe_codes()
{
    // Codes that must not be found. 155 and 156 are the mesh daemon's, which the reverse lookup
    // does not list; 0 and 0xffffffff are the ends of the range.
    std::set<unsigned> codes{0, 1, 52, 155, 156, 1000, 0xffffffffu};
    for (const auto& row : rows)
        for (unsigned code : row.codes)
            if (code != none)
                codes.insert(code);
    return codes;
}

// A value outside the tables, preset before a lookup, so that a failed lookup which still writes
// its output is noticed.
constexpr unsigned untouched = 4242;
constexpr auto untouched_app = static_cast<zl::Application>(4343);

// Checks the traits' statistics and configuration lookups against two columns of the table.
void expect_tables(const server_traits_t& traits, column_t stat, column_t config)
{
    // Forward direction. For APP_GAVROD under t384 the row holds none, so the call must return
    // false and leave 4242 in place; under t257 it must return true and give 143.
    for (const auto& row : rows) {
        SCOPED_TRACE(zl::Application_Name(row.app));
        unsigned code = untouched;
        EXPECT_EQ(traits.stat_app_code(row.app, code), row.codes[stat] != none);
        EXPECT_EQ(code, row.codes[stat] != none ? row.codes[stat] : untouched);
        code = untouched;
        EXPECT_EQ(traits.config_app_code(row.app, code), row.codes[config] != none);
        EXPECT_EQ(code, row.codes[config] != none ? row.codes[config] : untouched);
    }
    for (unsigned code : probe_codes()) {
        SCOPED_TRACE(code);
        auto expected = untouched_app;
        // Codes do not repeat within a column, so the first match is the only one. Without the
        // test against none, probing 0 would match the first row that lacks the component.
        for (const auto& row : rows)
            if (row.codes[config] == code && code != none && expected == untouched_app)
                expected = row.app;
        zl::Application app = untouched_app;
        EXPECT_EQ(traits.listed_config_app_code(code, app), expected != untouched_app);
        EXPECT_EQ(app, expected);
    }
    // Components that no table holds.
    for (auto app : {zl::APP_LINUX_FIREWALL, static_cast<zl::Application>(0), static_cast<zl::Application>(99999)}) {
        unsigned code = untouched;
        EXPECT_FALSE(traits.stat_app_code(app, code));
        EXPECT_FALSE(traits.config_app_code(app, code));
        EXPECT_EQ(code, untouched);
    }
}

// What the server is pretended to say about the mesh. The fixture's instance is read through
// references, so a test can change it while a traits object is alive.
struct mesh_t {
    bool supported = false;
    std::uint32_t code = 156;
};

// The callbacks hold references, so the cache and the mesh state must outlive the traits built
// from these links.
server_traits_links_t links(connector_test::state_cache_t& cache, std::uint32_t os_code, mesh_t& mesh)
{
    server_traits_links_t l;
    // The store is looked up on each call, since reopen replaces the manager that owns it. The
    // return type is spelled out because a deduced one would drop the reference.
    l.store = [&cache]() -> ov::cache::store_t& { return cache.store(); };
    l.server_supports_mesh = [&mesh] { return mesh.supported; };
    l.mesh_component_code = [&mesh] { return mesh.code; };
    l.os_code = os_code;
    return l;
}

class ServerTraits : public ::testing::Test {
protected:
    connector_test::state_cache_t cache_;
    mesh_t mesh_;
};

// Walks each stored table and checks its pairs against rows; comparing the collected order at the
// end also catches missing, extra or repeated entries.
TEST_F(ServerTraits, TablesHoldTheirPairsInStoredOrder)
{
    // One platform word per column, in the order of column_t; 0 is an unknown platform and gives
    // the default table. The switch is passed as false below, because merged, 384 and 258 would
    // both yield the table of 257.
    const std::array<std::uint32_t, columns> words{257u << 16, 384u << 16, 258u << 16, 387u << 16, 0};
    for (int column = 0; column < columns; ++column) {
        SCOPED_TRACE(column);
        const auto& table = server_traits_t::table_for(words[column], false);
        std::vector<unsigned> order;
        for (const auto& [code, app] : table) {
            order.push_back(static_cast<unsigned>(app));
            // The init-capture is needed because a lambda cannot capture a structured binding
            // before C++20.
            const auto row =
                std::find_if(rows.begin(), rows.end(), [app = app](const row_t& r) { return r.app == app; });
            // Must stop the test on failure, as the next line dereferences the iterator.
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(code, row->codes[column]);
        }
        EXPECT_EQ(order, stored_order[column]);
    }
}

// Takes each platform through the initial merged state, then unmerged, then merged again. update
// returns true here because each call flips the switch.
TEST_F(ServerTraits, PlatformAndSwitchSelectTheTables)
{
    for (const auto& platform : platforms) {
        SCOPED_TRACE(platform.name);
        server_traits_t traits(links(cache_, platform.os_code, mesh_));
        EXPECT_TRUE(traits.merged_unix_apps());
        // Statistics always as for a server that does not merge.
        expect_tables(traits, platform.unmerged, platform.merged);
        EXPECT_TRUE(traits.update(false));
        expect_tables(traits, platform.unmerged, platform.unmerged);
        EXPECT_TRUE(traits.update(true));
        expect_tables(traits, platform.unmerged, platform.merged);
    }
}

TEST_F(ServerTraits, TheTraitsOfThisHostAreThoseOfLinux)
{
    EXPECT_EQ(runtime::sysinfo::os_info().code >> 16, 257u);
    server_traits_t traits(links(cache_, runtime::sysinfo::os_info().code, mesh_));
    expect_tables(traits, t257, t257);
    zl::Application app = untouched_app;
    EXPECT_TRUE(traits.listed_config_app_code(27, app));
    EXPECT_EQ(app, zl::APP_LOTUS);
    // app still holds APP_LOTUS from the lookup before, so this also shows that a successful
    // lookup overwrites its output.
    EXPECT_TRUE(traits.listed_config_app_code(3, app));
    EXPECT_EQ(app, zl::APP_COMMAND_LINE_TOOL);
}

// With support, statistics pass on the server's mesh code while configuration answers 156
// regardless: a server code of 155 gives 155 and 156. Without support both lookups fail and leave
// their outputs alone.
TEST_F(ServerTraits, TheMeshDaemonIsAnsweredOnlyForAServerThatSupportsTheMesh)
{
    server_traits_t traits(links(cache_, 0x01010000, mesh_));
    struct case_t {
        bool supported;
        std::uint32_t mesh_code;
        bool answered;
        unsigned stat, config;
    };
    for (const case_t& c :
         {case_t{false, 155, false, untouched, untouched}, case_t{false, 156, false, untouched, untouched},
          case_t{true, 155, true, 155, 156}, case_t{true, 156, true, 156, 156}}) {
        SCOPED_TRACE(std::to_string(c.supported) + " " + std::to_string(c.mesh_code));
        // Seen by the existing traits through the reference in links, so one object serves all the
        // cases.
        mesh_ = {c.supported, c.mesh_code};
        unsigned stat = untouched, config = untouched;
        EXPECT_EQ(traits.stat_app_code(zl::APP_LATTOR, stat), c.answered);
        EXPECT_EQ(traits.config_app_code(zl::APP_LATTOR, config), c.answered);
        EXPECT_EQ(stat, c.stat);
        EXPECT_EQ(config, c.config);
        // The reverse lookup has no special case.
        zl::Application app = untouched_app;
        EXPECT_FALSE(traits.listed_config_app_code(156, app));
        EXPECT_FALSE(traits.listed_config_app_code(155, app));
        EXPECT_EQ(app, untouched_app);
    }
}

// With no section stored, reload writes the current value, true, and returns false since the
// switch itself did not move.
TEST_F(ServerTraits, FirstRunStoresTheSwitchWithoutReportingAChange)
{
    server_traits_t traits(links(cache_, 384u << 16, mesh_));
    ASSERT_FALSE(cache_.store().state()->has_server_traits());
    EXPECT_FALSE(traits.reload());
    EXPECT_TRUE(cache_.store().state()->server_traits().merged_unix_apps());
    // Reading again from disk shows that reload saved the section and did not just set it in
    // memory.
    cache_.reopen();
    ASSERT_TRUE(cache_.store().state()->has_server_traits());
    EXPECT_TRUE(cache_.store().state()->server_traits().merged_unix_apps());
    EXPECT_NE(cache_.decoded().find("server_traits {\n  merged_unix_apps: true\n}"), std::string::npos)
        << cache_.decoded();
}

TEST_F(ServerTraits, AnOlderServerChangesTheSwitchAndARestartTakesItBack)
{
    {
        server_traits_t traits(links(cache_, 384u << 16, mesh_));
        EXPECT_FALSE(traits.reload());
        EXPECT_FALSE(traits.update(true)); // a 3.12 server: nothing changes
        EXPECT_TRUE(traits.update(false)); // an older one: stored
        expect_tables(traits, t384, t384);
        EXPECT_FALSE(traits.update(false));
    }
    // The first traits object is already destroyed here, as after a real restart.
    cache_.reopen();
    EXPECT_NE(cache_.decoded().find("server_traits {\n  merged_unix_apps: false\n}"), std::string::npos)
        << cache_.decoded();
    server_traits_t traits(links(cache_, 384u << 16, mesh_));
    // Construction does not read the cache: the switch starts as merged, so 384 still uses the
    // table of 257 until reload takes the stored false.
    expect_tables(traits, t384, t257);
    EXPECT_TRUE(traits.reload());
    EXPECT_FALSE(traits.merged_unix_apps());
    expect_tables(traits, t384, t384);
    EXPECT_FALSE(traits.reload());
}

// Both columns are t257 here, so the lookups cannot show the change; only the return value and the
// stored section do.
TEST_F(ServerTraits, OnLinuxTheSwitchIsStoredThoughTheTablesStayTheSame)
{
    server_traits_t traits(links(cache_, 0x01010000, mesh_));
    EXPECT_TRUE(traits.update(false));
    expect_tables(traits, t257, t257);
    EXPECT_FALSE(cache_.store().state()->server_traits().merged_unix_apps());
    cache_.reopen();
    EXPECT_FALSE(cache_.store().state()->server_traits().merged_unix_apps());
}

TEST_F(ServerTraits, AStoredSectionWithoutTheSwitchReadsAsUnmerged)
{
    // Creates the section with its field unset. reload then takes the reading path, and the unset
    // field reads as false, which differs from the initial true and counts as a change.
    cache_.store().state()->mutable_server_traits();
    cache_.store().save();
    server_traits_t traits(links(cache_, 258u << 16, mesh_));
    EXPECT_TRUE(traits.reload());
    expect_tables(traits, t258, t258);
    EXPECT_FALSE(cache_.store().state()->server_traits().has_merged_unix_apps()); // only read
}

TEST_F(ServerTraits, AFailedSaveIsRaised)
{
    server_traits_t traits(links(cache_, 384u << 16, mesh_));
    cache_.store().state()->mutable_scheduler(); // incomplete: every save fails
    // No traits section exists yet, so reload has to save and meets the failure.
    EXPECT_THROW(traits.reload(), boost::system::system_error);
    EXPECT_THROW(traits.update(false), boost::system::system_error);
    // The switch changed in memory; the section now holds it and reloading saves nothing.
    EXPECT_FALSE(traits.merged_unix_apps());
    // Returns false without throwing; any attempt to save would still fail here.
    EXPECT_FALSE(traits.reload());
}

} // namespace
