// Minimal discovery responder: it takes its settings and answers nothing yet.
#include <ov/connector/discovery.hpp>

std::shared_ptr<ov_discovery_t> ov_discovery_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_discovery_t>(new ov_discovery_t(agent));
}
ov_discovery_t::ov_discovery_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_discovery_t::~ov_discovery_t() = default;
void ov_discovery_t::configure(bool) {}
