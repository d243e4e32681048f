// Minimal updater: no products yet.
#include <ov/update/updater.hpp>

namespace ov::update {

updater_t::updater_t(::ov_inventory_t& agent) : agent_(&agent) {}
updater_t::~updater_t() = default;
void updater_t::connect_signals() {}
void updater_t::apply_configuration(bool) {}

std::shared_ptr<updater_t> make_updater(::ov_inventory_t& agent)
{
    return std::make_shared<updater_t>(agent);
}

} // namespace ov::update
