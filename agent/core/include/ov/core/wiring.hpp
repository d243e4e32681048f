#pragma once
// The components that the agent object makes from itself: each is given what it uses of the
// others as its links, filled by agent/core/src/wire_*.cpp, so that no component library knows
// the agent object. The tests make components of a test's agent object the same way.

#include <ov/core/inventory.hpp>

#include <chrono>
#include <memory>

struct server_traits_links_t;

namespace ov::core {

// The server traits' links of the agent: its state cache, its mesh manager and the runtime's
// operating-system description.
server_traits_links_t server_traits_links(ov_inventory_t& agent);
std::shared_ptr<ov_server_connection_t> make_server_connection(ov_inventory_t& agent);
// The report queue over the agent's state cache and server connection.
boost::shared_ptr<msg_queue_t> make_msg_queue(ov_inventory_t& agent);

std::unique_ptr<ov::conf::manager_t> make_conf_manager(ov_inventory_t& agent);
// Subscribes the configuration manager to the server connection's events and the
// configuration daemon's user configuration.
void connect_conf_manager(ov_inventory_t& agent, ov::conf::manager_t& conf);

std::unique_ptr<ov_cert_manager_t> make_cert_manager(ov_inventory_t& agent);
std::unique_ptr<ov_mesh_manager_t> make_mesh_manager(ov_inventory_t& agent);
// Subscribes the mesh manager to the server connection's connected signal and the
// configuration daemon's application information.
void connect_mesh_manager(ov_inventory_t& agent, ov_mesh_manager_t& mesh);
std::unique_ptr<ov::sysinfo::collector_t> make_sysinfo_collector(ov_inventory_t& agent);
// The watcher polls every period and follows the server connection's connected and
// disconnected signals.
std::unique_ptr<ov_logon_watcher_t> make_logon_watcher(ov_inventory_t& agent, std::chrono::seconds period);

std::shared_ptr<ov_quarrox_t> make_quarrox(ov_inventory_t& agent);
std::shared_ptr<ov_scanner_t> make_scanner(ov_inventory_t& agent);

boost::shared_ptr<scheduler_t> make_scheduler(ov_inventory_t& agent);

std::unique_ptr<ov::stat::manager_t> make_stat_manager(ov_inventory_t& agent);
// Subscribes the statistics to the server connection, the configuration daemon's link, the
// file-check client and the mesh manager.
void connect_stat_manager(ov_inventory_t& agent, ov::stat::manager_t& stat);

std::shared_ptr<ov::update::updater_t> make_updater(ov_inventory_t& agent);
// The state report at every connection, the permission from the daemon's update information.
void connect_updater(ov_inventory_t& agent, ov::update::updater_t& updater);

} // namespace ov::core
