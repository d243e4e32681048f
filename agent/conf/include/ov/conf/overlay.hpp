#pragma once
// The configuration overlay: merges the server's, the ini file's, the agent's own and the local
// users' configuration into the one map the configuration daemon receives, decides when to
// send it, pushes permitted local changes to the server and keeps every layer in the state
// cache.

#include <ov/options/converter.hpp>

#include <cache.pb.h>
#include <error.pb.h>
#include <keyinfo.pb.h>
#include <lexmap.pb.h>
#include <list.pb.h>

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class ov_mesh_manager_t;
namespace ov::cache {
class manager_t;
}

namespace ov::conf {

// The overlay's layers in the state cache; every change is saved at once.
class overlay_state_t {
public:
    explicit overlay_state_t(ov::cache::manager_t& cache);

    // Loaded from the cache on first use, and again after the cache has been reset.
    ov::cache::ConfOverlayState& state();
    // Writes the held layers into the cache's State and saves the store (when loaded).
    void save();
    // A different server (or the first one): the server, ini and user layers are dropped.
    bool set_server(const std::string& server);
    // A new ini text: the parsed layer is dropped until the daemon answers.
    bool set_raw_ini(const std::string& text);
    void set_ini_maps(const zl::LexMap& map);
    // Merges a converted server configuration; values it holds leave the user layer.
    bool update_ov_maps(const zl::LexMap& map);
    bool update_user_maps(const zl::LexMap& map);
    bool update_patches(const zl::LexMap& map);

private:
    ov::cache::manager_t& cache_;
    std::unique_ptr<ov::cache::ConfOverlayState> state_;
};

class overlay_t {
public:
    // What the overlay asks of its owner.
    class callback_t {
    public:
        virtual ~callback_t() = default;
        virtual void get_config(std::uint32_t code) = 0;
        virtual void get_rights() = 0;
        virtual void get_schedule() = 0;
        virtual void overlay_set_enterprise_config(std::uint32_t code, network::proto::cfg::config_t&& config) = 0;
        virtual void send_lexmap(const zl::LexMap& map) = 0;
        // The answer comes back through on_ini_parsed.
        virtual void parse_ini(const std::string& text) = 0;
    };

    overlay_t(callback_t& callback, ov::cache::manager_t& cache, const server_traits_iface& traits,
              ov_mesh_manager_t& mesh_manager);
    ~overlay_t();

    overlay_t(const overlay_t&) = delete;
    overlay_t& operator=(const overlay_t&) = delete;

    void on_connected(const std::string& server);
    void on_disconnected();
    // Asks for every configuration, the rights and the schedule.
    void request_all();
    void set_managed_sections(const zl::StringList& sections);
    void on_server_config(std::uint32_t code, const network::proto::cfg::config_t& config);
    void on_user_config(const zl::LexMap& map, const zl::Rights& rights);
    void on_ini_parsed(const zl::Error& error, const zl::LexMap& map);
    void set_patches(const zl::LexMap& patch);
    void rebuild_options_store();
    void set_station_id(const std::string& station_id);

    // The sections of a local users' map that the rights permit (a new map).
    zl::LexMap filter_user_config(const zl::LexMap& map, const zl::Rights& rights) const;

    bool online() const noexcept { return online_; }
    const std::set<std::uint32_t>& awaited() const noexcept { return awaited_; }
    overlay_state_t& layers() noexcept { return state_; }
    const converter_t& converter() const noexcept { return converter_; }

private:
    void request_configs();
    void on_agent_ini(const std::string& text);
    void on_section_converted(std::uint32_t code, const zl::LexMap& map);
    void push_user_maps(const zl::LexMap& map);
    void send_config();
    std::string awaited_names() const;
    std::string component_name(std::uint32_t code) const;

    callback_t& callback_;
    overlay_state_t state_;
    const server_traits_iface& traits_;
    ov_mesh_manager_t& mesh_manager_;
    converter_t converter_;
    corrections_t corrections_;
    zl::StringList managed_sections_;
    std::set<std::uint32_t> awaited_;
    bool online_ = false;
};

} // namespace ov::conf
