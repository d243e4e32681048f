#pragma once
// The server commands that the base client layer handles itself. Deriving from the handler base
// registers each class in the layer's keyword table before main; every other keyword goes up to
// the session layer through cmd_unknown_t.

#include <network/proto/c2s/client.hpp>
#include <network/proto/cmd/handler.hpp>

#include <string_view>

namespace network::proto::c2s {

// PROTOCOL <major> <minor> <capabilities>: the opening exchange.
class cmd_protocol : public cmd::handler::base<cmd_protocol, client_t> {
public:
    static constexpr std::string_view name = "PROTOCOL";
    using base::base;
    void execute() override;
};

// SIGNATURE <R words> <S words> (or, from a server below 2.30, <M words> first).
class cmd_signature : public cmd::handler::base<cmd_signature, client_t> {
public:
    static constexpr std::string_view name = "SIGNATURE";
    using base::base;
    void execute() override;
};

// PING <value> [...]: answered PONG <value> and, from 2.4, the wall-clock ticks.
class cmd_ping : public cmd::handler::base<cmd_ping, client_t> {
public:
    static constexpr std::string_view name = "PING";
    using base::base;
    void execute() override;
};

// STOP: the smart disconnect without failover.
class cmd_stop : public cmd::handler::base<cmd_stop, client_t> {
public:
    static constexpr std::string_view name = "STOP";
    using base::base;
    void execute() override;
};

// NOOP [anything]: nothing.
class cmd_noop : public cmd::handler::base<cmd_noop, client_t> {
public:
    static constexpr std::string_view name = "NOOP";
    using base::base;
    void execute() override {}
};

// VIOLATION <text>: the layers above hear the text as received; then the smart disconnect
// without failover.
class cmd_violation : public cmd::handler::base<cmd_violation, client_t> {
public:
    static constexpr std::string_view name = "VIOLATION";
    using base::base;
    void execute() override;
};

// EMPLACED nowhere <text> | OK <station id> [<password>] <final value>: the answer to the
// station's emplacement request; from 3.1 the password comes sealed as the body.
class cmd_emplaced_t : public cmd::handler::base<cmd_emplaced_t, client_t> {
public:
    static constexpr std::string_view name = "EMPLACED";
    using base::base;
    void execute() override;
    bool has_body() const override;
};

// Any other keyword: every step goes up to the session layer's table.
class cmd_unknown_t : public cmd::handler::base<cmd_unknown_t, client_t, true> {
public:
    using base::base;
    bool on_start(runtime::lstr_t keyword) override;
    void header(std::uint32_t sequence, const std::optional<std::uint64_t>& body_length,
                runtime::lstr_t params) override;
    void body_progress(std::uint64_t announced, std::uint64_t received, std::uint64_t bytes_per_second) override;
    void execute() override;
};

} // namespace network::proto::c2s
