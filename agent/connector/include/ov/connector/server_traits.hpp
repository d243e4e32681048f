#pragma once
// The central server's codes of the suite's components. The server knows each component under
// a number of its own, which depends on the platform it believes the station runs and on its
// protocol version; two tables translate: one for statistics (start and end records, the lists
// of installed components, the discovery answer) and one for configuration sections.
//
// The switch that selects the configuration table, whether the server merges the Unix
// platforms' components, is kept in the state cache (section server_traits): a server of
// protocol 3.12 or later merges them, an older one does not.
//
// All calls come from the agent's event-loop thread.

#include <ov/options/server_traits_iface.hpp>

#include <application.pb.h>

#include <cstdint>
#include <functional>

namespace ov::cache {
class store_t;
}

// What the server traits reach of their neighbours.
struct server_traits_links_t {
    std::function<ov::cache::store_t&()> store;         // the state cache
    std::function<bool()> server_supports_mesh;         // the mesh manager: the server is 3.62 or later
    std::function<std::uint32_t()> mesh_component_code; // the mesh manager's statistics code
    std::uint32_t os_code = 0;                          // the first word of the operating-system description
};

class server_traits_t final : public ov::conf::server_traits_iface {
public:
    // Merged, with the tables of the links' operating-system code.
    explicit server_traits_t(server_traits_links_t links);
    server_traits_t(const server_traits_t&) = delete;
    server_traits_t& operator=(const server_traits_t&) = delete;

    // The table of a platform (the operating-system description's first word) for a server
    // that merges the Unix platforms' components or not. Built once, on first use.
    static const ov::conf::code_table_t& table_for(std::uint32_t os_code, bool merged);

    // The server code of a component for statistics; false (code untouched) when the table
    // lacks it. The mesh daemon's code is the mesh manager's, and only on a server that
    // supports the mesh.
    bool stat_app_code(zl::Application app, unsigned& code) const;
    // The server code of a component for configuration; false (code untouched) when the table
    // lacks it. The mesh daemon's is the server's mesh section, on a server that supports the mesh.
    bool config_app_code(zl::Application app, unsigned& code) const override;
    // The component of a configuration code (the first pair that has it); false (app
    // untouched) when none has it.
    bool listed_config_app_code(unsigned code, zl::Application& app) const override;

    // At each successful connection, whether the server merges the Unix platforms'
    // components: a change rebuilds the tables, is stored, and gives true. The store's
    // failure to save is raised.
    bool update(bool merged);
    // At the first configuration: takes the stored switch, true when it changed the tables'
    // selection; without a stored switch stores the current one and gives false. The store's
    // failure to save is raised.
    bool reload();
    // Selects both tables again: statistics as for an unmerging server, configuration by the
    // current switch.
    void rebuild();

    bool merged_unix_apps() const noexcept { return merged_unix_apps_; }

private:
    // Writes the switch into the state cache and saves it.
    void save();

    server_traits_links_t links_;
    bool merged_unix_apps_ = true;
    ov::conf::code_table_t stat_table_;
    ov::conf::code_table_t config_table_;
};
