// The keyword table of the protocol client, first part: the unknown-command handler, and the
// server's scan, job and station orders and update offers.
#include <network/proto/a2s/client_handlers.hpp>
#include <runtime/log/exceptions.hpp>

namespace network::proto::a2s::cmds {

bool cmd_unknown_t::on_start(runtime::lstr_t keyword)
{
    ::network::proto::exceptions_namespace::raise_text_protocol_error("unknown command %.*s",
                                                                      static_cast<int>(keyword.size()), keyword.data());
}

void cmd_unknown_t::execute() {}

class cmd_admin_message : public checked_cmd_t<cmd_admin_message> {
public:
    static constexpr std::string_view name = "ADMINMESSAGE";
    static constexpr param_rule_t rule = between(8, 10);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_scan : public checked_cmd_t<cmd_scan> {
public:
    static constexpr std::string_view name = "SCAN";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_ovscan : public checked_cmd_t<cmd_ovscan> {
public:
    static constexpr std::string_view name = "OVSCAN";
    static constexpr param_rule_t rule = exactly(2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_unixovscan : public checked_cmd_t<cmd_unixovscan> {
public:
    static constexpr std::string_view name = "UNIXOVSCAN";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_macovscan : public checked_cmd_t<cmd_macovscan> {
public:
    static constexpr std::string_view name = "MACOVSCAN";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_break_scan : public checked_cmd_t<cmd_break_scan> {
public:
    static constexpr std::string_view name = "BREAKSCAN";
    static constexpr param_rule_t rule = exactly(1);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_interrupt_scan : public checked_cmd_t<cmd_interrupt_scan> {
public:
    static constexpr std::string_view name = "INTERRUPTSCAN";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_uninstall : public checked_cmd_t<cmd_uninstall> {
public:
    static constexpr std::string_view name = "UNINSTALL";
    static constexpr param_rule_t rule = one_of(1, 5);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_primary_group_changed : public checked_cmd_t<cmd_primary_group_changed> {
public:
    static constexpr std::string_view name = "PGROUPCHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_set_agent_startup : public checked_cmd_t<cmd_set_agent_startup> {
public:
    static constexpr std::string_view name = "SETAGENTSTARTUP";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_offline : public checked_cmd_t<cmd_offline> {
public:
    static constexpr std::string_view name = "OFFLINE";
    static constexpr param_rule_t rule = exactly(2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_execute_job : public checked_cmd_t<cmd_execute_job> {
public:
    static constexpr std::string_view name = "EXECUTEJOB";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_emails : public checked_cmd_t<cmd_emails> {
public:
    static constexpr std::string_view name = "EMAILS";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_rights_changed : public checked_cmd_t<cmd_rights_changed> {
public:
    static constexpr std::string_view name = "RIGHTSCHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_install_list_changed : public checked_cmd_t<cmd_install_list_changed> {
public:
    static constexpr std::string_view name = "INSTALLCHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_emails_changed : public checked_cmd_t<cmd_emails_changed> {
public:
    static constexpr std::string_view name = "EMAILSCHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_schedule_changed : public checked_cmd_t<cmd_schedule_changed> {
public:
    static constexpr std::string_view name = "SCHEDULECHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_config_changed : public checked_cmd_t<cmd_config_changed> {
public:
    static constexpr std::string_view name = "CONFIGCHANGED";
    static constexpr param_rule_t rule = at_least(1);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_on_snf_update_list : public checked_cmd_t<cmd_on_snf_update_list> {
public:
    static constexpr std::string_view name = "SNF_UPDATE_LIST";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_on_snf_update : public checked_cmd_t<cmd_on_snf_update> {
public:
    static constexpr std::string_view name = "SNF_UPDATE";
    static constexpr param_rule_t rule = exactly(1);
    static constexpr body_rule_t body = with_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_force_update : public checked_cmd_t<cmd_force_update> {
public:
    static constexpr std::string_view name = "FORCEUPDATE";
    static constexpr param_rule_t rule = exactly(1);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_wrong_bases : public checked_cmd_t<cmd_wrong_bases> {
public:
    static constexpr std::string_view name = "WRONGBASES";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};

void link_orders_table() noexcept {}

} // namespace network::proto::a2s::cmds
