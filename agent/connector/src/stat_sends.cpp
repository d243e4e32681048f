// The statistics and host reports of the connector. This build has no
// protocol client: the commands reach only the test script's record.
#include <ov/connector/server_connection.hpp>
#include <ov/connector/server_script.hpp> // test script hook

#include <string>

namespace {

// The observer is looked up on every call, so a script that appears or goes away between two sends
// counts from the next one. With none, the command is dropped silently and the sender gets no
// error.
void record(const std::string& op, const ov::server_script::observer_t::fields_t& fields)
{
    if (auto* script = ov::server_script::observer()) // test script hook
        script->record(op, fields);
}

// The parameter is 64-bit unsigned, so 32-bit pids, codes and kinds widen without loss. Signed
// values must not come through here: -1 would turn into 18446744073709551615.
std::string number(std::uint64_t value) { return std::to_string(value); }

} // namespace

bool ov_server_connection_t::is_connected() const noexcept
{
    if (auto* script = ov::server_script::observer()) // test script hook
        return script->connected();
    // With no script the connection counts as down.
    return false;
}

bool ov_server_connection_t::version_at_least(unsigned major, unsigned minor) const noexcept
{
    if (auto* script = ov::server_script::observer()) // test script hook
        return script->version_at_least(major, minor);
    // With no script no version is reached: even a question for 0.0 gets false.
    return false;
}

void ov_server_connection_t::send_installed(const std::string& text) { record("installed", {{"text", text}}); }
void ov_server_connection_t::send_modules(const std::string& text) { record("modules", {{"text", text}}); }
void ov_server_connection_t::send_virus_bases(const std::string& text) { record("virus_bases", {{"text", text}}); }
void ov_server_connection_t::send_base_status(const std::string& text) { record("base_status", {{"text", text}}); }
void ov_server_connection_t::send_agent_status(const std::string& text) { record("agent_status", {{"text", text}}); }

// The code is recorded under the key "app_code", not under its parameter's name, so a script has
// to look for that key.
void ov_server_connection_t::send_c_start(std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                                          const std::string& second)
{
    record(
        "c_start",
        {{"pid", number(pid)}, {"kind", number(kind)}, {"app_code", number(code)}, {"user", user}, {"second", second}});
}

void ov_server_connection_t::send_c_end(std::uint32_t pid) { record("c_end", {{"pid", number(pid)}}); }

void ov_server_connection_t::send_station_link(const std::string& link_id, bool linked)
{
    // Recorded fields are text, so a flag is written as "1" or "0".
    record("station_link", {{"link_id", link_id}, {"linked", linked ? "1" : "0"}});
}

// pid and logon_time are signed and go straight to std::to_string, which keeps a minus sign; only
// kind is unsigned and may use number().
void ov_server_connection_t::send_user_logon(const std::string& name, std::int32_t pid, std::int64_t logon_time,
                                             std::uint64_t kind, const std::string& host, bool logged_on)
{
    record("user_logon",
           {{"name", name},
            {"pid", std::to_string(pid)},
            {"logon_time", std::to_string(logon_time)},
            {"kind", number(kind)},
            {"host", host},
            {"logged_on", logged_on ? "1" : "0"}});
}
