#pragma once
// The configuration manager: carries the server's configuration of the suite to the
// configuration daemon and local changes back to the server, through the overlay it owns;
// keeps the station's rights and turns the server's mesh settings into option patches.

#include <ov/conf/overlay.hpp>

#include <keyinfo.pb.h>
#include <lexmap.pb.h>

#include <network/proto/a2s/client_types.hpp>
#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ov_config_t;

namespace ov::conf {

// Receives the station's current rights.
class rights_receiver_t {
public:
    virtual ~rights_receiver_t() = default;
    virtual void on_rights(const zl::Rights& rights) = 0;
};

// The patch of the mesh settings: Root.UseMesh and Lattor's uplinks, port and idle limit.
// An uplink address that cannot be used raises std::runtime_error naming the reason.
zl::LexMap make_mesh_patch(bool use_mesh, const std::string& uplink);

// The station's rights from the server's rights list (right number to value, 0 off, else on).
// The rights of this system's components set the field of the same action: 47 start_scanner,
// 48 setup_scanner, 50 to 52 start, setup and stop_skarn, 102, 101 and 103 start, setup and
// stop_gate, 113 start_smb_skarn, 116 start_nss, 110 start_icapd, 95 start_lotus,
// 105 use_lotus_antispam, 93 and 94 start_kerio_control and start_kerio_connect, 129, 131 and
// 130 start, setup and stop_lattor, 15 use_mobile_mode. Other numbers are ignored; fields the
// list does not set keep their defaults.
zl::Rights rights_from_map(const network::proto::a2s::rights::rights_t& rights);

// What the configuration manager reaches of its neighbours besides the overlay's.
struct links_t {
    std::function<const ov_config_t&()> config; // the agent settings
    // The server's address, as the overlay's online source.
    std::function<std::string()> server_address;
    // The agent object's reconfiguration with a received enterprise section.
    std::function<void(const network::proto::cfg::config_t&)> reconfigure_enterprise_network;
    std::function<void(const network::proto::cfg::config_t&)> reconfigure_enterprise_agent;
    std::function<void(const network::proto::cfg::config_t&)> reconfigure_unix_agent;
    // The requests to the server.
    std::function<void(unsigned)> send_get_config;
    std::function<void()> send_get_rights;
    std::function<void()> send_get_schedule;
    std::function<void(unsigned, network::proto::cfg::config_t&&)> send_save_configdiff;
    // The messages to the configuration daemon; the parsed ini comes back to the callback.
    std::function<void(const zl::Rights&)> send_rights_notification;
    std::function<void(const zl::LexMap&)> send_config_notification;
    std::function<void(const std::string&, std::function<void(const zl::Error&, const zl::LexMap&)>)>
        send_parse_ini_request;
};

class manager_t : public overlay_t::callback_t, public rights_receiver_t {
public:
    // The overlay works on the state cache, the server's traits and the mesh mode.
    manager_t(links_t links, ov::cache::manager_t& cache, const server_traits_iface& traits,
              ov_mesh_manager_t& mesh_manager);
    ~manager_t() override;

    manager_t(const manager_t&) = delete;
    manager_t& operator=(const manager_t&) = delete;
    // The configuration step of every configuration pass.
    void configure(bool first_time);
    // Removes the old standalone file "data-bank" from the cache directory.
    void remove_deprecated_data_bank();
    // Applies the mesh switch and uplink address to the overlay's patches and sends the result;
    // an uplink address that cannot be used is logged and changes nothing.
    void overlay_set_mesh_config(bool use_mesh, std::string uplink);

    void on_rights(const zl::Rights& rights) override;

    // The overlay's requests.
    void get_config(std::uint32_t code) override;
    void get_rights() override;
    void get_schedule() override;
    void overlay_set_enterprise_config(std::uint32_t code, network::proto::cfg::config_t&& config) override;
    void send_lexmap(const zl::LexMap& map) override;
    void parse_ini(const std::string& text) override;

    // The rights that filter local changes: the stored ones; while none are stored (the server
    // has not sent any), the schema's default rights.
    zl::Rights current_rights() const;

    overlay_t& overlay() noexcept { return *overlay_; }

    // The events of the server connection and the configuration daemon.
    void on_connected();
    void on_disconnected();
    void on_server_traits_changed();
    void on_station_id(const std::string& station_id);
    void on_user_config(const zl::LexMap& map);
    void on_server_config(unsigned code, const network::proto::cfg::config_t& config);
    void on_primary_group_changed();
    void on_rights_map(const network::proto::a2s::rights::rights_t& rights);

private:
    void on_ini_parsed(const zl::Error& error, const zl::LexMap& map);
    void apply_managed_sections();

    links_t links_;
    ov::cache::manager_t& cache_;
    ov_mesh_manager_t& mesh_manager_;
    std::unique_ptr<overlay_t> overlay_;
    bool connected_once_ = false;
};

} // namespace ov::conf
