// The configuration overlay: layers, waiting, filtering of local changes and persistence.
#include <ov/conf/overlay.hpp>

#include <ov/conf/manager.hpp>

#include "conf_test_support.hpp"

#include <ov/core/inventory.hpp>
#include <ov/hostwatch/mesh_manager.hpp>
#include <ov/options/config.hpp>

#include <ov/cache/manager.hpp>

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <test_support/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <set>
#include <string>
#include <vector>

namespace {

using conf_test::config;
using conf_test::lex;
using conf_test::text;
using calls_t = std::vector<std::string>;

// The overlay's owner: everything sent to the server goes to the test server's record, the
// rest is kept here.
class owner_t : public ov::conf::overlay_t::callback_t {
public:
    // Keeps a reference, so the server record must outlive the owner; the fixture declares server_
    // ahead of owner_ for that reason.
    explicit owner_t(conf_test::server_t& server) : server_(server) {}

    void get_config(std::uint32_t code) override { server_.get_config(code); }
    void get_rights() override { server_.get_rights(); }
    void get_schedule() override { server_.get_schedule(); }
    void overlay_set_enterprise_config(std::uint32_t code, network::proto::cfg::config_t&& tree) override
    {
        // Recorded as "diff <code> <station>:<options>", so a test can check which section was
        // pushed and which station ID was in force, as in "diff 1200 st-9:AutoApplying=Yes".
        server_.save_config_diff(code, tree);
    }
    // An empty map is recorded as "send " with the trailing space; tests rely on that to tell an
    // empty send from no send.
    void send_lexmap(const zl::LexMap& map) override { server_.calls.push_back("send " + text(map)); }
    void parse_ini(const std::string& ini) override { server_.calls.push_back("parse_ini " + ini); }

private:
    conf_test::server_t& server_;
};

class Overlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cache is configured before the overlay is built, because a new overlay takes up the
        // layers already stored in the cache directory.
        agent_ = ov_inventory_t::create(io_);
        configure(false);
        overlay_ =
            std::make_unique<ov::conf::overlay_t>(owner_, agent_->cache_manager(), traits_, agent_->mesh_manager());
    }

    void TearDown() override
    {
        // The overlay was built from the agent's cache and mesh managers, so it goes before the
        // agent that provides them.
        overlay_.reset();
        agent_.reset();
    }

    // The cache in the test's directory; the mesh mode from the settings.
    void configure(bool mesh_master)
    {
        // May be called again while the overlay lives: the filter test switches the mesh mode
        // between rows and the existing overlay follows it.
        zl::OVAgentConfig settings;
        settings.set_var_lib_dir(dir_);
        settings.set_mesh_server(mesh_master);
        agent_->config().set_config(settings);
        agent_->cache_manager().configure(true);
        agent_->mesh_manager().apply_configuration(true);
    }

    // Connects and completes the first exchange: the agent section and its ini text.
    void connect_and_settle(const std::string& server = "srv")
    {
        // The order matters: connecting makes 39 awaited, its arrival starts the ini parsing, and
        // the parse result releases the held send. The final take() discards these calls, so a
        // test starts with an empty record and nothing awaited.
        overlay_->on_connected(server);
        overlay_->on_server_config(39, config({}));
        overlay_->on_ini_parsed(ok(), zl::LexMap());
        server_.take();
    }

    static zl::Error ok()
    {
        zl::Error error;
        error.set_code(zl::EC_OK);
        return error;
    }

    // Rights in the protobuf text form ("start_skarn: true stop_skarn: false").
    static zl::Rights rights(const std::string& settings = "")
    {
        zl::Rights result;
        // Fields not named in the text stay unset and take their defaults. EXPECT is used because
        // ASSERT macros need a function returning void.
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(settings, &result)) << settings;
        return result;
    }

    boost::asio::io_context io_;
    test_support::temp_dir_t state_dir_{"agent-state"};
    // Initialised from state_dir_, so it must stay declared after it. The directory lasts for the
    // whole test, which lets a second agent read what the first one saved.
    std::string dir_ = state_dir_.path();
    boost::shared_ptr<ov_inventory_t> agent_;
    conf_test::server_t server_;
    owner_t owner_{server_};
    conf_test::server_codes_t traits_; // the server's code table
    std::unique_ptr<ov::conf::overlay_t> overlay_;
    std::shared_ptr<conf_test::memory_log_t> log_ = conf_test::capture_log();
};

TEST_F(Overlay, FirstConnectionWaitsForTheAgentSectionAndItsIni)
{
    overlay_->on_connected("srv");
    // Five requests go out, but the next check shows that just the agent section, 39, holds back
    // the send.
    EXPECT_EQ(server_.take(),
              (calls_t{"get_config 145", "get_config 30", "get_config 39", "get_rights", "get_schedule"}));
    EXPECT_EQ(overlay_->awaited(), (std::set<std::uint32_t>{39}));
    // Other sections change nothing and were not asked for: no send.
    overlay_->on_server_config(1201, config({{"Start", {"Yes"}}}));
    EXPECT_EQ(server_.take(), (calls_t{}));
    EXPECT_TRUE(log_->contains("Send server config [Online]: Waiting for [AgentZelvor] configs"));
    // Without the ini key the empty text is parsed all the same; the send waits for it.
    overlay_->on_server_config(39, config({{"LogLevel", {"Info"}}}));
    EXPECT_EQ(server_.take(), (calls_t{"parse_ini "}));
    EXPECT_TRUE(log_->contains("Send server config [Online]: Waiting for zelvor.ini config processing"));
    overlay_->on_ini_parsed(ok(), lex("Root{LogLevel=Debug}"));
    // The Start value that arrived earlier without causing a send is included here: sections are
    // stored while waiting, and the merged result goes out once the ini is done.
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxSkarn{Start=Yes},OVAgent{LogLevel=Info},Root{LogLevel=Debug}"}));

    // The same agent section again: no parse, no send.
    overlay_->on_server_config(39, config({{"LogLevel", {"Info"}}}));
    EXPECT_EQ(server_.take(), (calls_t{}));
    // A component the tables do not list leaves the awaited set all the same.
    overlay_->set_managed_sections([] {
        // Setting a new list starts a fresh round of requests, so both 39 and the listed section's
        // code, 1201, are awaited afterwards.
        zl::StringList list;
        list.add_item("LinuxSkarn");
        return list;
    }());
    server_.take();
    overlay_->on_server_config(39, config({{"LogLevel", {"Info"}}}));
    EXPECT_EQ(server_.take(), (calls_t{"parse_ini "})); // 39 is awaited again
    overlay_->on_ini_parsed(ok(), lex("Root{LogLevel=Debug}"));
    EXPECT_EQ(server_.take(), (calls_t{}));     // 1201 is still awaited
    // The overlay sees this change to the table at once. The reply for 1201 then ends the wait,
    // but its Start=No is not stored, so the send still carries the earlier Start=Yes.
    traits_.table.erase(traits_.table.begin()); // 1201 no longer listed
    overlay_->on_server_config(1201, config({{"Start", {"No"}}}));
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxSkarn{Start=Yes},OVAgent{LogLevel=Info},Root{LogLevel=Debug}"}));
}

TEST_F(Overlay, ManagedSections)
{
    connect_and_settle();
    zl::StringList list;
    // Covers three outcomes: LinuxSkarn and Lattor have codes (1201 and 1052), Nope has no
    // application, and ICAPD has an application but no code. The last two are logged and add
    // neither a request nor a wait.
    for (const char* name : {"LinuxSkarn", "Nope", "ICAPD", "Lattor"})
        list.add_item(name);
    overlay_->set_managed_sections(list);
    EXPECT_EQ(server_.take(),
              (calls_t{"get_config 145", "get_config 30", "get_config 39", "get_config 1201", "get_config 1052"}));
    EXPECT_EQ(overlay_->awaited(), (std::set<std::uint32_t>{39, 1052, 1201}));
    EXPECT_TRUE(log_->contains("No application for managed section: Nope"));
    EXPECT_TRUE(log_->contains("No component ID for managed section: ICAPD"));
    // The same list again asks for nothing.
    overlay_->set_managed_sections(list);
    EXPECT_EQ(server_.take(), (calls_t{}));
    // Going offline stops the waiting and sends.
    overlay_->on_disconnected();
    EXPECT_TRUE(
        log_->contains("Send server config [Offline]: Stop waiting for [AgentZelvor, Lattor, LinuxSkarn] configs"))
        << log_->text();
    EXPECT_TRUE(overlay_->awaited().empty());
    // The map is empty because no section with options has arrived; going offline sends what is
    // there instead of dropping the pending send.
    EXPECT_EQ(server_.take(), (calls_t{"send "}));
}

TEST_F(Overlay, LaterLayersWinValueByValue)
{
    // user < server < patches < ini
    overlay_->on_user_config(lex("LinuxSkarn{Log=u,LogLevel=u,Mode=u,Start=u}"), rights());
    overlay_->on_server_config(1201, config({{"LogLevel", {"s"}}, {"Mode", {"s"}}, {"Start", {"s"}}}));
    overlay_->set_patches(lex("LinuxSkarn{Mode=p,Start=p}"));
    overlay_->on_server_config(39, config({{"zelvor.ini", {"[LinuxSkarn]"}}}));
    overlay_->on_ini_parsed(ok(), lex("LinuxSkarn{Start=i}"));
    const auto calls = server_.take();
    // back() on an empty vector is undefined behaviour, so the test has to stop here if nothing
    // was recorded. Several sends happen on the way and the last one shows the full merge.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "send LinuxSkarn{Log=u,LogLevel=s,Mode=p,Start=i}");
    // The server's values left the user layer as key-only options.
    EXPECT_EQ(text(overlay_->layers().state().user_maps()), "LinuxSkarn{Log=u,LogLevel,Mode,Start}");

    // A key-only section from the server clears that section's server data.
    overlay_->on_server_config(1201, config({{"Nope", {"1"}}}));
    // LogLevel disappears instead of falling back to u: the user's value was stripped when the
    // server first supplied one. Mode and Start survive because the patches and the ini hold their
    // own values.
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxSkarn{Log=u,Mode=p,Start=i}"}));
    // Key-only patches remove earlier patch values.
    overlay_->set_patches(lex("LinuxSkarn{Mode}"));
    // With Mode=p removed no lower layer has a value for Mode, so the option is gone from the
    // result.
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxSkarn{Log=u,Start=i}"}));
}

TEST_F(Overlay, IniThatCannotBeParsed)
{
    overlay_->on_server_config(39, config({{"zelvor.ini", {"broken"}}}));
    EXPECT_EQ(server_.take(), (calls_t{"parse_ini broken"}));
    zl::Error error;
    error.set_code(zl::EC_INVALID_OPTION_VALUE);
    error.set_what("line 1");
    // The map passed with a failed result must be ignored: X=1 does not appear in the send below.
    overlay_->on_ini_parsed(error, lex("X=1"));
    EXPECT_TRUE(log_->contains("4|Cannot parse zelvor.ini: line 1"));
    EXPECT_TRUE(log_->contains("4|zelvor.ini rejected"));
    EXPECT_EQ(server_.take(), (calls_t{"send "}));
    // A rejected ini still leaves an ini layer, an empty one, so the failure counts as processed
    // and does not block sending.
    EXPECT_TRUE(overlay_->layers().state().has_ini_maps());
}

TEST_F(Overlay, UserChangesFilteredByRights)
{
    // One filter case: the rights in text form, the mesh mode, the user's map, and what must
    // remain of it.
    struct row_t {
        std::string rights;
        bool mesh_master;
        std::string input;
        std::string kept;
    };
    // With no rights named, switching on is refused and switching off allowed: Start=Yes goes,
    // Start=No stays, and Start=x passes as neither. A false setup right drops the whole section
    // even when starting is allowed. Lattor is kept just in mesh master mode, where an empty
    // ListenAddress or EngineChannel=Off counts as stopping. Repeated sections are judged
    // separately, so one may stay while its twin goes.
    const std::vector<row_t> rows = {
        {"", false, "LinuxGUI{X=1},LinuxFirewall{OutputDivertEnable=No},LinuxFirewall{OutputDivertEnable=Yes}",
         "LinuxGUI{X=1},LinuxFirewall{OutputDivertEnable=No}"},
        {"start_gate: true", false, "LinuxFirewall{OutputDivertEnable=Yes}", "LinuxFirewall{OutputDivertEnable=Yes}"},
        {"stop_gate: false", false, "LinuxFirewall{OutputDivertEnable=No},LinuxFirewall{X=1}", "LinuxFirewall{X=1}"},
        {"setup_scanner: false", false, "LinuxGUI{X=1}", ""},
        {"", false, "LinuxSkarn{Start=Yes},LinuxSkarn{Start=No},LinuxSkarn{Start=x}",
         "LinuxSkarn{Start=No},LinuxSkarn{Start=x}"},
        {"start_skarn: true stop_skarn: false", false, "LinuxSkarn{Start=Yes},LinuxSkarn{Start=No}",
         "LinuxSkarn{Start=Yes}"},
        {"setup_skarn: false start_skarn: true", false, "LinuxSkarn{Start=Yes}", ""},
        {"", false, "NotASection{X=1},LinuxGUI=1,LinuxGUI{},Root{X=1},Vorrel{X=1}", ""},
        {"", false, "Lattor{ListenAddress=x}", ""},
        {"", true, "Lattor{ListenAddress=x}", "Lattor{ListenAddress=x}"},
        {"stop_lattor: false", true, "Lattor{ListenAddress=},Lattor{EngineChannel=Off},Lattor{UrlChannel=On}",
         "Lattor{UrlChannel=On}"},
        {"setup_lattor: false", true, "Lattor{UrlChannel=On}", ""},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since all rows share one expectation.
        SCOPED_TRACE(row.rights + " " + row.input);
        configure(row.mesh_master);
        EXPECT_EQ(text(overlay_->filter_user_config(lex(row.input), rights(row.rights))), row.kept);
    }
    EXPECT_TRUE(log_->contains("Skip empty user's LinuxGUI config"));
    EXPECT_TRUE(log_->contains("Skip user's LinuxSkarn config: Permission denied"));
    // An unknown section is dropped without a log line, unlike an empty or forbidden one.
    EXPECT_FALSE(log_->contains("NotASection"));
}

TEST_F(Overlay, LocalChangesGoToTheServerWhileOnline)
{
    connect_and_settle();
    // The start right is needed for Start=Yes to pass the filter. Vorrel is filtered out, so it
    // produces no difference.
    overlay_->on_user_config(lex("LinuxSkarn{Start=Yes,ScanTimeout=1m},LinuxGUI{ScanTimeout=5s},Vorrel{Log=x}"),
                             rights("start_skarn: true"));
    // Differences in ascending code order, each followed by a request; the send waits.
    EXPECT_EQ(server_.take(),
              (calls_t{"diff 1200 :ScanTimeout=5", "get_config 1200", "diff 1201 :ScanTimeout=60;Start=Yes",
                       "get_config 1201"}));
    EXPECT_EQ(overlay_->awaited(), (std::set<std::uint32_t>{1200, 1201}));
    overlay_->set_station_id("st-9");
    overlay_->on_server_config(1200, config({{"ScanTimeout", {"5s"}}}));
    // 1200 has answered but 1201 is still awaited, so nothing is sent until the second reply.
    EXPECT_EQ(server_.take(), (calls_t{}));
    overlay_->on_server_config(1201, config({{"Start", {"Yes"}}, {"ScanTimeout", {"1m"}}}));
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxSkarn{ScanTimeout=1m,Start=Yes},LinuxGUI{ScanTimeout=5s}"}));

    // Reconnecting to the same server pushes the stored user layer before asking for everything.
    overlay_->on_user_config(lex("LinuxGUI{AutoApplying=Yes}"), rights());
    // The reply lacks AutoApplying, so that value stays in the user layer and is what the
    // reconnection pushes again.
    overlay_->on_server_config(1200, config({{"ScanTimeout", {"5s"}}})); // the server has not taken it
    server_.take();
    overlay_->on_disconnected();
    server_.take();
    overlay_->on_connected("srv");
    EXPECT_EQ(server_.take(),
              (calls_t{"diff 1200 st-9:AutoApplying=Yes", "get_config 1200", "get_config 145", "get_config 30",
                       "get_config 39", "get_rights", "get_schedule"}));
    // 1200 was requested after the push, yet it is not awaited: connecting leaves 39 as the sole
    // section to wait for.
    EXPECT_EQ(overlay_->awaited(), (std::set<std::uint32_t>{39}));
    // Connected again without a disconnection: nothing.
    overlay_->on_connected("srv");
    EXPECT_EQ(server_.take(), (calls_t{}));
}

TEST_F(Overlay, ChangesTheServerCannotTakeStayLocal)
{
    connect_and_settle();
    // Without a code for LinuxGUI there is nothing to address a difference to.
    traits_.table.erase(traits_.table.begin() + 2); // LinuxGUI no longer listed
    overlay_->on_user_config(lex("LinuxGUI{AutoApplying=Yes}"), rights());
    EXPECT_TRUE(log_->contains("4|Cannot send local configuration changes: app")) << log_->text();
    // No request was made, so nothing is awaited and the change takes effect locally at once.
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxGUI{AutoApplying=Yes}"}));
    EXPECT_EQ(text(overlay_->layers().state().user_maps()), "LinuxGUI{AutoApplying=Yes}");
}

TEST_F(Overlay, AnotherServerDropsAllButThePatches)
{
    connect_and_settle("one");
    overlay_->set_patches(lex("Root{UseMesh=no}"));
    // No reply for this section follows, so the value is still an unconfirmed user change when the
    // server changes.
    overlay_->on_user_config(lex("LinuxGUI{AutoApplying=Yes}"), rights());
    overlay_->on_disconnected();
    server_.take();
    // The differing name alone decides this; local changes meant for "one" must not reach "two".
    overlay_->on_connected("two");
    // Nothing is pushed; the layers of the first server are gone.
    EXPECT_EQ(server_.take(),
              (calls_t{"get_config 145", "get_config 30", "get_config 39", "get_rights", "get_schedule"}));
    const auto& s = overlay_->layers().state();
    EXPECT_EQ(s.server(), "two");
    EXPECT_FALSE(s.has_user_maps() || s.has_ov_maps() || s.has_ini_maps() || s.has_raw_ini_maps());
    EXPECT_EQ(text(s.ovagent_config_patches()), "Root{UseMesh=no}");
}

TEST_F(Overlay, MeshSectionOnlyEndsItsWait)
{
    overlay_->on_connected("srv");
    overlay_->on_server_config(39, config({}));
    server_.take();
    overlay_->on_server_config(156, config({{"MeshEnabled", {"1"}}}));
    EXPECT_EQ(server_.take(), (calls_t{})); // still waiting for the ini
    overlay_->on_ini_parsed(ok(), zl::LexMap());
    // MeshEnabled is missing from the empty send, which shows that section 156 is not stored as a
    // layer.
    EXPECT_EQ(server_.take(), (calls_t{"send "}));
}

TEST_F(Overlay, ResetOfTheCacheDropsTheLayers)
{
    connect_and_settle("srv");
    overlay_->on_server_config(1201, config({{"Start", {"Yes"}}}));
    overlay_->on_disconnected();
    server_.take();
    agent_->cache_manager().store().reset(); // the daemon's disconnection request
    // Start=Yes is absent from the next send, so the overlay works on the cache's current state
    // and not on a copy of its own.
    overlay_->set_patches(lex("Root{UseMesh=no}"));
    EXPECT_EQ(server_.take(), (calls_t{"send Root{UseMesh=no}"}));
    EXPECT_FALSE(agent_->cache_manager().store().state()->overlay_state().has_server());
}

TEST_F(Overlay, LayersSurviveARestart)
{
    connect_and_settle("srv");
    overlay_->on_server_config(1201, config({{"Start", {"Yes"}}}));
    overlay_->set_patches(lex("Root{UseMesh=no}"));
    server_.take();
    // Taken before the overlay and agent are destroyed; the bytes are compared with what the new
    // agent loads from the same directory.
    const std::string before = overlay_->layers().state().SerializeAsString();
    overlay_.reset();
    agent_.reset();

    // A new agent reads the file.
    agent_ = ov_inventory_t::create(io_);
    configure(false);
    overlay_ = std::make_unique<ov::conf::overlay_t>(owner_, agent_->cache_manager(), traits_, agent_->mesh_manager());
    EXPECT_EQ(overlay_->layers().state().SerializeAsString(), before);
    overlay_->on_disconnected(); // offline already: nothing
    // An empty patch map still triggers a send but removes nothing: UseMesh=no stays, since
    // removal needs a key-only entry.
    overlay_->set_patches(zl::LexMap());
    EXPECT_EQ(server_.take(), (calls_t{"send LinuxSkarn{Start=Yes},Root{UseMesh=no}"}));
    // Same server: the layers stay.
    overlay_->on_connected("srv");
    // The server name was restored with the layers, so "srv" is recognised as the same server and
    // nothing is dropped.
    EXPECT_TRUE(overlay_->layers().state().has_ov_maps());
}

} // namespace
