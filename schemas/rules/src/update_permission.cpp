/*
 * Withholds updates while the info asks for the global system, allows them on null info, and
 * reports a change only when the answer flips.
 */
#include <schema_rules/update_permission.hpp>

namespace schema_rules {

permission_change_t update_permission_t::on_update_info(const zl::UpdateInfo* info) noexcept
{
    const bool allowed = !(info && info->use_global_system());
    if (allowed == allowed_)
        return permission_change_t::none;
    allowed_ = allowed;
    return allowed ? permission_change_t::granted : permission_change_t::withdrawn;
}

} // namespace schema_rules
