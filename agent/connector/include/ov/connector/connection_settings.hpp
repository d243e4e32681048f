#pragma once
// The station's settings for reaching the central server: one record in the state cache
// (server, keys, certificates, credentials, channel options), turned into the parameters of
// the next server connection together with the station identity, the credentials cache, the
// enterprise settings and the mesh mode.

#include <network/proto/c2s/connection_settings.hpp>
#include <ov/station/credentials_cache.hpp>
#include <ov/station/newbie_id.hpp>

#include <cache.pb.h>
#include <ovconnection.pb.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov::cache {
class manager_t;
}
namespace ov::connector {
class enterprise_settings_iface;
}

// The pieces of a comma-separated list setting: runs of ',' separate, '"' is stripped from
// both ends of each piece, empty pieces are dropped.
std::vector<std::string> ov_split_quoted_list(const std::string& text);

class ov_connection_settings_t {
public:
    using params_t = network::proto::c2s::connection_settings_t;
    // The mesh manager's current mode (an ov::cache::OVMeshMode value).
    using mesh_mode_source_t = std::function<int()>;

    // Without a mode source the mode counts as not known (INVALID_MESH_MODE); without enterprise
    // settings none apply.
    ov_connection_settings_t(ov::cache::manager_t* cache_manager,
                             const ov::connector::enterprise_settings_iface* enterprise_settings,
                             mesh_mode_source_t mesh_mode = {});
    ov_connection_settings_t(const ov_connection_settings_t&) = delete;
    ov_connection_settings_t& operator=(const ov_connection_settings_t&) = delete;

    // Loads the credentials cache and the record from the state cache, or once from the old
    // "agent-state" file. An invalid record is logged and removed.
    void load();
    bool is_loaded() const noexcept { return settings_.has_value(); }
    // Forgets the record and parameters held in memory (the cache is left as it is).
    void forget() noexcept { drop(); }
    // The enterprise server when one is named, else the record's.
    std::string server() const;
    // A completed copy of the parameters; std::runtime_error "No connection settings" when
    // none are built.
    params_t connection_params();
    // The configuration daemon's connect request becomes the record. A request that cannot be
    // used leaves the record held before in place and the error is raised again. When only the
    // save fails, the new record is in use (and in the state for the next save) and the save's
    // failure is returned; null when it was saved.
    std::exception_ptr new_connect_request(const zl::OVConnection& connection);
    // Credentials issued by the server. Without a record nothing happens.
    void set_credentials(const std::string& login, const std::string& password);
    void reset_group_and_rate();
    void save();
    std::string newbie_id();
    // The record's login when it has one, else the newbie ID.
    std::string station_id();
    const std::vector<std::string>& user_cert_ids() const noexcept { return user_cert_ids_; }
    const std::vector<std::string>& server_cert_ids() const noexcept { return server_cert_ids_; }

    // The held record, for inspection.
    const std::optional<ov::cache::OVConnectionSettings>& record() const noexcept { return settings_; }

    // The key under which a server's credentials are kept: the server text when it ends in a
    // non-zero port, else the text followed by ":2193".
    static std::string server_key(const std::string& server);
    // The parameters' mesh mode of a mesh manager mode: regular 0, mesh slave 1, mesh master 2,
    // anything else -1.
    static std::int32_t mesh_mode_number(int mode) noexcept;

private:
    struct built_t {
        params_t params;
        std::vector<std::string> user_cert_ids;
    };

    void load_deprecated();
    // Builds the parameters of a record; may change the record (newbie flag, cached credentials)
    // and the station identity and credentials cache.
    built_t rebuild(ov::cache::OVConnectionSettings& record);
    void fill_connection_params(params_t& params);
    void parse_public_keys(const std::string& text, params_t& params);
    void parse_certificates(const std::string& text, params_t& params, std::vector<std::string>& ids);
    void drop() noexcept;

    ov::cache::manager_t* cache_manager_;
    const ov::connector::enterprise_settings_iface* enterprise_config_;
    mesh_mode_source_t mesh_mode_;
    ov_newbie_id_t identity_;
    ov_credentials_cache_t credentials_;
    std::vector<std::string> user_cert_ids_;
    std::vector<std::string> server_cert_ids_;
    std::optional<ov::cache::OVConnectionSettings> settings_;
    std::optional<params_t> params_;
};
