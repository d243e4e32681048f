// The configuration manager's links: the agent settings and reconfiguration, requests to the
// server connection, messages to the configuration daemon's link; the overlay works on the state
// cache, the server's traits and the mesh manager. The events come from the server connection
// and the daemon's user configuration.
#include <ov/core/wiring.hpp>

#include <ov/cache/manager.hpp>
#include <ov/conf/manager.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/options/config.hpp>

#include <utility>

namespace ov::core {

// Builds the configuration manager and, in a second step, subscribes it to the events it reacts
// to. What the manager asks of others goes out through lambdas that hold a reference to the agent
// and look the target up at each call, so the agent must outlive the manager's use of them. The
// cache manager, the server traits and the mesh manager are handed over directly and must
// therefore be obtainable when the manager is made. Events come back the other way, through
// connect_conf_manager, which needs the finished manager.
std::unique_ptr<ov::conf::manager_t> make_conf_manager(ov_inventory_t& agent)
{
    using network::proto::cfg::config_t;
    ov::conf::links_t links;
    // The written return type matters: without it the lambda would deduce a plain ov_config_t and
    // hand out a copy instead of the agent's own settings.
    links.config = [&agent]() -> const ov_config_t& { return agent.config(); };
    links.server_address = [&agent] { return agent.server_connection().server_address(); };
    links.reconfigure_enterprise_network = [&agent](const config_t& c) { agent.reconfigure_enterprise_network(c); };
    links.reconfigure_enterprise_agent = [&agent](const config_t& c) { agent.reconfigure_enterprise_agent(c); };
    links.reconfigure_unix_agent = [&agent](const config_t& c) { agent.reconfigure_unix_agent(c); };
    links.send_get_config = [&agent](unsigned code) { agent.server_connection().send_get_config(code); };
    links.send_get_rights = [&agent] { agent.server_connection().send_get_rights(); };
    links.send_get_schedule = [&agent] { agent.server_connection().send_get_schedule(); };
    // The completion given to the connection is empty, so its bool result is dropped and the
    // manager learns nothing of it through this link.
    links.send_save_configdiff = [&agent](unsigned code, config_t&& config) {
        agent.server_connection().send_save_configdiff(code, std::move(config), [](bool) {});
    };
    links.send_rights_notification = [&agent](const zl::Rights& r) { agent.setrond_tie().send_rights_notification(r); };
    links.send_config_notification = [&agent](const zl::LexMap& map) {
        agent.setrond_tie().send_config_notification(map);
    };
    links.send_parse_ini_request = [&agent](const std::string& text,
                                            std::function<void(const zl::Error&, const zl::LexMap&)> callback) {
        agent.setrond_tie().send_parse_ini_request(text, std::move(callback));
    };
    return std::make_unique<ov::conf::manager_t>(std::move(links), agent.cache_manager(),
                                                 agent.server_connection().server_traits(), agent.mesh_manager());
}

// The handlers hold a plain reference to conf and no subscription is kept here to undo them, so
// conf must stay alive for as long as these signals can fire.
void connect_conf_manager(ov_inventory_t& agent, ov::conf::manager_t& conf)
{
    auto& connection = agent.server_connection();
    connection.connected.connect([&conf] { conf.on_connected(); });
    connection.disconnected.connect([&conf] { conf.on_disconnected(); });
    connection.server_traits_changed.connect([&conf] { conf.on_server_traits_changed(); });
    connection.station_id_changed.connect([&conf](const std::string& id) { conf.on_station_id(id); });
    agent.setrond_tie().lexmap_signal.connect([&conf](const zl::LexMap& map) { conf.on_user_config(map); });
    connection.component_config_received.connect(
        [&conf](unsigned code, const network::proto::cfg::config_t& config) { conf.on_server_config(code, config); });
    connection.primary_group_changed.connect([&conf] { conf.on_primary_group_changed(); });
    connection.rights_changed.connect(
        [&conf](const network::proto::a2s::rights::rights_t& rights) { conf.on_rights_map(rights); });
}

} // namespace ov::core
