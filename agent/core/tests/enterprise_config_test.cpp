// The enterprise sections from the server: reading, storing, the getters' precedence, the
// reconnection rules and the conversion of the older per-section files.
#include "server_settings_fixture.hpp"

#include <ov/connector/server_connection.hpp>
#include <ov/core/enterprise_config.hpp>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <functional>

namespace {

using namespace server_settings_test;

// Drives the agent's enterprise configuration through a real agent object over a scratch directory
// and checks the getters, the cached state and the log. Data goes in by two routes: direct writes
// to the protobuf state, which exercise the getters alone, and the set_ calls, which also parse,
// log and may ask for a reconnection. Each test begins with a new agent and a cleared log, and
// start_agent() repeats that over the same directory. Reconnections are counted by their log
// lines, because the event loop runs only when a test calls run_ready().
class EnterpriseConfig : public agent_fixture_t {
protected:
    ov_enterprise_config_t& config() { return agent_->enterprise_config(); }
    std::size_t reconnections() { return log_->count("[Connector] Reconnecting"); }
};

TEST_F(EnterpriseConfig, GettersPreferTheMoreSpecificSection)
{
    struct case_t {
        const char* name;
        std::function<void(ov::cache::State&)> fill;
        std::function<std::string(ov_enterprise_config_t&)> get;
        std::string expected;
    };
    using S = ov::cache::State;
    using E = ov_enterprise_config_t;
    // Numbers and flags go through std::to_string so that one string column holds every
    // expectation: an unset flag reads "0", a period of 10 reads "10".
    const std::vector<case_t> cases = {
        {"server: none", [](S&) {}, [](E& e) { return e.server(); }, ""},
        {"server: agent only", [](S& s) { s.mutable_enterprise_agent()->set_server("A"); },
         [](E& e) { return e.server(); }, "A"},
        {"server: network section without the field",
         [](S& s) {
             // Setting only discovery makes the network section exist without a server, so the
             // expected "A" shows that the fallback is decided per field and not per section.
             s.mutable_enterprise_agent()->set_server("A");
             s.mutable_enterprise_network()->set_discovery("x");
         },
         [](E& e) { return e.server(); }, "A"},
        {"server: network wins, even empty",
         [](S& s) {
             // An empty string that was set still counts as present. A getter that tested for
             // emptiness instead of presence would return "A" here.
             s.mutable_enterprise_agent()->set_server("A");
             s.mutable_enterprise_network()->set_server("");
         },
         [](E& e) { return e.server(); }, ""},
        {"compression: network",
         [](S& s) {
             s.mutable_enterprise_agent()->set_compression("0");
             s.mutable_enterprise_network()->set_compression("1");
         },
         [](E& e) { return e.compression(); }, "1"},
        {"encryption: agent", [](S& s) { s.mutable_enterprise_agent()->set_encryption("2"); },
         [](E& e) { return e.encryption(); }, "2"},
        {"discovery: network",
         [](S& s) {
             s.mutable_enterprise_agent()->set_discovery("ALL");
             s.mutable_enterprise_network()->set_discovery("NONE");
         },
         [](E& e) { return e.discovery(); }, "NONE"},
        {"server_pub_key: agent", [](S& s) { s.mutable_enterprise_agent()->set_server_pub_key("K"); },
         [](E& e) { return e.server_pub_key(); }, "K"},
        {"server_cert: the agent section has none", [](S& s) { s.mutable_enterprise_agent(); },
         [](E& e) { return e.server_cert(); }, ""},
        {"find_retry", [](S& s) { s.mutable_enterprise_network()->set_find_retry("3"); },
         [](E& e) { return e.find_retry(); }, "3"},
        {"find_timeout", [](S& s) { s.mutable_enterprise_network()->set_find_timeout("9"); },
         [](E& e) { return e.find_timeout(); }, "9"},
        {"stat_interval: unix agent wins",
         [](S& s) {
             // The two sections keep this value under different field names, skarn_statistics and
             // stat_interval; the getter joins them and takes 5 over 60.
             s.mutable_enterprise_agent()->set_skarn_statistics("60");
             s.mutable_unix_agent()->set_stat_interval("5");
         },
         [](E& e) { return e.stat_interval(); }, "5"},
        {"stat_interval: agent when unix lacks it",
         [](S& s) {
             // The period is set only to make the unix section exist while its stat_interval stays
             // unset.
             s.mutable_enterprise_agent()->set_skarn_statistics("60");
             s.mutable_unix_agent()->set_environment_period(1);
         },
         [](E& e) { return e.stat_interval(); }, "60"},
        {"show_srv_messages: none", [](S&) {}, [](E& e) { return std::to_string(e.show_srv_messages()); }, "0"},
        {"show_srv_messages: agent", [](S& s) { s.mutable_enterprise_agent()->set_show_srv_messages(true); },
         [](E& e) { return std::to_string(e.show_srv_messages()); }, "1"},
        {"environment_period: unix agent",
         [](S& s) {
             s.mutable_enterprise_agent()->set_environment_period(10);
             s.mutable_unix_agent()->set_environment_period(20);
         },
         [](E& e) { return std::to_string(e.environment_period()); }, "20"},
        {"environment_period: agent", [](S& s) { s.mutable_enterprise_agent()->set_environment_period(10); },
         [](E& e) { return std::to_string(e.environment_period()); }, "10"},
        {"environment_period: none", [](S&) {}, [](E& e) { return std::to_string(e.environment_period()); }, "0"},
        {"environment_enable: unix false beats agent true",
         [](S& s) {
             // A false that was set has presence too; a getter that fell through on false would
             // answer "1" from the agent section.
             s.mutable_enterprise_agent()->set_environment_enable(true);
             s.mutable_unix_agent()->set_environment_enable(false);
         },
         [](E& e) { return std::to_string(e.environment_enable()); }, "0"},
        {"environment_enable: agent", [](S& s) { s.mutable_enterprise_agent()->set_environment_enable(true); },
         [](E& e) { return std::to_string(e.environment_enable()); }, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one agent, so the three sections are cleared first. Clearing removes the
        // presence of the fields as well as their values; a network server left by an earlier case
        // would otherwise outrank the agent server of a later one.
        state().clear_enterprise_agent();
        state().clear_enterprise_network();
        state().clear_unix_agent();
        c.fill(state());
        EXPECT_EQ(c.get(config()), c.expected);
    }
}

TEST_F(EnterpriseConfig, NetworkSectionIsReadAndReplacedWhole)
{
    // Lists are joined by kind: servers with a space, keys and certificates with a comma. The "%S"
    // in a key value becomes a space, so {"key%Sone", "key2"} is stored as "key one,key2". The
    // unknown key does not stop the known ones from being read.
    config().set_enterprise_network(section({
        {"Server", {"srv1:2193", "srv2"}},
        {"ServerPubKey", {"key%Sone", "key2"}},
        {"ServerCert", {"cert1", "cert2"}},
        {"Compression", {"1"}},
        {"Discovery", {"NONE"}},
        {"Encryption", {"0"}},
        {"FindRetry", {"4"}},
        {"FindTimeout", {"7"}},
        {"Unknown", {"x"}},
    }));
    EXPECT_TRUE(log_->contains("New enterprise network configuration"));
    const auto& network = state().enterprise_network();
    EXPECT_EQ(network.server(), "srv1:2193 srv2");
    EXPECT_EQ(network.server_pub_key(), "key one,key2");
    EXPECT_EQ(network.server_cert(), "cert1,cert2");
    EXPECT_EQ(network.compression(), "1");
    EXPECT_EQ(network.discovery(), "NONE");
    EXPECT_EQ(network.encryption(), "0");
    EXPECT_EQ(network.find_retry(), "4");
    EXPECT_EQ(network.find_timeout(), "7");

    // A key missing from the next section is missing afterwards.
    config().set_enterprise_network(section({{"Discovery", {"ALL"}}}));
    // Presence is tested because an unset string field also reads as empty.
    EXPECT_FALSE(state().enterprise_network().has_server());
    EXPECT_FALSE(state().enterprise_network().has_server_cert());
    EXPECT_EQ(config().discovery(), "ALL");
    // No agent section was set in this test, so the fallback finds nothing either.
    EXPECT_EQ(config().server(), "");
}

TEST_F(EnterpriseConfig, AgentAndUnixSectionsAreRead)
{
    // The period is given with a plus sign, which the number conversion accepts: "+15" is read as
    // 15.
    config().set_enterprise_agent(section({
        {"Server", {"a", "b"}},
        {"ServerPubKey", {"k1", "k2"}},
        {"SkarnStatistics", {"60"}},
        {"showSrvMessages", {"true"}},
        {"EnvironmentPeriod", {"+15"}},
        {"EnvironmentEnable", {"1"}},
    }));
    const auto& agent = state().enterprise_agent();
    EXPECT_EQ(agent.server(), "a b");
    EXPECT_EQ(agent.server_pub_key(), "k1,k2");
    // Only "1" is true.
    ASSERT_TRUE(agent.has_show_srv_messages());
    // The field was just seen to be present, so this false comes from the text "true" and not from
    // a missing value.
    EXPECT_FALSE(config().show_srv_messages());
    EXPECT_EQ(config().environment_period(), 15u);
    EXPECT_TRUE(config().environment_enable());
    EXPECT_EQ(config().stat_interval(), "60");

    // The unix section's SkarnStatistics lands in stat_interval, so 5 now outranks the agent's 60,
    // and the "0" is stored as a set false that outranks the agent's true.
    config().set_unix_agent(section({{"SkarnStatistics", {"5"}}, {"EnvironmentEnable", {"0"}}}));
    EXPECT_TRUE(log_->contains("New unix agent configuration"));
    EXPECT_EQ(config().stat_interval(), "5");
    EXPECT_FALSE(config().environment_enable());
    EXPECT_EQ(config().environment_period(), 15u); // from the agent section

    // An empty agent section is stored too and empties every field.
    config().set_enterprise_agent(section({}));
    EXPECT_TRUE(state().has_enterprise_agent());
    // The unix section is still stored but never had a period, so with the agent section emptied
    // neither supplies one.
    EXPECT_EQ(config().environment_period(), 0u);
    config().set_enterprise_agent(section({{"showSrvMessages", {"1"}}}));
    EXPECT_TRUE(config().show_srv_messages());
}

TEST_F(EnterpriseConfig, FailingReaderLeavesTheSectionAsItWas)
{
    config().set_enterprise_agent(section({{"EnvironmentPeriod", {"5"}}}));
    // The bad number comes with a valid server. Neither may be kept: the period stays 5 and the
    // server stays unset, so a failure cannot leave a half-read section behind.
    EXPECT_THROW(config().set_enterprise_agent(section({{"EnvironmentPeriod", {"five"}}, {"Server", {"x"}}})),
                 boost::bad_lexical_cast);
    EXPECT_EQ(config().environment_period(), 5u);
    EXPECT_EQ(config().server(), "");
    // A doubled sign is no number: the section stays as it was. A single minus is the server's
    // "never" (the largest value), not a failure.
    EXPECT_THROW(config().set_unix_agent(section({{"EnvironmentPeriod", {"--1"}}})), boost::bad_lexical_cast);
    // No unix section existed before the failure, and not even an empty one may be created by it,
    // since presence alone matters to the conversion of the older files.
    EXPECT_FALSE(state().has_unix_agent());
    EXPECT_NO_THROW(config().set_unix_agent(section({{"EnvironmentPeriod", {"-1"}}})));
    EXPECT_TRUE(state().has_unix_agent());
}

// The expected counts are running totals, and each section is compared with what the previous step
// stored, so the steps depend on their order.
TEST_F(EnterpriseConfig, ReconnectionRules)
{
    // An agent server while the network section names none: it is the server, and a new one
    // reconnects.
    config().set_enterprise_agent(section({{"Server", {"A"}}}));
    EXPECT_EQ(config().server(), "A");
    EXPECT_EQ(reconnections(), 1u);
    config().set_enterprise_agent(section({{"Server", {"A"}}}));
    EXPECT_EQ(reconnections(), 1u);
    // Going from "A" to an empty server is a change, yet the total stays 1: there is no new server
    // to connect to.
    config().set_enterprise_agent(section({{"Server", {""}}}));
    EXPECT_EQ(reconnections(), 1u);

    // The first network section that sets a key reconnects; the same section again does not.
    config().set_enterprise_network(section({{"Discovery", {"NONE"}}}));
    EXPECT_EQ(reconnections(), 2u);
    config().set_enterprise_network(section({{"Discovery", {"NONE"}}}));
    EXPECT_EQ(reconnections(), 2u);
    // Discovery is unchanged; the added Server key alone raises the total from 2 to 3.
    config().set_enterprise_network(section({{"Discovery", {"NONE"}}, {"Server", {"B"}}}));
    EXPECT_EQ(reconnections(), 3u);
    EXPECT_EQ(config().server(), "B");

    // The network server rules: a third agent server changes nothing.
    config().set_enterprise_agent(section({{"Server", {"C"}}}));
    EXPECT_EQ(reconnections(), 3u);
    EXPECT_EQ(config().server(), "B");

    // A changed value, or a key gone, reconnects.
    config().set_enterprise_network(section({{"Discovery", {"NONE"}}, {"Server", {"B"}}, {"Compression", {""}}}));
    // Compression is added with an empty value, and its presence alone is a difference: 3 becomes
    // 4.
    EXPECT_EQ(reconnections(), 4u);
    // Only Discovery is dropped here, which takes the total to 5.
    config().set_enterprise_network(section({{"Server", {"B"}}, {"Compression", {""}}}));
    EXPECT_EQ(reconnections(), 5u);

    // The reconnections, run later, only end a session: without connection settings none starts.
    run_ready();
    EXPECT_FALSE(log_->contains("Starting connection to: "));
}

TEST_F(EnterpriseConfig, EmptyFirstNetworkSectionDoesNotReconnect)
{
    config().set_enterprise_network(section({}));
    // The section is stored although it has no keys. With no key set it does not differ from
    // having had no section, so nothing reconnects.
    EXPECT_TRUE(state().has_enterprise_network());
    EXPECT_EQ(reconnections(), 0u);
}

TEST_F(EnterpriseConfig, ChangedServerCertificateIsCheckedOnTheNextConnection)
{
    // The first certificate is compared with none at all and so counts as changed.
    config().set_enterprise_network(section({{"ServerCert", {"one"}}}));
    EXPECT_TRUE(config().server_cert_changed());
    // Called directly, this stands for a successful connection without any network traffic; it is
    // what clears the flag.
    agent_->server_connection().connected();
    EXPECT_FALSE(config().server_cert_changed());
    agent_->server_connection().connected();
    EXPECT_FALSE(config().server_cert_changed());

    // The same certificate again: no change; another one: changed.
    config().set_enterprise_network(section({{"ServerCert", {"one"}}}));
    EXPECT_FALSE(config().server_cert_changed());
    config().set_enterprise_network(section({{"ServerCert", {"two"}}}));
    EXPECT_TRUE(config().server_cert_changed());
    // Each section sets the flag anew.
    config().set_enterprise_network(section({{"ServerCert", {"two"}}}));
    // The flag was still true from the step before and no connection came between. The repeated
    // "two" equals the stored certificate, so the flag is set to false.
    EXPECT_FALSE(config().server_cert_changed());
}

TEST_F(EnterpriseConfig, SectionsSurviveARestart)
{
    config().set_enterprise_agent(section({{"Server", {"A"}}, {"showSrvMessages", {"1"}}}));
    config().set_enterprise_network(section({{"FindRetry", {"2"}}}));
    config().set_unix_agent(section({{"EnvironmentPeriod", {"30"}}}));
    // The test calls no save of its own, so the values read below show that the setters' sections
    // reach the directory. Each getter has a single source here; the network section has no
    // server, so "A" comes from the agent section.
    start_agent();
    EXPECT_EQ(config().server(), "A");
    EXPECT_TRUE(config().show_srv_messages());
    EXPECT_EQ(config().find_retry(), "2");
    EXPECT_EQ(config().environment_period(), 30u);
}

TEST_F(EnterpriseConfig, OldFilesAreConvertedOnce)
{
    ov::cache::EnterpriseAgentConfig agent;
    agent.set_server("old-agent:2193");
    agent.set_without_pub_key("yes");
    ov::cache::UnixAgentConfig unix_agent;
    unix_agent.set_stat_interval("15");
    write_file("enterprise-config", old_file_bytes(agent.SerializeAsString()));
    // The file is sealed correctly, so it decrypts, but its three 0xff bytes are a protobuf tag
    // that never ends. The failure is therefore in parsing, not in decryption.
    write_file("enterprise-network-config", old_file_bytes(std::string("\xff\xff\xff", 3)));
    write_file("enterprise-unix-config", old_file_bytes(unix_agent.SerializeAsString()));

    config().configure(false); // not the first time: nothing
    EXPECT_TRUE(exists("enterprise-config"));

    config().configure(true);
    EXPECT_TRUE(log_->contains("Converted enterprise agent cache"));
    EXPECT_TRUE(
        log_->contains("4|Cannot load network config from deprecated cache: network config: Data file corrupted"))
        << log_->text();
    EXPECT_TRUE(log_->contains("Converted unix agent cache"));
    EXPECT_FALSE(exists("enterprise-config"));
    // The unreadable file is removed like the converted ones, so it is not met again at a later
    // start.
    EXPECT_FALSE(exists("enterprise-network-config"));
    EXPECT_FALSE(exists("enterprise-unix-config"));
    EXPECT_EQ(config().server(), "old-agent:2193");
    // No getter used here covers this field; it shows that the message is carried over beyond the
    // server name.
    EXPECT_EQ(state().enterprise_agent().without_pub_key(), "yes");
    EXPECT_EQ(config().stat_interval(), "15");
    // A failed conversion leaves the section absent rather than empty, and the other two sections
    // are converted regardless.
    EXPECT_FALSE(state().has_enterprise_network());

    // Saved in the store: still there after a restart.
    start_agent();
    // The old files are gone by now, so these values can come only from the store.
    EXPECT_EQ(config().server(), "old-agent:2193");
    EXPECT_EQ(config().stat_interval(), "15");
}

TEST_F(EnterpriseConfig, OldFilesAreLeftAloneWhenEverySectionIsStored)
{
    state().mutable_enterprise_agent()->set_server("new");
    // The network and unix sections are created empty: presence, not content, is what makes
    // configure(true) leave the old files alone.
    state().mutable_enterprise_network();
    state().mutable_unix_agent();
    ov::cache::EnterpriseAgentConfig agent;
    agent.set_server("old");
    write_file("enterprise-config", old_file_bytes(agent.SerializeAsString()));
    config().configure(true);
    EXPECT_TRUE(exists("enterprise-config"));
    EXPECT_EQ(config().server(), "new");

    // With one section missing, an old file that still exists replaces its section.
    state().clear_unix_agent();
    // Only the unix section is missing, yet all the old files are looked at again. The agent file
    // still exists, so "old" replaces "new" although that section was stored.
    config().configure(true);
    EXPECT_FALSE(exists("enterprise-config"));
    EXPECT_EQ(config().server(), "old");
    // There was no old unix file to convert, so the gap that started the conversion remains.
    EXPECT_FALSE(state().has_unix_agent());
}

} // namespace
