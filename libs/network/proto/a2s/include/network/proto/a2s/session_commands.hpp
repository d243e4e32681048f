#pragma once
// The session layer's incoming commands: the three with which the server drives the login, and
// the handler of every other keyword, which passes the command up to the protocol client once the
// session is ready. Deriving registers each class in the session layer's table before main.

#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/cmd/handler.hpp>

namespace network::proto::a2s {

// CHALLENGE <challenge>: answered with LOGIN (a station with a login) or EMPLACE (placed by group).
class cmd_challenge : public cmd::handler::base<cmd_challenge, session_layer> {
public:
    static constexpr std::string_view name = "CHALLENGE";
    using base::base;
    void execute() override;
};

// AUTHORIZE OK <iv0> <iv1> | newbie | goaway <reason...>: the outcome of LOGIN.
class cmd_authorize : public cmd::handler::base<cmd_authorize, session_layer> {
public:
    static constexpr std::string_view name = "AUTHORIZE";
    using base::base;
    void execute() override;
};

// GOTIT wait | goaway | OK <login> [<enciphered password>]: the answer to NEWBIE; from 3.1 the
// password comes sealed as the body.
class cmd_gotit : public cmd::handler::base<cmd_gotit, session_layer> {
public:
    static constexpr std::string_view name = "GOTIT";
    using base::base;
    void execute() override;
    bool has_body() const override;
};

// Any other keyword: relayed to the protocol client; its header is refused unless the session is
// ready (the connection then ends as a violation).
class cmd_unknown_t : public cmd::handler::base<cmd_unknown_t, session_layer, true> {
public:
    using base::base;
    bool on_start(runtime::lstr_t keyword) override;
    void header(std::uint32_t sequence, const std::optional<std::uint64_t>& body_length,
                runtime::lstr_t params) override;
    void body_progress(std::uint64_t announced, std::uint64_t received, std::uint64_t bytes_per_second) override;
    void execute() override;
};

} // namespace network::proto::a2s
