// The protocol client over the real session layer and connection stack against the stand-in
// central server: the session opens with the client's first lines, and the server's application
// commands reach the client only through the ready session.
#include "session_fixture.hpp"

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands.hpp>

#include <network/ip/interfaces.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace session_test;

TEST(SessionClient, SessionOpensWithTheClientsFirstLines)
{
    standin::standin_run_t standin({"client-3.63"});
    ASSERT_NE(standin.port(), 0);
    agent_t agent(road_t::login);
    auto client = network::proto::a2s::client::make(agent.loop.get_executor(), agent.session);
    strings signals;
    client->connected.connect([&](network::proto::a2s::connection_errors code, const char* reason) {
        signals.push_back("connected " + std::to_string(code) + " " + reason);
    });
    client->violation.connect([&](const char* reason) { signals.push_back(std::string("violation ") + reason); });
    client->disconnected.connect([&] { signals.push_back("disconnected"); });
    client->connect(standin.endpoint(), agent.settings);
    ASSERT_TRUE(agent.run_more("disconnected")) << agent.text();
    EXPECT_EQ(signals,
              (strings{"connected 0 connected successfully", "violation unknown command HELLO", "disconnected"}));

    const strings lines = standin::story(standin.finish(), 0);
    const auto at = [&](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
            lines.begin();
    };
    const auto authorize = at("sent AUTHORIZE");
    ASSERT_LT(authorize, static_cast<long>(lines.size()));
    // Right after AUTHORIZE OK, in this order, before anything else the agent sends.
    EXPECT_EQ(lines.at(authorize + 1), "received OFFLINEDONE ");
    EXPECT_EQ(lines.at(authorize + 2).rfind("received SFTPVFSLIST ", 0), 0u) << lines.at(authorize + 2);
    // NETADDRESS lists this host's interfaces, four texts each below 3.1 and six from 3.1.
    EXPECT_EQ(lines.at(authorize + 3).rfind("received NETADDRESS", 0), 0u) << lines.at(authorize + 3);
    EXPECT_LT(at("received VIOLATION unknown command HELLO"), static_cast<long>(lines.size()));
}

TEST(SessionClient, InvalidSignatureIsReportedWithItsCode)
{
    standin::standin_run_t standin({"tampered-session"});
    ASSERT_NE(standin.port(), 0);
    agent_t agent(road_t::login);
    ASSERT_TRUE(agent.run_until("connected ", standin.endpoint())) << agent.text();
    EXPECT_EQ(first_starting(agent.recorder->events, "connected ").rfind("connected 3 ", 0), 0u) << agent.text();
    EXPECT_FALSE(contains(agent.recorder->events, "state 2"));
}

// The opening lines at each version and flavour: right after AUTHORIZE OK, before anything else
// the agent sends (the stand-in's first PING follows AUTHORIZE at once), and never again in the
// session. NETADDRESS lists this host's interfaces, four texts each below 3.1 and six from 3.1;
// the row names its width.
TEST(SessionClient, OpeningLinesFollowVersionFlavourAndPrivacy)
{
    const std::string all = "received SFTPVFSLIST APPCTLDB REAL SYSINFO";
    const std::string offline = "received OFFLINEDONE "; // the parameter %Z is the empty text
    const struct {
        const char* scenario;
        bool privacy;
        bool ready;
        std::size_t width; // texts per interface in NETADDRESS
        strings lines;     // NETADDRESS by its keyword alone
    } rows[] = {
        {"opening-2.3", false, false, 0, {}},
        {"opening-2.32", false, true, 4, {offline, "received NETADDRESS"}},
        {"opening-3.11-fl1", false, true, 6, {offline, "received NETADDRESS"}},
        {"opening-3.11-fl2", false, true, 6, {offline, all, "received NETADDRESS"}},
        {"opening-3.12", false, true, 6, {offline, all, "received NETADDRESS"}},
        {"opening-3.62", false, true, 6, {offline, all, "received NETADDRESS"}},
        {"opening-3.62", true, true, 6, {offline, "received SFTPVFSLIST APPCTLDB", "received NETADDRESS"}},
    };
    std::size_t listed = 0; // the addresses NETADDRESS lists: those of interfaces up, loopback aside
    for (const auto& record : network::utils::interfaces())
        listed += record.up && !record.loopback;
    strings names;
    for (const auto& row : rows)
        names.push_back(row.scenario);
    standin::standin_run_t standin(names);
    ASSERT_NE(standin.port(), 0);
    for (const auto& row : rows) {
        agent_t agent(road_t::login);
        auto client = network::proto::a2s::client::make(agent.loop.get_executor(), agent.session);
        client->privacy_mode = row.privacy;
        strings codes;
        client->connected.connect(
            [&](network::proto::a2s::connection_errors code, const char*) { codes.push_back(std::to_string(code)); });
        client->connect(standin.endpoint(), agent.settings);
        ASSERT_TRUE(agent.run_more(row.ready ? "disconnected" : "connected ")) << row.scenario << "\n" << agent.text();
        ASSERT_FALSE(codes.empty()) << row.scenario;
        EXPECT_EQ(codes.front() == "0", row.ready) << row.scenario << " " << codes.front();
    }

    const auto record = standin.finish();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const std::string name = std::string(row.scenario) + (row.privacy ? " in privacy mode" : "");
        const strings lines = standin::story(record, static_cast<int>(i));
        const auto authorize = std::find(lines.begin(), lines.end(), "sent AUTHORIZE");
        strings opening;
        for (auto it = authorize == lines.end() ? lines.end() : authorize + 1;
             it != lines.end() && opening.size() < row.lines.size(); ++it) {
            if (it->rfind("received ", 0) != 0)
                continue;
            if (it->rfind("received NETADDRESS", 0) == 0) {
                const auto params = received(record, static_cast<int>(i), "NETADDRESS");
                EXPECT_EQ(params.size(), listed * row.width) << name << ": " << *it;
                opening.push_back("received NETADDRESS");
            } else {
                opening.push_back(*it);
            }
        }
        EXPECT_EQ(opening, row.lines) << name;
        // None of them later in the session either.
        for (const char* keyword : {"received OFFLINEDONE", "received SFTPVFSLIST", "received NETADDRESS"})
            EXPECT_EQ(any_starts_with(lines, keyword), any_starts_with(row.lines, keyword)) << name << " " << keyword;
    }
}

// Sends from a second thread while the loop thread runs the session (the server's PINGs, the
// opening lines): nothing is lost and the thread's commands keep their order. Run under the
// thread sanitizer too.
TEST(SessionClient, SendsFromAnotherThreadDuringTheSession)
{
    constexpr int count = 200;
    standin::standin_run_t standin({"threads"});
    ASSERT_NE(standin.port(), 0);
    agent_t agent(road_t::login);
    auto client = network::proto::a2s::client::make(agent.loop.get_executor(), agent.session);
    std::thread sender;
    client->connected.connect([&](network::proto::a2s::connection_errors code, const char*) {
        if (code != network::proto::a2s::ce_ready || sender.joinable())
            return;
        sender = std::thread([client] {
            for (int i = 0; i < count; ++i)
                client->send(network::proto::a2s::commands::offline_done("T" + std::to_string(i)));
        });
    });
    client->connect(standin.endpoint(), agent.settings);
    const bool ended = agent.run_more("disconnected");
    if (sender.joinable())
        sender.join();
    ASSERT_TRUE(ended) << agent.text();

    const auto record = standin.finish();
    strings sent_by_thread;
    std::size_t pongs = 0;
    for (const auto& line : standin::story(record, 0)) {
        if (line.rfind("received OFFLINEDONE T", 0) == 0)
            sent_by_thread.push_back(line.substr(21));
        pongs += line.rfind("received PONG ", 0) == 0;
    }
    strings expected;
    for (int i = 0; i < count; ++i)
        expected.push_back("T" + std::to_string(i));
    EXPECT_EQ(sent_by_thread, expected);
    EXPECT_EQ(pongs, 51u);
}
