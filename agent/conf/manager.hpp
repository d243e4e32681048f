#pragma once
// The configuration manager: converts between the server's configuration and the suite's
// lexical option maps and keeps the configuration overlay sent to the configuration daemon.

#include <string>

class ov_inventory_t;

namespace ov::conf {

class manager_t {
public:
    explicit manager_t(::ov_inventory_t& agent);
    ~manager_t();

    void connect_signals();
    void configure(bool first_time);
    // Applies the mesh switch and uplink address to the overlay and sends the result; raises on failure.
    void overlay_set_mesh_config(bool use_mesh, const std::string& uplink);

private:
    ::ov_inventory_t* agent_;
};

} // namespace ov::conf
