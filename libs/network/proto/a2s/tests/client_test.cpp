// The protocol client over a stand-in session: the opening lines of a session, the relayed session
// events, the orderly disconnect, the shaper's acknowledgement and the configuration lookup.
#include "test_commands.hpp"
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/metadata.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using a2s_test::client_fixture_t;
using network::proto::a2s::connection_errors;
using strings = std::vector<std::string>;

namespace {

// The lines written before `connected` was raised, and how many were written in all.
TEST(Client, OpeningLines)
{
    const std::string all = "SFTPVFSLIST APPCTLDB REAL SYSINFO\r\n";
    const std::string appctldb = "SFTPVFSLIST APPCTLDB\r\n";
    const struct {
        std::uint32_t major, minor, flavour;
        bool privacy;
        const char* capability;
        bool file_access;
        strings lines;
    } cases[] = {
        {2, 3, 2, false, "", true, {}},
        {2, 4, 2, false, "", true, {"OFFLINEDONE %Z\r\n"}},
        {2, 19, 2, false, "", true, {"OFFLINEDONE %Z\r\n", "NETADDRESS\r\n"}},
        {3, 10, 2, false, "", true, {"OFFLINEDONE %Z\r\n", "NETADDRESS\r\n"}},
        {3, 11, 2, false, "", true, {"OFFLINEDONE %Z\r\n", all, "NETADDRESS\r\n"}},
        {3, 11, 1, false, "", true, {"OFFLINEDONE %Z\r\n", "NETADDRESS\r\n"}},
        {3, 12, 2, false, "", true, {"OFFLINEDONE %Z\r\n", all, "NETADDRESS\r\n"}},
        {3, 62, 2, true, "", true, {"OFFLINEDONE %Z\r\n", appctldb, "NETADDRESS\r\n"}},
        {3, 62, 5, false, "NOSFTP", true, {"OFFLINEDONE %Z\r\n", appctldb, "NETADDRESS\r\n"}},
        {3, 62, 2, false, "", false, {"OFFLINEDONE %Z\r\n", appctldb, "NETADDRESS\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " flavour " + std::to_string(c.flavour));
        client_fixture_t f;
        f.session->major = c.major;
        f.session->minor = c.minor;
        f.session->flavour = c.flavour;
        if (*c.capability)
            f.session->capabilities.insert(c.capability);
        f.session->settings.allow_file_access = c.file_access;
        f.client->privacy_mode = c.privacy;
        strings at_connected;
        std::vector<connection_errors> codes;
        f.client->connected.connect([&](connection_errors code, const char* reason) {
            at_connected = f.session->lines();
            codes.push_back(code);
            EXPECT_STREQ(reason, "connected successfully");
        });
        f.session->raise_connected();
        EXPECT_EQ(at_connected, c.lines);
        EXPECT_EQ(f.session->lines(), c.lines);
        EXPECT_EQ(codes, std::vector<connection_errors>{network::proto::a2s::ce_ready});
    }
}

// A failed attempt only raises `connected` with its code; the end of a session ends the queued
// commands before `disconnected` is raised.
TEST(Client, FailedAttemptAndDisconnection)
{
    a2s_test::endings_t endings;
    client_fixture_t f;
    std::vector<std::string> events;
    f.client->connected.connect(
        [&](connection_errors code, const char* reason) { events.push_back(std::to_string(code) + " " + reason); });
    f.client->disconnected.connect(
        [&] { events.push_back("disconnected, ended " + std::to_string(endings.runs.size())); });
    f.session->raise_connected(network::proto::a2s::ce_expired, "Expired");
    EXPECT_TRUE(f.session->lines().empty());
    f.session->raise_connected();
    f.client->send(a2s_test::make_cmd("A", endings, {.reply = true}));
    f.client->send(a2s_test::make_cmd("B", endings, {.reply = true}));
    f.session->raise_disconnected();
    EXPECT_EQ(events, (strings{"5 Expired", "0 connected successfully", "disconnected, ended 2"}));
    EXPECT_EQ(endings.accepted, (std::map<std::string, bool>{{"A", false}, {"B", false}}));
}

TEST(Client, RelayedSessionEvents)
{
    client_fixture_t f;
    strings seen;
    f.client->violation.connect([&](const char* text) { seen.push_back(std::string("violation ") + text); });
    f.client->machine_name_chosen.connect([&](const char* text) { seen.push_back(std::string("name ") + text); });
    f.client->emplaced.connect([&](const char* login, const char* password) {
        seen.push_back(std::string("emplaced ") + login + " " + password);
    });
    f.client->authorization_answer.connect([&](const std::string& text) { seen.push_back("answer " + text); });
    f.client->connection_state_changed.connect(
        [&](network::proto::a2s::connection_event event) { seen.push_back("state " + std::to_string(event)); });
    f.session->on_violation("bad line");
    f.session->for_each([](auto& s) {
        s.on_newbie_id("station-1");
        s.on_credentials("login", "secret");
        s.on_session_reply("OK");
        s.on_connection_state_changed(network::proto::a2s::cv_registering);
    });
    EXPECT_EQ(seen, (strings{"violation bad line", "name station-1", "emplaced login secret", "answer OK", "state 1"}));
}

TEST(Client, SmartDisconnectIsPosted)
{
    client_fixture_t f;
    int before = 0;
    f.client->on_before_disconnect.connect([&] { ++before; });
    f.client->smart_disconnect();
    EXPECT_EQ(f.session->low_level_disconnects, 0);
    f.io.run();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(f.session->low_level_disconnects, 1);

    // A client gone before the job runs is left alone.
    f.io.restart();
    f.client->smart_disconnect();
    f.client.reset();
    f.io.run();
    EXPECT_EQ(f.session->low_level_disconnects, 1);
}

TEST(Client, AckRange)
{
    for (const auto& [minor, line] : {std::pair{0u, "ACK_RANGE 7 e%Sf\r\n"}, std::pair{1u, "ACK_RANGE\r\n"}}) {
        client_fixture_t f;
        f.session->major = 3;
        f.session->minor = minor;
        f.session->ready = true;
        // The shaper acknowledges a received piece through the client.
        f.client->send_ack(std::make_shared<network::proto::a2s::metadata_t>("e f", 7));
        EXPECT_EQ(f.session->lines(), strings{line});
        EXPECT_TRUE(f.client->is_ready());
        EXPECT_EQ(f.client->name(), "tcp://192.0.2.1:2193");
    }
}

TEST(Client, ComponentParameter)
{
    client_fixture_t f;
    network::proto::cfg::config_t config;
    config.masters = {"first", "second"};
    config.slaves["first"].attributes = {{"Empty", {}}, {"Other", {"x"}}};
    config.slaves["second"].attributes = {{"UsersEnable", {"1", "2"}}, {"Empty", {}}};
    EXPECT_EQ(f.client->component_parameter(config, "UsersEnable", 30), "1");
    EXPECT_EQ(f.client->component_parameter(config, "Empty", 30), "");
    EXPECT_EQ(f.client->component_parameter(config, "Missing", 30), "");

    // A subscriber's failure is logged, not passed to the handler that distributes.
    int received = 0;
    f.client->component_config_received.connect([&](std::uint32_t, std::uint32_t, const auto&) { ++received; });
    f.client->component_config_received.connect(
        [](std::uint32_t, std::uint32_t, const auto&) { throw std::runtime_error("subscriber failed"); });
    EXPECT_NO_THROW(f.client->distribute_config(1, 30, config));
    EXPECT_EQ(received, 1);
}

} // namespace
