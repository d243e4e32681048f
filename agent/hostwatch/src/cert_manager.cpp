// Minimal certificate manager: it checks no certificate yet.
#include <ov/hostwatch/cert_manager.hpp>

ov_cert_manager_t::ov_cert_manager_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_cert_manager_t::~ov_cert_manager_t() = default;
void ov_cert_manager_t::apply_configuration(bool) {}
void ov_cert_manager_t::check_ca_file(const std::string&) {}
void ov_cert_manager_t::check_certificate(bool) {}
