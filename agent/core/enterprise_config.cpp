// Minimal enterprise settings: no section stored yet, every getter answers its absent value.
#include "core/enterprise_config.hpp"

// Builds the settings object and answers each query with a fixed value: false, 0 or an empty
// string. The setters and configure ignore their arguments, so no order of calls changes what the
// getters return. create uses new because the protected constructor is out of reach of
// std::make_shared.
std::shared_ptr<ov_enterprise_config_t> ov_enterprise_config_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_enterprise_config_t>(new ov_enterprise_config_t(agent));
}

// Keeps a plain pointer without owning the agent; nothing here dereferences it.
ov_enterprise_config_t::ov_enterprise_config_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_enterprise_config_t::~ov_enterprise_config_t() = default;

void ov_enterprise_config_t::connect_signals() {}
void ov_enterprise_config_t::configure(bool) {}
void ov_enterprise_config_t::set_enterprise_network(const std::string&) {}
void ov_enterprise_config_t::set_unix_agent(const std::string&) {}
void ov_enterprise_config_t::set_enterprise_agent(const std::string&) {}
bool ov_enterprise_config_t::environment_enable() const { return false; }
std::uint32_t ov_enterprise_config_t::environment_period() const { return 0; }
std::string ov_enterprise_config_t::find_retry() const { return {}; }
std::string ov_enterprise_config_t::find_timeout() const { return {}; }
std::string ov_enterprise_config_t::discovery() const { return {}; }
bool ov_enterprise_config_t::show_srv_messages() const { return false; }
std::string ov_enterprise_config_t::stat_interval() const { return {}; }
