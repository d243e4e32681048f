// The agent's settings holder and its log dump.
#include <ov/options/config.hpp>

#include <framework/lex/lex.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>

#include <string>

namespace {

// Looks the number up in the enum's descriptor to print its name. A number the descriptor does not
// list is printed in decimal, so it still shows in the log.
template <class Enum> std::string enum_text(const google::protobuf::EnumDescriptor* type, int value)
{
    if (const auto* v = type->FindValueByNumber(value))
        return sx_enum_lex(v);
    return std::to_string(value);
}

std::string log_text(const zl::Log& log)
{
    // Printing yields a list of texts, of which only the first is used; the check for an empty
    // list is needed because front() on one is undefined.
    const auto items = sx_lex_print(log);
    return items.empty() ? std::string() : items.front();
}

const char* yes_no(bool value) { return value ? "Yes" : "No"; }

// The values are the configuration daemon's: each line is escaped and cut.
void line(const std::string& text) { sx_log_write(SX_LOG_DEBUG, runtime::excerpt(text, runtime::trace_excerpt_limit)); }

} // namespace

std::shared_ptr<ov_config_t> ov_config_t::create() { return std::shared_ptr<ov_config_t>(new ov_config_t()); }

// Logs the new settings, replaces the stored ones as a whole and marks them as not being the
// fallback.
void ov_config_t::set_config(const zl::OVAgentConfig& settings)
{
    dump(settings);
    // A caller may pass the stored object itself; clearing it would then wipe the source before it
    // is merged.
    if (&settings != &settings_) {
        // MergeFrom leaves fields alone that the source does not set and appends to repeated ones,
        // so without this step old settings would survive.
        settings_.Clear();
        settings_.MergeFrom(settings);
    }
    fallback_ = false;
}

void ov_config_t::set_fallback_config(const zl::OVAgentConfig& fallback)
{
    set_config(fallback);
    // Must follow set_config, which resets the flag to false.
    fallback_ = true;
}

// Logs only the fields that are set, one line each, so a missing line means that the field was
// absent and not that it had a default value. A new setting needs its own entry here to show up in
// the log.
void ov_config_t::dump(const zl::OVAgentConfig& c) const
{
    // The line helper does not check the threshold itself, so this check is what keeps the dump
    // out of less detailed logs and saves building the texts.
    if (sx_log_threshold > SX_LOG_DEBUG)
        return;
    if (c.has_log_level())
        line("log_level = " + enum_text<zl::LogLevel>(zl::LogLevel_descriptor(), c.log_level()));
    if (c.has_log())
        line("log = " + log_text(c.log()));
    if (c.has_exe_path())
        line("exe_path = " + c.exe_path());
    if (c.has_mobile_mode())
        line("mobile_mode = " + enum_text<zl::MobileMode>(zl::MobileMode_descriptor(), c.mobile_mode()));
    if (c.has_discovery())
        line(std::string("discovery = ") + yes_no(c.discovery()));
    if (c.has_update_platform())
        line("update_platform = " + c.update_platform());
    if (c.has_debug_ipc())
        line(std::string("debug_ipc = ") + yes_no(c.debug_ipc()));
    if (c.has_debug_config())
        line(std::string("debug_config = ") + yes_no(c.debug_config()));
    if (c.has_srv_msg_autoremove())
        line("srv_msg_autoremove = " + std::to_string(c.srv_msg_autoremove()));
    if (c.has_old_bases_notification_period())
        line("old_bases_notification_period = " + std::to_string(c.old_bases_notification_period()));
    if (c.has_show_icon_in_tray())
        line(std::string("show_icon_in_tray = ") + yes_no(c.show_icon_in_tray()));
    if (c.has_actual_log())
        line("actual_log = " + log_text(c.actual_log()));
    if (c.has_update_dir())
        line("update_dir = " + c.update_dir());
    if (c.has_cache_dir())
        line("cache_dir = " + c.cache_dir());
    if (c.has_var_lib_dir())
        line("var_lib_dir = " + c.var_lib_dir());
    if (c.has_public_socket_path())
        line("public_socket_path = " + c.public_socket_path());
    // The items share one line, so "A" and "B" give "managed_sections = A, B". A list that is set
    // but empty still gives the line, with nothing after the equals sign.
    if (c.has_managed_sections()) {
        std::string text = "managed_sections = ";
        for (int i = 0; i < c.managed_sections().item_size(); ++i) {
            if (i != 0)
                text += ", ";
            text += c.managed_sections().item(i);
        }
        line(text);
    }
    if (c.has_client_socket_path())
        line("client_socket_path = " + c.client_socket_path());
    if (c.has_locale())
        line("locale = " + c.locale());
    if (c.has_core_engine_path())
        line("core_engine_path = " + c.core_engine_path());
    if (c.has_virus_base_dir())
        line("virus_base_dir = " + c.virus_base_dir());
    if (c.has_zls_dir())
        line("zls_dir = " + c.zls_dir());
    if (c.has_antispam_core_path())
        line("antispam_core_path = " + c.antispam_core_path());
    if (c.has_antispam_core())
        line("antispam_core = " + c.antispam_core());
    if (c.has_antispam_dir())
        line("antispam_dir = " + c.antispam_dir());
    if (c.has_gost_key_path())
        line("gost_key_path = " + c.gost_key_path());
    if (c.has_gost_certificate_path())
        line("gost_certificate_path = " + c.gost_certificate_path());
    if (c.has_gost_ca_path())
        line("gost_ca_path = " + c.gost_ca_path());
    if (c.has_mesh_server())
        line(std::string("mesh_server = ") + yes_no(c.mesh_server()));
    // The nested settings have the same type and are dumped by the same method. Their lines follow
    // the "fallback:" line without indentation, so in the log only their place tells them from the
    // outer ones. The recursion ends at settings that have no fallback of their own.
    if (c.has_fallback()) {
        line("fallback:");
        dump(c.fallback());
    }
}
