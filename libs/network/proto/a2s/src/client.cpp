/*
 * Joins the session layer below with the command queues, the periodic workers, the file service
 * and the signals that the application listens to. Session events come in from below, drive the
 * machine and are then passed on as signals; commands go the other way, through send() into the
 * machine, while send_app_data() bypasses it and writes at once. A client has to be created with
 * make(), because subscribing and attaching the workers need a shared pointer to it. The file
 * service lasts for one session at most, the machine and the workers as long as the client.
 */
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/client_machine.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/env_worker.hpp>
#include <network/proto/a2s/filesystem_worker.hpp>
#include <network/proto/a2s/metadata.hpp>
#include <network/proto/a2s/wifi_worker.hpp>
#include <network/proto/sftp/server.hpp>
#include <network/proto/sftp/server_layer.hpp>
#include <network/proto/sftp/vfs/appctldb.hpp>
#include <network/proto/sftp/vfs/real.hpp>
#include <network/proto/sftp/vfs/sysinfo.hpp>
#include <network/proto/shaper/channel.hpp>

#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/asio/post.hpp>

#include <exception>
#include <set>

namespace network::proto::a2s {

namespace {
namespace logging = runtime::logging;

// The pointer must not be null. The returned text belongs to the exception object, so it has to be
// used while the pointer is still held, as the log calls below do within one expression.
const char* text_of(const std::exception_ptr& error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "general error";
    }
}
} // namespace

std::shared_ptr<client> client::make(const boost::asio::any_io_executor& executor,
                                     std::shared_ptr<session_layer_iface> session)
{
    // The shaper is made ahead of the client because the client's constructor already dereferences
    // it for a base class.
    auto shaper = std::make_shared<shaper::controller>(
        shaper::controller::make(executor, shaper::default_bandwidths(), 0, runtime::switches().shaper_chunk_size));
    auto made = std::make_shared<client>(executor, std::move(session), std::move(shaper));
    // The handler stack's subscriber first, so that on every session event its reaction (the
    // stack dropped at a disconnection) comes before the client's.
    made->subscribe();
    made->lower()->add_subscriber(std::weak_ptr<session_layer_iface::events_t>(made));
    made->env_worker_->attach(made);
    made->wifi_worker_->attach(made);
    made->filesystem_worker_->attach(made);
    return made;
}

// Bases are initialized before members, so if_client_in_t gets its reference from the parameter
// before shaper_ moves the pointer out. The object referred to stays the same; shaper must not be
// null.
client::client(const boost::asio::any_io_executor& executor, std::shared_ptr<session_layer_iface> session,
               std::shared_ptr<shaper::controller> shaper)
    : app_layer_base(std::move(session)),
      if_client_in_t(*shaper),
      executor_(executor),
      machine_(std::make_shared<machine_t>(*this)),
      shaper_(std::move(shaper)),
      env_worker_(std::make_shared<env_worker>(executor)),
      wifi_worker_(std::make_shared<wifi_worker>(executor)),
      filesystem_worker_(std::make_shared<filesystem_worker>(executor))
{
    cmds::link_orders_table();
    cmds::link_services_table();
    cmds::link_replies_table();
    cmds::link_config_table();
    cmds::link_quarantine_table();
    cmds::link_control_table();
    cmds::link_sysinfo_handler();
    cmds::link_order_handlers();
    cmds::link_update_handlers();
    cmds::link_user_config_handlers();
    cmds::link_signedcert_sftp_handlers();
}

client::~client()
{
    // The workers go first, then the file service, the shaper and the machine (with whatever it
    // still holds).
    filesystem_worker_.reset();
    wifi_worker_.reset();
    env_worker_.reset();
    sftp_server_.reset();
    shaper_.reset();
    machine_.reset();
}

// The reason is stored before the machine is told, so that anything run by ev_disconnect can
// already read it. The signal comes last: its receivers find the machine disconnected and the file
// service gone.
void client::on_disconnected(const std::string& reason)
{
    end_reason_ = reason;
    machine_->ev_disconnect();
    sftp_server_.reset();
    disconnected();
}

void client::on_violation(const std::string& reason) { violation(reason.c_str()); }

void client::on_connected(connection_errors code, const std::string& reason)
{
    if (code == ce_ready) {
        // The queues are empty now: these are the first lines of the session, in this order.
        machine_->ev_connect();
        if (version_at_least(2, 4))
            send(commands::offline_done("%Z"));
        // Flavour 1 (Vennix) gets no list of file systems; for the others announce_vfs_list still
        // checks the protocol version itself.
        if (server_flavour() != 1)
            announce_vfs_list();
        send(commands::netaddress());
    }
    // Raised for failures too, with their code and reason. On success it follows the lines above,
    // so commands that a receiver sends from here are handed over after them.
    connected(code, reason.c_str());
}

void client::on_connection_state_changed(connection_event event) { connection_state_changed(event); }

void client::on_newbie_id(const std::string& newbie_id) { machine_name_chosen(newbie_id.c_str()); }

void client::on_credentials(const std::string& login, const std::string& password)
{
    emplaced(login.c_str(), password.c_str());
}

void client::on_session_reply(const std::string& parameters) { authorization_answer(parameters); }

void client::on_output_drained() { machine_->ev_output_drained(); }

void client::connect(const std::string& server, const c2s::connection_settings_t& settings)
{
    lower()->connect(server, settings);
}

// The work is posted, so the caller returns before any receiver runs and may itself be inside a
// handler. The weak pointer keeps a pending disconnect from prolonging the client's life; if the
// client is gone by then, nothing happens.
void client::smart_disconnect()
{
    std::weak_ptr<client> weak = std::static_pointer_cast<client>(shared_from_this());
    boost::asio::post(executor_, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::trace3))
            logging::print(key, "Smart disconnect: raise on_before_disconnect signal");
        // Receivers run while the connection still stands, which is their last chance to use it
        // before the cut below.
        self->on_before_disconnect();
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::trace3))
            logging::print(key, "Smart disconnect: do low-level disconnect");
        self->lower()->low_level_disconnect();
    });
}

// Hands a command to the machine unless there is no need to send it. A command that does not
// apply, or that the server's capabilities suppress, counts as accepted although nothing goes out,
// so its sender sees no failure. A null command is ignored.
void client::send(const std::shared_ptr<async_cmd>& command)
{
    if (!command)
        return;
    if (!command->applies(*this)) {
        command->accepted = true;
        return;
    }
    // Both a null and an empty word mean that the command cannot be suppressed; the has() lookup
    // is then skipped.
    if (const char* word = command->suppressed_by(); word && *word && server_capabilities().has(word)) {
        command->accepted = true;
        return;
    }
    if (command->want_reply())
        machine_->ev_async_send_cmd_with_reply(command);
    else
        machine_->ev_async_send_cmd(command);
}

std::uint64_t client::send_app_data(request_queue& data) { return lower()->send_app_data(data); }

bool client::output_backlogged() const { return lower()->output_backlogged(); }

void client::inject(const std::string& line) { lower()->inject(line); }

void client::set_body_writer(std::shared_ptr<body_writer_iface> writer) { lower()->set_body_writer(std::move(writer)); }

void client::restart_idle_timer() { lower()->restart_idle_timer(); }

bool client::is_ready() { return lower()->is_ready(); }

std::string client::name() { return connection_name(); }

// Only metadata of type metadata_t carries a sequence number and a name to acknowledge. For a null
// pointer or another type the cast yields null and no line is sent.
void client::send_ack(const shaper::sh_metadata_t& metadata)
{
    if (const auto* piece = dynamic_cast<const metadata_t*>(metadata.get()))
        send_ack_range(piece->sequence_number, piece->name());
}

bool client::version_at_least(std::uint32_t major, std::uint32_t minor) const
{
    return lower()->version_at_least(major, minor);
}

std::uint32_t client::negotiated_major() const { return lower()->negotiated_major(); }

std::uint32_t client::negotiated_minor() const { return lower()->negotiated_minor(); }

std::uint32_t client::server_flavour() const { return lower()->server_flavour(); }

const c2s::server_capabilities_t& client::server_capabilities() const { return lower()->server_capabilities(); }

std::string client::connection_name() const { return lower()->connection_name(); }

void client::distribute_config(std::uint32_t seq_ref, std::uint32_t component, cfg::config_t& config)
{
    // This step has its own try block, so that a failure in it is logged and the configuration
    // still reaches the receivers below.
    if (component == 30) {
        try {
            component_parameter(config, "UsersEnable", 30);
            component_parameter(config, "UsersPeriod", 30);
        } catch (...) {
            if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::error))
                logging::print(key, "Unable to process component #%d configuration because of %s", 30,
                               text_of(std::current_exception()));
        }
    }
    // An exception from a receiver stops here and is logged; the code that delivered the
    // configuration does not see it.
    try {
        component_config_received(seq_ref, component, config);
    } catch (...) {
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::error))
            logging::print(key, "Unable to distribute component #%d configuration because of %s",
                           static_cast<int>(component), text_of(std::current_exception()));
    }
}

// Returns the first value of the first section that has one for this name, or an empty string when
// none does. A stored empty value therefore looks the same to the caller as a missing parameter.
// With masters B, A, B and slaves A, B, C the sections are searched in the order B, A, C.
std::string client::component_parameter(const cfg::config_t& config, const std::string& name, int component) const
{
    // The top-level sections in order, then the others by name.
    std::vector<const cfg::node_t*> sections;
    std::set<std::string> seen;
    // The name is marked as seen only once its section is found, and a repeated master adds its
    // section just once. A master without a section is skipped.
    for (const auto& master : config.masters)
        if (const auto found = config.slaves.find(master); found != config.slaves.end() && seen.insert(master).second)
            sections.push_back(&found->second);
    for (const auto& [section_name, node] : config.slaves)
        if (!seen.count(section_name))
            sections.push_back(&node);
    for (const auto* node : sections) {
        // A section that names the parameter but holds no values does not end the search; a later
        // section can still supply one.
        const auto found = node->attributes.find(name);
        if (found == node->attributes.end() || found->second.empty())
            continue;
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::trace3))
            logging::print(key, "Parameter \"%s\" for component #%d is \"%s\"", name.c_str(), component,
                           runtime::excerpt(found->second.front()).c_str());
        // The caller gets the full value; only the log line above is cut to an excerpt.
        return found->second.front();
    }
    if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::trace))
        logging::print(key, "Parameter \"%s\" for component #%d not found", name.c_str(), component);
    return {};
}

void client::request_flat_environment(const std::vector<std::string>& parameters)
{
    if (env_worker_)
        env_worker_->on_flatenvrc(parameters);
}

// The worker is restarted only when configure reports a change, so repeating the same settings
// leaves its running timer alone. Without a ready session it is stopped and not started here. The
// two setters below follow the same pattern.
void client::set_env_storage(sh_env_storage storage, std::int64_t interval)
{
    if (env_worker_->configure(std::move(storage), interval)) {
        env_worker_->stop();
        if (is_ready())
            env_worker_->start();
    }
}

void client::set_wifi_storage(sh_wifi_storage storage, std::int64_t interval)
{
    if (wifi_worker_->configure(std::move(storage), interval)) {
        wifi_worker_->stop();
        if (is_ready())
            wifi_worker_->start();
    }
}

void client::set_filesystem_interval(std::int64_t interval)
{
    if (filesystem_worker_->set_interval(interval)) {
        filesystem_worker_->stop();
        if (is_ready())
            filesystem_worker_->start();
    }
}

// Below protocol 3.11 no file service is made, and the calls that add or remove databases then do
// nothing.
void client::announce_vfs_list()
{
    if (!version_at_least(3, 11))
        return;
    // All three conditions must hold for the host's files and system information to be offered. If
    // the server lists "NOSFTP", for example, APPCTLDB remains the only entry.
    const bool file_system =
        !privacy_mode && !server_capabilities().has("NOSFTP") && lower()->connection_settings().allow_file_access;
    // The client owns the file service, so a strong pointer captured in its callbacks would form a
    // cycle and neither would ever be freed. Each callback locks the weak one and copes with a
    // client that is gone.
    std::weak_ptr<client> weak = std::static_pointer_cast<client>(shared_from_this());
    sftp::server_layer_t::factory_map_t factories{{"APPCTLDB", [weak]() -> std::shared_ptr<sftp::server_t> {
                                                       auto self = weak.lock();
                                                       return self ? self->appctldb_backend() : nullptr;
                                                   }}};
    if (file_system) {
        factories.insert(sftp::vfs::ctor_real());
        factories.insert(sftp::vfs::ctor_sysinfo());
    }
    // Making it announces the names (SFTPVFSLIST); the previous one goes with its back-ends.
    sftp_server_ = std::make_unique<sftp::server_layer_t>(
        std::move(factories),
        [weak](request_queue&& data) {
            if (auto self = weak.lock())
                self->send_app_data(data);
        },
        connection_name());
}

// Makes the back-end on first use and hands the same one to every caller. on_disconnected leaves
// it in place, so it can outlast the file service of a single session.
std::shared_ptr<sftp::vfs::appctldb_vfs_t> client::appctldb_backend()
{
    if (auto backend = appctldb_.load())
        return backend;
    std::shared_ptr<sftp::vfs::appctldb_vfs_t> expected;
    auto made = std::make_shared<sftp::vfs::appctldb_vfs_t>();
    // If two callers get here together, one exchange succeeds. The other fails and loads the
    // winner's pointer into expected, which is returned below, while its own back-end is dropped.
    if (appctldb_.compare_exchange_strong(expected, made))
        return made;
    return expected;
}

void client::add_appctl_database(const std::string& name, const std::string& files_path, const std::string& files_label,
                                 std::uint64_t files_size, const std::string& certificates_path,
                                 const std::string& certificates_label, std::uint64_t certificates_size)
{
    // Without a file service the call has no effect, so databases have to be added after
    // announce_vfs_list has made one.
    if (sftp_server_)
        appctldb_backend()->add_database(name, files_path, files_label, files_size, certificates_path,
                                         certificates_label, certificates_size);
}

void client::remove_appctl_database(const std::string& name)
{
    if (sftp_server_)
        appctldb_backend()->remove_database(name);
}

// Acknowledges a received piece, with parameters that depend on the version. At 3.0 the line
// carries the sequence number and the quoted name; from 3.1 on it is the bare keyword, or the
// keyword and the number if the ack_range_seq switch is set. It is written directly and does not
// wait in the machine's queues.
void client::send_ack_range(std::uint32_t sequence, const std::string& entity)
{
    const bool old = !version_at_least(3, 1);
    const bool with_sequence = old || runtime::switches().ack_range_seq;
    command_line_t line("ACK_RANGE", false,
                        (with_sequence ? command_line_t::number_room : 0) +
                            (old ? command_line_t::text_room(entity) : 0));
    if (with_sequence)
        line.u32(sequence);
    if (old)
        line.quoted(entity);
    request_queue data = line.finish();
    send_app_data(data);
}

void client::request_time_sync()
{
    if (version_at_least(2, 7))
        send(std::make_shared<commands::time_sync>());
}

void client::refresh_net_address()
{
    // The kept listing must go first, or the NETADDRESS built next could repeat the old addresses.
    lower()->drop_interface_addresses();
    send(commands::netaddress());
}

void client::set_search_settings(const discovery::explorer::settings& settings)
{
    lower()->set_discovery_options(settings);
}

std::shared_ptr<async_cmd> client::current_command(unsigned channel) const
{
    return machine_->current_command(channel);
}

void client::got_reply(unsigned channel, bool accepted) { machine_->ev_async_got_reply(channel, accepted); }

bool client::give_up_reply(unsigned channel, const std::shared_ptr<async_cmd>& command)
{
    return machine_->ev_give_up(channel, command);
}

// Never returns null: when the owner of the hooks is gone, or none were set, callers get one
// shared empty set. The returned pointer also keeps the hooks alive while the caller uses them.
std::shared_ptr<const client_hooks_t> client::hooks() const
{
    if (auto hooks = hooks_.lock())
        return hooks;
    static const auto none = std::make_shared<const client_hooks_t>();
    return none;
}

} // namespace network::proto::a2s
