// The configuration overlay: layers, waiting and sending.
#include <ov/conf/overlay.hpp>

#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/options/codecs.hpp>
#include <ov/options/config_reader.hpp>
#include <ov/options/options.hpp>
#include <ov/options/server_traits_iface.hpp>

#include <ov/cache/manager.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/system/system_error.hpp>

#include <utility>

namespace ov::conf {

namespace {

// Keeps configuration layers from the local user, the server, the mesh settings and the parsed ini
// text, and sends their merged result through the callback. An incoming section is converted,
// corrected and merged into its layer, which is saved to the cache; then send_config decides
// whether the result can go out. While online it holds back until the awaited sections have
// arrived, and in either mode it waits for an ini text that is still being parsed. Local changes
// are filtered by rights, stored, and, when online, pushed to the server and requested back.
const sx_component_log_t log_line;

// Whether the rights let local users change a section, by the section's own rule.
bool permitted(const zl::LexOption& section, const zl::Rights& rights, ov::cache::OVMeshMode mesh_mode)
{
    // Each kind of section needs its setup right, and a change that starts or stops a component
    // needs the matching start or stop right too. For example, Start=Yes in a skarn section needs
    // both setup_skarn and start_skarn.
    const zl::LexMap& map = section.map();
    if (is_linux_gui_section(section))
        return rights.setup_scanner();
    if (is_linux_firewall_section(section)) {
        if (output_divert_off(map))
            return rights.setup_gate() && rights.stop_gate();
        if (output_divert_on(map))
            return rights.setup_gate() && rights.start_gate();
        return rights.setup_gate();
    }
    if (is_linux_skarn_section(section)) {
        if (start_off(map))
            return rights.setup_skarn() && rights.stop_skarn();
        if (start_on(map))
            return rights.setup_skarn() && rights.start_skarn();
        return rights.setup_skarn();
    }
    // Local changes to this section are considered only on a mesh master; in any other mode the
    // section falls through to the refusal below.
    if (is_lattor_section(section) && mesh_mode == ov::cache::MESH_MASTER) {
        if (listen_or_channel_off(map))
            return rights.setup_lattor() && rights.stop_lattor();
        return rights.setup_lattor();
    }
    // A section with no rule of its own is refused, so a new kind of section stays closed to local
    // users until a rule is added above.
    return false;
}

} // namespace

// Layers.

overlay_state_t::overlay_state_t(ov::cache::manager_t& cache) : cache_(cache) {}

ov::cache::ConfOverlayState& overlay_state_t::state()
{
    // Every save leaves the layers in the cache; when they are gone there, the cache has been
    // reset (the station left its server) and the copy held here is dropped with them.
    if (state_ && !cache_.store().state()->has_overlay_state() &&
        (state_->has_server() || state_->has_ov_maps() || state_->has_raw_ini_maps() || state_->has_ini_maps() ||
         state_->has_user_maps() || state_->has_ovagent_config_patches()))
        state_.reset();
    if (!state_) {
        // The layers are copied out of the cache, so an edit to the returned object does not reach
        // the store until save() copies it back.
        auto loaded = std::make_unique<ov::cache::ConfOverlayState>();
        const ov::cache::State* cached = cache_.store().state();
        if (cached->has_overlay_state())
            loaded->CopyFrom(cached->overlay_state());
        state_ = std::move(loaded);
    }
    return *state_;
}

// Replaces the cached layers as a whole with the copy held here. If nothing was loaded there is
// nothing to write, and the cache is left as it is.
void overlay_state_t::save()
{
    if (!state_)
        return;
    auto& store = cache_.store();
    store.state()->mutable_overlay_state()->CopyFrom(*state_);
    store.save();
}

// Returns true when the server differs from the stored one, including the first time one is set.
// The user, server and ini layers belong to the old server and are dropped; the patches are kept,
// as they come from set_patches and not from these sections.
bool overlay_state_t::set_server(const std::string& server)
{
    auto& s = state();
    if (s.has_server() && s.server() == server)
        return false;
    s.set_server(server);
    s.clear_ov_maps();
    s.clear_raw_ini_maps();
    s.clear_ini_maps();
    s.clear_user_maps();
    save();
    return true;
}

// Returns false only if the same text is stored and its parsed map is present. The same text
// without a result counts as new, so a parse that was never answered is asked for again. Clearing
// the parsed map is what marks the text as pending for send_config.
bool overlay_state_t::set_raw_ini(const std::string& text)
{
    auto& s = state();
    if (s.has_ini_maps() && s.has_raw_ini_maps() && s.raw_ini_maps() == text)
        return false;
    s.set_raw_ini_maps(text);
    s.clear_ini_maps();
    save();
    return true;
}

// The field becomes present even when the map is empty, and its presence is what ends the wait for
// the ini text in send_config.
void overlay_state_t::set_ini_maps(const zl::LexMap& map)
{
    state().mutable_ini_maps()->CopyFrom(map);
    save();
}

// The result tells only whether the server layer changed. The user layer is adjusted against the
// same map before the single save, so the store does not hold one edit without the other.
bool overlay_state_t::update_ov_maps(const zl::LexMap& map)
{
    auto& s = state();
    const bool changed = merge_options(map, *s.mutable_ov_maps());
    erase_common_values(map, *s.mutable_user_maps());
    save();
    return changed;
}

bool overlay_state_t::update_user_maps(const zl::LexMap& map)
{
    const bool changed = merge_options(map, *state().mutable_user_maps());
    save();
    return changed;
}

bool overlay_state_t::update_patches(const zl::LexMap& map)
{
    const bool changed = merge_options(map, *state().mutable_ovagent_config_patches());
    save();
    return changed;
}

// The overlay.

overlay_t::overlay_t(callback_t& callback, ov::cache::manager_t& cache, const server_traits_iface& traits,
                     ov_mesh_manager_t& mesh_manager)
    : callback_(callback),
      state_(cache),
      traits_(traits),
      mesh_manager_(mesh_manager),
      converter_(traits),
      corrections_(make_incoming_corrections(), make_outgoing_corrections())
{
}

overlay_t::~overlay_t() = default;

// Starts a new round of waiting, so codes left from an earlier round are forgotten. The network
// and agent sections are requested but not awaited: the manager keeps them to itself, and waiting
// for them here would hold back send_config for good.
void overlay_t::request_configs()
{
    awaited_.clear();
    log_line(SX_LOG_DEBUG, "Requesting configuration for AgentZelvor");
    awaited_.insert(code_unix_agent);
    callback_.get_config(code_enterprise_network);
    callback_.get_config(code_enterprise_agent);
    callback_.get_config(code_unix_agent);
    for (const auto& name : managed_sections_.item()) {
        std::uint32_t app = 0;
        // A section is skipped if its name has no application or the server's table has no code
        // for that application. Neither is awaited, since no reply could clear it.
        if (!app_of_section_name(name, app)) {
            log_line(SX_LOG_DEBUG, "No application for managed section: " + runtime::excerpt(name));
            continue;
        }
        unsigned code = 0;
        if (!traits_.config_app_code(static_cast<zl::Application>(app), code)) {
            log_line(SX_LOG_DEBUG, "No component ID for managed section: " + runtime::excerpt(name));
            continue;
        }
        log_line(SX_LOG_DEBUG, "Requesting configuration for managed section: " + runtime::excerpt(name));
        awaited_.insert(code);
        callback_.get_config(code);
    }
}

void overlay_t::request_all()
{
    request_configs();
    log_line(SX_LOG_DEBUG, "Requesting enterprise rights");
    callback_.get_rights();
    log_line(SX_LOG_DEBUG, "Requesting enterprise schedule");
    callback_.get_schedule();
}

// An unchanged list sends nothing, which lets the manager call this on every connection and every
// user change. The new list must be stored before request_configs, which reads it.
void overlay_t::set_managed_sections(const zl::StringList& sections)
{
    if (sx_log_threshold <= SX_LOG_DEBUG)
        sx_log_write(SX_LOG_DEBUG,
                     "Overlaying managed sections: " +
                         runtime::excerpt(sections.ShortDebugString(), runtime::trace_excerpt_limit));
    if (sx_proto_equal(sections, managed_sections_))
        return;
    managed_sections_.CopyFrom(sections);
    request_configs();
}

void overlay_t::on_server_config(std::uint32_t code, const network::proto::cfg::config_t& config)
{
    if (code == code_unix_agent) {
        zl::LexMap map;
        std::string ini;
        converter_.agent_config_to_lexmap(config, map, ini);
        corrections_.apply_incoming(map);
        // The ini text has to be handled before the section. A new text marks the ini layer as
        // pending, so the send that follows does not merge the old one; and on_agent_ini must
        // still find the code among the awaited ones, which on_section_converted removes.
        on_agent_ini(ini);
        on_section_converted(code, map);
        return;
    }
    // The mesh section adds no layer here, as the manager has already used its values. It can only
    // end a wait.
    if (code == code_mesh) {
        awaited_.erase(code);
        send_config();
        return;
    }
    zl::LexMap map;
    converter_.enterprise_config_to_lexmap(code, config, map);
    corrections_.apply_incoming(map);
    on_section_converted(code, map);
}

// An unchanged section is ignored unless it is awaited. An awaited one must go through even
// without changes, because its arrival may be the last thing send_config is waiting for.
void overlay_t::on_section_converted(std::uint32_t code, const zl::LexMap& map)
{
    const bool changed = state_.update_ov_maps(map);
    if (!changed && awaited_.count(code) == 0)
        return;
    awaited_.erase(code);
    send_config();
}

void overlay_t::on_agent_ini(const std::string& text)
{
    const bool changed = state_.set_raw_ini(text);
    if (!changed && awaited_.count(code_unix_agent) == 0)
        return;
    callback_.parse_ini(text);
}

void overlay_t::on_ini_parsed(const zl::Error& error, const zl::LexMap& map)
{
    if (error.code() != 0) {
        log_line(SX_LOG_ERROR, "Cannot parse zelvor.ini: " + runtime::excerpt(error.what()));
        log_line(SX_LOG_ERROR, "zelvor.ini rejected");
        // A rejected text is stored as an empty layer. Without it the text would stay pending, and
        // send_config would keep returning until another text was parsed.
        state_.set_ini_maps(zl::LexMap());
    } else {
        state_.set_ini_maps(map);
    }
    send_config();
}

// For log texts. The agent's own section is named first, then the server's table is tried, and a
// code with no name is shown as its number.
std::string overlay_t::component_name(std::uint32_t code) const
{
    if (code == code_unix_agent)
        return "AgentZelvor";
    zl::Application app{};
    std::string name;
    if (traits_.listed_config_app_code(code, app) && section_name_of_app(static_cast<std::uint32_t>(app), name))
        return name;
    return std::to_string(code);
}

std::string overlay_t::awaited_names() const
{
    std::string names;
    for (const auto code : awaited_) {
        if (!names.empty())
            names += ", ";
        names += component_name(code);
    }
    return names;
}

void overlay_t::send_config()
{
    const auto& s = state_.state();
    // Raw text without a parsed map means the parser's answer is still due. An empty parsed map
    // counts as an answer.
    const bool ini_pending = s.has_raw_ini_maps() && !s.has_ini_maps();
    if (online_) {
        if (!awaited_.empty()) {
            if (sx_log_threshold <= SX_LOG_DEBUG)
                sx_log_write(SX_LOG_DEBUG,
                             "Send server config [Online]: Waiting for [" + awaited_names() + "] configs");
            return;
        }
        if (ini_pending) {
            log_line(SX_LOG_DEBUG, "Send server config [Online]: Waiting for zelvor.ini config processing");
            return;
        }
        log_line(SX_LOG_DEBUG, "Send server config [Online]");
    } else {
        if (!awaited_.empty()) {
            if (sx_log_threshold <= SX_LOG_DEBUG)
                sx_log_write(SX_LOG_DEBUG,
                             "Send server config [Offline]: Stop waiting for [" + awaited_names() + "] configs");
            // Offline, no reply can be expected, so the wait is given up and the stored layers are
            // used as they are.
            awaited_.clear();
        }
        if (ini_pending) {
            log_line(SX_LOG_DEBUG, "Send server config [Offline]: Waiting for zelvor.ini config processing");
            return;
        }
        log_line(SX_LOG_DEBUG, "Send server config [Offline]");
    }

    // Later layers win, value by value.
    zl::LexMap merged;
    // The order of these steps sets the precedence: user, server, patches, then ini. If the server
    // layer and a patch both give IdleTimeLimit, the patch's value is sent, unless the ini text
    // sets it too.
    if (s.has_user_maps())
        overwrite_options(s.user_maps(), merged);
    if (s.has_ov_maps())
        overwrite_options(s.ov_maps(), merged);
    if (s.has_ovagent_config_patches())
        overwrite_options(s.ovagent_config_patches(), merged);
    if (s.has_ini_maps())
        overwrite_options(s.ini_maps(), merged);
    callback_.send_lexmap(merged);
}

// A repeated call for the same server while online does nothing. After a reconnect to the same
// server, the stored user changes are pushed before the sections are requested, so local edits
// made offline reach it first. For a new server set_server has just dropped those changes, so
// there is nothing to push.
void overlay_t::on_connected(const std::string& server)
{
    const bool changed = state_.set_server(server);
    if (online_ && !changed)
        return;
    // Must be set before the calls below: in offline mode send_config would clear the awaited
    // codes and send at once.
    online_ = true;
    if (!changed) {
        const auto& s = state_.state();
        push_user_maps(s.has_user_maps() ? s.user_maps() : zl::LexMap());
    }
    request_all();
}

void overlay_t::on_disconnected()
{
    if (!online_)
        return;
    // Cleared before send_config so that the offline branch runs, which drops the outstanding
    // waits and sends what is stored.
    online_ = false;
    send_config();
}

// Sections pass or fail as a whole. Names without an application are dropped silently, while empty
// and refused sections leave a debug line.
zl::LexMap overlay_t::filter_user_config(const zl::LexMap& map, const zl::Rights& rights) const
{
    zl::LexMap result;
    const auto mesh_mode = mesh_manager_.mode();
    for (const auto& section : map.option()) {
        std::uint32_t app = 0;
        if (!app_of_section_name(section.key(), app))
            continue;
        if (!section.has_map() || section.map().option_size() == 0) {
            log_line(SX_LOG_DEBUG, "Skip empty user's " + runtime::excerpt(section.key()) + " config");
            continue;
        }
        if (!permitted(section, rights, mesh_mode)) {
            log_line(SX_LOG_DEBUG, "Skip user's " + runtime::excerpt(section.key()) + " config: Permission denied");
            continue;
        }
        result.add_option()->CopyFrom(section);
    }
    return result;
}

void overlay_t::on_user_config(const zl::LexMap& map, const zl::Rights& rights)
{
    state_.update_user_maps(filter_user_config(map, rights));
    if (online_) {
        // The whole stored user layer is pushed, not just this change, so edits that could not be
        // sent earlier go out with it.
        const zl::LexMap stored = state_.state().user_maps();
        push_user_maps(stored);
    } else {
        send_config();
    }
}

void overlay_t::push_user_maps(const zl::LexMap& map)
{
    // The outgoing corrections are applied to a copy, so the stored layer keeps the form the user
    // gave it.
    zl::LexMap outgoing(map);
    corrections_.apply_outgoing(outgoing);
    server_configs_t configs;
    try {
        converter_.lexmap_to_enterprise_config(outgoing, configs);
    } catch (const boost::system::system_error& e) {
        // A section the server cannot take (its application has no code in the server's
        // table): the changes stay in the user layer; nothing is pushed this time.
        log_line(SX_LOG_ERROR, std::string("Cannot send local configuration changes: ") + sx_exception_text(e));
        // Drops whatever was converted before the exception, so the server gets either every
        // section or none.
        configs.clear();
    }
    for (auto& [code, config] : configs) {
        callback_.overlay_set_enterprise_config(code, std::move(config));
        // Each pushed section is requested back and awaited, so that send_config waits for the
        // server's version of it. With nothing to push, send_config below goes by the waits that
        // were already there.
        awaited_.insert(code);
        callback_.get_config(code);
    }
    send_config();
}

void overlay_t::set_patches(const zl::LexMap& patch)
{
    state_.update_patches(patch);
    send_config();
}

void overlay_t::rebuild_options_store() { converter_.rebuild_options_store(); }

void overlay_t::set_station_id(const std::string& station_id) { converter_.set_station_id(station_id); }

} // namespace ov::conf
