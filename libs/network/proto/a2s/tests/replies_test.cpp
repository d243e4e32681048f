// The server's replies and configuration replies at the client: which request each one ends and
// how, what it passes on, and the malformed and unexpected ones, which end the session before
// anything is completed or raised (except where the request was already ended).
#include "handler_events.hpp"

#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <runtime/crypto/base64.hpp>
#include <runtime/crypto/gost_exchange.hpp>
#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/hmac.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/time/clock.hpp>
#include <test_support/runtime_log.hpp>

#include <test_support/child_process.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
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

// The clock of the GETTIME requests in these tests.
std::int64_t test_now = 0;
std::int64_t test_clock() noexcept { return test_now; }

constexpr std::int64_t second = runtime::ticks_per_second;

TEST(TimeSync, Decision)
{
    using network::proto::a2s::cmds::judge_time_offset;
    using decision = network::proto::a2s::cmds::time_decision_t;
    const struct {
        std::int64_t offset, half;
        decision expected;
    } rows[] = {
        {second / 2, second / 10, decision::keep_too_small},
        {2 * second, 3 * second, decision::keep_within_half_rtt},
        {-2 * second, 3 * second, decision::keep_within_half_rtt},
        {-5 * second, second / 5, decision::adjust},
        // Both comparisons are strict.
        {second, second / 2, decision::adjust},
        {second - 1, 0, decision::keep_too_small},
        {-second, 0, decision::adjust},
        {2 * second, 2 * second, decision::adjust},
        {0, 0, decision::keep_too_small},
        // A round trip that came out negative keeps nothing by itself.
        {2 * second, -3 * second, decision::adjust},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), decision::adjust},
        {std::numeric_limits<std::int64_t>::min() + 1, std::numeric_limits<std::int64_t>::max(), decision::adjust},
        {std::numeric_limits<std::int64_t>::min() + 2, std::numeric_limits<std::int64_t>::max(),
         decision::keep_within_half_rtt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(judge_time_offset(row.offset, row.half), row.expected) << row.offset << " " << row.half;
}

// Three answers to the same request: the first two send it again with the time of the moment,
// the third raises the outcome once and ends the request.
TEST(TimeSync, ThreeAnswers)
{
    const std::int64_t start = 637000000000000000;
    const struct {
        std::int64_t half;
        std::int64_t offset;
        strings events;
        const char* logged;
    } rows[] = {
        {second / 10, second / 2, {"time_synchronized 50000000 keep"}, "Offset is too small, keep time as is"},
        {3 * second, 2 * second, {"time_synchronized 200000000 keep"}, "Offset is less than half of RTT"},
        {second / 5, -5 * second, {"time_synchronized -500000000 adjust", "time_corrected -500000000"}, ""},
        {second / 5, second, {"time_synchronized 100000000 adjust", "time_corrected 100000000"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + " over " + std::to_string(row.half));
        test_support::log_capture_t log("TextProtocol:DEBUG3");
        handler_run_t run(3, 62, nullptr, true);
        auto request = std::make_shared<network::proto::a2s::commands::time_sync>();
        request->clock = &test_clock;
        test_now = start;
        run.f.client->send(request);
        strings expected_lines = {"GETTIME " + std::to_string(start)};
        for (int answer = 1; answer <= 3; ++answer) {
            const std::int64_t sent = test_now;
            test_now += 2 * row.half;
            if (answer < 3)
                expected_lines.push_back("GETTIME " + std::to_string(test_now));
            EXPECT_EQ(
                run.receive("TIME " + std::to_string(sent) + " " + std::to_string(test_now - row.offset) + "\r\n"),
                expected_lines);
            EXPECT_EQ(run.events, answer < 3 ? strings{} : row.events);
        }
        EXPECT_TRUE(request->accepted);
        EXPECT_EQ(run.f.client->current_command(0), nullptr);
        EXPECT_EQ(request->mean_half_rtt(), row.half);
        if (*row.logged) {
            EXPECT_TRUE(log.contains(row.logged));
        }
        EXPECT_TRUE(log.contains("RTT is " + std::to_string(row.half / 100) + " mks, offset is " +
                                 std::to_string(row.offset / 100) + " mks"));
        // A fourth answer finds nothing that awaits it.
        run.receive("TIME 1 2\r\n");
        EXPECT_EQ(run.events.back(), "disconnected");
    }
}

// A server time so far back that the offset does not fit: it is held at the range's end.
TEST(TimeSync, OffsetHeldAtTheEnd)
{
    handler_run_t run(3, 62, nullptr, true);
    auto request = std::make_shared<network::proto::a2s::commands::time_sync>();
    request->clock = &test_clock;
    test_now = 637000000000000000;
    run.f.client->send(request);
    for (int answer = 1; answer <= 3; ++answer)
        run.receive("TIME " + std::to_string(test_now) + " -9223372036854775808\r\n");
    EXPECT_EQ(run.events,
              (strings{"time_synchronized 9223372036854775807 adjust", "time_corrected 9223372036854775807"}));
}

// The password comes sealed by the request's own exchange: opened with the key the request drew,
// with the HMAC keyed with the station's password from 3.62.
TEST(ProxyLogin, Answers)
{
    auto server_key = std::make_shared<runtime::security::gost_signature_t>();
    ASSERT_TRUE(server_key->generate());
    const std::string password = "station password";
    // Each row: how the answer's parameters are made from the sealed password (base64).
    const struct {
        std::uint32_t minor;
        std::string (*parameters)(const std::string& sealed);
        strings events;
    } rows[] = {
        {62, [](const std::string& s) { return "proxy%20user " + s; }, {"proxy_login proxy user/pr0xy pass"}},
        {61, [](const std::string& s) { return "u " + s; }, {"proxy_login u/pr0xy pass"}},
        {62, [](const std::string&) { return std::string(); }, {"proxy_login /"}},
        {62, [](const std::string&) { return std::string("u"); }, {"proxy_login /"}},
        {62,
         [](const std::string& s) { return "u " + s + " x"; },
         {"violation command PROXYLOGIN wants no more than 2 parameters instead of 3 received", "disconnected"}},
        {62,
         [](const std::string&) { return std::string("u !!!!"); },
         {"violation invalid base64 data", "disconnected"}},
        // One changed byte of the sealed message.
        {62,
         [](const std::string& s) {
             std::string bytes;
             runtime::security::base64::decode(runtime::lstr_t(s), bytes);
             bytes[bytes.size() / 2] ^= 1;
             std::string text;
             runtime::security::base64::encode(runtime::lstr_t(bytes), text);
             return "u " + text;
         },
         {"violation exchange message is not authentic", "disconnected"}},
        // Three bytes: too short for the MD5 HMAC, and at 3.61 (no HMAC) for the start value.
        {62,
         [](const std::string&) { return std::string("u AAAA"); },
         {"violation full exchange data is shorter than only MD5", "disconnected"}},
        {61, [](const std::string&) { return std::string("u AAAA"); }, {"violation corrupted IV", "disconnected"}},
        // Both IV words, then fewer bytes than the MD5 HMAC (8 + 15).
        {62,
         [](const std::string&) { return "u " + std::string(31, 'A') + "="; },
         {"violation full exchange data is shorter than only MD5", "disconnected"}},
        // Below 3.62 there is no HMAC: eight bytes are an empty password.
        {61, [](const std::string&) { return std::string("u AAAAAAAAAAA="); }, {"proxy_login u/"}},
    };
    for (const auto& row : rows) {
        handler_run_t run(3, row.minor, nullptr, true);
        run.f.session->server_key = server_key;
        run.f.session->settings.password = password;
        auto request = std::make_shared<network::proto::a2s::commands::get_proxy_login_t>();
        run.f.client->send(request);
        ASSERT_TRUE(request->exchange());
        const auto& exchange = *request->exchange();
        std::shared_ptr<runtime::if_hmac_t> mac;
        if (row.minor >= 62)
            mac = std::make_shared<runtime::hmac_md5_t>(password.data(), password.size());
        const runtime::security::exchange::server server(*server_key, exchange.envelope().get(),
                                                         exchange.envelope_size(), mac);
        const auto sealed = runtime::security::exchange::encrypt(server, runtime::lstr_t("pr0xy pass"));
        std::string text;
        runtime::security::base64::encode(
            runtime::lstr_t(reinterpret_cast<const char*>(sealed.second.get()), sealed.first), text);
        const std::string parameters = row.parameters(text);
        SCOPED_TRACE(parameters);
        run.receive("PROXYLOGIN" + (parameters.empty() ? "" : " " + parameters) + "\r\n");
        EXPECT_EQ(run.events, row.events);
        // The request was ended before its answer was read.
        EXPECT_TRUE(request->accepted);
        EXPECT_EQ(run.f.client->current_command(0), nullptr);
    }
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

// A value the server sends reaches the received configuration's trace and the payload dump as one
// line each: a line feed and an ESC escaped, 100 KB cut with its length; the secret stays masked.
TEST(ConfigReplies, PeerValuesInTracesAreOneBoundedLine)
{
    const std::string tail(100 * 1024, 'x');
    const std::string json = R"({"mstr":["S"],"slav":{"S":{"attr":{"ProxyPassword":["hunter2"],"Url":["a\nERROR )"
                             R"(forged\u001b[2J)" +
        tail + R"("]},"chld":[]}}})";
    test_support::log_capture_t log("TextProtocol:DEBUG3");
    runtime::set_proto_cfg_debug(true);
    handler_run_t run(3, 62, "CONFIG", true);
    run.receive(with_body("CONFIG", "7 12", json));
    runtime::set_proto_cfg_debug(false);
    ASSERT_EQ(run.events.size(), 2u);
    struct {
        const char* part;
        bool seen;
    } cases[] = {
        {"tcp://192.0.2.1:2193: CONFIG 12 -> ", false},
        {"'Url' -> 'a\\x0AERROR forged\\x1B[2Jxxx", false},
    };
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
        EXPECT_LE(line.size(), runtime::trace_excerpt_limit + 128) << line.substr(0, 80);
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line.substr(0, 80);
        for (auto& c : cases)
            if (line.find(c.part) != std::string::npos)
                c.seen = line.find(" bytes)") != std::string::npos;
    }
    for (const auto& c : cases)
        EXPECT_TRUE(c.seen) << c.part;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Without the payload dump the received tree is not copied: a configuration of 200,000 small
// sections (8 MiB, a tree of about 60 MiB) is handled in a child whose address space is capped at
// what it had plus 120 MiB, below the cost of the tree and its masked copy together.
TEST(ConfigReplies, NoMaskedCopyWithoutTheDump)
{
    std::string masters, sections;
    for (int i = 0; i < 200000; ++i) {
        const std::string name = (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
        masters += name;
        sections += name + ":{\"attr\":{\"k\":[\"v\"]}}";
    }
    const std::string bytes = with_body("CONFIG", "7 12", "{\"mstr\":[" + masters + "],\"slav\":{" + sections + "}}");
    masters.clear();
    masters.shrink_to_fit();
    sections.clear();
    sections.shrink_to_fit();
    const auto result = test_support::run_child([&] {
        handler_run_t run(3, 62, "CONFIG", true);
        if (!test_support::cap_address_space(120u << 20))
            return 3;
        run.receive(bytes);
        for (const auto& event : run.events)
            std::fprintf(stderr, "%.80s\n", event.c_str());
        return run.events.size() == 2 && run.events[0] == "REQ accepted" &&
                run.events[1].rfind("config 7 12 s0{k=v}s1{k=v}s10{k=v}", 0) == 0
            ? 0
            : 1;
    });
    EXPECT_EQ(result.status, 0) << result.err;
}
#endif

} // namespace
