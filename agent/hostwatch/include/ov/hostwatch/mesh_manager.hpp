#pragma once
// The mesh manager: the station's role in the mesh (kept in the state cache), the server's
// orders to join or leave the mesh, and the reports of the mesh daemon on this host (its start
// and end as a component, and the station it links to).
//
// Event-loop thread only: configuration passes, the configuration manager, the updater and
// the slots of the connected and application-information signals.

#include <ov/utils/signal.hpp>

#include <application.pb.h>
#include <cache.pb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ov::cache {
class store_t;
}

// What the mesh manager reaches of its neighbours.
struct ov_mesh_links_t {
    std::function<bool()> mesh_server;                        // the agent setting mesh_server
    std::function<ov::cache::store_t&()> store;               // the state cache
    std::function<bool()> is_connected;                       // logged in to the server
    std::function<bool(unsigned, unsigned)> version_at_least; // the negotiated protocol version
    std::function<void()> reconnect;                          // the server connection's reconnect
    std::function<void(bool, std::string)> set_use_mesh;      // Root.UseMesh and the uplink address
    std::function<void()> force_base_update;                  // the updater: the virus bases only
    // CSTART (pid, component kind, code, user, second text), CEND (pid), STATIONLINK.
    std::function<void(std::uint32_t, unsigned, std::uint32_t, const std::string&, const std::string&)> send_c_start;
    std::function<void(std::uint32_t)> send_c_end;
    std::function<void(const std::string&, bool)> send_station_link;
};

class ov_mesh_manager_t {
public:
    // The component codes of the mesh daemon: on a mesh server, and on every other station.
    static constexpr std::uint32_t master_component_code = 155;
    static constexpr std::uint32_t component_code_default = 156;
    // The server's mesh configuration section.
    static constexpr unsigned mesh_section = 156;

    explicit ov_mesh_manager_t(ov_mesh_links_t links);
    ~ov_mesh_manager_t();
    ov_mesh_manager_t(const ov_mesh_manager_t&) = delete;
    ov_mesh_manager_t& operator=(const ov_mesh_manager_t&) = delete;

    // Only the first time: the mode from the settings (mesh master) or the state cache.
    void apply_configuration(bool first_time);
    // The server's mesh section: MESH_SLAVE to join the mesh through the uplink address,
    // REGULAR to leave it (the mesh use is switched off after the next installed update).
    void set_mesh_config(ov::cache::OVMeshMode mode, const std::string& uplink);
    void on_updates_received();
    // Every successful connection to the server.
    void on_connected();
    // One element of the configuration daemon's application information.
    void on_app_info(const zl::AppInfo& info);

    // The current mesh mode; INVALID_MESH_MODE until the first configuration.
    ov::cache::OVMeshMode mode() const noexcept { return mode_; }
    bool server_supports_mesh() const;
    std::uint32_t component_code() const noexcept;

    // True when the station becomes a mesh slave, false when the mesh use is switched off.
    ov_signal_t<void(bool)> mesh_slave_signal;

private:
    void run_when_connected(std::function<void()> action);
    void send_c_start();
    void send_c_end();
    void send_station_link();
    void report_link(bool force);
    // Writes the mode into the state cache's connection settings; raises the store's failure.
    void store_mode();

    ov_mesh_links_t links_;
    ov::cache::OVMeshMode mode_ = ov::cache::INVALID_MESH_MODE;
    bool waiting_for_updates_ = false;
    std::string link_id_;
    bool has_link_ = false;
    bool reported_has_link_ = false;
    std::string reported_link_id_;
    std::int32_t lattor_pid_ = 0;
    bool connected_once_ = false;
    std::vector<std::function<void()>> deferred_;
};
