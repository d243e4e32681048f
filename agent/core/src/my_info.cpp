// The agent's status publisher: the station part keeps the state and the timer, the agent
// object supplies the state store, the settings, the server connection and the daemon link.
#include <ov/core/my_info.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/options/config.hpp>

#include <ov/cache/manager.hpp>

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

ov_my_info_t::ov_my_info_t(ov_inventory_t& agent) : ov_my_info_publisher_t(agent.io_context(), links_of(agent)) {}
