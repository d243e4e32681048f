// Minimal file-check client and scanner: no daemon is looked for and no scan runs yet.
#include "scan/quarrox.hpp"
#include "scan/scanner.hpp"

std::shared_ptr<ov_quarrox_t> ov_quarrox_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_quarrox_t>(new ov_quarrox_t(agent));
}
ov_quarrox_t::ov_quarrox_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_quarrox_t::~ov_quarrox_t() = default;
void ov_quarrox_t::configure(bool) {}

std::shared_ptr<ov_scanner_t> ov_scanner_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_scanner_t>(new ov_scanner_t(agent));
}
ov_scanner_t::ov_scanner_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_scanner_t::~ov_scanner_t() = default;
void ov_scanner_t::stop() {}
