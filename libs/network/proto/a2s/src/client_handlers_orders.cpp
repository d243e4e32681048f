// The keyword table of the protocol client, first part: the unknown-command handler, and the
// server's scan, job and station orders, update offers, replies and configuration replies.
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
class cmd_accepted : public checked_cmd_t<cmd_accepted> {
public:
    static constexpr std::string_view name = "ACCEPTED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_config_accepted : public checked_cmd_t<cmd_config_accepted> {
public:
    static constexpr std::string_view name = "CONFIGACCEPTED";
    static constexpr param_rule_t rule = at_least(1);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_schedule : public checked_cmd_t<cmd_schedule> {
public:
    static constexpr std::string_view name = "SCHEDULE";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_install_list : public checked_cmd_t<cmd_install_list> {
public:
    static constexpr std::string_view name = "INSTALLLIST";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_rights : public checked_cmd_t<cmd_rights> {
public:
    static constexpr std::string_view name = "RIGHTS";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_proxy_login : public checked_cmd_t<cmd_proxy_login> {
public:
    static constexpr std::string_view name = "PROXYLOGIN";
    static constexpr param_rule_t rule = between(0, 2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_time : public checked_cmd_t<cmd_time> {
public:
    static constexpr std::string_view name = "TIME";
    static constexpr param_rule_t rule = exactly(2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_config : public checked_cmd_t<cmd_config> {
public:
    static constexpr std::string_view name = "CONFIG";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = body_from(3, 50);
    using checked_cmd_t::checked_cmd_t;
};
class cmd_perusercfg : public checked_cmd_t<cmd_perusercfg> {
public:
    static constexpr std::string_view name = "PERUSERCFG";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = body_from(3, 50);
    using checked_cmd_t::checked_cmd_t;
};
class cmd_profilecfg : public checked_cmd_t<cmd_profilecfg> {
public:
    static constexpr std::string_view name = "PROFILECFG";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = body_from(3, 50);
    using checked_cmd_t::checked_cmd_t;
};

void link_orders_table() noexcept {}

} // namespace network::proto::a2s::cmds
