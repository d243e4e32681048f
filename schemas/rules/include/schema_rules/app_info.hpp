#pragma once
// What the agent takes from the components' application information: the user text of a
// component, the forks of the session component, and the installation reports built from
// the configuration daemon's list of installed components.

#include <application.pb.h>
#include <root_appinfo.pb.h>
#include <session_appinfo.pb.h>
#include <vr_appinfo.pb.h>

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace schema_rules {

// The host's name of a user id, or "#" and the id in decimal when the password database
// has no entry.
std::string user_name(std::uint32_t uid);

// The user name of the owner of the file at a path (a scan error's object); none when the
// path cannot be examined.
std::optional<std::string> file_owner(const std::string& path);

// The user text of a component: empty without generic_info; else the user name of its uid,
// followed by ":" and the fork's security context when the component runs inside a fork that
// has one (pass null outside a fork or for a fork without a context).
std::string component_user_text(const zl::AppInfo& info, const std::string* security_context = nullptr);

// The admin_url of lotus_info, which replaces a component's stored user text; none without it.
std::optional<std::string> lotus_admin_url(const zl::AppInfo& info);

// The process ids of the forks of the session component's information (none without
// session_info).
std::vector<std::uint32_t> session_fork_pids(const zl::AppInfo& session);

// The fork pids noted before that the session's information no longer lists (all of them
// when it has no session_info): their components count as stopped.
std::vector<std::uint32_t> gone_fork_pids(const std::vector<std::uint32_t>& noted, const zl::AppInfo& session);

// When and how the components of a fork that is no longer listed end: the session's
// exit_time when set, else now (Unix seconds); its exit_code when set, else EC_APP_TERMINATED.
struct fork_stop_t {
    std::uint64_t time = 0;
    zl::ErrorCode code = zl::EC_APP_TERMINATED;
};
fork_stop_t fork_stop(const zl::AppInfo& session, std::uint64_t now);

// The engine information of each fork: the first APP_VORREL entry's vr_info, or an empty
// record when that entry has none; forks without such an entry add nothing.
std::vector<zl::VRAppInfo> session_engine_infos(const zl::AppInfo& session);

using installed_list_t = google::protobuf::RepeatedPtrField<zl::InstalledApp>;

// The server's application code of a component, none when it has none.
using app_code_lookup_t = std::function<std::optional<std::uint32_t>(zl::Application)>;

// Field-by-field equality of two lists (a set field and an unset one differ).
bool same_installed_list(const installed_list_t& a, const installed_list_t& b);

// Whether any entry has a version: without one nothing is reported.
bool has_versioned_entry(const installed_list_t& list);

// The 17-character UTC time text YYYYMMDDhhmmssmmm of Unix seconds.
std::string time_text_17(std::int64_t unix_seconds);
// The same of an unsigned count of seconds: one past the signed range is the text's last instant.
std::string unsigned_time_text_17(std::uint64_t unix_seconds);

// Protocol quoting after conversion from the locale's character set to UTF-8.
std::string quoted_utf8(const std::string& text);

struct installation_texts_t {
    std::string discovery_payload; // 4 bytes per code, most significant first
    std::string installed;         // the INSTALLED text
    std::string modules;           // the MODULES text
    bool operator==(const installation_texts_t&) const = default;
};

installation_texts_t build_installation_texts(const installed_list_t& list, const app_code_lookup_t& code_of);

} // namespace schema_rules
