// The mesh manager: the station's mesh role and the mesh daemon's reports.
#include <ov/hostwatch/mesh_manager.hpp>

#include <ov/cache/store.hpp>
#include <ov/utils/utils.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <runtime/text/excerpt.hpp>

#include <lattor_appinfo.pb.h>

#include <utility>

namespace {

// Keeps the station's mesh mode in step with the stored state and tells the server about the mesh
// daemon. The mode is settled once from the configuration and changed later by set_mesh_config;
// leaving the mesh takes two steps, as UseMesh is turned off in on_updates_received. Daemon
// messages enter through on_app_info, which updates the process id and link fields that the
// reports are built from. Reports pass through run_when_connected, which queues them in deferred_
// while there is no connection, and on_connected drains that queue.
const sx_component_log_t log_line{"[Mesh Manager] "};

// The mesh daemon's component number.
constexpr std::uint32_t lattor_app = zl::APP_LATTOR;

std::string mode_text(ov::cache::OVMeshMode mode)
{
    // A number outside the enum has no name to look up, so it is shown as digits.
    if (ov::cache::OVMeshMode_IsValid(mode))
        return ov::cache::OVMeshMode_Name(mode);
    return std::to_string(static_cast<int>(mode));
}
} // namespace

ov_mesh_manager_t::ov_mesh_manager_t(ov_mesh_links_t links) : links_(std::move(links)) {}
ov_mesh_manager_t::~ov_mesh_manager_t() = default;

void ov_mesh_manager_t::apply_configuration(bool first_time)
{
    // Later configuration passes leave the mode alone; from then on it changes through
    // set_mesh_config.
    if (!first_time)
        return;
    try {
        ov::cache::store_t& store = links_.store();
        ov::cache::State* state = store.state();
        if (links_.mesh_server()) {
            mode_ = ov::cache::MESH_MASTER;
            // The state is saved only when the stored mode is absent or differs, so a master that
            // is already recorded causes no write.
            if (!state->has_connection_settings() || state->connection_settings().mesh_mode() != mode_) {
                auto* section = state->mutable_connection_settings();
                if (!section->has_version())
                    section->set_version(1);
                section->set_mesh_mode(mode_);
                store.save();
            }
        } else if (state->has_connection_settings() && state->connection_settings().has_mesh_mode() &&
                   state->connection_settings().mesh_mode() != ov::cache::INVALID_MESH_MODE) {
            mode_ = state->connection_settings().mesh_mode();
        } else {
            mode_ = ov::cache::REGULAR;
        }
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Unable to write state: ") + sx_exception_text(e));
        return;
    }
    // The mode's name is looked up only for a line that is written: the lookup builds the
    // descriptors of the whole state schema.
    log_line(SX_LOG_DEBUG, [this] { return "Mesh Manager is configured. Current mode is " + mode_text(mode_); });
}

void ov_mesh_manager_t::store_mode()
{
    ov::cache::store_t& store = links_.store();
    auto* section = store.state()->mutable_connection_settings();
    if (!section->has_version())
        section->set_version(1);
    section->set_mesh_mode(mode_);
    store.save();
}

void ov_mesh_manager_t::set_mesh_config(ov::cache::OVMeshMode mode, const std::string& uplink)
{
    if (mode_ == ov::cache::MESH_MASTER) {
        log_line(SX_LOG_ERROR, "MESH_MASTER mode cannot be changed");
        return;
    }
    const ov::cache::OVMeshMode old = mode_;
    log_line(SX_LOG_DEBUG, [&] { return "Changing mesh mode from " + mode_text(old) + " to " + mode_text(mode); });
    if (mode == ov::cache::MESH_SLAVE) {
        log_line(SX_LOG_DEBUG, "Uplink address is " + runtime::excerpt(uplink));
        // Joining the mesh calls off a switch to REGULAR still waiting for updates; otherwise the
        // next updates would turn UseMesh off again.
        waiting_for_updates_ = false;
        try {
            links_.set_use_mesh(true, uplink);
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Unable to change mesh mode: ") + sx_exception_text(e));
            return;
        }
        mesh_slave_signal(true);
        // A slave given the same mode again has its uplink applied above, but needs neither a
        // state write nor a reconnect.
        if (old == mode)
            return;
    } else if (mode == ov::cache::REGULAR) {
        if (old == ov::cache::REGULAR)
            return;
        log_line(SX_LOG_INFO, "Waiting for updates before changing Root.UseMesh");
        // The flag is raised before the update is requested, so on_updates_received finds it set
        // however soon it is called. The mode itself becomes REGULAR below without waiting.
        waiting_for_updates_ = true;
        links_.force_base_update();
    } else {
        return;
    }
    mode_ = mode;
    try {
        store_mode();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Unable to write mode to state: ") + sx_exception_text(e));
        return;
    }
    links_.reconnect();
}

void ov_mesh_manager_t::on_updates_received()
{
    if (!waiting_for_updates_)
        return;
    log_line(SX_LOG_DEBUG, "Updates are received, setting UseMesh to no");
    try {
        links_.set_use_mesh(false, std::string());
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Unable to change mesh mode: ") + sx_exception_text(e));
        // The flag stays set on this path, so the next updates try the change again.
        return;
    }
    waiting_for_updates_ = false;
    mesh_slave_signal(false);
}

bool ov_mesh_manager_t::server_supports_mesh() const { return links_.version_at_least(3, 62); }

std::uint32_t ov_mesh_manager_t::component_code() const noexcept
{
    return mode_ == ov::cache::MESH_MASTER ? master_component_code : component_code_default;
}

void ov_mesh_manager_t::run_when_connected(std::function<void()> action)
{
    // Queued actions come back through this method from on_connected, so the server's version is
    // checked once there is a connection.
    if (!links_.is_connected()) {
        deferred_.push_back(std::move(action));
        return;
    }
    // A server older than the mesh reports never gets them.
    if (server_supports_mesh())
        action();
}

void ov_mesh_manager_t::send_c_start()
{
    // The process id is captured now, while component_code() is read when the action runs, so a
    // queued start carries the mode of that moment.
    run_when_connected([this, pid = lattor_pid_] {
        links_.send_c_start(static_cast<std::uint32_t>(pid), ov::utils::app_component_kind(lattor_app),
                            component_code(), std::string(), std::string());
    });
}

void ov_mesh_manager_t::send_c_end()
{
    // The id must be captured by value: on_app_info sets lattor_pid_ to 0 right after this call,
    // and a queued report would otherwise send 0.
    run_when_connected([this, pid = lattor_pid_] { links_.send_c_end(static_cast<std::uint32_t>(pid)); });
}

void ov_mesh_manager_t::send_station_link()
{
    run_when_connected([this, id = link_id_, linked = has_link_] { links_.send_station_link(id, linked); });
}

void ov_mesh_manager_t::on_app_info(const zl::AppInfo& info)
{
    if (info.app() != zl::APP_LATTOR)
        return;
    lattor_pid_ = info.pid();
    if (mode_ == ov::cache::MESH_MASTER) {
        // An end needs both the exit time and the exit code; a message with just one of them can
        // still count as a start.
        if (info.has_exit_time() && info.has_exit_code()) {
            send_c_end();
            lattor_pid_ = 0;
        } else if (info.has_switch_on_time()) {
            send_c_start();
        }
        return;
    }
    if (info.HasExtension(zl::lattor_info) && !info.GetExtension(zl::lattor_info).engine_ov_id().empty()) {
        link_id_ = info.GetExtension(zl::lattor_info).engine_ov_id();
        has_link_ = true;
    } else {
        // The last link_id_ is kept, so that the report of a lost link can still name it.
        has_link_ = false;
    }
    report_link(false);
}

void ov_mesh_manager_t::report_link(bool force)
{
    if (!force && link_id_ == reported_link_id_ && has_link_ == reported_has_link_)
        return;
    // The values are noted even if the mode keeps them from being sent. A link learned in REGULAR
    // mode is thus sent after a change to slave by the forced report of the reconnect.
    reported_link_id_ = link_id_;
    reported_has_link_ = has_link_;
    if (link_id_.empty() || mode_ != ov::cache::MESH_SLAVE)
        return;
    send_station_link();
    if (lattor_pid_ == 0)
        return;
    // A forced report repeats the present state: without a link it sends no end, since none has
    // just happened.
    if (has_link_)
        send_c_start();
    else if (!force)
        send_c_end();
}

void ov_mesh_manager_t::on_connected()
{
    // On the first connection, reports made earlier are still in deferred_, so repeating the state
    // here would send them twice. Later connections do repeat it.
    if (mode_ == ov::cache::MESH_MASTER && lattor_pid_ != 0 && connected_once_)
        send_c_start();
    else
        report_link(connected_once_);
    connected_once_ = true;
    std::vector<std::function<void()>> waiting;
    // The queue is emptied before the loop, because an action run while the connection is down
    // again is pushed back onto deferred_.
    waiting.swap(deferred_);
    for (auto& action : waiting)
        run_when_connected(std::move(action));
}
