// The scanning component's links: the file-check client asks the configuration daemon's link for
// the daemon's socket path and reads debug_ipc from the agent settings; the scanner scans through
// the file-check client, reports to the server connection and tells the configuration daemon
// when scanning begins and ends.
#include <ov/core/wiring.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/options/config.hpp>
#include <ov/scan/quarrox.hpp>
#include <ov/scan/scanner.hpp>

namespace ov::core {

std::shared_ptr<ov_quarrox_t> make_quarrox(ov_inventory_t& agent)
{
    ov_quarrox_links_t links;
    links.ask_path = [&agent](ov_quarrox_connector_t::path_answer_t answer) {
        agent.setrond_tie().send_get_quarrox_request(std::move(answer));
    };
    links.debug_ipc = [&agent] { return agent.config().config().debug_ipc(); };
    return ov_quarrox_t::create(agent.io_context(), std::move(links));
}

std::shared_ptr<ov_scanner_t> make_scanner(ov_inventory_t& agent)
{
    ov_scanner_links_t links;
    links.quarrox = [&agent]() -> ov_quarrox_t& { return agent.quarrox(); };
    links.send_iscan_state = [&agent](const std::string& state, const std::string& scan_id, const std::string& reason) {
        agent.server_connection().send_iscan_state(state, scan_id, reason);
    };
    links.send_iscan_stat = [&agent](const std::string& scan_id, const std::string& counters) {
        agent.server_connection().send_iscan_stat(scan_id, counters);
    };
    links.send_ovscan_notification = [&agent] { agent.setrond_tie().send_ovscan_notification(); };
    links.send_ovscan_error = [&agent](const boost::system::error_code& ec) {
        agent.setrond_tie().send_ovscan_error(ec);
    };
    return ov_scanner_t::create(agent.io_context(), std::move(links));
}

} // namespace ov::core
