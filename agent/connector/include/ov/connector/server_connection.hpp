#pragma once
// The connector: owns the session with the central server, keeps it up across failures and
// offers the components one send operation per command.
//
// This build has no protocol client yet: the connector keeps the station's connection
// settings, answers the configuration daemon's connect and disconnect requests and reports
// the station's identity, but the connection to the server itself stays down.

#include <ov/connector/server_traits.hpp>
#include <ov/core/connection_settings.hpp>
#include <ov/core/signal.hpp>
#include <ov/update/types.hpp>

#include <network/proto/cfg/config.hpp>

#include <runtime/crypto/x509.hpp>

#include <ovconnection.pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ov_inventory_t;
namespace network::proto {
class body_writer_iface;
}
namespace network::proto::a2s {
class async_cmd;
class client;
} // namespace network::proto::a2s

class ov_server_connection_t : public std::enable_shared_from_this<ov_server_connection_t> {
public:
    using completion_t = std::function<void()>;

    static std::shared_ptr<ov_server_connection_t> create(ov_inventory_t& agent);
    ~ov_server_connection_t();

    // The first time loads the stored connection settings: without them the state cache is
    // reset and the station stays standalone, with them the connection starts.
    void configure(bool first_time);
    // Disconnects; the completion runs once the connection is down (posted when not connected).
    void shutdown(completion_t completion);
    // The daemon's CONNECT_TO_OV_REQUEST and DISCONNECT_FROM_OV_REQUEST; each is answered.
    void async_connect(const zl::OVConnection& connection);
    void disconnect();
    // Reloads the connection settings and posts a new connection attempt.
    void reconnect();

    std::string server_address() const;
    std::string newbie_id();
    std::string station_id();
    std::vector<std::string> user_cert_ids() const;
    std::vector<std::string> server_cert_ids() const;
    // True while logged in to the server (with the test script: between its connected and
    // disconnected signals).
    bool is_connected() const noexcept;
    // The negotiated protocol version is at least major.minor.
    bool version_at_least(unsigned major, unsigned minor) const noexcept;
    const ov_server_traits_t& server_traits() const noexcept { return server_traits_; }
    ov_connection_settings_t& connection_settings() noexcept { return settings_; }

    // Hands a command to the protocol client; without one (this build) the command is dropped
    // and ends not accepted.
    void send(const std::shared_ptr<network::proto::a2s::async_cmd>& command);
    // The protocol client; none in this build.
    network::proto::a2s::client* protocol_client() noexcept { return nullptr; }

    void send_get_config(unsigned code);
    void send_get_rights();
    void send_get_schedule();
    void send_save_config_diff(unsigned code, network::proto::cfg::config_t&& config,
                               std::function<void(bool)> completion);
    // ARQ_UPDATE: the product, and a body of the revision, the offer tag and the needed flags. The
    // answer's body goes to the receiver as it arrives; the completion then gets whether the
    // request succeeded (false at once while there is no connection).
    void send_update_download(const std::string& product, std::uint64_t revision, std::int32_t tag,
                              const std::string& flags, std::shared_ptr<network::proto::body_writer_iface> receiver,
                              std::function<void(bool)> completion);
    // ANF_STATE (anf_state true) or PRODUCTSTATUS with one record per product.
    void send_product_state(const std::vector<ov::update::product_status_t>& products, bool anf_state);
    // The server's update offer (SNF_UPDATE) and forced updates (FORCEUPDATE, WRONGBASES), for
    // the updater.
    void on_server_updates(const std::string& product, std::uint64_t revision, std::int32_t tag,
                           const ov::update::file_list_t& files);
    void on_force_update(ov::update::update_mode_t mode);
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

    // The server's OVSCAN: the settings text becomes a scan order for the scanner; a text that
    // cannot be converted, or a refused order, is logged and dropped.
    void on_scan_request(const std::string& settings);
    // The server's BREAKSCAN: bit 1 interrupts every scan the server ordered.
    void on_break_scan(unsigned flags);

    ov_signal_t<void()> connected;
    ov_signal_t<void()> disconnected;
    ov_signal_t<void()> server_traits_changed;
    ov_signal_t<void(const std::string&)> station_id_changed;
    ov_signal_t<void(unsigned, const network::proto::cfg::config_t&)> config_received;
    ov_signal_t<void()> primary_group_changed;
    ov_signal_t<void(const std::string&)> rights_received;
    // The server's SYSINFO START and SYSINFO STOP.
    ov_signal_t<void()> sysinfo_start_requested;
    ov_signal_t<void()> sysinfo_stop_requested;

protected:
    explicit ov_server_connection_t(ov_inventory_t& agent);

private:
    void start_connection();

    ov_inventory_t* agent_;
    ov_connection_settings_t settings_;
    ov_server_traits_t server_traits_;
    bool stopping_ = false;
    // Advanced by disconnect: a reconnection attempt posted before it is dropped.
    unsigned reconnect_generation_ = 0;
    // The scans the server ordered, by an id of ours: the scanner's handle once it has one.
    std::map<std::uint64_t, std::optional<std::uint64_t>> scans_;
    std::uint64_t next_scan_entry_ = 0;
};
