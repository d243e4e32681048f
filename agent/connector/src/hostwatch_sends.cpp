// The host watchers' reports to the server: the support report steps (SYSINFORC) and the
// certificate request (SIGNCERT). This build has no protocol client: they reach only the test
// script's record.
#include <ov/connector/server_connection.hpp>
#include <ov/connector/server_script.hpp> // test script hook

#include <string>

namespace {

void record(const std::string& op, const ov::server_script::observer_t::fields_t& fields)
{
    if (auto* script = ov::server_script::observer()) // test script hook
        script->record(op, fields);
}

} // namespace

void ov_server_connection_t::send_sysinfo_start(const std::string& name) { record("sysinfo_start", {{"name", name}}); }

void ov_server_connection_t::send_sysinfo_progress(const std::string& name, int percent)
{
    record("sysinfo_progress", {{"name", name}, {"percent", std::to_string(percent)}});
}

void ov_server_connection_t::send_sysinfo_ok(const std::string& name, const std::string& digest)
{
    record("sysinfo_ok", {{"name", name}, {"digest", digest}});
}

void ov_server_connection_t::send_sysinfo_fail(const std::string& name, const std::string& reason)
{
    record("sysinfo_fail", {{"name", name}, {"reason", reason}});
}

void ov_server_connection_t::send_sysinfo_stop(const std::string& name) { record("sysinfo_stop", {{"name", name}}); }

void ov_server_connection_t::send_sign_certificate(const runtime::security::sh_gost_cert_req_t& request)
{
    record("sign_certificate", {{"request", request ? request->to_pem() : std::string()}});
}
