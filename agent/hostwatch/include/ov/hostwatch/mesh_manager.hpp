#pragma once
// The mesh manager: the station's role in the mesh and the server's mesh settings.

#include <cache.pb.h>

#include <string>

class ov_inventory_t;

class ov_mesh_manager_t {
public:
    explicit ov_mesh_manager_t(ov_inventory_t& agent);
    ~ov_mesh_manager_t();

    // Subscribes to the server connection's connection and configuration signals.
    void connect_signals();
    // Applies the mesh role from the settings and stores the mode in the state cache.
    void apply_configuration(bool first_time);
    // The server's mesh settings: mode 2 mesh slave or 1 regular, and the uplink address.
    void set_mesh_config(int mode, const std::string& uplink);
    void on_updates_received();
    // The current mesh mode; INVALID_MESH_MODE until the first configuration.
    ov::cache::OVMeshMode mode() const noexcept { return mode_; }

private:
    ov_inventory_t* agent_;
    ov::cache::OVMeshMode mode_ = ov::cache::INVALID_MESH_MODE;
};
