// The server's quarantine and station control commands at the client: the hooks and signals they
// reach, the ones dropped without hooks or in privacy mode, the numbers that are only logged, and
// the malformed ones, which end the session before anything is raised.
#include "handler_events.hpp"

#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

using a2s_test::handler_run_t;
using a2s_test::strings;
using a2s_test::with_body;

namespace {

struct row_t {
    std::string bytes;
    // Hooks installed; privacy mode before the command.
    bool hooks = true;
    bool privacy = false;
    // Signals and hooks, the request's end, the violation and the disconnection, in order.
    strings events = {};
    // A part of a logged line ("" none).
    const char* logged = "";
    // Lines the client wrote.
    strings lines = {};
    // The keyword REQ awaits; none: nothing is pending.
    const char* awaited = nullptr;
    std::uint32_t minor = 62;
    // Privacy mode after the command.
    bool privacy_after = false;
};

void run_rows(const row_t* begin, const row_t* end)
{
    for (const auto* row = begin; row != end; ++row) {
        SCOPED_TRACE(row->bytes + (row->hooks ? " with hooks" : " without hooks") +
                     (row->privacy ? " in privacy mode" : ""));
        test_support::log_capture_t log("TextProtocol:DEBUG3");
        handler_run_t run(3, row->minor, row->awaited, row->hooks);
        run.f.client->privacy_mode = row->privacy;
        EXPECT_EQ(run.receive(row->bytes), row->lines);
        EXPECT_EQ(run.events, row->events);
        EXPECT_EQ(run.f.client->privacy_mode, row->privacy_after);
        if (*row->logged) {
            EXPECT_TRUE(log.contains(row->logged)) << row->logged;
        }
    }
}

const char* const disconnected = "disconnected";

TEST(QuarantineCommands, Table)
{
    const row_t rows[] = {
        {.bytes = "QCLEAN a b 12\r\n", .hooks = false},
        {.bytes = "QCLEAN a b 12\r\n", .events = {"qclean a b 12"}},
        {.bytes = "QSENDFILE a%20b c 0x1\r\n", .hooks = false},
        {.bytes = "QSENDFILE a%20b c +7\r\n", .events = {"qsendfile a b c 7"}},
        {.bytes = "QRESCAN a b -1\r\n", .events = {"qrescan a b 18446744073709551615"}},
        // A third parameter that is no number fails only when it is to be passed on.
        {.bytes = "QRESCAN a b x\r\n", .hooks = false},
        {.bytes = "QRESCAN a b x\r\n",
         .events = {"violation bad lexical cast: source type value could not be interpreted as target", disconnected}},
        {.bytes = "QRESCAN a b 18446744073709551616\r\n",
         .events = {"violation bad lexical cast: source type value could not be interpreted as target", disconnected}},
        {.bytes = "QCLEAN a b\r\n",
         .hooks = false,
         .events = {"violation command QCLEAN wants 3 parameters at least instead of 2 received", disconnected}},
        {.bytes = "QSENDFILE a b c d\r\n",
         .events = {"violation command QSENDFILE wants no more than 3 parameters instead of 4 received", disconnected}},
        {.bytes = "QRESTORE a b c d\r\n", .events = {"qrestore a b d"}},
        {.bytes = "QRESTORE a b c\r\n",
         .events = {"violation command QRESTORE wants 4 parameters at least instead of 3 received", disconnected}},
        {.bytes = "QSYNCREQ\r\n", .events = {"qsyncreq"}},
        {.bytes = "QSYNCREQ any %ZZ words\r\n", .events = {"qsyncreq"}},
        {.bytes = "QSYNCREQ\r\n", .hooks = false},
        // QCHANGEACK ends the QCHANGE that awaits it; the hook takes exactly two parameters.
        {.bytes = "QCHANGEACK a b\r\n", .events = {"REQ accepted", "qchange_ack a b"}, .awaited = "QCHANGEACK"},
        {.bytes = "QCHANGEACK a\r\n", .events = {"REQ accepted"}, .awaited = "QCHANGEACK"},
        {.bytes = "QCHANGEACK a b c\r\n", .events = {"REQ accepted"}, .awaited = "QCHANGEACK"},
        {.bytes = "QCHANGEACK a %Z\r\n", .events = {"REQ accepted"}, .awaited = "QCHANGEACK"},
        {.bytes = "QCHANGEACK a b\r\n", .hooks = false, .events = {"REQ accepted"}, .awaited = "QCHANGEACK"},
        {.bytes = "QCHANGEACK a b\r\n",
         .events = {"violation unexpected QCHANGEACK", "REQ not accepted", disconnected},
         .awaited = "CONFIGACCEPTED"},
        {.bytes = "QCHANGEACK a b\r\n", .events = {"violation unexpected QCHANGEACK", disconnected}},
    };
    run_rows(std::begin(rows), std::end(rows));
}

TEST(StationControlCommands, Table)
{
    const char* const privacy = "tcp://192.0.2.1:2193: Ignore unexpected";
    const row_t rows[] = {
        // RATEGROUP: full access only for the single character 1; the back-ends are announced again.
        {.bytes = "RATEGROUP g 1\r\n",
         .privacy = true,
         .events = {"rate_group g full"},
         .lines = {"SFTPVFSLIST APPCTLDB REAL SYSINFO"}},
        {.bytes = "RATEGROUP g 0\r\n",
         .events = {"rate_group g limited"},
         .lines = {"SFTPVFSLIST APPCTLDB"},
         .privacy_after = true},
        {.bytes = "RATEGROUP g yes\r\n",
         .events = {"rate_group g limited"},
         .lines = {"SFTPVFSLIST APPCTLDB"},
         .privacy_after = true},
        {.bytes = "RATEGROUP g 01\r\n", .hooks = false, .lines = {"SFTPVFSLIST APPCTLDB"}, .privacy_after = true},
        {.bytes = "RATEGROUP g 1\r\n", .hooks = false, .privacy = true, .minor = 10},
        {.bytes = "RATEGROUP g\r\n",
         .privacy = true,
         .events = {"violation command RATEGROUP wants 2 parameters at least instead of 1 received", disconnected},
         .privacy_after = true},
        // RESETPWD and REBOOTSYSTEM are dropped in privacy mode, before the parameters are read.
        {.bytes = "RESETPWD\r\n", .events = {"resetpwd"}},
        {.bytes = "RESETPWD x y\r\n", .hooks = false},
        {.bytes = "RESETPWD\r\n",
         .privacy = true,
         .logged = "tcp://192.0.2.1:2193: Ignore unexpected RESETPWD due to privacy reasons",
         .privacy_after = true},
        {.bytes = "REBOOTSYSTEM now -5\r\n", .events = {"reboot now -5"}},
        {.bytes = "REBOOTSYSTEM now 5\r\n",
         .privacy = true,
         .logged = "tcp://192.0.2.1:2193: Ignore unexpected REBOOTSYSTEM due to privacy reasons",
         .privacy_after = true},
        {.bytes = "REBOOTSYSTEM now\r\n", .privacy = true, .logged = privacy, .privacy_after = true},
        {.bytes = "REBOOTSYSTEM now\r\n",
         .events = {"violation command REBOOTSYSTEM wants 2 parameters at least instead of 1 received", disconnected}},
        {.bytes = "REBOOTSYSTEM now 0x5\r\n",
         .events = {"violation bad lexical cast: source type value could not be interpreted as target", disconnected}},
        {.bytes = "REBOOTSYSTEM now 2147483648\r\n",
         .events = {"violation bad lexical cast: source type value could not be interpreted as target", disconnected}},
        {.bytes = "NETINSTIDRESYNC\r\n", .events = {"netinst_id_resync"}},
        {.bytes = "NETINSTIDRESYNC a b c\r\n", .hooks = false},
        // CCONTROL: the runtime's numbers; a bad one is only logged.
        {.bytes = "CCONTROL 0x10 2\r\n", .events = {"component_control 16 2"}},
        {.bytes = "CCONTROL 010 0xFFFFFFFF\r\n", .events = {"component_control 8 4294967295"}},
        {.bytes = "CCONTROL x 2\r\n", .logged = "CCONTROL: Invalid \"Component\" because of "},
        {.bytes = "CCONTROL 1 4294967296\r\n", .logged = "CCONTROL: Invalid \"Action\" because of "},
        {.bytes = "CCONTROL 1\r\n",
         .events = {"violation command CCONTROL wants 2 parameters at least instead of 1 received", disconnected}},
        // MESSAGE: ignored before 3.1; from 3.1 the attributes of its body.
        {.bytes = "MESSAGE id subj text 3 637000000000000000\r\n", .minor = 0},
        {.bytes = "MESSAGE id subj\r\n", .minor = 0},
        {.bytes = "MESSAGE N id subj text 3 637000000000000000\r\n",
         .events = {"message id subj text 3 637000000000000000"},
         .minor = 1},
        {.bytes =
             with_body("MESSAGE", "id s%20j t 0x3 -1", "GEN.StationID=a=b\r\n\r\nnoequals\n=x\nGEN.StationID=c\nK="),
         .events = {"message id s j t 3 -1 [GEN.StationID=a=b] [K=]"}},
        {.bytes = "MESSAGE T3 id subj text x 1\r\nA=b\r\n", .logged = "MESSAGE: Invalid \"Type\" because of "},
        {.bytes = "MESSAGE T3 id subj text 1 y\r\nA=b\r\n", .logged = "MESSAGE: Invalid \"Timestamp\" because of "},
        {.bytes = "MESSAGE T3 id subj text 1\r\nA=b\r\n",
         .events = {"violation command MESSAGE wants 5 parameters at least instead of 4 received", disconnected}},
        {.bytes = "MESSAGE T3 a b c d e\r\nA=b\r\n", .hooks = false, .logged = "MESSAGE: Invalid \"Type\""},
        // FLATENVRC goes to the flat environment worker, which checks it.
        {.bytes = "FLATENVRC nosuch\r\n", .logged = "Invalid category \"nosuch\" in FLATENVRC command"},
        {.bytes = "FLATENVRC\r\n", .logged = "No data in FLATENVRC command"},
    };
    run_rows(std::begin(rows), std::end(rows));
}

} // namespace

namespace {

// Random bodies, most of them made of the characters that matter to the attribute reader: every
// one reaches the hook, with only non-empty keys that hold no line end or '='.
TEST(StationControlCommands, RandomMessageBodies)
{
    std::mt19937 random(20261216);
    static constexpr char characters[] = "==\r\n\nab\0\xff";
    const std::string alphabet(characters, sizeof characters - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string body(random() % 64, '\0');
        for (auto& c : body)
            c = round % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        handler_run_t run(3, 62, nullptr, false);
        std::size_t calls = 0;
        run.f.hooks->on_message = [&](const std::string&, const std::string&, const std::string&,
                                      network::proto::a2s::alert_type_t, std::int64_t,
                                      const network::proto::a2s::message_attributes_t& attributes) {
            ++calls;
            for (const auto& [key, value] : attributes) {
                EXPECT_FALSE(key.empty());
                EXPECT_EQ(key.find_first_of("=\n"), std::string::npos);
                EXPECT_EQ(value.find('\n'), std::string::npos);
            }
        };
        run.receive(with_body("MESSAGE", "i s t 1 2", body));
        ASSERT_EQ(calls, 1u) << round;
        ASSERT_TRUE(run.events.empty()) << run.events.front();
    }
}

} // namespace
