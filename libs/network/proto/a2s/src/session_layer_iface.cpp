/*
 * Supplies neutral defaults for the session interface and its event sink: the handlers ignore
 * their events, there is no exchange key, and output is reported as not backlogged. Only
 * interface_addresses does real work.
 */
#include <network/proto/a2s/session_layer_iface.hpp>

namespace network::proto::a2s {

session_layer_iface::events_t::~events_t() = default;

void session_layer_iface::events_t::on_connected(connection_errors, const std::string&) {}

void session_layer_iface::events_t::on_connection_state_changed(connection_event) {}

void session_layer_iface::events_t::on_newbie_id(const std::string&) {}

void session_layer_iface::events_t::on_credentials(const std::string&, const std::string&) {}

void session_layer_iface::events_t::on_session_reply(const std::string&) {}

void session_layer_iface::events_t::on_output_drained() {}

session_layer_iface::~session_layer_iface() = default;

std::shared_ptr<ifaddrs_t> session_layer_iface::interface_addresses()
{
    // The interfaces are read anew on each call and no copy is kept here, which leaves
    // drop_interface_addresses nothing to discard.
    return std::make_shared<ifaddrs_t>(utils::interfaces());
}

void session_layer_iface::drop_interface_addresses() {}

std::shared_ptr<runtime::security::gost_signature_t> session_layer_iface::exchange_key() const { return {}; }

void session_layer_iface::set_discovery_options(const discovery::explorer::settings&) {}

bool session_layer_iface::output_backlogged() const { return false; }

} // namespace network::proto::a2s
