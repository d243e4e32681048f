// The agent object, its settings holder, logger bridge and daemon link, driven in-process over
// a socket pair whose other end plays the configuration daemon.
#include <ov/core/inventory.hpp>
#include <ov/core/logger.hpp>
#include <ov/core/setrond_tie.hpp>
#include <ov/options/config.hpp>

#include <framework/log.hpp>
#include <runtime/sys/startup.hpp>

#include <runtime/log/logging.hpp>

#include <gtest/gtest.h>

#include <test_support/agent_link_fixture.hpp>
#include <test_support/captured_log.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using test_support::capture_log;
using test_support::memory_log_t;

// The configuration daemon's values reach the settings dump as one line each, of a bounded size: a
// path with a line feed, an ESC and 100 KB is escaped and cut with its length.
TEST(AgentSettings, DumpedValuesAreOneBoundedLine)
{
    auto log = capture_log();
    auto holder = ov_config_t::create();
    const std::string value = "/a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    zl::OVAgentConfig settings;
    settings.set_cache_dir(value);
    settings.mutable_managed_sections()->add_item(value);
    holder->set_config(settings);
    const auto lines = log->take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
        EXPECT_LE(line.size(), 4096u + 64u) << line.substr(0, 80);
        EXPECT_NE(line.find(" = /a\\x0AERROR forged\\x1B[2Jxxx"), std::string::npos) << line.substr(0, 80);
        EXPECT_NE(line.find(" bytes)"), std::string::npos) << line.substr(0, 80);
    }
}

TEST(AgentSettings, DumpOrderAndFallbackState)
{
    auto log = capture_log();
    auto holder = ov_config_t::create();
    EXPECT_FALSE(holder->is_fallback());

    zl::OVAgentConfig empty;
    holder->set_config(empty);
    EXPECT_TRUE(log->take().empty());

    zl::OVAgentConfig only_fallback;
    only_fallback.mutable_fallback()->set_debug_ipc(true);
    holder->set_config(only_fallback);
    EXPECT_EQ(log->take(), (std::vector<std::string>{"0|fallback:", "0|debug_ipc = Yes"}));

    zl::OVAgentConfig full;
    full.set_log_level(zl::LOG_LEVEL_WARNING);
    full.mutable_actual_log()->set_type(zl::Log::STDERR);
    full.mutable_actual_log()->set_show_timestamp(true);
    full.set_discovery(false);
    full.set_srv_msg_autoremove(86400);
    full.mutable_managed_sections()->add_item("a");
    full.mutable_managed_sections()->add_item("b");
    full.set_http_update_period(5);
    full.set_mesh_server(true);
    holder->set_config(full);
    EXPECT_EQ(log->take(),
              (std::vector<std::string>{"0|log_level = Warning", "0|discovery = No", "0|srv_msg_autoremove = 86400",
                                        "0|actual_log = Stderr:ShowTimestamp", "0|managed_sections = a, b",
                                        "0|mesh_server = Yes"}));

    zl::OVAgentConfig no_items;
    no_items.mutable_managed_sections();
    holder->set_config(no_items);
    EXPECT_EQ(log->take(), (std::vector<std::string>{"0|managed_sections = "}));

    // The fallback part of settings without one is the empty message.
    holder->set_fallback_config(full.fallback());
    EXPECT_TRUE(holder->is_fallback());
    EXPECT_FALSE(holder->config().has_log_level());
    EXPECT_EQ(holder->config().log_level(), zl::LOG_LEVEL_DEBUG);
    holder->set_config(full);
    EXPECT_FALSE(holder->is_fallback());
    log->take();

    // Above Debug nothing is dumped, the settings are still stored.
    sx_log_threshold = SX_LOG_INFO;
    holder->set_config(no_items);
    EXPECT_EQ(log->take(), std::vector<std::string>());
    EXPECT_TRUE(holder->config().has_managed_sections());
    EXPECT_FALSE(holder->config().has_mesh_server());
}

TEST(AgentLogger, LevelTables)
{
    struct row_t {
        unsigned runtime;
        int framework;
    };
    for (const row_t& row :
         {row_t{0, 4}, {1, 4}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 0}, {9, 0}, {10, 0}, {13, 0}, {14, 4}, {15, 4}})
        EXPECT_EQ(ov_logger_t::framework_level(row.runtime), row.framework) << row.runtime;
    EXPECT_EQ(ov_logger_t::runtime_level(0), 13u);
    EXPECT_EQ(ov_logger_t::runtime_level(1), 5u);
    EXPECT_EQ(ov_logger_t::runtime_level(2), 4u);
    EXPECT_EQ(ov_logger_t::runtime_level(3), 3u);
    EXPECT_EQ(ov_logger_t::runtime_level(4), 1u);
    EXPECT_EQ(ov_logger_t::runtime_level(7), 1u);
}

TEST(AgentLink, DebugTextMasksSecrets)
{
    zl::Setrond2OVAgentMessage message;
    message.set_tag(zl::Setrond2OVAgentMessage::CONNECT_TO_OV_REQUEST);
    message.mutable_ov_data()->set_server("server-visible");
    message.mutable_ov_data()->set_login("login-hidden");
    message.mutable_ov_data()->set_password("pw-hidden");
    auto* option = message.mutable_lexmap()->add_option();
    option->set_key("Proxy");
    for (const char* key : {"ProxyPassword", "ApiSecret", "Passwd"}) {
        auto* inner = option->mutable_map()->add_option();
        inner->set_key(key);
        inner->mutable_value()->add_item(std::string(key) + "-hidden");
    }
    auto* user = option->mutable_map()->add_option();
    user->set_key("ProxyUser");
    user->mutable_value()->add_item("user-visible");
    const std::string text = ov_setrond_tie_t::debug_text(message);
    for (const char* visible : {"server-visible", "user-visible", "ProxyPassword", "ApiSecret"})
        EXPECT_NE(text.find(visible), std::string::npos) << visible;
    for (const char* hidden :
         {"login-hidden", "pw-hidden", "ProxyPassword-hidden", "ApiSecret-hidden", "Passwd-hidden"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    // The message itself is unchanged.
    EXPECT_EQ(message.ov_data().password(), "pw-hidden");
    EXPECT_EQ(message.ov_data().login(), "login-hidden");

    zl::OVAgent2SetrondMessage request;
    request.set_tag(zl::OVAgent2SetrondMessage::PARSE_INI_REQUEST);
    request.set_ini("[Brannic]\nRepackPassword = ini-hidden\r\nUser=ini-visible\nsecret=\nDbPasswd=x=y\n");
    const std::string ini_text = ov_setrond_tie_t::debug_text(request);
    EXPECT_NE(ini_text.find("RepackPassword = ***\\r\\nUser=ini-visible\\nsecret=***\\nDbPasswd=***\\n"),
              std::string::npos)
        << ini_text;
    EXPECT_EQ(request.ini().find("***"), std::string::npos);
}

TEST(AgentLink, DebugTextOfAHugeMessageIsCut)
{
    zl::OVAgent2SetrondMessage request;
    request.set_tag(zl::OVAgent2SetrondMessage::PARSE_INI_REQUEST);
    request.set_ini(std::string(3 * ov_setrond_tie_t::debug_text_limit, 'x'));
    const std::string whole = request.ShortDebugString();
    const std::string text = ov_setrond_tie_t::debug_text(request);
    const std::size_t kept = ov_setrond_tie_t::debug_text_limit;
    EXPECT_EQ(text.substr(0, kept), whole.substr(0, kept));
    // The printed form ends with a blank that the whole form drops.
    EXPECT_EQ(text.substr(kept), "... (" + std::to_string(whole.size() + 1 - kept) + " bytes left out)");
    // A small message is shown whole.
    request.set_ini("short");
    EXPECT_EQ(ov_setrond_tie_t::debug_text(request), request.ShortDebugString());
}

TEST(AgentLink, ThreatRecord)
{
    auto log = capture_log();
    zl::FileThreat threat;
    threat.set_detection_time(11);
    threat.set_uid(7);
    threat.mutable_who()->set_ip("fe80::1%1");
    threat.mutable_who()->set_user("u");
    auto* event = threat.add_history();
    event->set_event(zl::FileEvent::QUARANTINE);
    event->set_event_time(12);
    event->set_origin(zl::APP_QUARROX);
    event->set_origin_pid(99);
    event->mutable_result()->set_code(zl::EC_IO_ERROR);
    event->mutable_result()->set_what("disk");
    threat.add_history()->set_event(zl::FileEvent::DETECT);
    const ov_threat_t record = ov_setrond_tie_t::make_threat(threat);
    EXPECT_EQ(record.moment, 11);
    EXPECT_EQ(record.owner_uid, 7u);
    ASSERT_TRUE(record.remote_ip);
    EXPECT_TRUE(record.remote_ip->is_v6());
    EXPECT_EQ(record.remote_user, "u");
    EXPECT_FALSE(record.owner_user);
    ASSERT_EQ(record.history.size(), 2u);
    EXPECT_EQ(record.history[0].moment, 12);
    EXPECT_EQ(record.history[0].origin_pid, 99u);
    ASSERT_TRUE(record.history[0].error);
    EXPECT_EQ(record.history[0].error->value(), zl::EC_IO_ERROR);
    EXPECT_EQ(record.history[0].error_what, "disk");
    EXPECT_FALSE(record.history[1].error);

    threat.mutable_who()->set_ip("300.1.1.1");
    EXPECT_FALSE(ov_setrond_tie_t::make_threat(threat).remote_ip);
    EXPECT_TRUE(log->contains("Invalid remote address of a threat: 300.1.1.1"));
}

// The agent object on one end of a socket pair; the test is the daemon.
class AgentFixture : public agent_link_fixture_t {
protected:
    // Asks the agent to stop with the SIGTERM status and runs the loop until the status leaves it.
    void shut_down_with_sigterm_status()
    {
        agent_->shutdown(zl::EC_APP_TERMINATED);
        try {
            io_.run_for(std::chrono::seconds(30));
            FAIL() << "the event loop was not left";
        } catch (zl::ErrorCode code) {
            EXPECT_EQ(code, zl::EC_APP_TERMINATED);
        }
    }
};

TEST_F(AgentFixture, InstallCompletionIsNeverDropped)
{
    configure();
    auto log = capture_log();
    std::vector<boost::system::error_code> first, second;
    agent_->setrond_tie().send_install_request(zl::InstallRequest(), [&](const auto& ec) { first.push_back(ec); });
    agent_->setrond_tie().send_install_request(zl::InstallRequest(), [&](const auto& ec) { second.push_back(ec); });
    ASSERT_TRUE(run_until([&] { return !first.empty(); }));
    EXPECT_EQ(first.front(), boost::asio::error::operation_aborted);

    zl::Setrond2OVAgentMessage response;
    response.set_tag(zl::Setrond2OVAgentMessage::INSTALL_UPDATES_RESPONSE);
    send(response);
    ASSERT_TRUE(run_until([&] { return !second.empty(); }));
    EXPECT_FALSE(second.front());

    // Nothing pending: logged and dropped; the link keeps working.
    send(response);
    ASSERT_TRUE(run_until([&] { return log->contains("Cannot find corresponding update request"); }));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(AgentFixture, ParseIniAnswersGoInRequestOrder)
{
    configure();
    std::vector<std::string> answers;
    auto callback = [&](const std::string& name) {
        return [&answers, name](const zl::Error& error, const zl::LexMap& map) {
            answers.push_back(name + ":" + std::to_string(error.code()) + ":" +
                              (map.option_size() ? map.option(0).key() : std::string("-")));
        };
    };
    agent_->setrond_tie().send_parse_ini_request("[a]", callback("first"));
    agent_->setrond_tie().send_parse_ini_request("[b]", callback("second"));
    zl::Setrond2OVAgentMessage ok;
    ok.set_tag(zl::Setrond2OVAgentMessage::PARSE_INI_RESPONSE);
    ok.mutable_lexmap()->add_option()->set_key("K");
    send(ok);
    zl::Setrond2OVAgentMessage failed;
    failed.set_tag(zl::Setrond2OVAgentMessage::PARSE_INI_RESPONSE);
    failed.mutable_error()->set_code(zl::EC_INVALID_OPTION_VALUE);
    send(failed);
    ASSERT_TRUE(run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"first:0:K", "second:68:-"}));
}

// An answer refused before its parse (its objects would cost far more than its bytes) ends the
// wait it was for with the refusal: the next answer goes to the next request, as it would had
// the refused one been read.
TEST_F(AgentFixture, RefusedAnswersEndTheirWaitsInOrder)
{
    configure();
    auto costly = [](zl::Setrond2OVAgentMessage::MessageTag tag) {
        // Empty fields of a number the message does not know, each kept as an unknown field.
        std::string body{char(8), char(tag)};
        for (int i = 0; i < 40000; ++i)
            body += std::string("\x32\x00", 2);
        const auto length = static_cast<std::uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&length), 4) + body;
    };
    auto send_raw = [&](const std::string& frame) {
        ASSERT_EQ(::write(fds_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    };
    std::vector<std::string> answers;
    auto callback = [&](const std::string& name) {
        return [&answers, name](const zl::Error& error, const zl::LexMap& map) {
            answers.push_back(name + ":" + std::to_string(error.code()) + ":" +
                              (map.option_size() ? map.option(0).key() : error.what().substr(0, 22)));
        };
    };
    agent_->setrond_tie().send_parse_ini_request("[a]", callback("first"));
    agent_->setrond_tie().send_parse_ini_request("[b]", callback("second"));
    send_raw(costly(zl::Setrond2OVAgentMessage::PARSE_INI_RESPONSE));
    zl::Setrond2OVAgentMessage ok;
    ok.set_tag(zl::Setrond2OVAgentMessage::PARSE_INI_RESPONSE);
    ok.mutable_lexmap()->add_option()->set_key("K");
    send(ok);
    ASSERT_TRUE(run_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"first:36:Message of 80002 bytes", "second:0:K"}));

    std::vector<boost::system::error_code> installed;
    agent_->setrond_tie().send_install_request(zl::InstallRequest(), [&](const auto& ec) { installed.push_back(ec); });
    send_raw(costly(zl::Setrond2OVAgentMessage::INSTALL_UPDATES_RESPONSE));
    ASSERT_TRUE(run_until([&] { return !installed.empty(); }));
    EXPECT_EQ(installed.front().value(), zl::EC_LIMIT_REACHED);
    EXPECT_TRUE(agent_->setrond_tie().is_open());
}

TEST_F(AgentFixture, SettingsReplaceThePayloadDebugSwitch)
{
    runtime::set_proto_cfg_debug(true); // as if ZLVSRD_PROTO_CFG_DEBUG were set
    configure();                        // debug_config is not set: false
    EXPECT_FALSE(runtime::switches().proto_cfg_debug);
}

// A stop before the first configuration has nothing to stop or store: it logs no error.
TEST_F(AgentFixture, ShutdownBeforeTheFirstConfigurationLogsNoError)
{
    auto log = capture_log();
    shut_down_with_sigterm_status();
    EXPECT_FALSE(log->contains("Cannot ")) << log->text();
}

TEST_F(AgentFixture, ConfigurationPassAndShutdownStatus)
{
    configure();
    EXPECT_FALSE(agent_->config().is_fallback());
    shut_down_with_sigterm_status();
    EXPECT_FALSE(agent_->setrond_tie().is_open());
}

} // namespace
