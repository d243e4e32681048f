// Minimal statistics manager and system information collector.
#include "stat/collector.hpp"
#include "stat/manager.hpp"

namespace ov::stat {
manager_t::manager_t(::ov_inventory_t& agent) : agent_(&agent) {}
manager_t::~manager_t() = default;
void manager_t::connect_signals() {}
void manager_t::apply_configuration(bool) {}
} // namespace ov::stat

namespace ov::sysinfo {
collector_t::collector_t(::ov_inventory_t& agent) : agent_(&agent) {}
collector_t::~collector_t() = default;
void collector_t::connect_signals() {}
void collector_t::apply_configuration(bool) {}
} // namespace ov::sysinfo
