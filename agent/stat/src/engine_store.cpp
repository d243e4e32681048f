// The scanning engine's description and its reports.
#include <ov/stat/engine_store.hpp>

#include <schema_rules/app_info.hpp>
#include <schema_rules/engine_info.hpp>

#include <framework/error.hpp>

#include <lattor_appinfo.pb.h>
#include <session_appinfo.pb.h>

#include <boost/system/system_error.hpp>

namespace ov::stat {

// Each of the three applications fills its own source of engine descriptions, and update() then
// chooses among them again. Information from other applications returns early and can't trigger a
// report.
void vorrel_t::on_app_info(const zl::AppInfo& info)
{
    switch (info.app()) {
    case zl::APP_LATTOR:
        if (info.HasExtension(zl::lattor_info) && info.GetExtension(zl::lattor_info).has_vr_adaptor_info())
            mesh_ = info.GetExtension(zl::lattor_info).vr_adaptor_info();
        else
            mesh_.reset();
        break;
    case zl::APP_LINUX_SESSION:
        sessions_ = schema_rules::session_engine_infos(info);
        break;
    case zl::APP_VORREL:
        // An exit time withdraws the description. A process that runs but sent no engine part gets
        // an empty description, which counts as present yet has no fingerprint.
        if (info.has_exit_time())
            own_.reset();
        else
            own_ = info.HasExtension(zl::vr_info) ? info.GetExtension(zl::vr_info) : zl::VRAppInfo();
        break;
    default:
        return;
    }
    update();
}

void vorrel_t::set_mesh_slave(bool mesh_slave)
{
    mesh_slave_ = mesh_slave;
    update();
}

// Moves between three states: none, no fingerprint and reported. The loss callback is made only on
// leaving the reported state, so repeated updates without an engine don't repeat it.
void vorrel_t::update()
{
    const std::optional<zl::VRAppInfo>& preferred = mesh_slave_ ? mesh_ : own_;
    const zl::VRAppInfo* chosen = schema_rules::choose_engine_info(preferred ? &*preferred : nullptr, sessions_);
    if (!chosen) {
        if (state_ == state_t::reported)
            callback_.on_engine_lost();
        state_ = state_t::none;
        return;
    }
    if (!chosen->has_core_fingerprint()) {
        reported_fingerprint_.clear();
        if (state_ == state_t::reported)
            callback_.on_engine_lost();
        state_ = state_t::no_fingerprint;
        return;
    }
    // Both conditions are needed: the same fingerprint is silent while reported, but after a loss
    // it must be reported again, even though nothing about the engine has changed.
    if (state_ == state_t::reported && chosen->core_fingerprint() == reported_fingerprint_)
        return;
    state_ = state_t::reported;
    reported_fingerprint_ = chosen->core_fingerprint();

    const std::string bases = schema_rules::virus_bases_text(*chosen);
    const std::uint32_t records = schema_rules::virus_records_total(*chosen);
    const std::optional<std::uint32_t> version = schema_rules::engine_version_number(chosen->core_engine_version());
    // The exception leaves before the callback, so no partial description is sent. When the call
    // came through the manager, for_entry() logs it and drops the entry.
    if (!version)
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "core engine version");
    callback_.on_engine_info(*version, records, bases, "16843009 %Z");
}

} // namespace ov::stat
