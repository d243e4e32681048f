// Minimal logon watcher, certificate manager and mesh manager.
#include "host/cert_manager.hpp"
#include "host/logon_watcher.hpp"
#include "host/mesh_manager.hpp"

// Gives three host classes whose constructors only store the agent's address, plus the period for
// the logon watcher, and whose other methods have empty bodies. Calls to them return at once: no
// logon is reported, no file is written and no signal is connected. The stored pointer is not
// followed here.
ov_logon_watcher_t::ov_logon_watcher_t(ov_inventory_t& agent, std::chrono::seconds period)
    : agent_(&agent), period_(period)
{
}
ov_logon_watcher_t::~ov_logon_watcher_t() = default;
void ov_logon_watcher_t::report_all_logged_off() {}

ov_cert_manager_t::ov_cert_manager_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_cert_manager_t::~ov_cert_manager_t() = default;
void ov_cert_manager_t::apply_configuration(bool) {}
void ov_cert_manager_t::check_ca_file(const std::string&) {}
void ov_cert_manager_t::check_certificate(bool) {}

ov_mesh_manager_t::ov_mesh_manager_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_mesh_manager_t::~ov_mesh_manager_t() = default;
void ov_mesh_manager_t::connect_signals() {}
void ov_mesh_manager_t::apply_configuration(bool) {}
void ov_mesh_manager_t::set_mesh_config(int, const std::string&) {}
void ov_mesh_manager_t::on_updates_received() {}
