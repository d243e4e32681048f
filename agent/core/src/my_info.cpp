// The agent's status publisher: the station part keeps the state and the timer, the agent
// object supplies the state store, the settings, the server connection and the daemon link.
#include <ov/core/my_info.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/config.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>

#include <ov/cache/manager.hpp>
#include <ov/station/my_info.hpp>

namespace {

ov_my_info_links_t links_of(ov_inventory_t& agent)
{
    ov_inventory_t* a = &agent;
    ov_my_info_links_t links;
    links.store = [a]() -> ov::cache::store_t& { return a->cache_manager().store(); };
    links.is_fallback = [a] { return a->config().is_fallback(); };
    links.station_id = [a] { return a->server_connection().station_id(); };
    links.user_cert_ids = [a] { return a->server_connection().user_cert_ids(); };
    links.server_cert_ids = [a] { return a->server_connection().server_cert_ids(); };
    links.send_my_info = [a](const zl::OVAgentAppInfo& info) { a->setrond_tie().send_my_info(info); };
    links.shutdown = [a](zl::ErrorCode code) { a->shutdown(code); };
    return links;
}

} // namespace

ov_my_info_t::ov_my_info_t(ov_inventory_t& agent)
    : agent_(&agent), publisher_(std::make_unique<ov_my_info_publisher_t>(agent.io_context(), links_of(agent)))
{
}

ov_my_info_t::~ov_my_info_t() = default;

void ov_my_info_t::set_connecting(const std::string& server) { publisher_->set_connecting(server); }
void ov_my_info_t::set_pending(const std::string& server) { publisher_->set_pending(server); }
void ov_my_info_t::set_accepted(const std::string& server) { publisher_->set_accepted(server); }
void ov_my_info_t::log_connecting(const std::string& endpoint) { publisher_->log_connecting(endpoint); }
void ov_my_info_t::log_connected(const std::string& endpoint) { publisher_->log_connected(endpoint); }
void ov_my_info_t::log_error(const std::string& endpoint, zl::OVError code) { publisher_->log_error(endpoint, code); }
void ov_my_info_t::log_paused(const std::string& endpoint, std::uint32_t milliseconds)
{
    publisher_->log_paused(endpoint, milliseconds);
}
void ov_my_info_t::add_log(const zl::OVLog& event) { publisher_->add_log(event); }
void ov_my_info_t::schedule_publish() { publisher_->schedule_publish(); }
