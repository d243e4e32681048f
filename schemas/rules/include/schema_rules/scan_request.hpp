#pragma once
// The file-check scan request that the agent builds from the server's scan settings, the
// subscription options it sends, and the action code table of the settings.

#include <action.pb.h>
#include <ovscan_comment.pb.h>
#include <quarrox_client_ipc.pb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace schema_rules {

// An action code of the server's settings: 0 report, 1 cure, 2 quarantine, 4 delete,
// 8 ignore; any other raises std::runtime_error "unknown action".
zl::FileAction file_action_from_code(std::int32_t code);

// The settings text split into blank-separated tokens (double quotes group), taken in pairs,
// key then value; a repeated key keeps its first value, a last key without a value is dropped.
std::map<std::string, std::string> parse_scan_settings(std::string_view text);

// The JSON text of a zl::OvscanComment of the type.
std::string ovscan_comment_json(zl::OvscanType type);

struct scan_order_t {
    qx::ScanRequest request;
    qx::ActionSet actions;
    bool report_clean = false;
    bool report_errors = false;
    bool report_threats = false;
    bool report = false;
};

// The scan order of the settings. path_env is the agent's PATH (none when it is not set: a scan
// without paths then takes only the fixed directories), own_pid its process id.
// Raises std::runtime_error, with a text that names the fault, when a value does not read as
// its key's type, for an unknown action, and when no path is listed and ScanRemovable or
// ScanFixed is missing.
scan_order_t scan_order_from_settings(const std::map<std::string, std::string>& settings,
                                      std::optional<std::string_view> path_env, std::uint32_t own_pid);
scan_order_t scan_order_from_text(std::string_view text, std::optional<std::string_view> path_env,
                                  std::uint32_t own_pid);

// The subscription options of the agent: progress every 3000 ms, clean, error and threat
// reports.
qx::ScanInfoOptions agent_scan_info_options();

} // namespace schema_rules
