// The connector's links: the state cache, the enterprise settings and the mesh mode for the
// connection settings, the agent's status, the daemon link's answers, the certificate manager,
// and the components that take the server's orders (scheduler, updater, server messages store,
// scanner). The report queue sends through the server connection.
#include <ov/core/wiring.hpp>

#include <ov/connector/msg_queue.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/enterprise_config.hpp>
#include <ov/core/my_info.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/cert_manager.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/messages/server_messages_store.hpp>
#include <ov/options/config.hpp>
#include <ov/scan/scanner.hpp>
#include <ov/scheduler/scheduler.hpp>
#include <ov/update/updater.hpp>

#include <ov/cache/manager.hpp>

#include <runtime/sys/sysinfo_os.hpp>

#include <utility>

namespace ov::core {

// Fills the links of the server traits and the server connection, and creates the connection and
// the report queue. The connection is where the server's orders enter: its links pass them on to
// the scheduler, updater, scanner, certificate manager and message store, each looked up through
// the agent at the moment of the call. make_server_connection takes in the traits' links by
// calling server_traits_links, and make_msg_queue passes on the connection itself, so that has to
// be obtainable first. The agent is held by reference and must outlive the use of these links.
server_traits_links_t server_traits_links(ov_inventory_t& agent)
{
    server_traits_links_t links;
    links.store = [&agent]() -> ov::cache::store_t& { return agent.cache_manager().store(); };
    links.server_supports_mesh = [&agent] { return agent.mesh_manager().server_supports_mesh(); };
    links.mesh_component_code = [&agent] { return agent.mesh_manager().component_code(); };
    // Read once, while the links are filled, since the operating system does not change during the
    // run; the three lambdas above ask again at each call.
    links.os_code = runtime::sysinfo::os_info().code;
    return links;
}

std::shared_ptr<ov_server_connection_t> make_server_connection(ov_inventory_t& agent)
{
    ov_server_connection_links_t links;
    // These two are plain addresses, not lookups: both objects must exist before the connection is
    // made and stay in place while it uses them.
    links.cache_manager = &agent.cache_manager();
    links.enterprise_settings = &agent.enterprise_config();
    // The mesh manager's own links call the server connection, so the two refer to each other; the
    // lookup at call time lets this link be filled without a mesh manager at hand.
    links.mesh_mode = [&agent] { return agent.mesh_manager().mode(); };
    links.traits = server_traits_links(agent);
    links.my_info = [&agent]() -> ov_my_info_publisher_t& { return agent.my_info(); };
    links.update_platform = [&agent] { return agent.config().config().update_platform(); };
    links.send_connect_response = [&agent](const zl::Error& error) {
        agent.setrond_tie().send_connect_response(error);
    };
    links.send_disconnect_response = [&agent] { agent.setrond_tie().send_disconnect_response(); };
    links.certificates_connected = [&agent] { agent.cert_manager().on_connected(); };
    // A named rvalue parameter is an lvalue inside the lambda, so without std::move the chain
    // would not be passed on as an rvalue.
    links.certificate_chain = [&agent](network::proto::a2s::certificate_chain_t&& chain) {
        agent.cert_manager().on_certificate_chain(std::move(chain));
    };
    links.delete_mesh_certificates = [&agent] { agent.cert_manager().delete_mesh_certificates(); };
    links.shutdown = [&agent](zl::ErrorCode code) { agent.shutdown(code); };
    links.set_schedule = [&agent](const std::string& text) { agent.scheduler().set_schedule(text); };
    links.execute_instant_job = [&agent](const std::string& text) { agent.scheduler().execute_instant_job(text); };
    links.interrupt_scheduled_scans = [&agent] { agent.scheduler().interrupt_ovscans(); };
    links.force_update = [&agent](ov::update::update_mode_t mode) { agent.updater().force_update(mode); };
    links.offered_update = [&agent](const std::string& product, std::uint64_t revision, std::int32_t tag,
                                    const ov::update::file_list_t& files) {
        agent.updater().on_offered_update(product, revision, tag, files);
    };
    links.add_admin_message = [&agent](zl::Message message) {
        agent.server_messages_store().add_admin_message(std::move(message));
    };
    links.add_server_message = [&agent](ov::Notification notification) {
        agent.server_messages_store().add_server_message(std::move(notification));
    };
    // Returns what the scanner's scan returns, so the caller gets the handle that interrupt_scan
    // takes later to stop this scan.
    links.scan = [&agent](const ov_scan_request_t& order, ov_scanner_t::completion_t completion) {
        return agent.scanner().scan(order, std::move(completion));
    };
    links.interrupt_scan = [&agent](std::uint64_t handle) { agent.scanner().interrupt(handle); };
    return ov_server_connection_t::create(agent.io_context(), std::move(links));
}

boost::shared_ptr<msg_queue_t> make_msg_queue(ov_inventory_t& agent)
{
    return msg_queue_t::create(agent.io_context(), agent.cache_manager(), agent.server_connection());
}

} // namespace ov::core
