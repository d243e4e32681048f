// The configuration manager: the overlay's link to the server connection, the configuration
// daemon, the agent object and the mesh manager, reached through its links.
#include <ov/conf/manager.hpp>

#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/options/config.hpp>
#include <ov/options/config_reader.hpp>

#include <ov/cache/manager.hpp>

#include <framework/log.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>

#include <cache.pb.h>

#include <stdexcept>
#include <vector>

namespace ov::conf {

namespace {

// Routes events between the server links, the cache and the overlay. Server sections come in
// through on_server_config: two kinds are handled by the links alone, and the rest go on to the
// overlay, which calls back here to request sections or send a result. Rights arrive as numbered
// entries, become a zl::Rights record, and are stored in the cache, where current_rights reads
// them back to judge local changes. Managed sections are held back until the first connection, so
// on_connected has to run before they can cause requests. Mesh settings are turned into a patch
// that the overlay merges.
const sx_component_log_t log_line;

// Empty parts are kept and the result has at least one part, so parts[0] can be read without a
// check. ":7000" split at ':' gives "" and "7000"; an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

bool starts_with(const std::string& text, const char* prefix, std::string& rest)
{
    const std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0)
        return false;
    rest = text.substr(p.size());
    return true;
}

void add_value(zl::LexMap& map, const std::string& key, const std::string& text)
{
    auto* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->add_item(text);
}

void add_key_only(zl::LexMap& map, const std::string& key) { map.add_option()->set_key(key); }

} // namespace

// Throws std::runtime_error on an address it cannot use, before any patch is built. With the mesh
// off, uplink is not looked at, so even "abc" is accepted and both uplink options get an empty
// value.
zl::LexMap make_mesh_patch(bool use_mesh, const std::string& uplink)
{
    std::string text;
    std::string port;
    bool has_port = false;
    if (use_mesh) {
        std::string rest;
        if (starts_with(uplink, "tcp://", rest)) {
            text = rest;
        } else if (starts_with(uplink, "udp://", rest)) {
            std::string left = rest;
            // A bracketed IPv6 host has to be cut off before the split, because its own colons
            // would give too many parts. "[::1]:7000" becomes ":7000", which then splits into an
            // empty host and the port.
            if (!left.empty() && left.front() == '[') {
                const auto close = left.find(']');
                if (close == std::string::npos)
                    throw std::runtime_error("invalid IPv6 address");
                log_line(SX_LOG_WARNING,
                         "Ignoring an IPv6 address in the MeshUplinkAddress \"udp://" + runtime::excerpt(rest) + "\"");
                left = left.substr(close + 1);
            }
            const auto parts = split(left, ':');
            // Exactly one colon must remain: "7000" gives one part and "a:b:c" gives three, and
            // both are refused. The port text itself is passed on as it stands.
            if (parts.size() != 2)
                throw std::runtime_error("address must be written in the following format: \"<ip>:<port>\"");
            if (!parts[0].empty())
                log_line(SX_LOG_WARNING,
                         "Ignoring an IP address in the MeshUplinkAddress \"udp://" + runtime::excerpt(left) + "\"");
            text = "Discover";
            port = parts[1];
            has_port = true;
        } else if (starts_with(uplink, "srv://", rest)) {
            // One '@' is allowed and becomes a colon: "_mesh@zone" gives "dns:_mesh:zone", while
            // "_mesh" gives "dns:_mesh".
            const auto parts = split(rest, '@');
            if (parts.size() >= 3)
                throw std::runtime_error("too many '@' symbols");
            text = "dns:" + parts[0];
            if (parts.size() == 2)
                text += ":" + parts[1];
        } else {
            throw std::runtime_error("bad uplink address");
        }
    }

    zl::LexMap patch;
    auto* root = patch.add_option();
    root->set_key("Root");
    add_value(*root->mutable_map(), "UseMesh", use_mesh ? "yes" : "no");
    auto* lattor = patch.add_option();
    lattor->set_key("Lattor");
    auto* map = lattor->mutable_map();
    add_value(*map, "EngineUplink", text);
    add_value(*map, "UrlUplink", text);
    // Without a port the key is still written, but with no value, so that a port left in the patch
    // layer by an earlier udp address does not stay in force. IdleTimeLimit below works the same
    // way when the mesh is turned off.
    if (has_port)
        add_value(*map, "DiscoveryResponderPort", port);
    else
        add_key_only(*map, "DiscoveryResponderPort");
    if (use_mesh)
        add_value(*map, "IdleTimeLimit", "None");
    else
        add_key_only(*map, "IdleTimeLimit");
    return patch;
}

zl::Rights rights_from_map(const network::proto::a2s::rights::rights_t& rights)
{
    // Pairs a right's number in the server's list with the setter of its field, so supporting
    // another right takes one more table row.
    struct right_t {
        std::uint64_t number;
        void (zl::Rights::*set)(bool);
    };
    static constexpr right_t table[] = {
        {47, &zl::Rights::set_start_scanner},       {48, &zl::Rights::set_setup_scanner},
        {50, &zl::Rights::set_start_skarn},         {51, &zl::Rights::set_setup_skarn},
        {52, &zl::Rights::set_stop_skarn},          {102, &zl::Rights::set_start_gate},
        {101, &zl::Rights::set_setup_gate},         {103, &zl::Rights::set_stop_gate},
        {113, &zl::Rights::set_start_smb_skarn},    {116, &zl::Rights::set_start_nss},
        {110, &zl::Rights::set_start_icapd},        {95, &zl::Rights::set_start_lotus},
        {105, &zl::Rights::set_use_lotus_antispam}, {93, &zl::Rights::set_start_kerio_control},
        {94, &zl::Rights::set_start_kerio_connect}, {129, &zl::Rights::set_start_lattor},
        {131, &zl::Rights::set_setup_lattor},       {130, &zl::Rights::set_stop_lattor},
        {15, &zl::Rights::set_use_mobile_mode},
    };
    zl::Rights result;
    // Walks the table rather than the input, so unknown numbers are ignored and a right the server
    // did not send stays unset, at the schema's default. A value that was sent is set explicitly,
    // even when it is 0; any other number, such as 7, counts as true.
    for (const right_t& right : table) {
        const auto found = rights.find(right.number);
        if (found != rights.end())
            (result.*right.set)(found->second != 0);
    }
    return result;
}

// The overlay gets *this as its callback while the manager is still being built. That works
// because the overlay's constructor stores the reference without calling through it.
manager_t::manager_t(links_t links, ov::cache::manager_t& cache, const server_traits_iface& traits,
                     ov_mesh_manager_t& mesh_manager)
    : links_(std::move(links)),
      cache_(cache),
      mesh_manager_(mesh_manager),
      overlay_(std::make_unique<overlay_t>(*this, cache, traits, mesh_manager))
{
}

manager_t::~manager_t() = default;

void manager_t::configure(bool) { remove_deprecated_data_bank(); }

void manager_t::remove_deprecated_data_bank() { cache_.cache_directory().remove("data-bank"); }

// On the first connection the overlay sends its requests before it knows the managed sections;
// handing them over afterwards makes it request the configurations again, now with those sections.
// On later connections an unchanged list causes no second round.
void manager_t::on_connected()
{
    connected_once_ = true;
    overlay_->on_connected(links_.server_address());
    apply_managed_sections();
}

void manager_t::on_disconnected() { overlay_->on_disconnected(); }

void manager_t::on_server_traits_changed() { overlay_->rebuild_options_store(); }

void manager_t::on_station_id(const std::string& station_id) { overlay_->set_station_id(station_id); }

void manager_t::on_primary_group_changed() { overlay_->request_all(); }

// Does nothing before the first connection, as a new list makes the overlay send requests. A
// missing list is passed as an empty one, so removing the setting also clears the overlay's list.
void manager_t::apply_managed_sections()
{
    if (!connected_once_)
        return;
    const auto& settings = links_.config().config();
    overlay_->set_managed_sections(settings.has_managed_sections() ? settings.managed_sections()
                                                                   : zl::StringList::default_instance());
}

// The network and agent sections return early and do not reach the overlay. The unix agent and
// mesh sections are used here and then passed on as well, since the overlay may be waiting for
// them.
void manager_t::on_server_config(unsigned code, const network::proto::cfg::config_t& config)
{
    if (code == code_enterprise_network) {
        if (config_reader_t(config).empty()) {
            log_line(SX_LOG_DEBUG, "Ignore empty configuration for enterprise network");
            return;
        }
        links_.reconfigure_enterprise_network(config);
        return;
    }
    if (code == code_enterprise_agent) {
        links_.reconfigure_enterprise_agent(config);
        return;
    }
    if (code == code_unix_agent)
        links_.reconfigure_unix_agent(config);
    if (code == code_mesh) {
        const config_reader_t reader(config);
        // The defaults stand for a mesh that is off with no address. A key that cannot be read is
        // logged, and the mesh manager is still called.
        bool enabled = false;
        if (!reader.get_bool("MeshEnabled", enabled))
            log_line(SX_LOG_ERROR, "Unable to parse MeshEnabled");
        std::string uplink;
        if (!reader.get_string("MeshUplinkAddress", uplink))
            log_line(SX_LOG_ERROR, "Unable to parse MeshUplinkAddress");
        mesh_manager_.set_mesh_config(enabled ? ov::cache::MESH_SLAVE : ov::cache::REGULAR, uplink);
    }
    overlay_->on_server_config(code, config);
}

zl::Rights manager_t::current_rights() const
{
    const ov::cache::State* state = cache_.store().state();
    if (state->has_rights() && state->rights().has_rights())
        return state->rights().rights();
    // Before the server has sent any, the schema's default rights apply.
    return zl::Rights();
}

// The managed sections are refreshed first, so a changed list is already in place when the user's
// sections are filtered against the stored rights.
void manager_t::on_user_config(const zl::LexMap& map)
{
    apply_managed_sections();
    overlay_->on_user_config(map, current_rights());
}

void manager_t::on_rights_map(const network::proto::a2s::rights::rights_t& rights)
{
    on_rights(rights_from_map(rights));
}

// The notification goes out on every call, even for unchanged rights. The comparison below spares
// the store a write when the stored record is already equal.
void manager_t::on_rights(const zl::Rights& rights)
{
    links_.send_rights_notification(rights);
    ov::cache::OVRights stored;
    stored.set_version(1);
    stored.set_mobile_mode(rights.use_mobile_mode());
    stored.mutable_rights()->CopyFrom(rights);
    auto& store = cache_.store();
    ov::cache::State* state = store.state();
    if (state->has_rights() && sx_proto_equal(state->rights(), stored))
        return;
    state->mutable_rights()->CopyFrom(stored);
    store.save();
}

// An unusable address is logged and ends the call before set_patches, so the patches from the last
// good settings stay in force.
void manager_t::overlay_set_mesh_config(bool use_mesh, std::string uplink)
{
    zl::LexMap patch;
    try {
        patch = make_mesh_patch(use_mesh, uplink);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot apply Lattor configuration: ") + runtime::excerpt(e.what()));
        return;
    }
    overlay_->set_patches(patch);
}

void manager_t::get_config(std::uint32_t code) { links_.send_get_config(code); }

void manager_t::get_rights() { links_.send_get_rights(); }

void manager_t::get_schedule() { links_.send_get_schedule(); }

void manager_t::overlay_set_enterprise_config(std::uint32_t code, network::proto::cfg::config_t&& config)
{
    links_.send_save_configdiff(code, std::move(config));
}

void manager_t::send_lexmap(const zl::LexMap& map) { links_.send_config_notification(map); }

// The reply comes back through on_ini_parsed, which hands it to the overlay. The handler holds a
// plain this, so the manager must still exist when it runs.
void manager_t::parse_ini(const std::string& text)
{
    links_.send_parse_ini_request(text,
                                  [this](const zl::Error& error, const zl::LexMap& map) { on_ini_parsed(error, map); });
}

void manager_t::on_ini_parsed(const zl::Error& error, const zl::LexMap& map) { overlay_->on_ini_parsed(error, map); }

} // namespace ov::conf
