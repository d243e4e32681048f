#pragma once
// The protocol client: the top layer of the agent's connection to the central server.
//
// Below it the session layer negotiates the protocol, logs the station in and says when
// application commands may flow. The client
//   - sends the agent's outgoing commands (async_cmd.hpp) through its command machine
//     (client_machine.hpp): two channels, one command written at a time per channel;
//   - turns the session's events and the server's commands into signals and hooks (the handlers
//     of the server's commands, one object per incoming command chosen by keyword, raise them);
//   - opens every session with OFFLINEDONE (from 2.4), SFTPVFSLIST (from 3.11, not to the Vennix
//     edition) and NETADDRESS (from 2.19), before it raises `connected`;
//   - owns the three inventory senders.
// One client serves every successive connection and session of the agent's server connection.
//
// Threads: every operation, event and signal runs on the agent's event-loop thread. The signals
// carry the runtime's mutex, so that slots may be connected and disconnected from any thread; the
// command machine takes its own lock, so `send` is safe from any thread as well.

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/client_types.hpp>
#include <network/proto/a2s/inventory_storage.hpp>
#include <network/proto/a2s/session_layer_iface.hpp>
#include <network/proto/cfg/appcontrol_args.hpp>
#include <network/proto/cfg/config.hpp>
#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/shaper/client.hpp>
#include <network/proto/shaper/controller.hpp>

#include <runtime/sys/lock.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/signals2.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::sftp {
class server_layer_t;
namespace vfs {
class appctldb_vfs_t;
}
} // namespace network::proto::sftp

namespace network::proto::a2s {

// The server orders that one consumer handles, each a hook called by its handler only when set.
// The consumer owns the set and gives it to the client once (client::set_hooks); the client holds
// it weakly, so that no hook runs once the consumer has let go of it.
struct client_hooks_t {
    std::function<void(const std::string&, const std::string&, std::uint64_t)> on_qclean;
    std::function<void(const std::string&, const std::string&, const std::string&)> on_qrestore;
    std::function<void(const std::string&, const std::string&, std::uint64_t)> on_qrescan;
    std::function<void(const std::string&, const std::string&, std::uint64_t)> on_qsendfile;
    std::function<void(const std::string&, const std::string&)> on_qchange_ack;
    std::function<void()> on_qsyncreq;
    std::function<void(const std::string&, bool)> on_rate_group;
    std::function<void()> on_netinst_id_resync;
    std::function<void(const std::string&, const std::string&, const std::string&, alert_type_t, std::int64_t,
                       const message_attributes_t&)>
        on_message;
    std::function<void()> on_resetpwd;
    std::function<void(std::int32_t, const std::string&, const cfg::appcontrol_args_t&)> on_appcontrol;
    std::function<void(const component_list_t&)> on_perusercfglist;
    std::function<void(std::uint32_t, const std::string&)> on_perusercfgchanged;
    std::function<void(std::uint32_t, const std::string&)> on_profilecfgchanged;
    std::function<void(certificate_chain_t&&)> on_signed_certificate;
    std::function<void()> on_sysinfo_start;
    std::function<void()> on_sysinfo_stop;
};

class client : public session_layer_iface::events_t,
               public app_layer_base<client, session_layer_iface>,
               public shaper::if_client_in_t {
public:
    class machine_t;
    class env_worker;
    class wifi_worker;
    class filesystem_worker;

    template <typename Signature>
    using signal_t =
        typename boost::signals2::signal_type<Signature,
                                              boost::signals2::keywords::mutex_type<runtime::wrapper::mutex>>::type;

    // Makes the client and its bandwidth shaper over the session layer below it, wires the handler
    // stack and the client to the session's events, and the inventory senders to the client's
    // signals.
    static std::shared_ptr<client> make(const boost::asio::any_io_executor& executor,
                                        std::shared_ptr<session_layer_iface> session);
    // Use make.
    client(const boost::asio::any_io_executor& executor, std::shared_ptr<session_layer_iface> session,
           std::shared_ptr<shaper::controller> shaper);
    ~client() override;

    // ---- session events
    // The session ended: its reason is kept (end_reason), queued and in-flight commands end not
    // accepted, the handler stack is already empty (the stack's subscriber came first), then
    // `disconnected`.
    void on_disconnected(const std::string& reason) override;
    // Why the last ready session ended, as the connection said (may be empty); read by the
    // completions of the commands it ended.
    const std::string& end_reason() const noexcept { return end_reason_; }
    void on_violation(const std::string& reason) override;
    // Code 0: the machine starts and the opening commands are written; then, for every code,
    // `connected`.
    void on_connected(connection_errors code, const std::string& reason) override;
    void on_connection_state_changed(connection_event event) override;
    void on_newbie_id(const std::string& newbie_id) override;
    void on_credentials(const std::string& login, const std::string& password) override;
    void on_session_reply(const std::string& parameters) override;
    // The output has drained: the commands that waited for it are written.
    void on_output_drained() override;

    // ---- connection
    void connect(const std::string& server, const c2s::connection_settings_t& settings);
    // Posts an orderly end of the session: `on_before_disconnect`, then the low-level disconnect.
    // A client gone before the job runs is left alone.
    void smart_disconnect();

    // ---- sending
    // Queue time: `applies`, then the command's suppressing capability word (either one stops it
    // as accepted), then the machine's queue of its channel. An empty pointer does nothing.
    void send(const std::shared_ptr<async_cmd>& command);
    // Writes a finished line at once, outside the command machine; 0 when the session refused it.
    std::uint64_t send_app_data(request_queue& data);
    // The output waiting for the server is over its bound: the machine writes nothing meanwhile.
    bool output_backlogged() const;
    void inject(const std::string& line);
    void set_body_writer(std::shared_ptr<body_writer_iface> writer);
    void restart_idle_timer();

    // ---- the shaper's view
    // The session accepts application commands.
    bool is_ready() override;
    // The connection's name.
    std::string name() override;
    // Acknowledges a received piece (its entity name and sequence number): send_ack_range.
    void send_ack(const shaper::sh_metadata_t& metadata) override;
    const std::shared_ptr<shaper::controller>& shaper() const noexcept { return shaper_; }
    // The event loop's executor, on which the client's timers run.
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    // ---- queries (the session's answers)
    bool version_at_least(std::uint32_t major, std::uint32_t minor) const;
    std::uint32_t negotiated_major() const;
    std::uint32_t negotiated_minor() const;
    std::uint32_t server_flavour() const;
    const c2s::server_capabilities_t& server_capabilities() const;
    std::string connection_name() const;

    // ---- for handlers and components
    // Raises component_config_received; what escapes a subscriber is logged, not passed on.
    void distribute_config(std::uint32_t seq_ref, std::uint32_t component, cfg::config_t& config);
    // The first value of the first parameter of that name that has one, in section order; "".
    std::string component_parameter(const cfg::config_t& config, const std::string& name, int component) const;
    void request_flat_environment(const std::vector<std::string>& parameters);
    void set_env_storage(sh_env_storage storage, std::int64_t interval);
    void set_wifi_storage(sh_wifi_storage storage, std::int64_t interval);
    void set_filesystem_interval(std::int64_t interval);
    // Announces the file-service back-ends the server may browse (SFTPVFSLIST), from 3.11:
    // "APPCTLDB" always; "REAL" and "SYSINFO" unless privacy mode, the capability "NOSFTP" or the
    // connection settings say otherwise.
    void announce_vfs_list();
    // Sends the shaper's acknowledgement of a received range (ACK_RANGE) at once.
    void send_ack_range(std::uint32_t sequence, const std::string& entity);
    // From 2.7: GETTIME, the first of the three clock samples the TIME answers take.
    void request_time_sync();
    // Drops the session's snapshot of the host's interfaces and sends NETADDRESS from a new one.
    void refresh_net_address();
    // Hands the server search settings down to the discovery layer.
    void set_search_settings(const discovery::explorer::settings& settings);
    // The application-control back-end ("APPCTLDB"), made on first use and shared by every SFTP
    // session of this client.
    std::shared_ptr<sftp::vfs::appctldb_vfs_t> appctldb_backend();
    // Register (or replace) and remove an application-control database of that back-end, with the
    // arguments of its add_database and remove_database; only while this session has a file
    // service (sftp_server()), else nothing is done.
    void add_appctl_database(const std::string& name, const std::string& files_path, const std::string& files_label,
                             std::uint64_t files_size, const std::string& certificates_path,
                             const std::string& certificates_label, std::uint64_t certificates_size);
    void remove_appctl_database(const std::string& name);
    // The file service's server layer of this session (the announced back-ends), or none.
    sftp::server_layer_t* sftp_server() const noexcept { return sftp_server_.get(); }

    // The command machine's command awaiting a reply on the channel, or none.
    std::shared_ptr<async_cmd> current_command(unsigned channel) const;
    // Ends the channel's command in flight (accepted or not) and writes the next one. Raises
    // text_protocol_error "unexpected command reply in %s/%u state" when none is in flight.
    void got_reply(unsigned channel, bool accepted);
    // The channel's command in flight, when it is that command, is given up: its answer is still
    // read as its own, and the next command of the channel is written behind it (machine_t's
    // ev_give_up). False when that command is not in flight.
    bool give_up_reply(unsigned channel, const std::shared_ptr<async_cmd>& command);

    // ---- signals, in this order
    signal_t<void(connection_errors, const char*)> connected;
    signal_t<void()> on_before_disconnect;
    signal_t<void()> disconnected;
    signal_t<void(const char*)> machine_name_chosen;
    signal_t<void(const char*, const char*)> emplaced;
    signal_t<void(const std::string&)> authorization_answer;
    signal_t<void(connection_event)> connection_state_changed;
    signal_t<void(const char*)> violation;
    signal_t<void(std::int64_t)> time_corrected;
    signal_t<void(std::int64_t, bool)> time_synchronized;
    signal_t<void(const std::string&)> admin_message_received;
    signal_t<void(std::uint32_t, std::uint32_t, const cfg::config_t&)> component_config_received;
    signal_t<void(std::uint32_t, std::uint32_t, const cfg::config_t&)> peruser_config_received;
    signal_t<void(std::uint32_t, std::uint32_t, const cfg::config_t&)> profile_config_received;
    signal_t<void(std::vector<std::string>&)> install_list_received;
    signal_t<void(const rights::rights_t&)> rights_received;
    signal_t<void(const std::string&, const std::string&)> proxy_login_received;
    signal_t<void(const std::string&)> schedule_received;
    signal_t<void(const std::string&)> execute_job_requested;
    signal_t<void(const std::string&)> scan_requested;
    signal_t<void(const std::string&)> ovscan_requested;
    signal_t<void(const std::string&)> unix_ovscan_requested;
    signal_t<void(const std::string&)> mac_ovscan_requested;
    signal_t<void(zelvor32::child_type_t)> break_scan_requested;
    signal_t<void(const std::string&)> uninstall_requested;
    signal_t<void()> primary_group_changed;
    signal_t<void(update_mode_t)> force_update_requested;
    signal_t<void(const std::string&, int)> reboot_requested;
    signal_t<void(const std::string&, std::uint64_t, int, std::vector<file_state_t>&, const std::string&)>
        snf_update_received;
    signal_t<void(const std::vector<std::string>&)> snf_update_list_received;
    signal_t<void(const std::string&)> products_meta_received;
    signal_t<void(const std::string&, const std::string&)> snf_error_received;
    signal_t<void(std::uint32_t, cmp_control_t)> component_control;

    // ---- hooks
    // The consumer's hooks, held weakly; set once, before the first session.
    void set_hooks(const std::shared_ptr<const client_hooks_t>& hooks) noexcept { hooks_ = hooks; }
    // The hooks in force: an empty set when none were given or their owner let them go. The
    // handlers keep what this returns for as long as they call a hook.
    std::shared_ptr<const client_hooks_t> hooks() const;

    // Set and cleared by RATEGROUP, kept across sessions: only "APPCTLDB" is offered, GETMYSCHEDULE
    // is not sent, and some server orders are ignored while it is set.
    bool privacy_mode = false;

private:
    const boost::asio::any_io_executor executor_;
    std::weak_ptr<const client_hooks_t> hooks_;
    std::shared_ptr<machine_t> machine_;
    std::shared_ptr<shaper::controller> shaper_;
    // From the first announcement of a session to its end.
    std::unique_ptr<sftp::server_layer_t> sftp_server_;
    std::atomic<std::shared_ptr<sftp::vfs::appctldb_vfs_t>> appctldb_;
    std::shared_ptr<env_worker> env_worker_;
    std::shared_ptr<wifi_worker> wifi_worker_;
    std::shared_ptr<filesystem_worker> filesystem_worker_;
    std::string end_reason_;
};

} // namespace network::proto::a2s
