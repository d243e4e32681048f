// Minimal client acceptor, report queue, discovery responder and messages store: they take
// their settings and stop without doing anything else.
#include "connector/client_acceptor.hpp"
#include "connector/discovery.hpp"
#include "connector/msg_queue.hpp"
#include "connector/server_messages_store.hpp"

ov_client_acceptor_t::ov_client_acceptor_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_client_acceptor_t::~ov_client_acceptor_t() = default;
void ov_client_acceptor_t::configure(bool) {}

boost::shared_ptr<msg_queue_t> msg_queue_t::create(ov_inventory_t& agent)
{
    return boost::shared_ptr<msg_queue_t>(new msg_queue_t(agent));
}
msg_queue_t::msg_queue_t(ov_inventory_t& agent) : agent_(&agent) {}
msg_queue_t::~msg_queue_t() = default;
void msg_queue_t::connect_signals() {}
void msg_queue_t::configure(bool) {}
void msg_queue_t::stop() { stopping_ = true; }

std::shared_ptr<ov_discovery_t> ov_discovery_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_discovery_t>(new ov_discovery_t(agent));
}
ov_discovery_t::ov_discovery_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_discovery_t::~ov_discovery_t() = default;
void ov_discovery_t::configure(bool) {}

ov_server_messages_store_t::ov_server_messages_store_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_server_messages_store_t::~ov_server_messages_store_t() = default;
void ov_server_messages_store_t::configure(bool) {}
