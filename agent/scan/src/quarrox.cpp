// Minimal file-check client: no daemon is looked for yet.
#include <ov/scan/quarrox.hpp>

std::shared_ptr<ov_quarrox_t> ov_quarrox_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_quarrox_t>(new ov_quarrox_t(agent));
}
ov_quarrox_t::ov_quarrox_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_quarrox_t::~ov_quarrox_t() = default;
void ov_quarrox_t::configure(bool) {}
