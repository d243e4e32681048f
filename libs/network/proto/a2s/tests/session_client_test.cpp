// The protocol client over the real session layer and connection stack against the stand-in
// central server: the session opens with the client's first lines, and the server's application
// commands reach the client only through the ready session.
#include "session_fixture.hpp"

#include <network/proto/a2s/client.hpp>

#include <gtest/gtest.h>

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
