/*
 * Tracks a session's connection and login progress as two numbers: an outer state, connected or
 * not, and a sub-state that moves through the login table while connected. process_event is the
 * way forward: it changes the state or raises an error with a report of the refused event.
 * Queries, the stored reason and the error code share one lock with it, so calls may come from
 * several threads.
 */
#include <network/proto/a2s/session_machine.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>

namespace network::proto::a2s {

namespace {

using fe = session_layer::machine_fe_t;

// The names the unexpected-transition report prints for each event.
constexpr const char* event_names[] = {
    "N7network5proto3a2s13session_layer12machine_fe_t12ev_connectedE",
    "N7network5proto3a2s13session_layer12machine_fe_t15ev_disconnectedE",
    "N7network5proto3a2s13session_layer12machine_fe_t11ev_protocolE",
    "N7network5proto3a2s13session_layer12machine_fe_t20ev_signature_arrivedE",
    "N7network5proto3a2s13session_layer12machine_fe_t12ev_signatureE",
    "N7network5proto3a2s13session_layer12machine_fe_t14ev_goto_newbieE",
    "N7network5proto3a2s13session_layer12machine_fe_t16ev_gotit_arrivedE",
    "N7network5proto3a2s13session_layer12machine_fe_t8ev_gotitE",
    "N7network5proto3a2s13session_layer12machine_fe_t12ev_approvingE",
    "N7network5proto3a2s13session_layer12machine_fe_t12ev_challengeE",
    "N7network5proto3a2s13session_layer12machine_fe_t20ev_authorize_arrivedE",
    "N7network5proto3a2s13session_layer12machine_fe_t8ev_readyE",
    "N7network5proto3a2s13session_layer12machine_fe_t14ev_unknown_cmdE",
    "N7network5proto3a2s13session_layer12machine_fe_t15ev_goto_emplaceE",
    "N7network5proto3a2s13session_layer12machine_fe_t11ev_emplacedE",
};
// Bounds the event numbers: an event indexes event_names directly, so the names must stay in the
// order of the event enumerators.
constexpr std::uint32_t event_count = sizeof event_names / sizeof event_names[0];

// The login states' rows: event, from, to.
struct row_t {
    std::uint32_t event;
    std::int32_t from;
    std::int32_t to;
};
// Each pair of event and from occurs once, so the order of rows does not matter. A row with equal
// from and to accepts the event without moving. No row leaves st_ready for another sub-state; only
// a disconnection ends it.
constexpr row_t sub_rows[] = {
    {fe::ev_protocol, fe::st_wait_protocol, fe::st_wait_signature},
    {fe::ev_signature_arrived, fe::st_wait_signature, fe::st_wait_signature},
    {fe::ev_signature, fe::st_wait_signature, fe::st_wait_challenge},
    {fe::ev_goto_newbie, fe::st_wait_signature, fe::st_newbie},
    {fe::ev_goto_newbie, fe::st_authorizing, fe::st_newbie},
    {fe::ev_gotit_arrived, fe::st_newbie, fe::st_newbie},
    {fe::ev_gotit_arrived, fe::st_approving, fe::st_approving},
    {fe::ev_approving, fe::st_newbie, fe::st_approving},
    {fe::ev_gotit, fe::st_newbie, fe::st_wait_challenge},
    {fe::ev_gotit, fe::st_approving, fe::st_wait_challenge},
    {fe::ev_challenge, fe::st_wait_challenge, fe::st_authorizing},
    {fe::ev_goto_emplace, fe::st_wait_challenge, fe::st_emplacing},
    {fe::ev_emplaced, fe::st_emplacing, fe::st_authorizing},
    {fe::ev_authorize_arrived, fe::st_authorizing, fe::st_authorizing},
    {fe::ev_ready, fe::st_authorizing, fe::st_ready},
    {fe::ev_unknown_cmd, fe::st_ready, fe::st_ready},
};

} // namespace

session_layer::if_machine_t::~if_machine_t() = default;

session_layer::machine_t::machine_t() noexcept = default;

session_layer::machine_t::~machine_t() = default;

// Applies one event or raises, leaving both states as they were when it raises. For example,
// ev_signature in st_wait_signature moves to st_wait_challenge, while the same event in st_newbie
// matches no row and is reported.
void session_layer::machine_t::process_event(std::uint32_t event)
{
    runtime::mutex_guard_t guard(lock_);
    // Must come before the report, which uses the event as an index.
    if (event >= event_count)
        ::exceptions_namespace::raise_BUG_exception("unknown msm event #%d", static_cast<int>(event));
    if (state_ == fe::st_disconnected) {
        if (event == fe::ev_connected) {
            state_ = fe::st_connected;
            // The sub-state survives a disconnection, so each new connection has to restart the
            // login here.
            sub_state_ = initial_sub_state_;
            return;
        }
    } else if (event == fe::ev_disconnected) {
        state_ = fe::st_disconnected;
        return;
    } else if (event != fe::ev_connected) {
        for (const auto& row : sub_rows)
            if (row.event == event && row.from == sub_state_) {
                sub_state_ = row.to;
                return;
            }
    }
    std::string report = "Unexpected transition. Event: '";
    report += event_names[event];
    report += "'. State: " + std::to_string(state_) + ".";
    // The sub-state is reported only while connected, since otherwise it is left over from the
    // previous connection.
    if (state_ == fe::st_connected)
        report += " Substate: " + std::to_string(sub_state_) + ".";
    ::network::proto::exceptions_namespace::raise_text_protocol_error("%s", report.c_str());
}

bool session_layer::machine_t::is_flag_active(std::uint32_t flag) const
{
    runtime::mutex_guard_t guard(lock_);
    switch (flag) {
    case fe::fl_ready:
        // Both states are tested because sub_state_ can still be st_ready after the connection has
        // ended.
        return state_ == fe::st_connected && sub_state_ == fe::st_ready;
    case fe::fl_approving:
        return state_ == fe::st_connected && sub_state_ == fe::st_approving;
    default:
        ::exceptions_namespace::raise_BUG_exception("unknown msm flag #%d", static_cast<int>(flag));
    }
}

void session_layer::machine_t::set_reason(const std::string& reason)
{
    runtime::mutex_guard_t guard(lock_);
    reason_ = reason;
}

std::string session_layer::machine_t::reason() const
{
    runtime::mutex_guard_t guard(lock_);
    return reason_;
}

void session_layer::machine_t::set_error_code(std::uint32_t code)
{
    runtime::mutex_guard_t guard(lock_);
    error_code_ = code;
}

std::uint32_t session_layer::machine_t::error_code() const
{
    runtime::mutex_guard_t guard(lock_);
    return error_code_;
}

// Unlike ev_disconnected through process_event, this raises nothing when the machine is already
// disconnected. The sub-state, reason and error code are kept.
void session_layer::machine_t::set_disconnected()
{
    runtime::mutex_guard_t guard(lock_);
    state_ = fe::st_disconnected;
}

// Takes the lock separately from sub_state(), so an event may fall between the two calls and the
// values need not belong together.
std::int32_t session_layer::machine_t::state() const
{
    runtime::mutex_guard_t guard(lock_);
    return state_;
}

std::int32_t session_layer::machine_t::sub_state() const
{
    runtime::mutex_guard_t guard(lock_);
    return sub_state_;
}

} // namespace network::proto::a2s
