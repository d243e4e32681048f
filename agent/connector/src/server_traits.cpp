/*
 * Translates between components and the numeric codes used for the platform in os_code. Two tables
 * are kept: the one for stat codes ignores the merged flag, while the one for configuration codes
 * can switch to the Linux table. update() and reload() both change the flag and rebuild the
 * tables, but update() writes it to the cache store and reload() takes it from there. The
 * constructor uses the flag's initial value, so a stored one counts only after reload().
 * APP_LATTOR is in no table and gets its code separately.
 */
#include <ov/connector/server_traits.hpp>

#include <ov/cache/store.hpp>
#include <ov/hostwatch/mesh_manager.hpp>

#include <utility>

namespace {

using ov::conf::code_table_t;

// The platforms' tables (server code, component), each in the order the server's lists use.
const code_table_t& linux_table()
{
    static const code_table_t table{
        {130, zl::APP_SETROND}, {62, zl::APP_OVSCAN},     {129, zl::APP_QUARROX},   {143, zl::APP_GAVROD},
        {49, zl::APP_ICAPD},    {7, zl::APP_LINUX_GUI},   {108, zl::APP_LINUX_NSS}, {61, zl::APP_LINUX_SKARN},
        {128, zl::APP_VORREL},  {110, zl::APP_SMB_SKARN}, {40, zl::APP_BRANNIC},    {3, zl::APP_COMMAND_LINE_TOOL},
        {27, zl::APP_LOTUS},
    };
    return table;
}

// The same component can have another code here than on Linux: APP_QUARROX is 132 and not 129,
// while APP_OVSCAN is 62 in both.
const code_table_t& table_384()
{
    static const code_table_t table{
        {133, zl::APP_SETROND}, {62, zl::APP_OVSCAN},           {132, zl::APP_QUARROX},
        {51, zl::APP_ICAPD},    {131, zl::APP_VORREL},          {111, zl::APP_SMB_SKARN},
        {44, zl::APP_BRANNIC},  {3, zl::APP_COMMAND_LINE_TOOL}, {27, zl::APP_LOTUS},
    };
    return table;
}

const code_table_t& table_258()
{
    static const code_table_t table{
        {136, zl::APP_SETROND}, {62, zl::APP_OVSCAN},           {135, zl::APP_QUARROX},
        {50, zl::APP_ICAPD},    {134, zl::APP_VORREL},          {112, zl::APP_SMB_SKARN},
        {43, zl::APP_BRANNIC},  {3, zl::APP_COMMAND_LINE_TOOL}, {27, zl::APP_LOTUS},
    };
    return table;
}

const code_table_t& table_387()
{
    static const code_table_t table{
        {140, zl::APP_SETROND}, {107, zl::APP_OVSCAN},          {139, zl::APP_QUARROX},
        {141, zl::APP_GAVROD},  {101, zl::APP_MAC_GUI},         {106, zl::APP_MAC_SKARN},
        {138, zl::APP_VORREL},  {3, zl::APP_COMMAND_LINE_TOOL}, {27, zl::APP_LOTUS},
    };
    return table;
}

// Differs from table_387() in three codes: APP_GAVROD is 142 and not 141, APP_MAC_GUI 109 and not
// 101, APP_MAC_SKARN 113 and not 106. It also serves platforms that table_for() does not know.
const code_table_t& default_table()
{
    static const code_table_t table{
        {140, zl::APP_SETROND}, {107, zl::APP_OVSCAN},          {139, zl::APP_QUARROX},
        {142, zl::APP_GAVROD},  {109, zl::APP_MAC_GUI},         {113, zl::APP_MAC_SKARN},
        {138, zl::APP_VORREL},  {3, zl::APP_COMMAND_LINE_TOOL}, {27, zl::APP_LOTUS},
    };
    return table;
}

} // namespace

server_traits_t::server_traits_t(server_traits_links_t links) : links_(std::move(links)) { rebuild(); }

// For example, 0x01010000 shifted right by 16 gives 0x101, which is 257, the Linux table. The
// merged flag matters only for 384 and 258.
const code_table_t& server_traits_t::table_for(std::uint32_t os_code, bool merged)
{
    // The platform sits in bits 16 to 30; bit 0x80 sets one kind of 387 apart.
    switch ((os_code >> 16) & 0x7fff) {
    case 257:
        return linux_table();
    case 384:
        return merged ? linux_table() : table_384();
    case 258:
        return merged ? linux_table() : table_258();
    case 387:
        if ((os_code & 0x80) == 0)
            return table_387();
        break;
    default:
        break;
    }
    return default_table();
}

// Has to follow each change of the flag, because the lookups read the chosen tables and not the
// flag itself.
void server_traits_t::rebuild()
{
    stat_table_ = table_for(links_.os_code, false);
    config_table_ = table_for(links_.os_code, merged_unix_apps_);
}

// Returns false, with the code left alone, when the server does not support the mesh.
bool server_traits_t::stat_app_code(zl::Application app, unsigned& code) const
{
    if (app == zl::APP_LATTOR) {
        if (!links_.server_supports_mesh())
            return false;
        code = links_.mesh_component_code();
        return true;
    }
    return ov::conf::find_code(stat_table_, app, code);
}

// Unlike stat_app_code(), it gives the mesh a fixed section number and not the code supplied by
// the links.
bool server_traits_t::config_app_code(zl::Application app, unsigned& code) const
{
    if (app == zl::APP_LATTOR) {
        if (!links_.server_supports_mesh())
            return false;
        code = ov_mesh_manager_t::mesh_section;
        return true;
    }
    return ov::conf::find_code(config_table_, app, code);
}

// Searches the table alone, so the mesh section is not resolved to APP_LATTOR here.
bool server_traits_t::listed_config_app_code(unsigned code, zl::Application& app) const
{
    return ov::conf::find_app(config_table_, code, app);
}

// Returns true only when the flag really changed; a repeated value costs neither a rebuild nor a
// write to the store.
bool server_traits_t::update(bool merged)
{
    if (merged == merged_unix_apps_)
        return false;
    merged_unix_apps_ = merged;
    rebuild();
    save();
    return true;
}

bool server_traits_t::reload()
{
    ov::cache::State* state = links_.store().state();
    // With nothing stored yet, the current value is written as the starting point, and false is
    // returned because the tables stay as they are.
    if (!state->has_server_traits()) {
        save();
        return false;
    }
    const bool stored = state->server_traits().merged_unix_apps();
    if (stored == merged_unix_apps_)
        return false;
    merged_unix_apps_ = stored;
    rebuild();
    return true;
}

void server_traits_t::save()
{
    ov::cache::store_t& store = links_.store();
    ov::cache::ServerTraits traits;
    traits.set_merged_unix_apps(merged_unix_apps_);
    // Merging changes only the fields set in traits, so other stored server traits are kept.
    store.state()->mutable_server_traits()->MergeFrom(traits);
    store.save();
}
