// Minimal logon watcher: it polls nothing yet.
#include <ov/hostwatch/logon_watcher.hpp>

ov_logon_watcher_t::ov_logon_watcher_t(ov_inventory_t& agent, std::chrono::seconds period)
    : agent_(&agent), period_(period)
{
}
ov_logon_watcher_t::~ov_logon_watcher_t() = default;
void ov_logon_watcher_t::report_all_logged_off() {}
