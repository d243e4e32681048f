// The server's orders that answer no request of the agent: administrator messages, scan orders and
// their interruption, uninstallation, group changes, instant jobs, the offline wrapper, and the
// change notices after which the agent asks for fresh rights, install list, schedule or
// configuration. Each raises a signal of the client or sends a command; none takes a body.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>

#include <boost/lexical_cast.hpp>

#include <string>
#include <string_view>

#include "handler_text.hpp"

namespace network::proto::a2s::cmds {

namespace {
namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;

// Decimal digits with an optional sign, '-' negating modulo 2^32; boost::bad_lexical_cast else.
std::uint32_t lexical_u32(const std::string& text) { return boost::lexical_cast<std::uint32_t>(text); }

// A keyword that is accepted with any parameters and changes nothing.
template <typename Cmd> class ignored_cmd : public cmd::handler::base<Cmd, client> {
public:
    using cmd::handler::base<Cmd, client>::base;
    void execute() override {}
};
} // namespace

class cmd_admin_message : public cmd::handler::base<cmd_admin_message, client> {
public:
    static constexpr std::string_view name = "ADMINMESSAGE";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 8, 10);
        // The message is handed on even when its acknowledgement never goes out.
        layer().admin_message_received(raw_text(parameters_));
        if (params.size() == 10)
            layer().send(commands::admin_msg_accepted(std::string(params[9])));
    }
};

class cmd_scan : public cmd::handler::base<cmd_scan, client> {
public:
    static constexpr std::string_view name = "SCAN";
    using base::base;
    void execute() override { layer().scan_requested(unquoted_text(parameters_)); }
};

class cmd_ovscan : public cmd::handler::base<cmd_ovscan, client> {
public:
    static constexpr std::string_view name = "OVSCAN";
    using base::base;
    // The second parameter is required but not passed on.
    void execute() override { layer().ovscan_requested(std::string(split_counted(name.data(), parameters_, 2, 2)[0])); }
};

class cmd_unixovscan : public cmd::handler::base<cmd_unixovscan, client> {
public:
    static constexpr std::string_view name = "UNIXOVSCAN";
    using base::base;
    void execute() override { layer().unix_ovscan_requested(unquoted_text(parameters_)); }
};

class cmd_macovscan : public cmd::handler::base<cmd_macovscan, client> {
public:
    static constexpr std::string_view name = "MACOVSCAN";
    using base::base;
    void execute() override { layer().mac_ovscan_requested(unquoted_text(parameters_)); }
};

class cmd_break_scan : public cmd::handler::base<cmd_break_scan, client> {
public:
    static constexpr std::string_view name = "BREAKSCAN";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 1, 1);
        zelvor32::child_type_t kinds = 0;
        try {
            kinds = lexical_u32(std::string(params[0]));
        } catch (const boost::bad_lexical_cast&) {
            proto_errors::raise_text_protocol_error("error during processing breakscan type");
        }
        layer().break_scan_requested(kinds);
    }
};

class cmd_interrupt_scan : public ignored_cmd<cmd_interrupt_scan> {
public:
    static constexpr std::string_view name = "INTERRUPTSCAN";
    using ignored_cmd::ignored_cmd;
};

class cmd_uninstall : public cmd::handler::base<cmd_uninstall, client> {
public:
    static constexpr std::string_view name = "UNINSTALL";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count(name.data(), params.size(), 1, 5, false);
        layer().uninstall_requested(raw_text(parameters_));
    }
};

class cmd_primary_group_changed : public cmd::handler::base<cmd_primary_group_changed, client> {
public:
    static constexpr std::string_view name = "PGROUPCHANGED";
    using base::base;
    void execute() override { layer().primary_group_changed(); }
};

class cmd_set_agent_startup : public ignored_cmd<cmd_set_agent_startup> {
public:
    static constexpr std::string_view name = "SETAGENTSTARTUP";
    using ignored_cmd::ignored_cmd;
};

// OFFLINE <echo> <command line>: the wrapped command runs completely, as if received, before
// OFFLINEDONE echoes the first parameter; when it fails, its failure is this command's and
// OFFLINEDONE is not sent.
class cmd_offline : public cmd::handler::base<cmd_offline, client> {
public:
    static constexpr std::string_view name = "OFFLINE";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 2, 2);
        layer().inject(std::string(params[1]));
        layer().send(commands::offline_done(std::string(params[0])));
    }
};

class cmd_execute_job : public cmd::handler::base<cmd_execute_job, client> {
public:
    static constexpr std::string_view name = "EXECUTEJOB";
    using base::base;
    void execute() override
    {
        if (layer().privacy_mode) {
            if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::warning))
                logging::print(key, "%s: Ignore unexpected %s due to privacy reasons",
                               layer().connection_name().c_str(), name.data());
            return;
        }
        layer().execute_job_requested(raw_text(parameters_));
    }
};

class cmd_emails : public ignored_cmd<cmd_emails> {
public:
    static constexpr std::string_view name = "EMAILS";
    using ignored_cmd::ignored_cmd;
};

class cmd_rights_changed : public cmd::handler::base<cmd_rights_changed, client> {
public:
    static constexpr std::string_view name = "RIGHTSCHANGED";
    using base::base;
    void execute() override { layer().send(commands::get_rights()); }
};

class cmd_install_list_changed : public cmd::handler::base<cmd_install_list_changed, client> {
public:
    static constexpr std::string_view name = "INSTALLCHANGED";
    using base::base;
    void execute() override { layer().send(commands::get_install_list()); }
};

class cmd_emails_changed : public ignored_cmd<cmd_emails_changed> {
public:
    static constexpr std::string_view name = "EMAILSCHANGED";
    using ignored_cmd::ignored_cmd;
};

class cmd_schedule_changed : public cmd::handler::base<cmd_schedule_changed, client> {
public:
    static constexpr std::string_view name = "SCHEDULECHANGED";
    using base::base;
    void execute() override { layer().send(commands::get_schedule()); }
};

// CONFIGCHANGED <component> ...: a component number that does not convert fails with the
// conversion's own error; parameters after the first are not read.
class cmd_config_changed : public cmd::handler::base<cmd_config_changed, client> {
public:
    static constexpr std::string_view name = "CONFIGCHANGED";
    using base::base;
    void execute() override
    {
        const auto params = split_counted(name.data(), parameters_, 1, 0);
        layer().send(commands::get_config(lexical_u32(std::string(params[0]))));
    }
};

void link_order_handlers() noexcept {}

} // namespace network::proto::a2s::cmds
