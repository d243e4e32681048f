// Minimal scanner: no scan runs yet.
#include <ov/scan/scanner.hpp>

std::shared_ptr<ov_scanner_t> ov_scanner_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_scanner_t>(new ov_scanner_t(agent));
}
ov_scanner_t::ov_scanner_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_scanner_t::~ov_scanner_t() = default;
void ov_scanner_t::stop() {}
