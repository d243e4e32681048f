// The host watch components' links: the certificate and mesh managers, the system information
// collector and the logon watcher report on the server connection and read the agent settings;
// the mesh manager also drives the configuration overlay and the updater, and hears the
// configuration daemon's application information.
#include <ov/core/wiring.hpp>

#include <ov/cache/manager.hpp>
#include <ov/conf/manager.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/cert_manager.hpp>
#include <ov/hostwatch/logon_watcher.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/hostwatch/sysinfo_collector.hpp>
#include <ov/options/config.hpp>
#include <ov/update/updater.hpp>

#include <utility>

namespace ov::core {

// Builds the certificate manager, the mesh manager, the system information collector and the logon
// watcher, and ties them to the server connection. Outgoing calls pass through lambdas that find
// their target through the agent at each call, so the agent must outlive their use. Incoming
// events are attached in three ways: the mesh manager has a separate connect function to be called
// after it is made, the collector subscribes itself through two of its links, and the logon
// watcher is subscribed before it is returned. The certificate manager gets no subscription here;
// the server connection calls it through its own links.
std::unique_ptr<ov_cert_manager_t> make_cert_manager(ov_inventory_t& agent)
{
    ov_cert_links_t links;
    links.config = [&agent]() -> const ov_config_t& { return agent.config(); };
    links.is_connected = [&agent] { return agent.server_connection().is_connected(); };
    links.send_get_config = [&agent](unsigned code) { agent.server_connection().send_get_config(code); };
    links.send_sign_certificate = [&agent](const runtime::security::sh_gost_cert_req_t& request) {
        agent.server_connection().send_sign_certificate(request);
    };
    links.send_reload_request = [&agent](zl::Application app) { agent.setrond_tie().send_reload_request(app); };
    return std::make_unique<ov_cert_manager_t>(agent.io_context(), std::move(links));
}

std::unique_ptr<ov_mesh_manager_t> make_mesh_manager(ov_inventory_t& agent)
{
    ov_mesh_links_t links;
    links.mesh_server = [&agent] { return agent.config().config().mesh_server(); };
    // Returns the store by reference; with a deduced return type the lambda would try to yield a
    // copy of it.
    links.store = [&agent]() -> ov::cache::store_t& { return agent.cache_manager().store(); };
    links.is_connected = [&agent] { return agent.server_connection().is_connected(); };
    links.version_at_least = [&agent](unsigned major, unsigned minor) {
        return agent.server_connection().version_at_least(major, minor);
    };
    links.reconnect = [&agent] { agent.server_connection().reconnect(); };
    // The configuration manager is given the mesh manager when it is built, so the two depend on
    // each other. Looking the configuration manager up only when this link runs lets the mesh
    // manager be made first.
    links.set_use_mesh = [&agent](bool use, std::string uplink) {
        agent.conf_manager().overlay_set_mesh_config(use, std::move(uplink));
    };
    // The mode is fixed here: through this link the mesh manager can ask for an update of the
    // virus bases and cannot choose another mode.
    links.force_base_update = [&agent] { agent.updater().force_update(ov::update::update_mode_t::virus_bases); };
    links.send_c_start = [&agent](std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                                  const std::string& second) {
        agent.server_connection().send_c_start(pid, kind, code, user, second);
    };
    links.send_c_end = [&agent](std::uint32_t pid) { agent.server_connection().send_c_end(pid); };
    links.send_station_link = [&agent](const std::string& id, bool linked) {
        agent.server_connection().send_station_link(id, linked);
    };
    return std::make_unique<ov_mesh_manager_t>(std::move(links));
}

// The handlers keep a plain reference to mesh, which must stay alive while either signal can fire.
void connect_mesh_manager(ov_inventory_t& agent, ov_mesh_manager_t& mesh)
{
    agent.server_connection().connected.connect([&mesh] { mesh.on_connected(); });
    agent.setrond_tie().appinfo_signal.connect([&mesh](const ov_setrond_tie_t::appinfo_list_t& list) {
        // The signal brings a whole list, while the mesh manager takes one entry at a time, in
        // list order; an empty list causes no call.
        for (const zl::AppInfo& info : list)
            mesh.on_app_info(info);
    });
}

std::unique_ptr<ov::sysinfo::collector_t> make_sysinfo_collector(ov_inventory_t& agent)
{
    ov::sysinfo::links_t links;
    links.cache_dir = [&agent] { return agent.config().config().cache_dir(); };
    // The collector passes its own slot and gets back what connect returns, so the subscription is
    // in its hands and needs no connect function here.
    links.on_start_requested = [&agent](std::function<void()> slot) {
        return agent.server_connection().sysinfo_start_requested.connect(std::move(slot));
    };
    links.on_stop_requested = [&agent](std::function<void()> slot) {
        return agent.server_connection().sysinfo_stop_requested.connect(std::move(slot));
    };
    links.send_start = [&agent](const std::string& name) { agent.server_connection().send_sysinfo_start(name); };
    links.send_progress = [&agent](const std::string& name, int percent) {
        agent.server_connection().send_sysinfo_progress(name, percent);
    };
    links.send_ok = [&agent](const std::string& name, const std::string& digest) {
        agent.server_connection().send_sysinfo_ok(name, digest);
    };
    links.send_fail = [&agent](const std::string& name, const std::string& reason) {
        agent.server_connection().send_sysinfo_fail(name, reason);
    };
    links.send_stop = [&agent](const std::string& name) { agent.server_connection().send_sysinfo_stop(name); };
    return std::make_unique<ov::sysinfo::collector_t>(agent.io_context(), std::move(links));
}

std::unique_ptr<ov_logon_watcher_t> make_logon_watcher(ov_inventory_t& agent, std::chrono::seconds period)
{
    // The callback unpacks the logon record into separate arguments and passes the flag last,
    // unchanged; the connection is looked up at each report.
    auto watcher =
        std::make_unique<ov_logon_watcher_t>(agent.io_context(), period, [&agent](const ov_user_logon_t& u, bool on) {
            agent.server_connection().send_user_logon(u.name, u.pid, u.logon_time, u.kind, u.host, on);
        });
    // The handlers need a pointer to the object because the local unique_ptr is about to be moved
    // out to the caller: a capture of that variable by reference would dangle, while the watcher
    // itself keeps its address. The watcher must stay alive while both signals can fire.
    ov_logon_watcher_t* w = watcher.get();
    agent.server_connection().connected.connect([w] { w->on_connected(); });
    agent.server_connection().disconnected.connect([w] { w->on_disconnected(); });
    return watcher;
}

} // namespace ov::core
