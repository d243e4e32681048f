#pragma once
// Conversion between the server's configuration of a component and the suite's lexical option
// maps, through the table of managed options; the agent's own section; the fixed rewrites of
// option maps on their way in from the server and out to it.

#include <ov/options/config_reader.hpp>
#include <ov/options/options.hpp>

#include <lexmap.pb.h>

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ov::conf {

class server_traits_iface;

// Server component codes known by number.
enum : std::uint32_t {
    code_enterprise_agent = 30,
    code_unix_agent = 39,
    code_enterprise_network = 145,
    code_mesh = 156,
};

using server_configs_t = std::map<std::uint32_t, network::proto::cfg::config_t>;

class converter_t {
public:
    // Keeps the traits by reference; the station ID starts empty.
    explicit converter_t(const server_traits_iface& traits);
    ~converter_t();

    converter_t(const converter_t&) = delete;
    converter_t& operator=(const converter_t&) = delete;

    // Replaces the options store by a fresh table.
    void rebuild_options_store();
    // The id of the one section of every configuration written from now on.
    void set_station_id(const std::string& station_id);
    const std::string& station_id() const noexcept { return station_id_; }
    const options_store_t& options_store() const noexcept { return *store_; }

    // The server configuration of one component as a lexical map; replaces the content of
    // `out`. A code or application the tables do not list leaves `out` untouched.
    void enterprise_config_to_lexmap(std::uint32_t code, const network::proto::cfg::config_t& config,
                                     zl::LexMap& out) const;
    // A lexical map as server configurations by component code; replaces the content of `out`.
    // A local option whose remote section has no application, or whose application has no
    // server code, raises system_error EC_INVALID_STATE "key" or "app" (out untouched).
    void lexmap_to_enterprise_config(const zl::LexMap& map, server_configs_t& out) const;
    // The server's agent section: its options appended to `out` under the agent's section name,
    // and the ini text it carries (left unchanged when it carries none).
    void agent_config_to_lexmap(const network::proto::cfg::config_t& config, zl::LexMap& out, std::string& ini) const;

private:
    void convert_local_value(const std::string& section, const std::string& name, const zl::LexValue& value,
                             config_builder_t& builder) const;
    void walk_local_map(const zl::LexMap& map, const std::string& section, const std::string& prefix,
                        config_builder_t& builder) const;

    const server_traits_iface& traits_;
    std::unique_ptr<options_store_t> store_;
    std::string station_id_;
};

// Places a value at a dotted key inside an option, which becomes a map when it is not one:
// each piece before a '.' names an option of the current map (found by key, else appended);
// the last one receives the value, replacing its data.
void place_option_value(zl::LexOption& option, const std::string& key, const zl::LexValue& value);

// Rewrites a map in place.
using correction_t = std::function<void(zl::LexMap&)>;
using correction_list_t = std::vector<correction_t>;

// Maps converted from the server: Gavrod's two HTTP checks into InspectHttp, a zero
// Vorrel.MaxForks dropped, OVAgent.OldBasesNotificationPeriod from seconds to milliseconds.
correction_list_t make_incoming_corrections();
// Maps about to go to the server: Gavrod's InspectHttp into the two HTTP checks.
correction_list_t make_outgoing_corrections();

class corrections_t {
public:
    corrections_t(correction_list_t incoming, correction_list_t outgoing);

    void apply_incoming(zl::LexMap& map) const;
    void apply_outgoing(zl::LexMap& map) const;

private:
    correction_list_t incoming_;
    correction_list_t outgoing_;
};

} // namespace ov::conf
