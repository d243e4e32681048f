// The session layer over the real connection stack against the stand-in central server
// (tests/peers/central_standin.py) on loopback: the three roads to the ready session at each
// version and channel, LOGIN's parameters, the goaway answers and bad input at each step.
#include "session_fixture.hpp"

#include <network/proto/cmd/builder.hpp>

#include <gtest/gtest.h>

using namespace session_test;

TEST(SessionRoads, EachRoadReachesReadyAtEachVersionAndChannel)
{
    const std::string tls = "tls GOST2001-GOST89-GOST89 TLSv1.2";
    std::vector<std::string> names;
    std::vector<strings> channels;
    for (const char* road : {"login", "register", "emplace"})
        for (const auto& [version, crypt] :
             {std::pair<std::string, std::string>{"3.0", "gost"}, std::pair<std::string, std::string>{"3.1", tls},
              std::pair<std::string, std::string>{"3.63", tls}}) {
            // Three roads, three versions and four channel set-ups make 36 scenarios. Each name is
            // pushed together with its channel list, which keeps the two vectors in step:
            // "register-3.1-both" lands at 12 + 4 + 3 = 19, and channels[19] is zlib followed by
            // the tls line.
            const std::string base = std::string(road) + "-" + version;
            names.push_back(base);
            channels.push_back({});
            names.push_back(base + "-comp");
            channels.push_back({"zlib"});
            names.push_back(base + "-crypt");
            channels.push_back({crypt});
            names.push_back(base + "-both");
            // The order counts, because the lists are compared as sequences: compression has to
            // start before encryption.
            channels.push_back({"zlib", crypt});
        }
    standin::standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const auto& name : names) {
        agent_t agent(road_of(name));
        // Waiting for the end of the session, not just for its "connected" event, lets the PING
        // exchange happen and closes this connection before the next scenario takes its turn.
        ASSERT_TRUE(agent.run_until("disconnected", standin.endpoint())) << name << "\n" << agent.text();
        const strings& seen = agent.recorder->events;
        EXPECT_TRUE(contains(seen, "connected 0 connected successfully")) << name << "\n" << agent.text();
        EXPECT_TRUE(contains(seen, "state 2")) << name;
        // A station on the login road brings its own password, so credentials are expected just on
        // the two roads where the server assigns them.
        if (road_of(name) != road_t::login) {
            EXPECT_TRUE(contains(seen, "credentials station-7/assigned pass word")) << name << "\n" << agent.text();
        }
        if (road_of(name) == road_t::registration) {
            EXPECT_TRUE(contains(seen, "state 1")) << name;
        }
    }
    const auto record = standin.finish();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const strings lines = standin::story(record, static_cast<int>(i));
        // LOGIN answered the challenge with the password the stand-in holds for the station (the
        // assigned one after registration and placement).
        EXPECT_TRUE(has_event(record, static_cast<int>(i), "login", "response_ok", true)) << names[i];
        // PONG may come with or without parameters. The space in the prefix keeps a longer keyword
        // that merely begins with PONG from matching.
        EXPECT_TRUE(contains(lines, "received PONG") || any_starts_with(lines, "received PONG ")) << names[i];
        strings started;
        // Collects the channel starts in the order they happened. For a plain scenario the list
        // must stay empty, so the comparison also catches a channel that nobody asked for.
        for (const auto& line : lines)
            if (line == "zlib" || line == "gost" || line.rfind("tls ", 0) == 0)
                started.push_back(line);
        EXPECT_EQ(started, channels[i]) << names[i];
    }
}

TEST(SessionRoads, LoginParametersFollowTheVersion)
{
    // The second number is how many parameters LOGIN has at that version: 2.33 adds two to the
    // first six, 3.60 one more, 3.62 a tenth, and 3.63 keeps ten.
    const std::vector<std::pair<std::string, std::size_t>> rows = {
        {"login-2.32", 6}, {"login-2.33", 8}, {"login-3.60", 9}, {"login-3.62", 10}, {"login-3.63", 10}};
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.first);
    standin::standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const auto& r : rows) {
        agent_t agent(road_t::login);
        EXPECT_TRUE(agent.run_until("disconnected", standin.endpoint())) << r.first << "\n" << agent.text();
    }
    const auto record = standin.finish();
    const std::string loopback_mac = loopback_hardware_address();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto login = received(record, static_cast<int>(i), "LOGIN");
        // Has to stop the test on a mismatch, as the indexes below rely on the size. A LOGIN that
        // never arrived gives an empty list and fails here too.
        ASSERT_EQ(login.size(), rows[i].second) << rows[i].first;
        EXPECT_EQ(login[0], "16842752");
        EXPECT_EQ(login[1], "station-1");
        // The response is openssl's HMAC-MD5 of the challenge under the password.
        const auto challenge = sent(record, static_cast<int>(i), "CHALLENGE");
        ASSERT_EQ(challenge.size(), 1u);
        // "s3cret" is the password use_road sets for the login road. Having openssl compute the
        // digest checks the response against a separate implementation.
        EXPECT_EQ(login[2], openssl_hmac_md5("s3cret", challenge[0])) << rows[i].first;
        EXPECT_EQ(login[4], "");
        EXPECT_EQ(login[5], "");
        // New parameters are added at the end, so the conditions build on each other: a LOGIN of 6
        // skips all three blocks, one of 9 goes through the first two, and one of 10 through all.
        if (login.size() >= 8) {
            EXPECT_EQ(login[6], ""); // no login info provider
            EXPECT_EQ(login[7], loopback_mac) << rows[i].first;
        }
        if (login.size() >= 9) {
            EXPECT_EQ(login[8], "0");
        }
        if (login.size() >= 10) {
            EXPECT_EQ(login[9], "3"); // the settings' mesh role
        }
    }
}

TEST(SessionRoads, GoawayAndRefusalsGiveTheirCodes)
{
    // The last column is the whole event, code and reason. Near matches matter: "Expired" gives
    // code 5 while "Expired now" gives the general code 2. Code 9 is shared by an overloaded
    // server and a request to try later.
    const std::vector<std::tuple<std::string, road_t, std::string>> rows = {
        {"goaway-expired", road_t::login, "connected 5 Expired"},
        {"goaway-blocked", road_t::login, "connected 6 Blocked from 198.51.100.0/24"},
        {"goaway-already", road_t::login, "connected 7 Already logged in"},
        {"goaway-failed", road_t::login, "connected 8 Authorization failed"},
        {"goaway-overload", road_t::login, "connected 9 Server overloaded"},
        {"goaway-other", road_t::login, "connected 2 Expired now"},
        {"later", road_t::login, "connected 9 Please try later"},
        {"gotit-goaway", road_t::registration, "connected 4 newbie request has been rejected"},
        {"gotit-wait-goaway", road_t::registration, "connected 4 newbie request has been rejected"},
        {"emplace-nowhere", road_t::emplace, "connected 8 Group authorization failed"},
    };
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(std::get<0>(r));
    standin::standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const auto& [scenario, road, outcome] : rows) {
        // A new capture for each row, opened before the agent exists, so a line logged by an
        // earlier scenario can't satisfy the checks below.
        test_support::log_capture_t log("TextProto/Client/A2S/Session:NOTICE");
        agent_t agent(road);
        ASSERT_TRUE(agent.run_until("connected ", standin.endpoint())) << scenario << "\n" << agent.text();
        EXPECT_EQ(first_starting(agent.recorder->events, "connected "), outcome) << scenario << "\n" << agent.text();
        // Both registration refusals end in the same event, code 4 with the same reason. The log
        // alone tells a refusal at once from one that came after waiting for the administrator.
        if (scenario == "gotit-goaway") {
            EXPECT_TRUE(log.contains("Server do not accept unknown agents"));
        }
        if (scenario == "gotit-wait-goaway") {
            EXPECT_TRUE(log.contains("Administrator rejected us"));
        }
    }
}

// The session sets the connection's idle time-out in seconds: two minutes while the administrator
// decides, a minute for the login after the approval, two minutes once the session is ready.
TEST(SessionRoads, IdleTimeOutsReachTheTransportInSeconds)
{
    // The last column lists the time-outs in the order they are set. A known station sets just the
    // one for the ready session, a registered one goes through all three, and one rejected while
    // waiting never gets past the first.
    const std::vector<std::tuple<std::string, road_t, std::string, strings>> rows = {
        {"login-3.0", road_t::login, "disconnected", {"02:00"}},
        {"register-3.0", road_t::registration, "disconnected", {"02:00", "01:00", "02:00"}},
        {"gotit-wait-goaway", road_t::registration, "connected ", {"02:00"}},
    };
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(std::get<0>(r));
    standin::standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const auto& [scenario, road, until, timeouts] : rows) {
        // The time-out is observed through the transport's trace lines, so this level must be on
        // or the list below stays empty.
        test_support::log_capture_t log("Transport:TRACE3");
        agent_t agent(road);
        ASSERT_TRUE(agent.run_until(until, standin.endpoint())) << scenario << "\n" << agent.text();
        strings seen;
        // The searched text is 33 characters long, so the value starts at at + 33 and runs to the
        // next space. With the text found at 10 and a space at 48, five characters from 43 are
        // taken, such as "02:00".
        for (const auto& line : log.lines())
            if (const auto at = line.find("new idle timer timeout is set to "); at != std::string::npos)
                seen.push_back(line.substr(at + 33, line.find(' ', at + 33) - at - 33));
        EXPECT_EQ(seen, timeouts) << scenario;
    }
}

TEST(SessionRoads, BadInputAtEachStepEndsTheAttemptAndTheNextConnectionWorks)
{
    // The event appears under its mangled C++ type name, where each part follows its own length,
    // as in "12ev_approving". Moving or renaming the event type therefore changes the expected
    // text.
    const std::string transition = "Unexpected transition. Event: 'N7network5proto3a2s13session_layer12machine_fe_t";
    const std::vector<std::tuple<std::string, road_t, std::string>> rows = {
        {"challenge-two", road_t::login, "command CHALLENGE wants no more than 1 parameter instead of 2 received"},
        {"challenge-bytes", road_t::login, ""},
        {"authorize-one", road_t::login, "AUTHORIZE: OK requires 2 parameters"},
        {"authorize-hex-3.0", road_t::login, ""},
        {"authorize-word", road_t::login, "invalid server response, expected OK, newbie or goaway"},
        {"goaway-bare", road_t::login, "not enough params for AUTHORIZE goaway"},
        {"gotit-word", road_t::registration, "unknown parameters in GOTIT command"},
        {"gotit-no-body", road_t::registration, "missed datastream with encrypted password"},
        {"gotit-bad-body", road_t::registration, ""},
        {"gotit-wait-twice", road_t::registration, transition + "12ev_approvingE'. State: 1. Substate: 3."},
        {"early-command", road_t::login, transition + "14ev_unknown_cmdE'. State: 1. Substate: 5."},
    };
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(std::get<0>(r));
    // A good login after the 11 bad rows, which makes it connection 11. It shows that the same
    // session object still works after all those failures.
    names.push_back("login-3.63");
    standin::standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    // One agent for every attempt: each starts afresh after the violation before it.
    agent_t agent(road_t::login);
    for (const auto& [scenario, road, text] : rows) {
        // Sets login, password and group afresh and clears the newbie id, so a row doesn't start
        // with what the row before it used.
        agent.use_road(road);
        ASSERT_TRUE(agent.run_until("connected ", standin.endpoint())) << scenario << "\n" << agent.text();
        const std::string outcome = first_starting(agent.recorder->events, "connected ");
        EXPECT_EQ(outcome.rfind("connected 2 ", 0), 0u) << scenario << ": " << outcome;
        // Rows without a text are held to code 2 alone; the wording of their reason is not
        // compared.
        if (!text.empty()) {
            EXPECT_EQ(outcome, "connected 2 " + text) << scenario;
            EXPECT_TRUE(contains(agent.recorder->events, "violation " + text)) << scenario << "\n" << agent.text();
        }
        EXPECT_FALSE(contains(agent.recorder->events, "state 2")) << scenario;
        EXPECT_FALSE(agent.session->is_ready()) << scenario;
        // run_until returns as soon as the outcome is seen. The extra 100 ms let handlers still
        // waiting on the loop run before the next connect.
        agent.run_for(std::chrono::milliseconds(100));
    }
    agent.use_road(road_t::login);
    EXPECT_TRUE(agent.run_until("connected 0 connected successfully", standin.endpoint())) << agent.text();
    // run_more neither reconnects nor clears the events, so this follows the same connection from
    // ready to its end.
    EXPECT_TRUE(agent.run_more("disconnected")) << agent.text();
    const auto record = standin.finish();
    // The agent also has to tell the server: the same text must have arrived there as a VIOLATION
    // command. The closing good login lies beyond the range of this loop.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& text = std::get<2>(rows[i]);
        if (!text.empty()) {
            EXPECT_TRUE(contains(standin::story(record, static_cast<int>(i)), "received VIOLATION " + text))
                << std::get<0>(rows[i]);
        }
    }
}

// Refused before AUTHORIZE OK and after the disconnect; written once the session is ready. The
// stand-in waits for PROBE before its PING and STOP: a STOP sent at once could be answered before
// the probe is written, and the stand-in reads nothing after the agent's STOP.
TEST(SessionRoads, ApplicationDataWaitsForTheReadySession)
{
    standin::standin_run_t standin({"login-probe"});
    ASSERT_NE(standin.port(), 0);
    agent_t agent(road_t::login);
    // Builds a new PROBE on each call and returns the result of send_app_data, where 0 means that
    // the data was refused.
    const auto probe = [&] {
        network::proto::text_proto_cmd_builder_t builder(runtime::lstr_t("PROBE"), false);
        builder.add_reserved_param(runtime::lstr_t("x"));
        auto queue = builder.finish();
        return agent.session->send_app_data(queue);
    };
    EXPECT_EQ(probe(), 0u);
    // Stops at the successful "connected" event and not at "disconnected", because the probe must
    // go out while the session is still open.
    ASSERT_TRUE(agent.run_until("connected 0 connected successfully", standin.endpoint())) << agent.text();
    EXPECT_NE(probe(), 0u);
    EXPECT_TRUE(agent.run_more("disconnected"));
    EXPECT_EQ(probe(), 0u);
    const auto lines = standin::story(standin.finish(), 0);
    // Exactly one: the refused probes must not have been kept and sent later.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "received PROBE x"), 1);
}

// Run by ctest a second time with every trace switch of the stack set (see CMakeLists.txt).
TEST(SessionSecrets, NoLogLineHoldsAPasswordOrAChallengeResponse)
{
    const std::vector<std::pair<std::string, road_t>> rows = {{"login-3.0-comp", road_t::login},
                                                              {"register-3.0-both", road_t::registration},
                                                              {"register-3.63-both", road_t::registration},
                                                              {"emplace-3.0", road_t::emplace},
                                                              {"emplace-3.63-comp", road_t::emplace}};
    std::vector<std::string> names;
    for (const auto& r : rows)
        names.push_back(r.first);
    test_support::log_capture_t log("ALL:DEBUG3");
    {
        standin::standin_run_t standin(names);
        ASSERT_NE(standin.port(), 0);
        for (const auto& [scenario, road] : rows) {
            agent_t agent(road);
            ASSERT_TRUE(agent.run_until("disconnected", standin.endpoint())) << scenario << "\n" << agent.text();
            EXPECT_TRUE(contains(agent.recorder->events, "connected 0 connected successfully")) << scenario;
        }
        const auto record = standin.finish();
        // The password the agent brings, the one the server assigns, and the assigned one as
        // written in a command, with each space turned into %S.
        strings secrets = {"s3cret", "assigned pass word", "assigned%Spass%Sword"};
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (const char* keyword : {"LOGIN", "EMPLACE"}) {
                const auto params = received(record, static_cast<int>(i), keyword);
                if (params.size() > 2)
                    secrets.push_back(params[2]); // the challenge response
            }
        // Three fixed secrets plus at least one response per row, here 8. Without this check,
        // missing responses would make the search below pass with nothing to look for.
        ASSERT_GE(secrets.size(), 3u + rows.size());
        const auto lines = log.lines();
        // Guards against an idle capture, since an empty log would hold no secret either.
        ASSERT_GT(lines.size(), 100u);
        for (const auto& secret : secrets)
            for (const auto& line : lines)
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
    }
}
