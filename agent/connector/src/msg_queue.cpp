// Minimal report queue: it takes its settings and stops without sending anything.
#include <ov/connector/msg_queue.hpp>

boost::shared_ptr<msg_queue_t> msg_queue_t::create(ov_inventory_t& agent)
{
    return boost::shared_ptr<msg_queue_t>(new msg_queue_t(agent));
}
msg_queue_t::msg_queue_t(ov_inventory_t& agent) : agent_(&agent) {}
msg_queue_t::~msg_queue_t() = default;
void msg_queue_t::connect_signals() {}
void msg_queue_t::configure(bool) {}
void msg_queue_t::stop() { stopping_ = true; }
void msg_queue_t::add_jobx(bool, const std::string&, const std::string&, const std::string&) {}
