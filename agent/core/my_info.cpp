// Minimal status publisher: keeps the agent runnable until the publisher proper replaces it.
#include "core/my_info.hpp"

ov_my_info_t::ov_my_info_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_my_info_t::~ov_my_info_t() = default;

void ov_my_info_t::set_connecting(const std::string&) {}
void ov_my_info_t::set_pending(const std::string&) {}
void ov_my_info_t::set_accepted(const std::string&) {}
void ov_my_info_t::log_connecting(const std::string&) {}
void ov_my_info_t::log_connected(const std::string&) {}
void ov_my_info_t::log_error(const std::string&, zl::OVError) {}
void ov_my_info_t::log_paused(const std::string&, std::uint32_t) {}
void ov_my_info_t::add_log(const zl::OVLog&) {}
void ov_my_info_t::schedule_publish() {}
