// The server's replies and configuration replies at the client: which request each one ends and
// how, what it passes on, and the malformed and unexpected ones, which end the session before
// anything is completed or raised (except where the request was already ended).
#include "handler_events.hpp"

#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>

#include <string>

using a2s_test::handler_run_t;
using a2s_test::strings;
using a2s_test::with_body;

namespace {

struct row_t {
    std::string bytes;
    // The keyword REQ awaits; none: nothing is pending.
    const char* awaited;
    std::uint32_t minor;
    // Signals, the request's end, the violation and the disconnection, in order.
    strings events;
    // Lines the client wrote.
    strings lines = {};
};

void run_rows(const row_t* begin, const row_t* end)
{
    for (const auto* row = begin; row != end; ++row) {
        SCOPED_TRACE(row->bytes + " awaiting " + (row->awaited ? row->awaited : "nothing"));
        handler_run_t run(3, row->minor, row->awaited, true);
        EXPECT_EQ(run.receive(row->bytes), row->lines);
        EXPECT_EQ(run.events, row->events);
        EXPECT_EQ(run.f.client->handlers_in_progress(), 0u);
    }
}

const char* const ready_error = "violation unexpected command reply in ready/1 state";

TEST(Replies, Table)
{
    const row_t rows[] = {
        // ACCEPTED and CONFIGACCEPTED end whatever awaits a reply; with nothing pending the
        // machine's report fails.
        {"ACCEPTED\r\n", "QCHANGEACK", 62, {"REQ accepted"}},
        {"ACCEPTED any words\r\n", "SCHEDULE", 62, {"REQ accepted"}},
        {"ACCEPTED\r\n", nullptr, 62, {ready_error, "disconnected"}},
        {"CONFIGACCEPTED OK\r\n", "CONFIGACCEPTED", 62, {"REQ accepted"}},
        {"CONFIGACCEPTED OK more\r\n", "CONFIGACCEPTED", 62, {"REQ accepted"}},
        {"CONFIGACCEPTED ok\r\n", "CONFIGACCEPTED", 62, {"REQ not accepted"}},
        {"CONFIGACCEPTED FAILED\r\n", "CONFIGACCEPTED", 62, {"REQ not accepted"}},
        {"CONFIGACCEPTED\r\n",
         "CONFIGACCEPTED",
         62,
         {"violation command CONFIGACCEPTED wants 1 parameter at least instead of 0 received", "REQ not accepted",
          "disconnected"}},
        {"CONFIGACCEPTED OK\r\n", nullptr, 62, {ready_error, "disconnected"}},
        // The others end only the request that awaits them.
        {"SCHEDULE 1 a%20b \"x\"\r\n", "SCHEDULE", 62, {"REQ accepted", "schedule 1 a%20b \"x\""}},
        {"SCHEDULE\r\n", "SCHEDULE", 62, {"REQ accepted", "schedule "}},
        {"SCHEDULE 1\r\n", "RIGHTS", 62, {"violation unexpected SCHEDULE", "REQ not accepted", "disconnected"}},
        {"SCHEDULE 1\r\n", nullptr, 62, {"violation unexpected SCHEDULE", "disconnected"}},
        {"INSTALLLIST a b%20c\r\n", "INSTALLLIST", 62, {"REQ accepted", "install_list a|b c"}},
        {"INSTALLLIST\r\n", "INSTALLLIST", 62, {"REQ accepted", "install_list "}},
        {"INSTALLLIST a\r\n", "SCHEDULE", 62, {"violation unexpected INSTALLLIST", "REQ not accepted", "disconnected"}},
        {"INSTALLLIST a\r\n", nullptr, 62, {"violation unexpected INSTALLLIST", "disconnected"}},
        {"RIGHTS 3 12 1 123 0 147 5\r\n", "RIGHTS", 62, {"REQ accepted", "rights 12=1 123=0 147=5"}},
        // GETMYSCHEDULE awaits SCHEDULE.
        {"RIGHTS 1 12 1\r\n", "SCHEDULE", 62, {"violation unexpected RIGHTS", "REQ not accepted", "disconnected"}},
        {"RIGHTS 1 12 1\r\n", nullptr, 62, {"violation unexpected RIGHTS", "disconnected"}},
        // A malformed list is found after the request was ended.
        {"RIGHTS 2 12 1\r\n", "RIGHTS", 62, {"REQ accepted", "violation EOS before string detected", "disconnected"}},
        {"RIGHTS 1 x 1\r\n",
         "RIGHTS",
         62,
         {"REQ accepted", "violation unable to convert \"x\" to number", "disconnected"}},
    };
    run_rows(std::begin(rows), std::end(rows));
}

TEST(ConfigReplies, Table)
{
    const std::string json = R"({"mstr":[""],"slav":{"":{"attr":{"A":["1,2"],"B":["x"]},"chld":[]}}})";
    const row_t rows[] = {
        // Below 3.50 the payload is the rest of the line: one pair per value for component 12,
        // comma lists for component 11.
        {"CONFIG 7 12 A 1,2 B x\r\n", "CONFIG", 49, {"REQ accepted", "config 7 12 {A=1,2;B=x}"}},
        {"CONFIG 7 11 A 1,2 B x\r\n", "CONFIG", 49, {"REQ accepted", "config 7 11 {A=1|2;B=x}"}},
        {"CONFIG 7 0xc A 1,2\r\n", "CONFIG", 49, {"REQ accepted", "config 7 12 {A=1,2}"}},
        {"CONFIG 7 014 A 1,2\r\n", "CONFIG", 49, {"REQ accepted", "config 7 12 {A=1,2}"}},
        {"CONFIG 0x10 010 A 1,2\r\n", "CONFIG", 49, {"REQ accepted", "config 16 8 {A=1|2}"}},
        {"CONFIG 7\t12\tA 1,2\r\n", "CONFIG", 49, {"REQ accepted", "config 7 12 {A=1,2}"}},
        {"CONFIG 7 12\r\n", "CONFIG", 49, {"REQ accepted", "config 7 12 {}"}},
        {"PERUSERCFG 1 105 A 1,2\r\n", "PERUSERCFG", 49, {"REQ accepted", "peruser 1 105 {A=1,2}"}},
        {"PROFILECFG 2 106 A 1,2\r\n", "PROFILECFG", 49, {"REQ accepted", "profile 2 106 {A=1|2}"}},
        // From 3.50 JSON in the body, whatever the component.
        {with_body("CONFIG", "7 11", json), "CONFIG", 50, {"REQ accepted", "config 7 11 {A=1,2;B=x}"}},
        {with_body("PERUSERCFG", "7 12", json), "PERUSERCFG", 62, {"REQ accepted", "peruser 7 12 {A=1,2;B=x}"}},
        {with_body("PROFILECFG", "7 12", json), "PROFILECFG", 62, {"REQ accepted", "profile 7 12 {A=1,2;B=x}"}},
        // Failures come before the request is completed.
        {with_body("CONFIG", "7 12 3", json),
         "CONFIG",
         50,
         {"violation more than 2 parameters found in \"CONFIG\" command", "REQ not accepted", "disconnected"}},
        {with_body("CONFIG", "7 12", "{["),
         "CONFIG",
         50,
         {"violation Invalid JSON because of [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
          "error while parsing "
          "object key - unexpected '['; expected string literal",
          "REQ not accepted", "disconnected"}},
        {"PROFILECFG 7 12 A 1\r\n",
         "CONFIG",
         49,
         {"violation unexpected PROFILECFG", "REQ not accepted", "disconnected"}},
        {"CONFIG 7 12 A 1\r\n", nullptr, 49, {"violation unexpected CONFIG", "disconnected"}},
        {"CONFIG x 12 A 1\r\n",
         "CONFIG",
         49,
         {"violation unable to parse \"SeqRef\" parameter because of invalid character 'x' (0x78) in \"unsigned int\" "
          "number \"x\" at position 1",
          "REQ not accepted", "disconnected"}},
        {"CONFIG 7 y A 1\r\n",
         "CONFIG",
         49,
         {"violation unable to parse \"Component\" parameter because of invalid character 'y' (0x79) in \"unsigned "
          "int\" number \"y\" at position 1",
          "REQ not accepted", "disconnected"}},
        {"CONFIG 7 4294967296 A 1\r\n",
         "CONFIG",
         49,
         {"violation unable to parse \"Component\" parameter because of \"unsigned int\" number \"4294967296\" out of "
          "range",
          "REQ not accepted", "disconnected"}},
        {"CONFIG\r\n",
         "CONFIG",
         49,
         {"violation unable to parse \"SeqRef\" parameter because of scanned number empty", "REQ not accepted",
          "disconnected"}},
    };
    run_rows(std::begin(rows), std::end(rows));
}

// The received configuration's trace line hides the values of secret-looking keys; the tree
// handed on keeps them.
TEST(ConfigReplies, TraceMasksSecrets)
{
    const std::string json = R"({"mstr":["S"],"slav":{"S":{"attr":{"ProxyPassword":["hunter2"],"ProxyUser":["bob"],)"
                             R"("Url":["http://bob:hunter3@proxy:8080/"]},"chld":[]}}})";
    test_support::log_capture_t log("TextProtocol:TRACE3");
    handler_run_t run(3, 62, "CONFIG", true);
    run.receive(with_body("CONFIG", "7 12", json));
    ASSERT_EQ(run.events,
              (strings{"REQ accepted",
                       "config 7 12 S{ProxyPassword=hunter2;ProxyUser=bob;Url=http://"
                       "bob:hunter3@proxy:8080/}"}));
    std::string trace;
    for (const auto& line : log.lines())
        if (line.find("CONFIG 12 -> ") != std::string::npos)
            trace = line;
    EXPECT_EQ(trace.find("hunter"), std::string::npos) << trace;
    EXPECT_NE(trace.find("tcp://192.0.2.1:2193: CONFIG 12 -> "), std::string::npos) << trace;
    EXPECT_NE(trace.find(R"("ProxyPassword":["***"])"), std::string::npos) << trace;
    EXPECT_NE(trace.find(R"("ProxyUser":["bob"])"), std::string::npos) << trace;
}

} // namespace
