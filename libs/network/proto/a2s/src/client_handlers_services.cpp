// The keyword table of the protocol client, second part: update transfers, quarantine, station
// control, per-user and profile configuration, system information, certificates and the file
// service.
#include <network/proto/a2s/client_handlers.hpp>
namespace network::proto::a2s::cmds {

class cmd_srs_update_t : public checked_cmd_t<cmd_srs_update_t> {
public:
    static constexpr std::string_view name = "SRS_UPDATE";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = with_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_alive : public checked_cmd_t<cmd_alive> {
public:
    static constexpr std::string_view name = "ALIVE";
    static constexpr param_rule_t rule = exactly(3);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_on_snf_error : public checked_cmd_t<cmd_on_snf_error> {
public:
    static constexpr std::string_view name = "SNF_ERROR";
    static constexpr param_rule_t rule = exactly(3);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_productsmeta : public checked_cmd_t<cmd_productsmeta> {
public:
    static constexpr std::string_view name = "PRODUCTSMETA";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = with_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_qclean : public checked_cmd_t<cmd_qclean> {
public:
    static constexpr std::string_view name = "QCLEAN";
    static constexpr param_rule_t rule = exactly(3);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_qrescan : public checked_cmd_t<cmd_qrescan> {
public:
    static constexpr std::string_view name = "QRESCAN";
    static constexpr param_rule_t rule = exactly(3);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_qrestore : public checked_cmd_t<cmd_qrestore> {
public:
    static constexpr std::string_view name = "QRESTORE";
    static constexpr param_rule_t rule = exactly(4);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_qsendfile : public checked_cmd_t<cmd_qsendfile> {
public:
    static constexpr std::string_view name = "QSENDFILE";
    static constexpr param_rule_t rule = exactly(3);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_qsyncreq : public checked_cmd_t<cmd_qsyncreq> {
public:
    static constexpr std::string_view name = "QSYNCREQ";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_qchange_ack : public checked_cmd_t<cmd_qchange_ack> {
public:
    static constexpr std::string_view name = "QCHANGEACK";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_rate_group : public checked_cmd_t<cmd_rate_group> {
public:
    static constexpr std::string_view name = "RATEGROUP";
    static constexpr param_rule_t rule = exactly(2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_netinst_id_resync : public checked_cmd_t<cmd_netinst_id_resync> {
public:
    static constexpr std::string_view name = "NETINSTIDRESYNC";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_message : public checked_cmd_t<cmd_message> {
public:
    static constexpr std::string_view name = "MESSAGE";
    static constexpr param_rule_t rule = exactly(5);
    static constexpr body_rule_t body = body_from(3, 1);
    using checked_cmd_t::checked_cmd_t;
};
class cmd_reboot_system : public checked_cmd_t<cmd_reboot_system> {
public:
    static constexpr std::string_view name = "REBOOTSYSTEM";
    static constexpr param_rule_t rule = exactly(2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_resetpwd : public checked_cmd_t<cmd_resetpwd> {
public:
    static constexpr std::string_view name = "RESETPWD";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_ccontrol : public checked_cmd_t<cmd_ccontrol> {
public:
    static constexpr std::string_view name = "CCONTROL";
    static constexpr param_rule_t rule = exactly(2);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_flatenvrc : public checked_cmd_t<cmd_flatenvrc> {
public:
    static constexpr std::string_view name = "FLATENVRC";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_appcontrol : public checked_cmd_t<cmd_appcontrol> {
public:
    static constexpr std::string_view name = "APPCONTROL";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_perusercfglist : public checked_cmd_t<cmd_perusercfglist> {
public:
    static constexpr std::string_view name = "PERUSERCFGLIST";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_perusercfgchanged : public checked_cmd_t<cmd_perusercfgchanged> {
public:
    static constexpr std::string_view name = "PERUSERCFGCHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_profilecfgchanged : public checked_cmd_t<cmd_profilecfgchanged> {
public:
    static constexpr std::string_view name = "PROFILECFGCHANGED";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_sysinfo_t : public checked_cmd_t<cmd_sysinfo_t> {
public:
    static constexpr std::string_view name = "SYSINFO";
    static constexpr param_rule_t rule = exactly(1);
    static constexpr body_rule_t body = no_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_signedcert_t : public checked_cmd_t<cmd_signedcert_t> {
public:
    static constexpr std::string_view name = "SIGNEDCERT";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = with_body;
    using checked_cmd_t::checked_cmd_t;
};
class cmd_sftp_t : public checked_cmd_t<cmd_sftp_t> {
public:
    static constexpr std::string_view name = "SFTP";
    static constexpr param_rule_t rule = no_check;
    static constexpr body_rule_t body = with_body;
    using checked_cmd_t::checked_cmd_t;
};

void link_services_table() noexcept {}

} // namespace network::proto::a2s::cmds
