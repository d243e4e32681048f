/*
 * Acts on the server's answers during login and registration, and hands commands of the unknown
 * kind to the layer's emit_cmd_ calls. The AUTHORIZE and GOTIT handlers drive the state machine,
 * record a reason and an error code in it, and notify subscribers. That recorded pair matters
 * after a handler returns, because the session layer reports it if the link drops before the
 * session is ready. A transition the machine refuses throws, so the steps after it do not run.
 */
#include <network/proto/a2s/session_commands.hpp>
#include <network/proto/errors/errors.hpp>

#include <network/proto/a2s/session_log.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>

namespace network::proto::a2s {

namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;
using fe = session_layer::machine_fe_t;

namespace {

// The idle time-outs while the session waits for the server, in seconds.
constexpr std::int64_t approval_idle = 120;
constexpr std::int64_t login_idle = 60;
constexpr std::int64_t ready_idle = 120;

// The error code of an AUTHORIZE goaway reason; the first match wins.
connection_errors goaway_code(const std::string& reason)
{
    // A prefix test: the text after these 12 characters may vary.
    if (reason.compare(0, 12, "Blocked from") == 0)
        return ce_blocked;
    if (reason == "Expired")
        return ce_expired;
    if (reason == "Already logged in")
        return ce_already_logged_in;
    if (reason == "Authorization failed")
        return ce_authorization_failed;
    // Matches anywhere in the text, so "Server overload" gives ce_overloaded, while "Blocked from
    // overload" has already returned ce_blocked.
    if (reason.find("overload") != std::string::npos)
        return ce_overloaded;
    return ce_other;
}

bool iequals(std::string_view word, const char* text) { return runtime::lstr_t(word).iequals(runtime::lstr_t(text)); }

} // namespace

// The body is empty because only the reference counts: session_layer::make calls this function, so
// a link against a static library has to pull in this object file and the command handlers with
// it.
void session_layer::link_commands() noexcept {}

void cmd_challenge::execute()
{
    const auto params = split_params(parameters_, true);
    check_param_count("CHALLENGE", params.size(), 1, 1, true);
    auto& session = layer();
    const auto settings = session.connection_settings();
    const std::string response = session_layer::challenge_response(settings.password, std::string(params[0]));
    // With a login in the settings the response goes out in LOGIN, without one in EMPLACE. The
    // second branch raises no event here because send_emplace raises its own.
    if (!settings.login.empty()) {
        session.machine().process_event(fe::ev_challenge);
        session.send_login(response);
    } else {
        session.send_emplace(response);
    }
}

void cmd_authorize::execute()
{
    auto& session = layer();
    auto& machine = session.machine();
    machine.process_event(fe::ev_authorize_arrived);
    const auto params = split_params(parameters_, true);
    check_param_count("AUTHORIZE", params.size(), 1, 0, true);
    const std::string raw = parameters_.str();
    // Captures locals by reference, so it must run before execute returns. The branches call it
    // after the machine's reason and error code are set.
    const auto reply = [&] { session.notify([&](session_layer::events_t& s) { s.on_session_reply(raw); }); };

    if (params[0] == "goaway") {
        if (params.size() < 2)
            proto_errors::raise_text_protocol_error("not enough params for AUTHORIZE goaway");
        std::string reason;
        // Joins the words again with single spaces: "goaway", "Already", "logged", "in" gives
        // "Already logged in", which goaway_code compares exactly.
        for (std::size_t i = 1; i < params.size(); ++i) {
            if (i > 1)
                reason += ' ';
            reason += params[i];
        }
        machine.set_error_code(goaway_code(reason));
        machine.set_reason(reason);
        reply();
        return;
    }
    if (params[0] == "newbie") {
        machine.process_event(fe::ev_goto_newbie);
        machine.set_reason("became to a newbie");
        machine.set_error_code(ce_ready);
        // Passing true lets the configured login serve as the newbie id when no id is configured.
        session.make_newbie(session.choose_newbie_id(true));
        session.notify_connection_state_changed(cv_registering);
        reply();
        return;
    }
    if (params[0] == "OK") {
        // The whole answer is checked before the session is reported ready.
        if (params.size() != 3)
            proto_errors::raise_text_protocol_error("AUTHORIZE: OK requires 2 parameters");
        // Below 3.1 the two parameters are hexadecimal start values for the channel filters; from
        // 3.1 on they must be present but are not read.
        const bool old_channel = !session.lower()->version_at_least(3, 1);
        std::uint32_t initial_value[2] = {0, 0};
        if (old_channel) {
            initial_value[0] = runtime::parse_hex(runtime::lstr_t(params[1]));
            initial_value[1] = runtime::parse_hex(runtime::lstr_t(params[2]));
        }
        machine.process_event(fe::ev_ready);
        machine.set_reason("connected successfully");
        machine.set_error_code(ce_ready);
        // The filters start before on_connected goes out, so data that a subscriber sends from
        // that call finds them already started.
        if (old_channel)
            session.lower()->start_channel_filters(initial_value);
        session.notify_connection_state_changed(cv_authorized);
        session.notify([](session_layer::events_t& s) { s.on_connected(ce_ready, "connected successfully"); });
        reply();
        session.set_idle_timeout(ready_idle);
        return;
    }
    proto_errors::raise_text_protocol_error("invalid server response, expected OK, newbie or goaway");
}

bool cmd_gotit::has_body() const { return layer().lower()->version_at_least(3, 1); }

void cmd_gotit::execute()
{
    auto& session = layer();
    auto& machine = session.machine();
    machine.process_event(fe::ev_gotit_arrived);
    const auto params = split_params(parameters_, false);
    const std::string raw = parameters_.str();
    const auto reply = [&] { session.notify([&](session_layer::events_t& s) { s.on_session_reply(raw); }); };

    if (params.size() == 1 && iequals(params[0], "wait")) {
        machine.process_event(fe::ev_approving);
        machine.set_reason("waiting for approval");
        machine.set_error_code(ce_ready);
        if (auto key = logging::is_enabled(session_log(), logging::levels::info))
            logging::print(key, "Waiting for approval");
        session.set_idle_timeout(approval_idle);
        // The administrator takes as long as they take; the idle timer still guards the link.
        session.lower()->hold_ready_deadline();
        reply();
        return;
    }
    if (params.size() == 1 && iequals(params[0], "goaway")) {
        // The flag only selects the log text; a rejection after "wait" and an immediate one end
        // the same way.
        const bool approving = machine.is_flag_active(fe::fl_approving);
        if (auto key = logging::is_enabled(session_log(), logging::levels::notice))
            logging::print(key, approving ? "Administrator rejected us" : "Server do not accept unknown agents");
        // Reason and code are set before the disconnect, since on_lower_disconnected reads both
        // for its failure report.
        machine.set_reason("newbie request has been rejected");
        machine.set_error_code(ce_registration_rejected);
        session.lower()->disconnect(true);
        reply();
        return;
    }
    const bool sealed = session.lower()->version_at_least(3, 1);
    const std::size_t wanted = sealed ? 2 : 3;
    if (params.size() != wanted || !iequals(params[0], "OK"))
        proto_errors::raise_text_protocol_error("unknown parameters in GOTIT command");

    machine.process_event(fe::ev_gotit);
    machine.set_reason("we have been approved");
    machine.set_error_code(ce_ready);
    const std::string login(params[1]);
    const std::string password =
        session.lower()->open_assigned_password(login, sealed ? std::string() : std::string(params[2]), body_);
    if (auto key = logging::is_enabled(session_log(), logging::levels::debug3))
        logging::print(key, "%s: registered as a new station \"%s\"", session.connection_name().c_str(),
                       runtime::excerpt(login).c_str());
    // Must come before START: the CHALLENGE handler takes login and password from the connection
    // settings.
    session.set_credentials(login, password);
    session.notify([&](session_layer::events_t& s) { s.on_credentials(login, password); });
    session.send_start();
    session.set_idle_timeout(login_idle);
    reply();
}

bool cmd_unknown_t::on_start(runtime::lstr_t keyword) { return layer().emit_cmd_name(keyword); }

void cmd_unknown_t::header(std::uint32_t sequence, const std::optional<std::uint64_t>& body_length,
                           runtime::lstr_t params)
{
    // The event is raised in every state, but the header is passed on only once the session is
    // ready.
    layer().machine().process_event(fe::ev_unknown_cmd);
    if (layer().is_ready())
        layer().emit_cmd_header(sequence, body_length, params);
}

void cmd_unknown_t::body_progress(std::uint64_t announced, std::uint64_t received, std::uint64_t)
{
    if (layer().is_ready())
        layer().emit_cmd_body_progress(announced, received);
}

void cmd_unknown_t::execute()
{
    // An empty optional means the command had no body at all, while a body of zero length is
    // passed as 0.
    if (layer().is_ready())
        layer().emit_cmd_complete(sequence_number_, has_body_ ? std::optional(body_length_) : std::nullopt, parameters_,
                                  body_);
}

} // namespace network::proto::a2s
