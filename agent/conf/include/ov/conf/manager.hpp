#pragma once
// The configuration manager: carries the server's configuration of the suite to the
// configuration daemon and local changes back to the server, through the overlay it owns;
// keeps the station's rights and turns the server's mesh settings into option patches.

#include <ov/conf/overlay.hpp>

#include <keyinfo.pb.h>
#include <lexmap.pb.h>

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <memory>
#include <string>

class ov_inventory_t;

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

// The station's rights from the server's text: name=value items (zl::Rights field names;
// 1, yes, true, on or 0, no, false, off), separated by blanks, commas or semicolons. Fields
// the text does not name keep their defaults; unknown names and bad values are logged and
// skipped.
zl::Rights rights_from_text(const std::string& text);

class manager_t : public overlay_t::callback_t, public rights_receiver_t {
public:
    explicit manager_t(::ov_inventory_t& agent);
    ~manager_t() override;

    manager_t(const manager_t&) = delete;
    manager_t& operator=(const manager_t&) = delete;

    void connect_signals();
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

private:
    void on_connected();
    void on_disconnected();
    void on_server_traits_changed();
    void on_station_id(const std::string& station_id);
    void on_user_config(const zl::LexMap& map);
    void on_server_config(unsigned code, const network::proto::cfg::config_t& config);
    void on_primary_group_changed();
    void on_rights_text(const std::string& text);
    void on_ini_parsed(const zl::Error& error, const zl::LexMap& map);
    void apply_managed_sections();

    ::ov_inventory_t* agent_;
    std::unique_ptr<overlay_t> overlay_;
    bool connected_once_ = false;
};

} // namespace ov::conf
