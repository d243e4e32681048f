// Minimal system information collector: it runs no support script yet.
#include <ov/stat/collector.hpp>

namespace ov::sysinfo {
collector_t::collector_t(::ov_inventory_t& agent) : agent_(&agent) {}
collector_t::~collector_t() = default;
void collector_t::connect_signals() {}
void collector_t::apply_configuration(bool) {}
} // namespace ov::sysinfo
