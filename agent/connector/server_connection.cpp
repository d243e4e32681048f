// Minimal connector: stays standalone; connect requests are refused as not implemented.
#include "connector/server_connection.hpp"

#include "core/inventory.hpp"
#include "core/setrond_tie.hpp"

#include <framework/log.hpp>

#include <boost/asio/post.hpp>

// Answers requests without opening a server session: connecting and disconnecting reply at once
// through the agent's setrond tie, the getters return empty values, and both code translations
// fail without touching their output. Where a caller hands over a completion, it is posted to the
// agent's io_context, so it runs from the event loop after the call has returned and never inside
// it.
bool ov_server_traits_t::listed_config_app_code(unsigned, zl::Application&) const { return false; }
bool ov_server_traits_t::config_app_code(zl::Application, unsigned&) const { return false; }

std::shared_ptr<ov_server_connection_t> ov_server_connection_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_server_connection_t>(new ov_server_connection_t(agent));
}

ov_server_connection_t::ov_server_connection_t(ov_inventory_t& agent) : agent_(&agent), server_traits_(agent) {}
ov_server_connection_t::~ov_server_connection_t() = default;

void ov_server_connection_t::configure(bool) {}

void ov_server_connection_t::shutdown(completion_t completion)
{
    if (sx_log_threshold <= SX_LOG_INFO)
        sx_log_write(SX_LOG_INFO, "[Connector] Shutdown requested");
    stopping_ = true;
    boost::asio::post(agent_->io_context(), std::move(completion));
}

void ov_server_connection_t::async_connect(const zl::OVConnection&)
{
    // The refusal carries only an error code and goes out before this call returns; the connection
    // passed in is not read.
    zl::Error error;
    error.set_code(zl::EC_NOT_IMPLEMENTED);
    agent_->setrond_tie().send_connect_response(error);
}

void ov_server_connection_t::disconnect()
{
    if (sx_log_threshold <= SX_LOG_INFO)
        sx_log_write(SX_LOG_INFO, "[Connector] Disconnecting");
    agent_->setrond_tie().send_disconnect_response();
}

void ov_server_connection_t::reconnect() {}
std::string ov_server_connection_t::server_address() const { return {}; }
std::string ov_server_connection_t::station_id() const { return {}; }
std::vector<std::string> ov_server_connection_t::user_cert_ids() const { return {}; }
std::vector<std::string> ov_server_connection_t::server_cert_ids() const { return {}; }
void ov_server_connection_t::send_get_config(unsigned) {}
void ov_server_connection_t::send_get_rights() {}
void ov_server_connection_t::send_get_schedule() {}
void ov_server_connection_t::send_save_config_diff(unsigned, network::proto::cfg::config_t&&,
                                                   std::function<void(bool)> completion)
{
    // An empty completion is accepted and nothing is posted. Otherwise the caller is told false,
    // since the configuration difference was neither read nor delivered.
    if (completion)
        boost::asio::post(agent_->io_context(), [completion = std::move(completion)] { completion(false); });
}
