// The server's replies to the agent's requests: ACCEPTED and CONFIGACCEPTED end whatever command
// awaits a reply on channel 0; SCHEDULE, INSTALLLIST, RIGHTS, PROXYLOGIN and TIME end only the
// command that awaits them, then pass their content on as the client's signals.
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/rights.hpp>

#include <runtime/log/exceptions.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace network::proto::a2s::cmds {

std::shared_ptr<async_cmd> awaiting_command(client& owner, const char* keyword)
{
    auto pending = owner.current_command(0);
    if (!pending || std::strcmp(pending->awaited_reply(), keyword) != 0)
        ::network::proto::exceptions_namespace::raise_text_protocol_error("unexpected %s", keyword);
    return pending;
}

void complete_accepted(client& owner, std::shared_ptr<async_cmd> pending)
{
    pending->accepted = true;
    pending.reset();
    owner.got_reply(0, true);
}

// Whatever awaits a reply: with nothing pending, the machine's report fails.
class cmd_accepted : public cmd::handler::base<cmd_accepted, client> {
public:
    static constexpr std::string_view name = "ACCEPTED";
    using base::base;
    void execute() override
    {
        if (auto pending = layer().current_command(0))
            pending->accepted = true;
        layer().got_reply(0, true);
    }
};

// Accepted exactly when the first parameter is "OK".
class cmd_config_accepted : public cmd::handler::base<cmd_config_accepted, client> {
public:
    static constexpr std::string_view name = "CONFIGACCEPTED";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count("CONFIGACCEPTED", params, 1, 0, true);
        const bool accepted = params[0] == "OK";
        if (const auto pending = layer().current_command(0); pending && accepted)
            pending->accepted = true;
        layer().got_reply(0, accepted);
    }
};

// The raw parameter text goes on as it came.
class cmd_schedule : public cmd::handler::base<cmd_schedule, client> {
public:
    static constexpr std::string_view name = "SCHEDULE";
    using base::base;
    void execute() override
    {
        complete_accepted(layer(), awaiting_command(layer(), "SCHEDULE"));
        layer().schedule_received(parameters_.str());
    }
};

class cmd_install_list : public cmd::handler::base<cmd_install_list, client> {
public:
    static constexpr std::string_view name = "INSTALLLIST";
    using base::base;
    void execute() override
    {
        auto params = split_params(parameters_, true);
        complete_accepted(layer(), awaiting_command(layer(), "INSTALLLIST"));
        layer().install_list_received(params);
    }
};

// The list is decoded after the request ended: a malformed one ends the connection, not the
// request.
class cmd_rights : public cmd::handler::base<cmd_rights, client> {
public:
    static constexpr std::string_view name = "RIGHTS";
    using base::base;
    void execute() override
    {
        complete_accepted(layer(), awaiting_command(layer(), "RIGHTS"));
        rights::rights_t rights;
        decode_rights(rights, parameters_.str());
        layer().rights_received(rights);
    }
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

void link_replies_table() noexcept {}

} // namespace network::proto::a2s::cmds
