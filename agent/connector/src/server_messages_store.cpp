// Minimal store of the administrator's messages: it takes its settings and keeps nothing yet.
#include <ov/connector/server_messages_store.hpp>

ov_server_messages_store_t::ov_server_messages_store_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_server_messages_store_t::~ov_server_messages_store_t() = default;
void ov_server_messages_store_t::configure(bool) {}
