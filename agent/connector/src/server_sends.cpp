// The connector's send operations: each builds its command with the protocol's factory and hands
// it to the protocol client at once; the command lives on in the client's queue, or ends not
// accepted when no session takes it.
#include <ov/connector/server_connection.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/commands_reports.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/a2s/commands_sysinfo.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace commands = network::proto::a2s::commands;

} // namespace

// The common exit of the send methods below. Without a client nothing is queued, and the command
// is released with the caller's last reference; callers get no result either way.
void ov_server_connection_t::send(const std::shared_ptr<network::proto::a2s::async_cmd>& command)
{
    if (client_)
        client_->send(command);
}

void ov_server_connection_t::send_get_config(unsigned code) { send(commands::get_config(code)); }

void ov_server_connection_t::send_get_rights() { send(commands::get_rights()); }

void ov_server_connection_t::send_get_schedule() { send(commands::get_schedule()); }

// The configuration is moved into the command, so the caller must not count on its contents
// afterwards. The outcome is reported through the completion, since the call itself returns
// nothing.
void ov_server_connection_t::send_save_config(unsigned code, network::proto::cfg::config_t&& config,
                                              std::function<void(bool)> completion)
{
    send(commands::save_config(code, std::move(config), completion));
}

// Consumes its configuration as send_save_config() does, but builds the command for a difference.
void ov_server_connection_t::send_save_configdiff(unsigned code, network::proto::cfg::config_t&& config,
                                                  std::function<void(bool)> completion)
{
    send(commands::save_configdiff(code, std::move(config), completion));
}

// The receiver is shared with the command, so it can outlive the caller's own reference while the
// download is under way.
void ov_server_connection_t::send_update_download(const std::string& product, std::uint64_t revision, std::int32_t tag,
                                                  const std::string& flags,
                                                  std::shared_ptr<network::proto::body_writer_iface> receiver,
                                                  std::function<void(bool)> completion)
{
    // The flags travel as raw characters without a terminating zero: "ab" becomes a vector of two
    // elements.
    send(std::make_shared<commands::update_download>(
        product, revision, tag, std::vector<char>(flags.begin(), flags.end()), receiver, completion, 0, 0));
}

// Converts the updater's records into the protocol's form, keeping their order. An empty list is
// still sent.
void ov_server_connection_t::send_product_state(const std::vector<ov::update::product_status_t>& products,
                                                bool anf_state)
{
    std::vector<network::proto::a2s::product_state_t> states;
    states.reserve(products.size());
    // The protocol takes a single character for the state: "abc" is sent as 'a'. An empty text
    // becomes 'S', which also avoids calling front() on an empty string.
    for (const auto& p : products)
        states.push_back({p.name, p.revision, p.state.empty() ? 'S' : p.state.front(), p.flag, p.need_revision});
    send(commands::product_state(links_.update_platform(), states, anf_state));
}

void ov_server_connection_t::send_iscan_state(const std::string& state, const std::string& scan_id,
                                              const std::string& reason)
{
    send(commands::iscan_state(state, scan_id, reason));
}

void ov_server_connection_t::send_iscan_stat(const std::string& scan_id, const std::string& counters)
{
    send(commands::iscan_stat(scan_id, counters));
}

void ov_server_connection_t::send_installed(const std::string& text) { send(commands::installed(text)); }

void ov_server_connection_t::send_modules(const std::string& text) { send(commands::modules(text)); }

void ov_server_connection_t::send_virus_bases(const std::string& text) { send(commands::virus_bases(text)); }

void ov_server_connection_t::send_base_status(const std::string& text) { send(commands::base_status(text)); }

void ov_server_connection_t::send_agent_status(const std::string& text) { send(commands::agent_status(text, 0)); }

// The time is taken when the command is built, so a command that waits in the queue still carries
// the moment of this call.
void ov_server_connection_t::send_c_start(std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& user,
                                          const std::string& second)
{
    send(commands::c_start(pid, kind, code, user, second, runtime::timestamp_t(now())));
}

// Carries only the pid, with no time, so the pid has to be the one given to send_c_start() for the
// two to be matched.
void ov_server_connection_t::send_c_end(std::uint32_t pid) { send(commands::c_end(pid)); }

// Used for both directions of the change: the flag tells linking from unlinking, and the time is
// that of the call.
void ov_server_connection_t::send_station_link(const std::string& link_id, bool linked)
{
    send(commands::station_link(std::string(link_id), runtime::timestamp_t(now()), linked));
}

// The time comes from the caller, unlike in send_c_start() and send_station_link(), so a logon
// noticed late can keep its real time.
void ov_server_connection_t::send_user_logon(const std::string& name, std::int32_t pid, std::int64_t logon_time,
                                             std::uint64_t kind, const std::string& host, bool logged_on)
{
    // The cast extends the sign: pid 1234 stays 1234, but -1 would become 18446744073709551615.
    send(commands::user_logon(name, static_cast<std::uint64_t>(pid), runtime::timestamp_t(logon_time), kind, host,
                              logged_on, nullptr));
}

// This and the sysinfo sends below carry the same kind of name, which is what ties the steps of
// one report together; no state is kept here, so the caller has to keep their order.
void ov_server_connection_t::send_sysinfo_start(const std::string& name)
{
    send(commands::sysinfo_status::start(name));
}

// The percentage is passed on as given, without a range check here.
void ov_server_connection_t::send_sysinfo_progress(const std::string& name, int percent)
{
    send(commands::sysinfo_status::progress(name, percent));
}

void ov_server_connection_t::send_sysinfo_ok(const std::string& name, const std::string& digest)
{
    send(commands::sysinfo_status::ok(name, digest));
}

// Ends a report with a reason, where send_sysinfo_ok() gives a digest.
void ov_server_connection_t::send_sysinfo_fail(const std::string& name, const std::string& reason)
{
    send(commands::sysinfo_status::fail(name, reason));
}

void ov_server_connection_t::send_sysinfo_stop(const std::string& name) { send(commands::sysinfo_status::stop(name)); }

void ov_server_connection_t::send_sign_certificate(const runtime::security::sh_gost_cert_req_t& request)
{
    send(commands::sign_certificate(request));
}
