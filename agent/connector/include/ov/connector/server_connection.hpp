#pragma once
// The connector: owns the agent's one session with the central server. It makes the protocol
// client once and keeps it across every connection, decides when to connect (stored settings at
// the first configuration, the configuration daemon's connect request), reconnects after random
// delays, records the connection's outcome for the agent's status, re-emits what the session
// learns as its own signals and offers the components one send operation per command.
//
// The session below the protocol client is the one a test's maker returns (set_session_maker),
// else the real session layer over the agent's event loop.
//
// Threads: everything here, signals and timer included, runs on the agent's event-loop thread.

#include <ov/connector/connection_settings.hpp>
#include <ov/connector/server_traits.hpp>
#include <ov/update/types.hpp>
#include <ov/utils/signal.hpp>

#include <network/proto/a2s/client_types.hpp>
#include <network/proto/a2s/inventory_storage.hpp>
#include <network/proto/a2s/session_layer_iface.hpp>
#include <network/proto/cfg/config.hpp>

#include <runtime/crypto/x509.hpp>

#include <error.pb.h>
#include <message.pb.h>
#include <ovagent_client_ipc.pb.h>
#include <ovconnection.pb.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

class ov_my_info_publisher_t;
struct ov_scan_request_t;
namespace network::proto {
class body_writer_iface;
}
namespace network::proto::a2s {
class async_cmd;
class client;
struct client_hooks_t;
} // namespace network::proto::a2s
namespace ov::cache {
class manager_t;
}
namespace ov::connector {
class enterprise_settings_iface;
}

// What the connector reaches of the rest of the agent. The pointers name objects made before the
// connector; the functions reach the others, some of which are made after it.
struct ov_server_connection_links_t {
    // The state cache: the connection settings, the environment reports' hashes, the reset at a
    // disconnection.
    ov::cache::manager_t* cache_manager = nullptr;
    // The enterprise settings: the server, its keys, the search and the environment reports.
    const ov::connector::enterprise_settings_iface* enterprise_settings = nullptr;
    // The mesh manager's mode (an ov::cache::OVMeshMode value) for the connection parameters.
    ov_connection_settings_t::mesh_mode_source_t mesh_mode;
    // The server traits' neighbours.
    server_traits_links_t traits;
    // The agent's status towards the server, told every step of the connection.
    std::function<ov_my_info_publisher_t&()> my_info;
    // The agent settings' update platform, sent with PRODUCTSTATUS and ANF_STATE.
    std::function<std::string()> update_platform;
    // The answers to the configuration daemon's connect and disconnect requests.
    std::function<void(const zl::Error&)> send_connect_response;
    std::function<void()> send_disconnect_response;
    // The certificate manager: a ready session, the signed certificate chain (SIGNEDCERT), the
    // mesh certificates deleted at a disconnection.
    std::function<void()> certificates_connected;
    std::function<void(network::proto::a2s::certificate_chain_t&&)> certificate_chain;
    std::function<void()> delete_mesh_certificates;
    // The agent's stop with an error code.
    std::function<void(zl::ErrorCode)> shutdown;
    // The scheduler: SCHEDULE, EXECUTEJOB and the interruption of its scan tasks.
    std::function<void(const std::string&)> set_schedule;
    std::function<void(const std::string&)> execute_instant_job;
    std::function<void()> interrupt_scheduled_scans;
    // The updater: FORCEUPDATE and WRONGBASES, and the offer SNF_UPDATE.
    std::function<void(ov::update::update_mode_t)> force_update;
    std::function<void(const std::string&, std::uint64_t, std::int32_t, const ov::update::file_list_t&)> offered_update;
    // The server messages store: ADMINMESSAGE and MESSAGE.
    std::function<void(zl::Message)> add_admin_message;
    std::function<void(ov::Notification)> add_server_message;
    // The scanner: a scan order with its completion gives the scan's handle (or raises the
    // refusal); an interruption by handle.
    std::function<std::uint64_t(const ov_scan_request_t&, std::function<void(const boost::system::error_code&)>)> scan;
    std::function<void(std::uint64_t)> interrupt_scan;
};

class ov_server_connection_t : public std::enable_shared_from_this<ov_server_connection_t> {
public:
    using completion_t = std::function<void()>;
    using session_maker_t =
        std::function<std::shared_ptr<network::proto::a2s::session_layer_iface>(const boost::asio::any_io_executor&)>;
    // The current time in the runtime's ticks (10 ns since 0001-01-01).
    using clock_t = std::function<std::int64_t()>;

    // Makes the connector and its protocol client and subscribes to the client's events.
    static std::shared_ptr<ov_server_connection_t> create(boost::asio::io_context& io_context,
                                                          ov_server_connection_links_t links);
    ~ov_server_connection_t();
    ov_server_connection_t(const ov_server_connection_t&) = delete;
    ov_server_connection_t& operator=(const ov_server_connection_t&) = delete;

    // For tests, process-wide: connectors made from now on put the maker's
    // session under their protocol client (an empty maker: the usual choice); the reports take
    // their time from the clock (empty: the wall clock).
    static void set_session_maker(session_maker_t maker);
    static void set_clock(clock_t clock);
    // The process's engine of reconnection delays (made on first use, seeded from the system's
    // random device); tests seed it to draw a known sequence.
    static std::minstd_rand0& reconnection_engine();
    // A delay drawn uniformly from [low, high] seconds, both ends included; logs it.
    static std::uint32_t reconnection_timeout(std::uint32_t low, std::uint32_t high);

    // Environment reports follow the enterprise settings every time. The first time also loads
    // the stored connection settings: without them the state cache is reset and the station stays
    // standalone, with them the connection starts.
    void configure(bool first_time);
    // Stops reconnecting and ends the session; the completion runs once the session is gone, at
    // once when none is ready.
    void shutdown(completion_t completion);
    // The daemon's CONNECT_TO_OV_REQUEST: the settings are stored and the connection starts anew.
    // Always answered, a failure as the answer's error; never throws.
    void async_connect(const zl::OVConnection& connection);
    // The daemon's DISCONNECT_FROM_OV_REQUEST: the timer is cancelled, the state cache reset, the
    // request answered, the mesh certificates deleted and the session ended. The settings held in
    // memory go too: no connection follows until the next connect request.
    void disconnect();
    // Drops the session and connects anew with the settings reloaded from the cache.
    void reconnect();
    // Ends the ready session as a failed one ends: the disconnection records a network error and
    // the next connection follows after the ordinary pause (not as a reconnection the connector
    // asked for). Nothing without a session.
    void end_session();

    // The ready session's name, else the settings' server.
    std::string server_address() const;
    std::string newbie_id();
    std::string station_id();
    std::vector<std::string> user_cert_ids() const;
    std::vector<std::string> server_cert_ids() const;
    // The session is ready.
    bool is_connected() const noexcept;
    // The negotiated protocol version is at least major.minor.
    bool version_at_least(unsigned major, unsigned minor) const noexcept;
    server_traits_t& server_traits() noexcept { return server_traits_; }
    ov_connection_settings_t& connection_settings() noexcept { return settings_; }

    // Hands a prepared command to the protocol client (the report queue's way out). Without a
    // client (a test's maker gave no session) the command ends not accepted.
    void send(const std::shared_ptr<network::proto::a2s::async_cmd>& command);
    // The protocol client; none when a test's maker gave no session.
    const std::shared_ptr<network::proto::a2s::client>& client() const noexcept { return client_; }
    network::proto::a2s::client* protocol_client() noexcept { return client_.get(); }

    void send_get_config(unsigned code);
    void send_get_rights();
    void send_get_schedule();
    // SAVECONFIG and SAVECONFIGDIFF of a section; the completion learns whether the server took it.
    void send_save_config(unsigned code, network::proto::cfg::config_t&& config, std::function<void(bool)> completion);
    void send_save_configdiff(unsigned code, network::proto::cfg::config_t&& config,
                              std::function<void(bool)> completion);
    // ARQ_UPDATE: the product, and a body of the revision, the offer tag and the needed flags. The
    // answer's body goes to the receiver as it arrives; the completion then gets whether the
    // request succeeded (false at once while there is no connection).
    void send_update_download(const std::string& product, std::uint64_t revision, std::int32_t tag,
                              const std::string& flags, std::shared_ptr<network::proto::body_writer_iface> receiver,
                              std::function<void(bool)> completion);
    // ANF_STATE (anf_state true) or PRODUCTSTATUS with one record per product.
    void send_product_state(const std::vector<ov::update::product_status_t>& products, bool anf_state);
    // ISCANSTATE: the state ("STARTED", "DONE" or "FAILED"), the scan's identifier and the
    // reason (empty, "busy" or an error message).
    void send_iscan_state(const std::string& state, const std::string& scan_id, const std::string& reason);
    // ISCANSTAT: the scan's identifier and its counters line.
    void send_iscan_stat(const std::string& scan_id, const std::string& counters);

    // Statistics and host reports, handed to the protocol client at once (not through the
    // report queue): INSTALLED, MODULES, VIRUSBASES, BASESTATUS and AGENTSTATUS with their
    // text; CSTART (pid, component kind, the server's application code, user text, second
    // text) and CEND (pid), stamped with the current time; STATIONLINK (link id, linked).
    void send_installed(const std::string& text);
    void send_modules(const std::string& text);
    void send_virus_bases(const std::string& text);
    void send_base_status(const std::string& text);
    void send_agent_status(const std::string& text);
    void send_c_start(std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                      const std::string& second);
    void send_c_end(std::uint32_t pid);
    void send_station_link(const std::string& link_id, bool linked);
    // USERLOGON: one logon (logged_on true) or logoff of a user; logon_time in 10-nanosecond
    // ticks since 0001-01-01, kind 2 for a logon from another host, else 0.
    void send_user_logon(const std::string& name, std::int32_t pid, std::int64_t logon_time, std::uint64_t kind,
                         const std::string& host, bool logged_on);

    // SYSINFORC, one per step of a support report named by its file name: START, PROGRESS with the
    // percentage, OK with the archive's SHA-256 (64 upper-case hexadecimal digits), FAIL with the
    // reason, STOP.
    void send_sysinfo_start(const std::string& name);
    void send_sysinfo_progress(const std::string& name, int percent);
    void send_sysinfo_ok(const std::string& name, const std::string& digest);
    void send_sysinfo_fail(const std::string& name, const std::string& reason);
    void send_sysinfo_stop(const std::string& name);
    // SIGNCERT: the mesh server's certificate request; the answer (SIGNEDCERT) goes to the
    // certificate manager's on_certificate_chain.
    void send_sign_certificate(const runtime::security::sh_gost_cert_req_t& request);

    // ---- Server event routing (bodies in server_routing.cpp)
    // The handlers of the protocol client's server orders. Each runs on the event-loop thread,
    // inside the emission of the client's signal or hook; what a handler throws goes back to the
    // command's handler, which ends the session as a protocol violation.

    // SCHEDULE and EXECUTEJOB: to the scheduler.
    void on_schedule(const std::string& schedule);
    void on_instant_job(const std::string& job);
    // FORCEUPDATE and WRONGBASES, and the update offer SNF_UPDATE (product, revision, the signed
    // number, files; the last text is not used): to the updater.
    void on_force_update(network::proto::a2s::update_mode_t mode);
    void on_server_updates(const std::string& product, std::uint64_t revision, int tag,
                           std::vector<network::proto::a2s::file_state_t>& files, const std::string& unused);
    // SNF_ERROR (what the transfer concerns, the server's text): logged; the download it ends
    // fails through its own completion.
    void on_transfer_error(const std::string& name, const std::string& text);
    // RIGHTS, CONFIG, SYSINFO START and STOP, PGROUPCHANGED: emitted again as the connection's
    // own signals (rights_changed, component_config_received, sysinfo_start_requested,
    // sysinfo_stop_requested, primary_group_changed).
    void on_rights(const network::proto::a2s::rights::rights_t& rights);
    void on_component_config(std::uint32_t seq_ref, std::uint32_t component,
                             const network::proto::cfg::config_t& config);
    void on_sysinfo_start();
    void on_sysinfo_stop();
    void on_primary_group_changed();
    // ADMINMESSAGE: the text's blank- or tab-separated fields become an administrator message
    // for the server messages store. Fewer than nine fields are logged and dropped; a logotype
    // that is not valid base64 is logged and left out. Throws the conversion failure of a bad
    // acquisition time and the unquoting failure of a badly quoted field.
    void on_admin_message(const std::string& text);
    // MESSAGE: a server message for the host's users, to the server messages store.
    void on_server_message(const std::string& id, const std::string& subject, const std::string& body,
                           network::proto::a2s::alert_type_t type, std::int64_t time,
                           const network::proto::a2s::message_attributes_t& attributes);
    // OVSCAN: the settings text becomes a scan order for the scanner; a text that cannot be
    // converted, or a refused order, is logged and dropped.
    void on_scan_request(const std::string& settings);
    // BREAKSCAN: bit 2 interrupts the scheduler's scan tasks, bit 1 every scan the server ordered.
    void on_break_scan(zelvor32::child_type_t mask);

    // A scan the server ordered: its handle once the scanner has given one.
    struct server_scan_t {
        std::uint64_t entry = 0;
        std::optional<std::uint64_t> handle;
    };
    // The scans the server ordered that have not finished, in order; each is removed by its
    // scan's completion.
    std::list<server_scan_t> server_scans;
    // ---- end of server event routing

    ov_signal_t<void()> connected;
    ov_signal_t<void()> disconnected;
    ov_signal_t<void()> server_traits_changed;
    ov_signal_t<void(const std::string&)> station_id_changed;
    ov_signal_t<void(unsigned, const network::proto::cfg::config_t&)> component_config_received;
    ov_signal_t<void()> primary_group_changed;
    ov_signal_t<void(const network::proto::a2s::rights::rights_t&)> rights_changed;
    // The server's SYSINFO START and SYSINFO STOP.
    ov_signal_t<void()> sysinfo_start_requested;
    ov_signal_t<void()> sysinfo_stop_requested;

private:
    ov_server_connection_t(boost::asio::io_context& io_context, ov_server_connection_links_t links);

    // The client's events and hooks, subscribed and set once by create.
    void subscribe();
    // Connects with server_address() and the settings' parameters. A FindRetry or FindTimeout
    // that is not an unsigned decimal number is left out, on every path that connects (the
    // daemon's connect request, the first configuration, the reconnection timer), and logged once
    // for as long as the same text stays; when neither reads, the search settings stay as they are.
    void start_connection();
    void schedule_reconnect(std::uint32_t seconds);
    void cancel_reconnect_timer();
    void on_reconnect_timer(const boost::system::error_code& error);
    void on_connected(network::proto::a2s::connection_errors code, const std::string& reason);
    void on_connection_progress(network::proto::a2s::connection_event event);
    void on_violation(const std::string& reason);
    void on_credentials(const std::string& login, const std::string& password);
    void connect_scan_signal();
    static std::int64_t now();

    boost::asio::io_context& io_context_;
    ov_server_connection_links_t links_;
    ov_connection_settings_t settings_;
    server_traits_t server_traits_;
    boost::asio::steady_timer reconnect_timer_;
    // Set whenever the timer is armed; cleared only by cancel_reconnect_timer.
    bool timer_raised_ = false;
    // The connector itself dropped the session to reconnect; read when the disconnection comes.
    bool reconnect_requested_ = false;
    boost::signals2::scoped_connection scan_connection_;
    std::shared_ptr<network::proto::a2s::client> client_;
    // The client's hooks, set once by subscribe; the client holds them weakly.
    std::shared_ptr<const network::proto::a2s::client_hooks_t> hooks_;
    // The confirmed inventory hashes; empty while environment reports are off.
    std::shared_ptr<network::proto::a2s::if_env_storage> env_storage_;
    bool stopping_ = false;
    std::string last_station_id_;
    // The FindRetry and FindTimeout texts last said to be no number; empty while they read.
    std::string bad_find_retry_;
    std::string bad_find_timeout_;
    completion_t pending_shutdown_;
    // Tells the elements of server_scans apart.
    std::uint64_t next_scan_entry_ = 0;
};
