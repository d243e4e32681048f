// Minimal configuration manager: nothing is converted or forwarded yet.
#include "conf/manager.hpp"

namespace ov::conf {

manager_t::manager_t(::ov_inventory_t& agent) : agent_(&agent) {}
manager_t::~manager_t() = default;
void manager_t::connect_signals() {}
void manager_t::configure(bool) {}
void manager_t::overlay_set_mesh_config(bool, const std::string&) {}

} // namespace ov::conf
