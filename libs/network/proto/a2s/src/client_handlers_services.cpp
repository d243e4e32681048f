// The keyword table of the protocol client, second part: update transfers, per-user and profile
// configuration, system information, certificates and the file service.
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
