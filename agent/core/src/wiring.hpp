#pragma once
// The components that the agent object makes from itself: each is given what it uses of the
// others as its links, filled here, so that no component library knows the agent object.

#include <boost/shared_ptr.hpp>

#include <memory>

class ov_inventory_t;
class ov_quarrox_t;
class ov_scanner_t;
class scheduler_t;
namespace ov::stat {
class manager_t;
}
namespace ov::update {
class updater_t;
}

namespace ov::core {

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
