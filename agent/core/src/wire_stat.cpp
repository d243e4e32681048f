// The statistics manager's links: its commands go out on the server connection, its run reports
// into the report queue; the events come from the server connection, the configuration daemon's
// link, the file-check client and the mesh manager.
#include <ov/core/wiring.hpp>

#include <ov/connector/discovery.hpp>
#include <ov/connector/msg_queue.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/enterprise_config.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/scan/quarrox.hpp>
#include <ov/stat/manager.hpp>

#include <cache.pb.h>

namespace ov::core {

namespace {

// Connects the statistics manager to the rest of the agent in both directions. Outgoing, two small
// adapters implement the interfaces the manager is given: stat_sends_t forwards commands to the
// server connection and stat_reports_t forwards run reports to the report queue, while further
// links answer its questions. Incoming, connect_stat_manager subscribes the finished manager to
// the signals of the connection, the daemon's link, the file-check client and the mesh manager.
// The adapters hold only a reference to the agent, which must outlive them.
class stat_sends_t : public ov::stat::server_sends_iface {
public:
    explicit stat_sends_t(ov_inventory_t& agent) : agent_(agent) {}

    void send_installed(const std::string& text) override { connection().send_installed(text); }
    void send_modules(const std::string& text) override { connection().send_modules(text); }
    void send_virus_bases(const std::string& text) override { connection().send_virus_bases(text); }
    void send_base_status(const std::string& text) override { connection().send_base_status(text); }
    void send_agent_status(const std::string& text) override { connection().send_agent_status(text); }
    void send_c_start(std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                      const std::string& second) override
    {
        connection().send_c_start(pid, kind, code, user, second);
    }
    void send_c_end(std::uint32_t pid) override { connection().send_c_end(pid); }

private:
    // Finds the connection anew at each send, so the adapter keeps no pointer to it and can be
    // made without touching it.
    ov_server_connection_t& connection() { return agent_.server_connection(); }

    ov_inventory_t& agent_;
};

// Passes run reports to the report queue with their arguments unchanged, looking the queue up at
// each call. The begin, end and virus reports carry a run_id and a code; add_statistics takes a
// text alone.
class stat_reports_t : public ov::stat::run_reports_iface {
public:
    explicit stat_reports_t(ov_inventory_t& agent) : agent_(agent) {}

    void add_begin(const std::string& run_id, std::uint32_t code, const std::string& user, std::uint32_t engine_version,
                   std::uint32_t virus_records) override
    {
        agent_.msg_queue().add_begin(run_id, code, user, engine_version, virus_records);
    }
    void add_end(const std::string& run_id, std::uint32_t code, std::uint32_t exit_code) override
    {
        agent_.msg_queue().add_end(run_id, code, exit_code);
    }
    void add_virus(const std::string& run_id, std::uint32_t code, std::uint32_t virus_type, std::uint32_t flags,
                   const std::string& name, const std::string& object, const std::string& owner,
                   const std::string& remote, const std::string& sha1, const std::string& sha256) override
    {
        agent_.msg_queue().add_virus(run_id, code, virus_type, flags, name, object, owner, remote, sha1, sha256);
    }
    void add_statistics(const std::string& text) override { agent_.msg_queue().add_statistics(text); }

private:
    ov_inventory_t& agent_;
};

} // namespace

// Requires that the server connection can already be obtained, because the address of its traits
// is taken below; the other components are looked up when a link or an adapter is used.
std::unique_ptr<ov::stat::manager_t> make_stat_manager(ov_inventory_t& agent)
{
    ov::stat::links_t links;
    links.io_context = &agent.io_context();
    links.sends = std::make_shared<stat_sends_t>(agent);
    links.reports = std::make_shared<stat_reports_t>(agent);
    // Taken once and captured as a pointer, unlike the lookups in the links below, so the traits
    // object must stay at this address while the manager uses app_code.
    const server_traits_t* traits = &agent.server_connection().server_traits();
    // Two results come back: the return value, and the code through the reference parameter, which
    // therefore has to stay an unsigned&.
    links.app_code = [traits](zl::Application app, unsigned& code) { return traits->stat_app_code(app, code); };
    links.interval = [&agent] { return agent.enterprise_config().stat_interval(); };
    // True for MESH_SLAVE alone; any other mode gives false. This link gives the state on request,
    // while mesh_slave_signal, connected below, brings it as an event.
    links.mesh_slave = [&agent] { return agent.mesh_manager().mode() == ov::cache::MESH_SLAVE; };
    links.set_discovery_payload = [&agent](const std::string& payload) { agent.discovery().set_payload(payload); };
    return std::make_unique<ov::stat::manager_t>(std::move(links));
}

// The connection, the daemon's link, the file-check client and the mesh manager are all fetched
// here, so they must be obtainable by now. The handlers refer to stat without owning it, so stat
// must live as long as any of these signals can fire.
void connect_stat_manager(ov_inventory_t& agent, ov::stat::manager_t& stat)
{
    auto& connection = agent.server_connection();
    connection.connected.connect([&stat] { stat.on_connected(); });
    connection.disconnected.connect([&stat] { stat.on_disconnected(); });
    auto& tie = agent.setrond_tie();
    tie.appinfo_signal.connect([&stat](const ov_setrond_tie_t::appinfo_list_t& list) { stat.on_app_infos(list); });
    tie.stat_signal.connect([&stat](const ov_setrond_tie_t::stat_list_t& list) { stat.on_app_stats(list); });
    tie.incidents_signal.connect([&stat](const ov_setrond_tie_t::incident_list_t& list) { stat.on_incidents(list); });
    tie.threats_signal.connect([&stat](const ov_threat_t& threat) { stat.on_threat(threat); });
    auto& quarrox = agent.quarrox();
    // Threats arrive from two sources, the daemon's link and the file-check client, and both end
    // in the same on_threat, with no argument to say which one it was.
    quarrox.threats_signal.connect([&stat](const ov_threat_t& threat) { stat.on_threat(threat); });
    quarrox.scan_info_signal.connect([&stat](const qx::ScanInfo& info) { stat.on_scan_info(info); });
    agent.mesh_manager().mesh_slave_signal.connect([&stat](bool slave) { stat.on_mesh_slave(slave); });
}

} // namespace ov::core
