#pragma once
// The handlers of the server's commands at the protocol client: one class per keyword in
// network::proto::a2s::cmds, registered in the client's keyword table before main (matched exactly
// and case-sensitively), and the unknown-command handler that rejects every other keyword.
//
// The handlers here check their command's parameters and declare whether it carries a body; what
// each command then does is added with its own handler sources, which take their classes over.

#include <network/proto/a2s/client.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace network::proto::a2s::cmds {

// How many parameters a command takes: any count, a range (a maximum of 0: none), or one of two.
struct param_rule_t {
    enum kind_t { any, range, either } kind = any;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};
constexpr param_rule_t no_check{};
constexpr param_rule_t exactly(std::uint32_t n) { return {param_rule_t::range, n, n}; }
constexpr param_rule_t between(std::uint32_t low, std::uint32_t high) { return {param_rule_t::range, low, high}; }
constexpr param_rule_t at_least(std::uint32_t n) { return {param_rule_t::range, n, 0}; }
constexpr param_rule_t one_of(std::uint32_t a, std::uint32_t b) { return {param_rule_t::either, a, b}; }

// Whether a command carries a body: never, always, or from a protocol version on.
struct body_rule_t {
    bool always = false;
    std::uint32_t major = ~std::uint32_t(0);
    std::uint32_t minor = 0;
};
constexpr body_rule_t no_body{};
constexpr body_rule_t with_body{true};
constexpr body_rule_t body_from(std::uint32_t major, std::uint32_t minor) { return {false, major, minor}; }

// Cmd names its `name`, `rule` and `body`.
template <typename Cmd> class checked_cmd_t : public cmd::handler::base<Cmd, client> {
public:
    using cmd::handler::base<Cmd, client>::base;

    bool has_body() const override
    {
        return Cmd::body.always || this->layer().version_at_least(Cmd::body.major, Cmd::body.minor);
    }
    void execute() override
    {
        if constexpr (Cmd::rule.kind != param_rule_t::any) {
            const auto params = split_params(this->parameters_, true);
            check_param_count(Cmd::name.data(), params.size(), Cmd::rule.a, Cmd::rule.b,
                              Cmd::rule.kind == param_rule_t::range);
        }
    }
};

// Every keyword missing from the table: "unknown command %s" with the keyword as received, which
// ends the connection as a protocol violation.
class cmd_unknown_t : public cmd::handler::base<cmd_unknown_t, client, true> {
public:
    using base::base;
    bool on_start(runtime::lstr_t keyword) override;
    void execute() override;
};

// The command awaiting a reply on channel 0 when it awaits `keyword`; otherwise, and when none is
// pending, raises text_protocol_error "unexpected %s" with the keyword, touching nothing.
std::shared_ptr<async_cmd> awaiting_command(client& owner, const char* keyword);
// Marks the command accepted and reports the reply on channel 0 as accepted. The reference is
// dropped first, so that the command's completion runs with the report, before the reply's
// content is passed on.
void complete_accepted(client& owner, std::shared_ptr<async_cmd> pending);

// What three clock samples decide: the offset is kept while its size is below the averaged half
// round trip or below one second (both strict), else the clock is to be adjusted.
enum class time_decision_t { keep_within_half_rtt, keep_too_small, adjust };
time_decision_t judge_time_offset(std::int64_t offset, std::int64_t half_rtt) noexcept;

// Each names one part of the table, so that a program using the client links every part (their
// handlers register themselves when linked).
void link_orders_table() noexcept;
void link_services_table() noexcept;
void link_replies_table() noexcept;
void link_config_table() noexcept;
void link_quarantine_table() noexcept;
void link_control_table() noexcept;
// The same for the handlers that live with their commands' sources.
void link_sysinfo_handler() noexcept;
// The handlers that live in sources of their own (handlers_*.cpp).
void link_order_handlers() noexcept;
void link_update_handlers() noexcept;
void link_user_config_handlers() noexcept;
void link_signedcert_sftp_handlers() noexcept;

} // namespace network::proto::a2s::cmds
