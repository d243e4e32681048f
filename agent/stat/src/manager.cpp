// Minimal statistics manager: it keeps no statistics yet.
#include <ov/stat/manager.hpp>

namespace ov::stat {
manager_t::manager_t(::ov_inventory_t& agent) : agent_(&agent) {}
manager_t::~manager_t() = default;
void manager_t::connect_signals() {}
void manager_t::apply_configuration(bool) {}
} // namespace ov::stat
