// The connector without a protocol client: it keeps the connection settings and answers the
// configuration daemon, but never reaches the server. A connection "start" records the attempt
// for the agent's status and ends there; nothing reschedules it.
#include <ov/connector/server_connection.hpp>
#include <ov/connector/server_script.hpp> // test script hook

#include <ov/core/enterprise_config.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/my_info.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/hostwatch/cert_manager.hpp>
#include <ov/hostwatch/mesh_manager.hpp>

#include <ov/cache/manager.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <boost/asio/post.hpp>

namespace {

const sx_component_log_t log_line{"[Connector] "};

} // namespace

std::shared_ptr<ov_server_connection_t> ov_server_connection_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_server_connection_t>(new ov_server_connection_t(agent));
}

ov_server_connection_t::ov_server_connection_t(ov_inventory_t& agent)
    : agent_(&agent),
      settings_(&agent.cache_manager(), &agent.enterprise_config(), &agent.mesh_manager()),
      server_traits_(agent)
{
}

ov_server_connection_t::~ov_server_connection_t() = default;

void ov_server_connection_t::configure(bool first_time)
{
    if (!first_time)
        return;
    agent_->my_info().schedule_publish();
    settings_.load();
    if (!settings_.is_loaded()) {
        // Standalone until the configuration daemon sends CONNECT_TO_OV_REQUEST.
        agent_->cache_manager().store().reset();
        return;
    }
    station_id_changed(station_id());
    start_connection();
}

void ov_server_connection_t::start_connection()
{
    // A reconnection after the settings were dropped (a failed reload) stays standalone.
    if (!settings_.is_loaded()) {
        log_line(SX_LOG_DEBUG, "No connection settings, staying standalone");
        return;
    }
    const std::string server = server_address();
    log_line(SX_LOG_DEBUG, "Starting connection to: " + server);
    const ov_connection_settings_t::params_t params = settings_.connection_params();
    // The protocol client would connect here with the server text and the parameters.
    agent_->my_info().log_connecting(server);
    log_line(SX_LOG_DEBUG, "Station will be connected in " + std::to_string(params.mesh_mode) + " mode");
}

void ov_server_connection_t::shutdown(completion_t completion)
{
    log_line(SX_LOG_DEBUG, "Shutdown requested");
    stopping_ = true;
    // Never connected: the completion runs at once, after the current handler.
    boost::asio::post(agent_->io_context(), std::move(completion));
}

void ov_server_connection_t::async_connect(const zl::OVConnection& connection)
{
    zl::Error error;
    error.set_code(zl::EC_OK);
    try {
        settings_.new_connect_request(connection);
        start_connection();
        agent_->my_info().set_connecting(server_address());
    } catch (const std::exception& e) {
        const std::string text = sx_exception_text(e);
        log_line(SX_LOG_DEBUG, "OV Async Connect: " + text);
        error.set_code(sx_exception_error_value(e));
        error.set_what(text);
    }
    agent_->setrond_tie().send_connect_response(error);
}

void ov_server_connection_t::disconnect()
{
    log_line(SX_LOG_DEBUG, "Disconnecting");
    ++reconnect_generation_;
    agent_->cache_manager().store().reset();
    agent_->setrond_tie().send_disconnect_response();
    agent_->cert_manager().delete_mesh_certificates();
}

void ov_server_connection_t::reconnect()
{
    log_line(SX_LOG_INFO, "Reconnecting");
    settings_.load();
    std::weak_ptr<ov_server_connection_t> weak = weak_from_this();
    boost::asio::post(agent_->io_context(), [weak, generation = reconnect_generation_] {
        auto self = weak.lock();
        if (!self || self->stopping_ || self->reconnect_generation_ != generation)
            return;
        // An event handler: a failure is logged, never thrown out of the event loop.
        try {
            self->start_connection();
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Cannot start connection: ") + sx_exception_text(e));
        }
    });
}

std::string ov_server_connection_t::server_address() const { return settings_.server(); }
std::string ov_server_connection_t::newbie_id() { return settings_.newbie_id(); }
std::string ov_server_connection_t::station_id() { return settings_.station_id(); }
std::vector<std::string> ov_server_connection_t::user_cert_ids() const { return settings_.user_cert_ids(); }
std::vector<std::string> ov_server_connection_t::server_cert_ids() const { return settings_.server_cert_ids(); }

// Without a connection nothing reaches the server.
void ov_server_connection_t::send(const std::shared_ptr<network::proto::a2s::async_cmd>&) {}
void ov_server_connection_t::send_get_config(unsigned code)
{
    if (auto* script = ov::server_script::observer())
        script->get_config(code); // test script hook
}
void ov_server_connection_t::send_get_rights()
{
    if (auto* script = ov::server_script::observer())
        script->get_rights(); // test script hook
}
void ov_server_connection_t::send_get_schedule()
{
    if (auto* script = ov::server_script::observer())
        script->get_schedule(); // test script hook
}
void ov_server_connection_t::send_save_config_diff(unsigned code, network::proto::cfg::config_t&& config,
                                                   std::function<void(bool)> completion)
{
    if (auto* script = ov::server_script::observer())
        script->save_config_diff(code, config); // test script hook
    if (completion)
        boost::asio::post(agent_->io_context(), [completion = std::move(completion)] { completion(false); });
}

void ov_server_connection_t::send_update_download(const std::string& product, std::uint64_t revision, std::int32_t tag,
                                                  const std::string& flags,
                                                  std::shared_ptr<network::proto::body_writer_iface> receiver,
                                                  std::function<void(bool)> completion)
{
    if (auto* script = ov::server_script::observer()) // test script hook
        if (script->update_download(product, revision, tag, flags, receiver, completion))
            return;
    if (completion)
        boost::asio::post(agent_->io_context(), [completion = std::move(completion)] { completion(false); });
}

void ov_server_connection_t::send_product_state(const std::vector<ov::update::product_status_t>& products,
                                                bool anf_state)
{
    if (auto* script = ov::server_script::observer())
        script->product_state(products, anf_state); // test script hook
}

void ov_server_connection_t::send_iscan_state(const std::string& state, const std::string& scan_id,
                                              const std::string& reason)
{
    if (auto* script = ov::server_script::observer()) // test script hook
        script->record("iscan_state", {{"state", state}, {"scan_id", scan_id}, {"reason", reason}});
}

void ov_server_connection_t::send_iscan_stat(const std::string& scan_id, const std::string& counters)
{
    if (auto* script = ov::server_script::observer()) // test script hook
        script->record("iscan_stat", {{"scan_id", scan_id}, {"counters", counters}});
}
