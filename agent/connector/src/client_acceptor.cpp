// Minimal client acceptor: it takes its settings and accepts no client yet.
#include <ov/connector/client_acceptor.hpp>

ov_client_acceptor_t::ov_client_acceptor_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_client_acceptor_t::~ov_client_acceptor_t() = default;
void ov_client_acceptor_t::configure(bool) {}
