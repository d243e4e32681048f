// The base client layer over the real connection stack against the stand-in central server
// (tests/peers/central_standin.py) on loopback: the opening exchange to the session's start at
// each version and channel, the refused signatures, the base commands, bad input at each step and
// the move to the next server.
#include "standin_fixture.hpp"

#include <network/proto/c2s/client.hpp>
#include <network/proto/cmd/builder.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/text/numbers.hpp>

#include <test_support/runtime_log.hpp>
#include <test_support/tools.hpp>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace network::proto::c2s;
using json = nlohmann::json;
using strings = std::vector<std::string>;
using standin::contains;
using standin::standin_run_t;
using standin::story;

namespace {

// The layer's events as text, and the session layer's part that these tests need: START after a
// verified signature, the channel below 3.1 started by AUTHORIZE OK, ready from then on.
class session_double_t : public client_t::events_t, public network::proto::text_proto_cmd_parser_events_t {
public:
    // A failed connection keeps its reason in failure. run_until clears the events but not this
    // text, so on an agent that connects more than once it holds the reason of the last failure,
    // not necessarily of the last connection.
    void on_connected(bool ok, const std::string& reason) override
    {
        events.push_back(ok ? "connected" : "not connected");
        if (!ok)
            failure = reason;
    }
    // Dropping ready here makes the next connection of the same agent start as not ready. The
    // client asks for this flag through the predicate passed to client_t::make, so a stale true
    // would pass the old session's state on to the new one.
    void on_disconnected(const std::string&) override
    {
        events.push_back("disconnected");
        ready = false;
    }
    void on_violation(const std::string& reason) override { events.push_back("violation " + reason); }
    void on_invalid_signature() override { events.push_back("invalid signature"); }
    void on_handshake_step(std::int32_t step) override
    {
        events.push_back("step " + std::to_string(step));
        if (auto layer = client.lock(); layer && step == step_verified) {
            network::proto::text_proto_cmd_builder_t start(runtime::lstr_t("START"), false);
            layer->send(start.finish());
        }
    }
    void on_server_violation(const std::string& text) override { events.push_back("server violation " + text); }
    void on_emplaced(const std::string& login, const std::string& password, const std::string& last) override
    {
        events.push_back("emplaced " + login + "/" + password + "/" + last);
    }
    void on_emplace_refused(const std::string& text) override { events.push_back("refused " + text); }
    // The words are added to whatever the set already holds. A word repeated in own_words is
    // passed twice on purpose in BaseCommands, which expects it once in the PROTOCOL answer.
    void collect_protocol_flags(const server_capabilities_t&, server_capabilities_t& words) override
    {
        for (const auto& word : own_words)
            words.insert(word);
    }
    void on_try_next_server() override { events.push_back("try next"); }

    // AUTHORIZE is the one command this double knows. The exception raised for any other keyword
    // comes back from the client as a violation with the same text, so a server's HELLO is
    // recorded as "violation unknown command "HELLO"".
    bool on_cmd_name(runtime::lstr_t keyword) override
    {
        if (keyword.str() != "AUTHORIZE")
            network::proto::exceptions_namespace::raise_text_protocol_error("unknown command \"%s\"",
                                                                            keyword.str().c_str());
        return false;
    }
    void on_cmd_header(std::uint32_t, std::optional<std::uint64_t>, runtime::lstr_t) override {}
    void on_cmd_body_progress(std::uint64_t, std::uint64_t) override {}
    // For "AUTHORIZE OK 1234567 89abcdef" the parameters split into "OK", "1234567" and
    // "89abcdef". Below 3.1 the last two are read as hex, giving 0x1234567 and 0x89abcdef, and
    // start the channel filters; from 3.1 on they are not used, because the channel is already
    // running since SIGNATURE.
    void on_cmd_complete(std::uint32_t, std::optional<std::uint64_t>, runtime::lstr_t params,
                         network::proto::body_bytes_t&) override
    {
        // The event is recorded before the words are used, so a reply with too few of them still
        // shows in the events although words.at throws below 3.1.
        const auto words = network::proto::split_params(params, true).strings();
        events.push_back("AUTHORIZE " + params.str());
        auto layer = client.lock();
        if (layer && !layer->version_at_least(3, 1)) {
            const std::uint32_t start[2] = {runtime::parse_hex(words.at(1)), runtime::parse_hex(words.at(2))};
            layer->start_channel_filters(start);
        }
        // Set last, after the filters have started: if parsing or starting them throws, the
        // session stays not ready.
        ready = true;
    }

    // Weak, so that the double does not keep the client alive. Each handler that needs the client
    // locks it first and sends or starts nothing when it is gone.
    std::weak_ptr<client_t> client;
    strings events;
    std::string failure;
    // Must be filled before the connection reaches the PROTOCOL answer, since that is when the
    // words are collected.
    strings own_words;
    bool ready = false;
};

// An agent's base client layer on its own event loop, with the stand-in's central certificate
// trusted.
struct agent_t {
    // The version given here is the agent's own, not the negotiated one; the default 3.63 is the
    // newest that the version check accepts.
    explicit agent_t(std::uint32_t major = 3, std::uint32_t minor = 63)
    {
        session = std::make_shared<session_double_t>();
        // The predicate holds a raw pointer to the session, which does not extend its life. That
        // works because session is declared before client in this struct and is therefore
        // destroyed after the agent's own reference to the client.
        client = client_t::make(loop.get_executor(), "AGENT", [s = session.get()] { return s->ready; });
        session->client = client;
        client->add_subscriber(session);
        client->set_parser_events_receiver(session);
        auto central = std::make_shared<runtime::security::gost_certificate_t>();
        central->load_pem_file(runtime::lstr_t(standin::pki() + "/central.crt"));
        settings.certificates.insert(central);
        settings.password = "s3cret";
        // With the switch off a bad server signature is reported as a violation event. The tests
        // for moving to the next server turn it on, and then "try next" comes instead.
        settings.try_next_server = false;
        settings.version_major = major;
        settings.version_minor = minor;
    }
    // The destructor body runs while the members still exist, so handlers called during this last
    // run of the loop find the session and the client in place.
    ~agent_t()
    {
        client->disconnect(true);
        loop.run_for(std::chrono::milliseconds(50));
    }

    // Connects and runs the loop until the event is seen (at most 15 s).
    bool run_until(const std::string& event, const std::string& server)
    {
        // Clearing first makes the list belong to this connection alone, which lets one agent be
        // used for a row of connections. A test that wants to go on with the same connection calls
        // run_more, which keeps what was recorded.
        session->events.clear();
        client->connect(server, settings);
        return run_more(event);
    }
    bool run_more(const std::string& event)
    {
        // The loop runs in slices of 20 ms and the events are looked at between slices, so the
        // list may already hold later events when this returns. At the deadline the result is
        // false and the caller's EXPECT reports it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!contains(session->events, event) && std::chrono::steady_clock::now() < deadline) {
            loop.restart(); // a loop that ran out of work stays stopped until restarted
            loop.run_for(std::chrono::milliseconds(20));
        }
        return contains(session->events, event);
    }

    // Declared first so that it is destroyed last: the client is built on this loop's executor and
    // must not outlive it.
    boost::asio::io_context loop;
    std::shared_ptr<session_double_t> session;
    std::shared_ptr<client_t> client;
    connection_settings_t settings;
};

} // namespace

TEST(ClientOverStack, SessionStartsAtEachVersionAndChannel)
{
    struct row {
        const char* scenario;
        const char* answer; // the agent's PROTOCOL answer words
        strings channel;    // what the stand-in started, in order
    };
    // From 3.1 on the encrypted channel is TLS with a GOST suite; the 3.0 rows expect the plain
    // "gost" filter instead. Where both are used, compression is started before encryption.
    const std::string gost_tls = "tls GOST2001-GOST89-GOST89 TLSv1.2";
    const row rows[] = {
        {"start-3.0", "AGENT", {}},
        {"start-3.0-comp", "AGENT,COMP", {"zlib"}},
        {"start-3.0-crypt", "AGENT,CRYPT", {"gost"}},
        {"start-3.0-both", "AGENT,COMP,CRYPT", {"zlib", "gost"}},
        {"start-3.1", "AGENT", {}},
        {"start-3.1-comp", "AGENT,COMP", {"zlib"}},
        {"start-3.1-crypt", "AGENT,CRYPT", {gost_tls}},
        {"start-3.1-both", "AGENT,COMP,CRYPT", {"zlib", gost_tls}},
        {"start-3.63", "AGENT", {}},
        {"start-3.63-comp", "AGENT,COMP", {"zlib"}},
        {"start-3.63-crypt", "AGENT,CRYPT", {gost_tls}},
        {"start-3.63-both", "AGENT,COMP,CRYPT", {"zlib", gost_tls}},
    };
    strings names;
    for (const row& r : rows)
        names.push_back(r.scenario);
    standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const row& r : rows) {
        agent_t agent;
        // Waiting for the end of the connection, not for AUTHORIZE, makes sure the list is
        // complete before it is compared.
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint())) << r.scenario;
        // The whole list is compared, so an extra violation or a step out of order fails the row
        // as well as a missing event.
        EXPECT_EQ(agent.session->events,
                  (strings{"connected", "step 0", "step 1", "step 2", "AUTHORIZE OK 1234567 89abcdef", "disconnected"}))
            << r.scenario;
    }
    const auto record = standin.finish();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        const strings lines = story(record, static_cast<int>(i));
        // The answer carries the agent's own version, whatever was negotiated.
        EXPECT_TRUE(contains(lines, std::string("received PROTOCOL 3 63 ") + r.answer)) << r.scenario;
        // The channel starts right after SIGNATURE from 3.1, after AUTHORIZE below.
        const auto at = [&](const std::string& line) {
            // The position of the first equal line, or the number of lines when there is none. The
            // channel steps are therefore asserted to be present before their positions are
            // compared.
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        for (const auto& step : r.channel) {
            ASSERT_TRUE(contains(lines, step)) << r.scenario << " " << step;
            // rfind with position 0 is a prefix test, so "start-3.0" also covers its -comp, -crypt
            // and -both variants.
            if (std::string(r.scenario).rfind("start-3.0", 0) == 0) {
                EXPECT_GT(at(step), at("sent AUTHORIZE")) << r.scenario;
            } else {
                EXPECT_GT(at(step), at("sent SIGNATURE")) << r.scenario;
                EXPECT_LT(at(step), at("received START")) << r.scenario;
            }
        }
        // One PING through the channel: PONG 7 and the agent's clock.
        bool pong = false;
        for (const auto& line : lines)
            if (line.rfind("received PONG 7 ", 0) == 0) {
                pong = true;
                // The prefix "received PONG 7 " is 16 characters long, so the rest of the line is
                // the clock value, read as a decimal number.
                const std::uint64_t ticks = std::stoull(line.substr(16));
                EXPECT_GT(ticks, 630000000000000000ull) << line; // after 1997
            }
        EXPECT_TRUE(pong) << r.scenario;
        EXPECT_TRUE(contains(lines, "received STOP")) << r.scenario;
    }
}

// The same kind of SIGNATURE, which brings its own message, is accepted by an agent of version
// 2.20 and refused by one of 3.63. The agent's own version decides, so an old server cannot talk a
// current agent into accepting it.
TEST(ClientOverStack, ServerChosenMessageOnlyForAnOldAgent)
{
    standin_run_t standin({"start-2.20", "words24-2.20"});
    ASSERT_NE(standin.port(), 0);
    {
        agent_t old(2, 20);
        EXPECT_TRUE(old.run_until("disconnected", standin.endpoint()));
        EXPECT_TRUE(contains(old.session->events, "step 2"));
    }
    agent_t current;
    EXPECT_TRUE(current.run_until("disconnected", standin.endpoint()));
    // The refusal is an invalid signature, not a wrong parameter count, which is what the same
    // agent reports in the words24 rows of the bad-input test.
    EXPECT_EQ(current.session->events,
              (strings{"connected", "step 0", "step 1", "invalid signature", "violation invalid server signature",
                       "disconnected"}));
    const auto record = standin.finish();
    EXPECT_TRUE(contains(story(record, 0), "received PROTOCOL 2 20 AGENT"));
    // The old agent reached "step 2" without sending a challenge of its own, so the signature was
    // checked over the message that the server supplied.
    EXPECT_FALSE(contains(story(record, 0), "received SIGNMESSAGE"));
}

TEST(ClientOverStack, RefusedSignaturesLetOnlyViolationAndStopOut)
{
    // The first connection's good signature is what "replayed" sends to the next ones.
    const strings scenarios{"start-3.63-both", "replayed", "tampered", "untrusted"};
    // The order of the scenarios matters: "start-3.63-both" has to be played first, because its
    // signature is used later.
    standin_run_t standin(scenarios);
    ASSERT_NE(standin.port(), 0);
    for (const auto& scenario : scenarios) {
        agent_t agent;
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint())) << scenario;
        // The first connection is an ordinary session that ends well, so the list for refused
        // signatures does not apply to it.
        if (scenario == scenarios[0])
            continue;
        EXPECT_EQ(agent.session->events,
                  (strings{"connected", "step 0", "step 1", "invalid signature", "violation invalid server signature",
                           "disconnected"}))
            << scenario;
    }
    const auto record = standin.finish();
    // Starts at 1 for the same reason: story 0 is the good session.
    for (std::size_t i = 1; i < scenarios.size(); ++i) {
        const strings lines = story(record, static_cast<int>(i));
        const auto signature = std::find(lines.begin(), lines.end(), "sent SIGNATURE");
        ASSERT_NE(signature, lines.end()) << scenarios[i];
        // Collects the commands the agent sent after SIGNATURE, without their parameters. The
        // search for a space starts at 9, the length of "received ", so "received VIOLATION
        // invalid server signature" is cut to "received VIOLATION", while "received STOP" has no
        // further space and stays whole.
        strings after;
        for (auto it = signature + 1; it != lines.end(); ++it)
            if (it->rfind("received ", 0) == 0)
                after.push_back(it->substr(0, it->find(' ', 9)));
        // Exact equality shows that no START and no other command left the agent once the
        // signature was refused.
        EXPECT_EQ(after, (strings{"received VIOLATION", "received STOP"})) << scenarios[i];
        if (scenarios[i] != "untrusted") { // offered COMP,CRYPT: both still run, TLS unvalidated
            EXPECT_TRUE(contains(lines, "tls GOST2001-GOST89-GOST89 TLSv1.2")) << scenarios[i];
        }
    }
}

TEST(ClientOverStack, BaseCommands)
{
    standin_run_t standin({"ping", "stop", "violation"});
    ASSERT_NE(standin.port(), 0);
    // The first two connections, "ping" and "stop", share the extra words; the third, "violation",
    // uses an agent without them.
    for (int i = 0; i < 2; ++i) {
        agent_t agent;
        agent.session->own_words = {"SFTP", "NOTIFY", "SFTP"}; // the layers above add their words
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint()));
        EXPECT_EQ(agent.session->events.back(), "disconnected");
    }
    agent_t agent;
    EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint()));
    EXPECT_TRUE(contains(agent.session->events, "server violation Please try later"));
    const auto record = standin.finish();
    const strings ping = story(record, 0);
    // The own words SFTP, NOTIFY, SFTP come out once each and in alphabetical order, after AGENT,
    // COMP and CRYPT.
    EXPECT_TRUE(contains(ping, "received PROTOCOL 3 63 AGENT,COMP,CRYPT,NOTIFY,SFTP"));
    std::size_t pongs = 0;
    for (const auto& line : ping)
        if (line.rfind("received PONG ", 0) == 0) {
            ++pongs;
            // "received PONG " takes 14 characters; what remains must be two parameters, the
            // number of the PING and the clock. The size is asserted before words[0] is read.
            const std::string text = line.substr(14);
            const auto words = network::proto::split_params(runtime::lstr_t(text), false);
            ASSERT_EQ(words.size(), 2u) << line;
            EXPECT_TRUE(words[0] == "7" || words[0] == "a") << line;
        }
    // Two answers, one for each of the numbers 7 and a; a reply to NOOP would raise the count.
    EXPECT_EQ(pongs, 2u) << "NOOP has no answer";
    EXPECT_TRUE(contains(story(record, 1), "received STOP"));
    EXPECT_TRUE(contains(story(record, 2), "received STOP"));
    // A VIOLATION from the server is answered with STOP alone. Answering with another VIOLATION
    // would blame the server for its own report.
    EXPECT_FALSE(contains(story(record, 2), "received VIOLATION"));
}

// After our STOP (the answer to the server's, or after a VIOLATION) the agent closes the socket at
// the end of the disconnect wait even when the server keeps it open; the stand-in holds it for
// longer than the agent waits here.
TEST(ClientOverStack, SmartDisconnectClosesWhenTheServerDoesNot)
{
    // The wait is counted in runtime ticks; the default is 5 seconds.
    EXPECT_EQ(client_t::default_disconnect_wait, 5 * runtime::ticks_per_second);
    const strings scenarios = {"stop-held", "violation-held"};
    standin_run_t standin(scenarios);
    ASSERT_NE(standin.port(), 0);
    for (const auto& scenario : scenarios) {
        agent_t agent;
        EXPECT_EQ(agent.client->disconnect_wait(), client_t::default_disconnect_wait);
        agent.client->set_disconnect_wait(runtime::ticks_per_second / 5);
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint())) << scenario;
    }
    const auto record = standin.finish();
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const strings lines = story(record, static_cast<int>(i));
        EXPECT_TRUE(contains(lines, "received STOP")) << scenarios[i];
        EXPECT_FALSE(contains(lines, "hold_over")) << scenarios[i] << ": the agent never closed";
        EXPECT_EQ(lines.back(), "closed") << scenarios[i];
    }
    // In this scenario the violation is the agent's own: HELLO is refused by the session double's
    // on_cmd_name, and the STOP follows that.
    EXPECT_TRUE(contains(story(record, 1), "received VIOLATION unknown command \"HELLO\""));
}

// A single agent goes through all the rows, so each failure must leave the layer fit for the next
// connection. The last row is a good session and proves it.
TEST(ClientOverStack, BadInputAtEachStepThenTheNextConnectionWorks)
{
    struct row {
        const char* scenario;
        // Compared as a prefix of the recorded events. "violation " with nothing after it accepts
        // any reason, for input whose exact message is not fixed here.
        std::string event; // the first event after the connect and the handshake steps that ran
    };
    // The order is used again below, where story 4 is "too-ancient" and story 7 is
    // "wrong-purpose"; a row added in front of them shifts both numbers.
    const row rows[] = {
        {"bad-version", "violation invalid remote protocol version"},
        {"no-agent", "violation this server does not support \"AGENT\" protocol"},
        {"unknown-first", "violation unknown command \"HELLO\""},
        {"random-bytes", "violation "},
        {"too-ancient", "violation Server protocol is too ancient"},
        {"bad-hex", "violation "},
        {"short-signature", "violation command SIGNATURE wants 16 parameters at least instead of 8 received"},
        {"wrong-purpose", "invalid signature"},
        // Where a challenge was sent the server's own message has no place: the count is checked.
        {"words24", "violation command SIGNATURE wants no more than 16 parameters instead of 24 received"},
        {"words24-2.30", "violation command SIGNATURE wants no more than 16 parameters instead of 24 received"},
        {"start-3.63-both", "step 2"},
    };
    strings names;
    for (const row& r : rows)
        names.push_back(r.scenario);
    standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    agent_t agent; // one layer for every connection
    // The mesh certificate is trusted too, so that serving it fails on its purpose alone.
    auto mesh = std::make_shared<runtime::security::gost_certificate_t>();
    mesh->load_pem_file(runtime::lstr_t(standin::pki() + "/mesh.crt"));
    // Added to the agent's own settings beside the central certificate, which the good last row
    // still needs.
    agent.settings.certificates.insert(mesh);
    for (const row& r : rows) {
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint())) << r.scenario;
        bool seen = false;
        // The events were cleared by run_until, so a match cannot come from an earlier row.
        for (const auto& event : agent.session->events)
            seen |= event.rfind(r.event, 0) == 0;
        EXPECT_TRUE(seen) << r.scenario << ": " << testing::PrintToString(agent.session->events);
    }
    const auto record = standin.finish();
    const strings ancient = story(record, 4);
    const auto at = [&](const std::string& line) {
        return std::find(ancient.begin(), ancient.end(), line) - ancient.begin();
    };
    ASSERT_TRUE(contains(ancient, "received VIOLATION Server protocol is too ancient"));
    // The agent reports the version first and sends its PROTOCOL answer afterwards. It never gets
    // as far as sending a challenge, hence no SIGNMESSAGE below.
    EXPECT_LT(at("received VIOLATION Server protocol is too ancient"), at("received PROTOCOL 3 63 AGENT"));
    EXPECT_FALSE(contains(ancient, "received SIGNMESSAGE"));
    EXPECT_TRUE(contains(story(record, 7), "tls_failed"));
}

TEST(ClientOverStack, ViolationBeforeReadyTriesTheNextServer)
{
    // Both entries of the server list below are the same endpoint. The first connection therefore
    // meets "tampered" and the second "start-3.63".
    standin_run_t standin({"tampered", "start-3.63"});
    ASSERT_NE(standin.port(), 0);
    agent_t agent;
    agent.settings.try_next_server = true;
    // One connect call covers both servers, so the events of the failed attempt and of the good
    // one are in the same list.
    EXPECT_TRUE(agent.run_until("AUTHORIZE OK 1234567 89abcdef", standin.endpoint() + " " + standin.endpoint()));
    EXPECT_TRUE(contains(agent.session->events, "invalid signature"));
    EXPECT_TRUE(contains(agent.session->events, "try next"));
    // The reason is not passed on as a violation when the client moves on; "try next" takes its
    // place.
    EXPECT_FALSE(contains(agent.session->events, "violation invalid server signature"));
    // run_more, because run_until would clear the list and connect anew instead of waiting for
    // this session to end.
    EXPECT_TRUE(agent.run_more("disconnected"));
}

// A server that trickles its opening line a byte at a time (each byte restarting the idle timer)
// is given up at the deadline with an error line; the failure names the reason.
TEST(ClientOverStack, NoReadySessionByTheDeadlineIsAFailedConnection)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname then writes it back
    // into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    // The line has 21 bytes, sent 200 ms apart, so it would take about 4.2 s, well past the
    // deadline of 1 s set below.
    std::thread server([listener] {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        for (const char c : std::string("0 PROTOCOL 3 63 AGENT")) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program. The break then ends the thread early.
            if (::send(connection, &c, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ::close(connection);
    });
    // Created before the agent, so that the error line falls within the capture.
    test_support::log_capture_t log("TextProto/Client/C2S:ERROR");
    agent_t agent;
    agent.settings.try_next_server = true;
    agent.client->set_ready_deadline(runtime::ticks_per_second);
    // TCP itself succeeds, so "connected" is recorded first. "not connected" follows when the
    // deadline passes and the list has no other server to try.
    EXPECT_TRUE(agent.run_until("not connected", "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
    EXPECT_TRUE(contains(agent.session->events, "connected"));
    EXPECT_TRUE(contains(agent.session->events, "try next"));
    EXPECT_NE(agent.session->failure.find("no ready session 1 s after connecting"), std::string::npos)
        << agent.session->failure;
    EXPECT_TRUE(log.contains("no ready session 1 s after connecting: closing the connection"));
    // The thread uses the listener in accept4, so it is joined before the listener is closed.
    server.join();
    ::close(listener);
}

TEST(ClientOverStack, EmplacedAnswers)
{
    struct row {
        const char* scenario;
        const char* event;
    };
    // The good row's password, "pass word", holds a space, so it also checks that the parameter
    // survives the trip in one piece. The event is built by the double as login/password/last.
    const row rows[] = {
        {"emplaced-nowhere", "refused Group authorization failed"},
        {"emplaced-3.0", "emplaced station-7/pass word/final"},
        {"emplaced-no-exchange", "violation assertion failed: sign && \"Missed client's private key\""},
        {"emplaced-count", "violation command EMPLACED wants 4 parameters at least instead of 3 received"},
    };
    strings names;
    for (const row& r : rows)
        names.push_back(r.scenario);
    standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const row& r : rows) {
        agent_t agent;
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint())) << r.scenario;
        EXPECT_TRUE(contains(agent.session->events, r.event))
            << r.scenario << ": " << testing::PrintToString(agent.session->events);
    }
    const auto record = standin.finish();
    EXPECT_TRUE(contains(story(record, 0), "received STOP"));
    bool pong = false;
    // Any line with this prefix is enough; the clock value after the 8 is not checked here.
    for (const auto& line : story(record, 1))
        pong |= line.rfind("received PONG 8 ", 0) == 0;
    EXPECT_TRUE(pong) << "the channel still runs after EMPLACED";
}

TEST(ClientOverStack, TlsClientHelloRightAfterSignature)
{
    // The test looks at the real bytes on the loopback interface, which needs both programs:
    // dumpcap to record and tshark to read the recording.
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"dumpcap", "tshark"}), "dumpcap or tshark is not installed");
    standin_run_t standin({"start-3.63-crypt"});
    ASSERT_NE(standin.port(), 0);
    crypto_test::scratch_dir dir;
    const std::string capture = dir.file("lo.pcap");
    const std::string port = std::to_string(standin.port());
    const std::string log = dir.file("dumpcap.log");
    const pid_t dumpcap = ::fork();
    if (dumpcap == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", ("tcp port " + port).c_str(), "-w", capture.c_str(),
                 "-a", "duration:30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(dumpcap, 0);
    // dumpcap says "Capturing on" once it listens.
    for (int i = 0; i < 100 && crypto_test::read_all(log).find("Capturing") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reached after at most 100 waits of 50 ms, about 5 s. The child is killed and reaped before
    // the test gives up, so that no process is left behind.
    if (crypto_test::read_all(log).find("Capturing") == std::string::npos) {
        ::kill(dumpcap, SIGKILL);
        ::waitpid(dumpcap, nullptr, 0);
        TEST_SUPPORT_NEEDS_TOOL(false, "no capture on loopback here: " + crypto_test::read_all(log));
    }
    agent_t agent;
    EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint()));
    standin.finish();
    // Gives dumpcap time to pick up the last packets. SIGINT lets it finish its file, and waitpid
    // makes sure it has done so before tshark reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(dumpcap, SIGINT);
    ::waitpid(dumpcap, nullptr, 0);
    // The TCP payloads in order, with the side that sent each.
    const std::string fields =
        crypto_test::run("tshark -r '" + capture + "' -d tcp.port==" + port +
                         ",tls -T fields -e tcp.srcport -e tcp.payload 'tcp.len > 0' 2>/dev/null");
    // Each row holds the sending port and the payload in hex, which is why the command name is
    // searched for in hex too.
    std::istringstream rows(fields);
    std::string source, payload, row;
    bool after_signature = false, hello = false;
    const std::string signature_hex = "5349474e4154555245"; // "SIGNATURE"
    while (std::getline(rows, row)) {
        std::istringstream cells(row);
        cells >> source >> payload;
        if (source == port && payload.find(signature_hex) != std::string::npos) {
            after_signature = true;
            continue;
        }
        // Only the agent's first payload after SIGNATURE is judged, so any plain command sent
        // ahead of the handshake fails the test. The record header takes 5 bytes, or 10 hex
        // digits, so the handshake type is the two digits at offset 10.
        if (after_signature && source != port) {
            // A TLS handshake record holding a ClientHello (type 1).
            hello = payload.rfind("1603", 0) == 0 && payload.substr(10, 2) == "01";
            break;
        }
    }
    // Checked apart from the hello, so that a capture without SIGNATURE can be told from one where
    // the wrong bytes followed it.
    EXPECT_TRUE(after_signature) << fields;
    EXPECT_TRUE(hello) << fields;
}
