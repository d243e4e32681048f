// Minimal scheduler: no jobs yet.
#include <ov/scheduler/scheduler.hpp>

boost::shared_ptr<scheduler_t> scheduler_t::create(ov_inventory_t& agent)
{
    return boost::shared_ptr<scheduler_t>(new scheduler_t(agent));
}
scheduler_t::scheduler_t(ov_inventory_t& agent) : agent_(&agent) {}
scheduler_t::~scheduler_t() = default;
void scheduler_t::configure(bool) {}
void scheduler_t::stop() { stopping_ = true; }
