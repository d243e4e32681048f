// The command machine through the client over a stand-in session: one command in flight per
// channel, the transfer channel beside the ordinary one, answers out of turn, the end of a session,
// failed writes, completions that send, and the queue-time gates. Every completion runs once.
#include "test_commands.hpp"
#include <test_support/a2s_fake_session.hpp>

#include <crypto/crypto_test_support.hpp>

#include <network/proto/a2s/client_machine.hpp>
#include <network/proto/a2s/commands.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

using a2s_test::endings_t;
using a2s_test::make_cmd;
using crypto_test::reason_of;
using machine_t = network::proto::a2s::client::machine_t;
using strings = std::vector<std::string>;

namespace {

// One row of the table that ClientMachine.Cases runs. The written lines are compared while the
// session still exists, the endings after the fixture is gone.
struct machine_case_t {
    const char* name;
    // Runs the case; checks its own intermediate states.
    std::function<void(a2s_test::client_fixture_t&, endings_t&)> run;
    // The lines written, by keyword.
    strings written;
    // How each command ended.
    std::map<std::string, bool> ended;
};

// The lines written, without CR LF; a long one (a padded command's) as its keyword alone.
strings keywords(a2s_test::fake_session_t& session)
{
    strings out;
    // Works on a copy, since the line is cut. A line without CR makes erase throw and fails the
    // test.
    for (auto line : session.lines()) {
        line.erase(line.find('\r'));
        if (line.size() > 64)
            line.erase(line.find(' '));
        out.push_back(line);
    }
    return out;
}

constexpr std::size_t MiB = 1u << 20;

// In the rows, channel 0 is the ordinary one and channel 1 the transfer one. A command made with
// reply stays in flight until got_reply names its channel and says whether it was accepted; one
// without reply is finished by being written.
const machine_case_t cases[] = {
    {"three replies written one at a time",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         // Connecting leaves lines of its own, which the refused-write case lists; clearing them
         // leaves just the commands sent below.
         f.session->clear_lines();
         for (const char* k : {"A", "B", "C"})
             f.client->send(make_cmd(k, e, {.reply = true}));
         EXPECT_EQ(keywords(*f.session), strings{"A"});
         f.client->got_reply(0, true);
         EXPECT_EQ(keywords(*f.session), (strings{"A", "B"}));
         // A refusal ends B as not accepted, but it frees the channel for C just as an acceptance
         // does.
         f.client->got_reply(0, false);
         EXPECT_EQ(keywords(*f.session), (strings{"A", "B", "C"}));
         f.client->got_reply(0, true);
     },
     {"A", "B", "C"},
     {{"A", true}, {"B", false}, {"C", true}}},

    {"a command without reply behind one in flight is written with the answer",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.client->send(make_cmd("A", e, {.reply = true}));
         f.client->send(make_cmd("N", e));
         // N awaits no answer itself, yet it may not overtake A on the same channel.
         EXPECT_EQ(keywords(*f.session), strings{"A"});
         EXPECT_EQ(e.runs.count("N"), 0u);
         // One answer does two things: it ends A, then writes N, which is complete at once.
         f.client->got_reply(0, true);
     },
     {"A", "N"},
     {{"A", true}, {"N", true}}},

    {"the transfer channel and the ordinary one do not wait for each other",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         auto update = make_cmd("ARQ_UPDATE", e, {.reply = true, .channel = 1});
         f.client->send(update);
         f.client->send(make_cmd("GETCONFIG", e, {.reply = true}));
         // REPORT goes to channel 0 and waits there behind GETCONFIG.
         f.client->send(make_cmd("REPORT", e));
         EXPECT_EQ(keywords(*f.session), (strings{"ARQ_UPDATE", "GETCONFIG"}));
         EXPECT_EQ(f.client->current_command(1), update);
         // Drops the test's own reference, because a completion runs when the last reference to
         // its command is released.
         update.reset();
         f.client->got_reply(0, true);
         EXPECT_EQ(e.runs.count("ARQ_UPDATE"), 0u);
         // The answer ended GETCONFIG and let REPORT out; REPORT awaits nothing, so the channel is
         // empty again.
         EXPECT_EQ(f.client->current_command(0), nullptr);
         f.client->got_reply(1, true);
     },
     {"ARQ_UPDATE", "GETCONFIG", "REPORT"},
     {{"ARQ_UPDATE", true}, {"GETCONFIG", true}, {"REPORT", true}}},

    {"a command queued on the transfer channel from the ordinary channel's writing pass is written at once",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         // A named reference for the completion to capture, as it sends through the same client
         // while that client is still inside got_reply.
         auto& client = *f.client;
         f.client->send(make_cmd("R", e, {.reply = true}));
         // Queued behind R: the pass that the answer starts writes N and releases it, and N's
         // completion queues the transfer request.
         f.client->send(make_cmd(
             "N", e, {.on_end = [&](bool) { client.send(make_cmd("ARQ_UPDATE", e, {.reply = true, .channel = 1})); }}));
         // This single answer leads to two writes on different channels: N on channel 0, then
         // ARQ_UPDATE on channel 1 from N's completion.
         f.client->got_reply(0, true);
         EXPECT_EQ(keywords(*f.session), (strings{"R", "N", "ARQ_UPDATE"}));
         // Shows that ARQ_UPDATE is in flight and not merely queued; got_reply on an empty channel
         // would raise.
         ASSERT_NE(f.client->current_command(1), nullptr);
         f.client->got_reply(1, true);
     },
     {"R", "N", "ARQ_UPDATE"},
     {{"R", true}, {"N", true}, {"ARQ_UPDATE", true}}},

    {"behind a given-up transfer one more goes; the answers stay in order and the session's end ends both",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         auto u1 = make_cmd("U1", e, {.reply = true, .channel = 1});
         f.client->send(u1);
         f.client->send(make_cmd("U2", e, {.reply = true, .channel = 1}));
         f.client->send(make_cmd("U3", e, {.reply = true, .channel = 1}));
         // X was never sent, so it is not the command in flight and cannot be given up. Its only
         // reference ends with the call, which is why it appears among the endings as not
         // accepted.
         EXPECT_FALSE(f.client->give_up_reply(1, make_cmd("X", e, {.reply = true, .channel = 1})));
         EXPECT_EQ(keywords(*f.session), strings{"U1"});
         EXPECT_TRUE(f.client->give_up_reply(1, u1));
         // The same command can be given up only once; a second success would let U3 out as well.
         EXPECT_FALSE(f.client->give_up_reply(1, u1));
         // U2 is written, U3 waits; what comes answers U1 until its answer ends.
         EXPECT_EQ(keywords(*f.session), (strings{"U1", "U2"}));
         EXPECT_EQ(f.client->current_command(1), u1);
         // From here the machine alone holds U1, so the answer below can run its completion.
         u1.reset();
         f.client->got_reply(1, false);
         // U1's answer makes U2 the current command but writes nothing new, because U2 was already
         // sent.
         EXPECT_EQ(keywords(*f.session), (strings{"U1", "U2"}));
         // The test kept no reference to U2, so it takes one from the machine to name it.
         auto u2 = f.client->current_command(1);
         ASSERT_NE(u2, nullptr);
         // The one behind, in flight now, can be given up in its turn.
         EXPECT_TRUE(f.client->give_up_reply(1, u2));
         u2.reset();
         EXPECT_EQ(keywords(*f.session), (strings{"U1", "U2", "U3"}));
         // U2, given up, and U3, written behind it, are both still unanswered here, and both end
         // as not accepted.
         f.session->raise_disconnected();
     },
     {"U1", "U2", "U3"},
     {{"X", false}, {"U1", false}, {"U2", false}, {"U3", false}}},

    {"an answer on a channel with nothing in flight changes nothing",
     [](auto& f, auto& e) {
         // The message names the session state and the channel: "disconnected/0" here, "ready/1"
         // below.
         EXPECT_EQ(reason_of([&] { f.client->got_reply(0, true); }),
                   "unexpected command reply in disconnected/0 state");
         f.session->raise_connected();
         f.session->clear_lines();
         EXPECT_EQ(reason_of([&] { f.client->got_reply(1, true); }), "unexpected command reply in ready/1 state");
         f.client->send(make_cmd("A", e, {.reply = true}));
         // A is in flight on channel 0, which does not make an answer on channel 1 expected.
         EXPECT_EQ(reason_of([&] { f.client->got_reply(1, true); }), "unexpected command reply in ready/1 state");
         // The stray answer must not have ended A, so its real answer can still follow.
         EXPECT_NE(f.client->current_command(0), nullptr);
         f.client->got_reply(0, true);
     },
     {"A"},
     {{"A", true}}},

    {"the end of a session ends everything not accepted; nothing is kept until the next start",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         // Sets up each kind of unfinished command: A in flight, B and C waiting behind it, and U
         // in flight on the other channel.
         f.client->send(make_cmd("A", e, {.reply = true}));
         f.client->send(make_cmd("B", e, {.reply = true}));
         f.client->send(make_cmd("C", e));
         f.client->send(make_cmd("U", e, {.reply = true, .channel = 1}));
         f.session->raise_disconnected();
         EXPECT_EQ(e.runs.size(), 4u);
         // Sent while disconnected, D and E end at once as not accepted. Their endings prove this
         // rather than the written lines, which are cleared after the reconnection.
         f.client->send(make_cmd("D", e, {.reply = true}));
         f.client->send(make_cmd("E", e));
         f.session->raise_connected();
         f.session->clear_lines();
         f.client->send(make_cmd("F", e));
     },
     {"F"},
     {{"A", false}, {"B", false}, {"C", false}, {"U", false}, {"D", false}, {"E", false}, {"F", true}}},

    {"a command that cannot be built ends not accepted and the next one is written",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.client->send(make_cmd("A", e, {.reply = true}));
         f.client->send(make_cmd("X", e, {.reply = true, .fail_build = true}));
         f.client->send(make_cmd("Y", e));
         // The answer ends A, then X fails to build. Y is still written in the same pass, and the
         // caller gets the exception afterwards.
         EXPECT_EQ(reason_of([&] { f.client->got_reply(0, true); }), "cannot build X");
         // X does not stay in flight, and Y awaits no answer.
         EXPECT_EQ(f.client->current_command(0), nullptr);
         // With the channel free, Z is built inside send, so the failure comes out of send itself.
         EXPECT_EQ(reason_of([&] { f.client->send(make_cmd("Z", e, {.fail_build = true})); }), "cannot build Z");
         // A further request shows that the channel still works after both failures.
         f.client->send(make_cmd("W", e, {.reply = true}));
         f.client->got_reply(0, true);
     },
     {"A", "Y", "W"},
     {{"A", true}, {"X", false}, {"Y", true}, {"Z", false}, {"W", true}}},

    {"a write the session refuses ends not accepted and frees the channel",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.session->refuse_writes = true;
         EXPECT_EQ(reason_of([&] { f.client->send(make_cmd("A", e, {.reply = true})); }),
                   "Attempt to send application data when layer is not ready");
         // A must not count as in flight, or B would wait for an answer that cannot come.
         EXPECT_EQ(f.client->current_command(0), nullptr);
         f.session->refuse_writes = false;
         f.client->send(make_cmd("B", e, {.reply = true}));
         f.client->got_reply(0, true);
         f.session->raise_disconnected();
         // The lines are not cleared after this connection, so the three it produces stand between
         // B and C in the expected list.
         f.session->raise_connected();
         f.client->send(make_cmd("C", e));
     },
     {"B", "OFFLINEDONE %Z", "SFTPVFSLIST APPCTLDB REAL SYSINFO", "NETADDRESS", "C"},
     {{"A", false}, {"B", true}, {"C", true}}},

    {"completions that send: released by the writing pass, after an answer, at the end of a session",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         auto& client = *f.client;
         f.client->send(make_cmd("R", e, {.reply = true}));
         // Queued behind R, so the machine holds the last reference when it writes A.
         f.client->send(make_cmd("A", e, {.on_end = [&](bool) { client.send(make_cmd("A2", e, {.reply = true})); }}));
         // R's answer writes A, and A's release sends A2 from within the writing pass. A2 then
         // holds the channel.
         f.client->got_reply(0, true);
         EXPECT_EQ(keywords(*f.session), (strings{"R", "A", "A2"}));
         // B waits behind A2, so the first answer below belongs to A2 and the second to B.
         f.client->send(make_cmd("B", e, {.reply = true, .on_end = [&](bool) { client.send(make_cmd("B2", e)); }}));
         f.client->got_reply(0, true); // ends A2: B is written
         f.client->got_reply(0, true); // ends B, whose completion sends B2
         f.client->send(make_cmd("C", e, {.reply = true, .on_end = [&](bool) { client.send(make_cmd("C2", e)); }}));
         // C ends unanswered and its completion still sends. C2 then finds no session and ends as
         // not accepted, without being written.
         f.session->raise_disconnected();
     },
     {"R", "A", "A2", "B", "B2", "C"},
     {{"R", true}, {"A", true}, {"A2", true}, {"B", true}, {"B2", true}, {"C", false}, {"C2", false}}},

    {"while the output waits nothing is written; a later state replaces the waiting one, behind the events before it",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.session->backlogged = true;
         f.client->send(make_cmd("S1", e, {.state = "S"}));
         f.client->send(make_cmd("E1", e));
         // S2 has the state key of S1, so S1 ends unwritten. S2 takes its place at the back and
         // not S1's, which keeps E1 ahead of it.
         f.client->send(make_cmd("S2", e, {.state = "S"}));
         f.client->send(make_cmd("T1", e, {.state = "T"}));
         f.client->send(make_cmd("E2", e));
         EXPECT_EQ(keywords(*f.session), strings{});
         // Only the replaced S1 has ended; the other four still wait.
         EXPECT_EQ(e.accepted, (std::map<std::string, bool>{{"S1", false}}));
         f.session->raise_output_drained();
     },
     {"E1", "S2", "T1", "E2"},
     {{"S1", false}, {"E1", true}, {"S2", true}, {"T1", true}, {"E2", true}}},

    {"with the server reading, states waiting behind a request's answer are all written, none replaced",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         // The output is not backlogged here. The states wait only for GETCONFIG's answer, so
         // equal keys do not replace one another.
         f.client->send(make_cmd("GETCONFIG", e, {.reply = true}));
         f.client->send(make_cmd("S1", e, {.state = "S"}));
         f.client->send(make_cmd("P1", e, {.reply = true, .state = "P"}));
         f.client->send(make_cmd("S2", e, {.state = "S"}));
         f.client->send(make_cmd("P2", e, {.reply = true, .state = "P"}));
         EXPECT_EQ(e.runs.size(), 0u);
         // The first answer lets out S1 and P1, the second S2 and P2; the third ends P2.
         f.client->got_reply(0, true);
         f.client->got_reply(0, true);
         f.client->got_reply(0, true);
     },
     {"GETCONFIG", "S1", "P1", "S2", "P2"},
     {{"GETCONFIG", true}, {"S1", true}, {"P1", true}, {"S2", true}, {"P2", true}}},

    {"once the output waits, a later state replaces one that waited before, also a request",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.client->send(make_cmd("R", e, {.reply = true}));
         f.client->send(make_cmd("S1", e, {.state = "S"}));
         f.client->send(make_cmd("P1", e, {.reply = true, .state = "P"}));
         // S1 and P1 were queued before this point and can be replaced all the same.
         f.session->backlogged = true;
         f.client->send(make_cmd("S2", e, {.state = "S"}));
         f.client->send(make_cmd("P2", e, {.reply = true, .state = "P"}));
         // Replaces S2, itself a replacement, and moves behind P2. The queue is now P2, S3.
         f.client->send(make_cmd("S3", e, {.state = "S"}));
         EXPECT_EQ(e.accepted, (std::map<std::string, bool>{{"S1", false}, {"S2", false}, {"P1", false}}));
         // Nothing can be written yet, because R is still in flight. Its answer lets out P2, and
         // P2's answer S3.
         f.session->raise_output_drained();
         f.client->got_reply(0, true);
         f.client->got_reply(0, true);
     },
     {"R", "P2", "S3"},
     {{"R", true}, {"S1", false}, {"P1", false}, {"S2", false}, {"P2", true}, {"S3", true}}},

    {"a command without reply that cannot be built fails when its turn comes, not when it is queued",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.client->send(make_cmd("A", e, {.reply = true}));
         // X is only queued behind A, so send has nothing to build and raises nothing; "no
         // exception" is what reason_of gives then.
         EXPECT_EQ(reason_of([&] { f.client->send(make_cmd("X", e, {.fail_build = true})); }), "no exception");
         f.client->send(make_cmd("Y", e));
         EXPECT_EQ(reason_of([&] { f.client->got_reply(0, true); }), "cannot build X");
     },
     {"A", "Y"},
     {{"A", true}, {"X", false}, {"Y", true}}},

    {"past the bytes bound a command without reply ends not accepted; requests, and states that replace, still wait",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.session->backlogged = true;
         f.client->send(make_cmd("BIG", e, {.padding = 12 * MiB}));
         // The padding now waiting is 12 MiB plus 4 MiB - 64, together 16 MiB - 64. One more MiB,
         // OVER, does not fit and is ended.
         f.client->send(make_cmd("S1", e, {.state = "S", .padding = 4 * MiB - 64}));
         f.client->send(make_cmd("OVER", e, {.padding = MiB}));
         f.client->send(make_cmd("R", e, {.reply = true}));
         // As large as S1, S2 fits because it takes over S1's share of the bytes.
         f.client->send(make_cmd("S2", e, {.state = "S", .padding = 4 * MiB - 64}));
         EXPECT_EQ(e.accepted, (std::map<std::string, bool>{{"OVER", false}, {"S1", false}}));
         f.session->raise_output_drained();
         // R was written behind BIG and held S2 back; its answer releases S2.
         f.client->got_reply(0, true);
         // Drained, the bound has room again; a line larger than the bound goes when alone.
         f.client->send(make_cmd("AGAIN", e, {.padding = 12 * MiB}));
         f.session->backlogged = true;
         // At 20 MiB it is larger than everything that could wait together above, but nothing else
         // is queued, so it is kept.
         f.client->send(make_cmd("HUGE", e, {.padding = 20 * MiB}));
         // HUGE already takes up the bound, so even a short command is refused.
         f.client->send(make_cmd("SMALL", e));
         f.session->raise_output_drained();
     },
     {"BIG", "R", "S2", "AGAIN", "HUGE"},
     {{"BIG", true},
      {"S1", false},
      {"OVER", false},
      {"R", true},
      {"S2", true},
      {"AGAIN", true},
      {"HUGE", true},
      {"SMALL", false}}},

    {"the end of a session ends what waits for the output",
     [](auto& f, auto& e) {
         f.session->raise_connected();
         f.session->clear_lines();
         f.session->backlogged = true;
         f.client->send(make_cmd("W", e, {.state = "S"}));
         f.client->send(make_cmd("Q", e, {.reply = true}));
         f.session->raise_disconnected();
         f.session->backlogged = false;
         f.session->raise_connected();
         f.session->clear_lines();
         // N carries the state key that W had. W ended with its session, so nothing is left to
         // replace and N is simply written.
         f.client->send(make_cmd("N", e, {.state = "S", .padding = 16 * MiB - 64}));
     },
     {"N"},
     {{"W", false}, {"Q", false}, {"N", true}}},

    {"queue-time gates: applies, then the suppressing capability word",
     [](auto& f, auto& e) {
         f.session->capabilities.insert("NORUN");
         f.session->raise_connected();
         f.session->clear_lines();
         // A command that does not apply ends as accepted without being written, although it asks
         // for a reply.
         f.client->send(make_cmd("SKIPPED", e, {.reply = true, .applies = false}));
         f.client->send(make_cmd("SUPPRESSED", e, {.reply = true, .suppressed_by = "NORUN"}));
         // The capability word is compared with case: "norun" does not match "NORUN", so LOWER is
         // written.
         f.client->send(make_cmd("LOWER", e, {.suppressed_by = "norun"}));
         f.client->send(make_cmd("IDLE", e, {.restarts_idle = true}));
         // Of the commands sent so far, only IDLE asks for the restart.
         EXPECT_EQ(f.session->idle_restarts, 1);
         // Skipped even while the session is down, and still true.
         f.session->raise_disconnected();
         // Without the gate a command sent while disconnected ends as not accepted, as D does
         // above. DOWN ends as accepted, so the gate is checked before the session's state.
         f.client->send(make_cmd("DOWN", e, {.suppressed_by = "NORUN"}));
     },
     {"LOWER", "IDLE"},
     {{"SKIPPED", true}, {"SUPPRESSED", true}, {"LOWER", true}, {"IDLE", true}, {"DOWN", true}}},
};

TEST(ClientMachine, Cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the block so that it outlives the fixture, whose destruction may still
        // release commands and run completions that record here.
        endings_t endings;
        {
            a2s_test::client_fixture_t f;
            c.run(f, endings);
            EXPECT_EQ(keywords(*f.session), c.written);
        }
        EXPECT_EQ(endings.accepted, c.ended);
        // A map of endings alone would hide a completion that ran twice, so the runs are counted
        // too.
        for (const auto& [keyword, runs] : endings.runs)
            EXPECT_EQ(runs, 1) << keyword;
    }
}

// The session's version is stamped before every prepare, also on a command queued again.
TEST(ClientMachine, VersionStampedAtEachWrite)
{
    endings_t endings;
    a2s_test::client_fixture_t f;
    auto command = make_cmd("GETTIME", endings);
    // Before its first write a command has no version and passes any check, even 99.99.
    EXPECT_TRUE(command->version_at_least(99, 99));
    f.session->major = 2;
    f.session->minor = 4;
    f.session->raise_connected();
    f.client->send(command);
    EXPECT_EQ(command->prepared_minor, 4u);
    // Stamped with 2.4, the command no longer reaches 2.5.
    EXPECT_FALSE(command->version_at_least(2, 5));
    f.session->major = 3;
    f.session->minor = 12;
    // The same object goes out again and must take 3.12, not keep 2.4.
    f.client->send(command);
    EXPECT_EQ(command->prepared_major, 3u);
    EXPECT_EQ(command->prepared_minor, 12u);
    EXPECT_TRUE(command->version_at_least(3, 12));
    EXPECT_FALSE(command->version_at_least(3, 13));
}

// A command is prepared when it is written: a NETADDRESS that waited for the output lists the
// interfaces of that moment, not those of the moment it was queued.
TEST(ClientMachine, NetaddressThatWaitedListsTheInterfacesOfItsWrite)
{
    // Builds a list of one interface, so that the two listings differ in name and address only.
    const auto listing = [](const char* name, const char* address) {
        network::utils::interface_t record;
        record.name = name;
        in_addr bytes{};
        ::inet_pton(AF_INET, address, &bytes);
        record.address = network::sockaddr_t(bytes);
        ::inet_pton(AF_INET, "255.255.255.0", &bytes);
        record.netmask = network::sockaddr_t(bytes);
        record.hardware_address = "00:11:22:33:44:55";
        record.up = true;
        return std::make_shared<network::utils::interface_list>(1, record);
    };
    a2s_test::client_fixture_t f;
    f.session->minor = 0;
    f.session->raise_connected();
    f.session->clear_lines();
    f.session->interfaces = listing("eth0", "192.0.2.5");
    // Holds the command in the queue while the interfaces are exchanged below.
    f.session->backlogged = true;
    auto command = network::proto::a2s::commands::netaddress();
    f.client->send(command);
    f.session->interfaces = listing("eth1", "192.0.2.9");
    f.session->raise_output_drained();
    // Compares the whole raw line with its CR LF, since the address matters here and not just the
    // keyword.
    EXPECT_EQ(f.session->lines(), strings{"NETADDRESS eth1 192.0.2.9 255.255.255.0 00:11:22:33:44:55\r\n"});
    EXPECT_TRUE(command->accepted);
}

// Past the requests that may wait on a channel, a request ends not accepted at once.
TEST(ClientMachine, RequestsWaitingAreCounted)
{
    endings_t endings;
    a2s_test::client_fixture_t f;
    f.session->raise_connected();
    f.session->clear_lines();
    f.session->backlogged = true;
    // The loop runs up to and including the limit, so it sends one request more than may wait. The
    // backlog keeps any of them from being written and leaving the queue.
    for (std::size_t n = 0; n <= machine_t::max_waiting_requests; ++n)
        f.client->send(make_cmd("R" + std::to_string(n), endings, {.reply = true}));
    const std::string last = "R" + std::to_string(machine_t::max_waiting_requests);
    // Comparing the whole map also shows that none of the earlier requests has ended.
    EXPECT_EQ(endings.accepted, (std::map<std::string, bool>{{last, false}}));
    f.session->raise_output_drained();
    // All share channel 0, so draining lets out just the first request.
    EXPECT_EQ(keywords(*f.session), strings{"R0"});
    f.session->raise_disconnected();
    // Checked before the lookup of R0 below, which would itself add an entry, with the value
    // false, if R0 were absent.
    EXPECT_EQ(endings.accepted.size(), machine_t::max_waiting_requests + 1);
    EXPECT_FALSE(endings.accepted["R0"]);
}

} // namespace
