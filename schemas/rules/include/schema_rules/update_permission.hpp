#pragma once
// The updater's permission to install the central server's updates: the negation of the last
// use_global_system that the configuration daemon sent, withheld until the first notice.

#include <update.pb.h>

#include <string_view>

namespace schema_rules {

inline constexpr std::string_view update_not_allowed_text = "Ignoring update: update is not allowed";
inline constexpr std::string_view force_update_not_allowed_text = "Ignoring force update: update is not allowed";

enum class permission_change_t { none, granted, withdrawn };

class update_permission_t {
public:
    bool allowed() const noexcept { return allowed_; }

    // One UPDATE_NOTIFICATION; info is null when the notification has no update_info (read
    // as use_global_system false).
    permission_change_t on_update_info(const zl::UpdateInfo* info) noexcept;

private:
    bool allowed_ = false;
};

} // namespace schema_rules
