// The session state machine: the login paths, the refused events with their report text, the
// flags, and the numbers outside the tables.
#include <crypto/crypto_test_support.hpp>

#include <network/proto/a2s/session_machine.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using crypto_test::reason_of;
using fe = network::proto::a2s::session_layer::machine_fe_t;
using machine_t = network::proto::a2s::session_layer::machine_t;

namespace {

// Feeds event numbers straight into the session's state machine, with no network or event loop,
// and reads back its state, sub-state, flags and exceptions. The first test replays a table of
// event sequences, each on a new machine, and compares a refusal with the full text that the
// helper here puts together. The second covers unknown numbers, the stored reason and error code,
// and the forced return to not connected.
std::string report(const char* event, const char* tail)
{
    // The caller gives the event with its length in front, as the mangled type name has it:
    // "12ev_approving" with "1. Substate: 3." gives the text for a second wait for approval. While
    // not connected the tail is just "0.", without a sub-state.
    return std::string("Unexpected transition. Event: 'N7network5proto3a2s13session_layer12machine_fe_t") + event +
        "E'. State: " + tail;
}

TEST(SessionMachine, Transitions)
{
    // Several sequences leave out the "arrived" events and still get as far: ev_ready is taken
    // after ev_challenge with or without ev_authorize_arrived between them. An approved newcomer
    // (ev_gotit) joins the known station's path at sub-state 4, where ev_signature also leads.
    const struct {
        const char* name;
        std::vector<std::uint32_t> events; // the last one may be refused
        std::string refusal;               // "" when every event is taken
        // Read the sub-state together with the state. After ev_disconnected from a ready session
        // the state is 0 but the sub-state is still 6; the next ev_connected puts it back to 0.
        std::int32_t state, sub_state;
        // Ready needs both state 1 and sub-state 6, so it drops on a disconnect even though the
        // sub-state stays. Approving goes with sub-state 3.
        bool ready, approving;
    } cases[] = {
        {"connected", {fe::ev_connected}, "", 1, 0, false, false},
        {"known station logs in",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature_arrived, fe::ev_signature, fe::ev_challenge,
          fe::ev_authorize_arrived, fe::ev_ready, fe::ev_unknown_cmd},
         "",
         1,
         6,
         true,
         false},
        {"new station waits for approval",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature_arrived, fe::ev_goto_newbie, fe::ev_gotit_arrived,
          fe::ev_approving, fe::ev_gotit_arrived},
         "",
         1,
         3,
         false,
         true},
        {"approved station goes on to the challenge",
         {fe::ev_connected, fe::ev_protocol, fe::ev_goto_newbie, fe::ev_approving, fe::ev_gotit},
         "",
         1,
         4,
         false,
         false},
        {"AUTHORIZE newbie turns a known station into a new one",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature, fe::ev_challenge, fe::ev_goto_newbie},
         "",
         1,
         2,
         false,
         false},
        {"emplaced station logs in",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature, fe::ev_goto_emplace, fe::ev_emplaced,
          fe::ev_authorize_arrived, fe::ev_ready},
         "",
         1,
         6,
         true,
         false},
        {"disconnect leaves the sub-state; a new connect starts over",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature, fe::ev_challenge, fe::ev_ready, fe::ev_disconnected},
         "",
         0,
         6,
         false,
         false},
        {"reconnected",
         {fe::ev_connected, fe::ev_protocol, fe::ev_disconnected, fe::ev_connected},
         "",
         1,
         0,
         false,
         false},
        {"second connect",
         {fe::ev_connected, fe::ev_connected},
         report("12ev_connected", "1. Substate: 0."),
         1,
         0,
         false,
         false},
        {"disconnect while not connected",
         {fe::ev_disconnected},
         report("15ev_disconnected", "0."),
         0,
         0,
         false,
         false},
        {"login event while not connected", {fe::ev_protocol}, report("11ev_protocol", "0."), 0, 0, false, false},
        {"ready without AUTHORIZE",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature, fe::ev_ready},
         report("8ev_ready", "1. Substate: 4."),
         1,
         4,
         false,
         false},
        {"newbie from the challenge",
         {fe::ev_connected, fe::ev_protocol, fe::ev_signature, fe::ev_goto_newbie},
         report("14ev_goto_newbie", "1. Substate: 4."),
         1,
         4,
         false,
         false},
        {"second wait for approval",
         {fe::ev_connected, fe::ev_protocol, fe::ev_goto_newbie, fe::ev_approving, fe::ev_approving},
         report("12ev_approving", "1. Substate: 3."),
         1,
         3,
         false,
         true},
        {"unknown command before the login",
         {fe::ev_connected, fe::ev_unknown_cmd},
         report("14ev_unknown_cmd", "1. Substate: 0."),
         1,
         0,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine_t machine;
        std::string refusal;
        for (const auto event : c.events) {
            // reason_of turns the exception's text into a string and gives "no exception" when
            // nothing was thrown, which is cleared below to match the empty refusal in the table.
            refusal = reason_of([&] { machine.process_event(event); });
            // Stops at the first refusal and keeps its text, so an event refused too early shows
            // up as a wrong refusal or state.
            if (refusal != "no exception")
                break;
            refusal.clear();
        }
        EXPECT_EQ(refusal, c.refusal);
        // A refused event must leave the machine where it was: ev_ready at sub-state 4 throws, and
        // the machine is still at 1 and 4.
        EXPECT_EQ(machine.state(), c.state);
        EXPECT_EQ(machine.sub_state(), c.sub_state);
        EXPECT_EQ(machine.is_flag_active(fe::fl_ready), c.ready);
        EXPECT_EQ(machine.is_flag_active(fe::fl_approving), c.approving);
    }
}

TEST(SessionMachine, NumbersOutsideTheTablesAndRecords)
{
    machine_t machine;
    // Events and flags are passed as plain numbers, so an unknown one is caught only at run time,
    // by an exception that names it.
    EXPECT_EQ(reason_of([&] { machine.process_event(15); }), "unknown msm event #15");
    EXPECT_EQ(reason_of([&] { (void)machine.is_flag_active(2); }), "unknown msm flag #2");

    EXPECT_EQ(machine.reason(), "");
    EXPECT_EQ(machine.error_code(), 0u);
    // Both values are kept as given, without any event having been processed.
    machine.set_reason("not connected");
    machine.set_error_code(10);
    EXPECT_EQ(machine.reason(), "not connected");
    EXPECT_EQ(machine.error_code(), 10u);

    // A new connect forces not connected, so that its connect event is taken.
    machine.process_event(fe::ev_connected);
    // No ev_disconnected is needed first. Without this call the second ev_connected would be
    // refused, as in the "second connect" case above.
    machine.set_disconnected();
    EXPECT_NO_THROW(machine.process_event(fe::ev_connected));
}

} // namespace
