// The configuration manager inside the agent object, over a socket pair whose other end plays
// the configuration daemon; the server connection's signals stand in for the server.
#include <ov/conf/manager.hpp>

#include "conf_test_support.hpp"
#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>
#include <test_support/agent_fakes.hpp>

#include <ov/cache/manager.hpp>

#include <setrond_ovagent_ipc.pb.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using conf_test::config;
using conf_test::lex;
using conf_test::text;
using calls_t = std::vector<std::string>;
using agent_message_t = zl::OVAgent2SetrondMessage;

// Checks the patch and rights conversions on their own with tables, then the manager inside a
// running agent. In the fixture tests, server events are raised on the connection object, requests
// are read from a recording server, and messages to the configuration daemon are read from the
// other end of a socket pair. The order of calls within a test matters, since the stored rights,
// layers and awaited codes carry over from one step to the next.
TEST(MeshPatch, UplinkAddresses)
{
    auto log = conf_test::capture_log();
    struct row_t {
        bool use_mesh;
        std::string uplink;
        std::string patch_or_error;
        std::string warning;
    };
    // The shared end of the rows without a port: DiscoveryResponderPort appears as a bare key,
    // with no value.
    const std::string no_port = ",DiscoveryResponderPort,IdleTimeLimit=None}";
    // A row's third column holds either the patch as text or the exception's message. The "3|"
    // before a warning is its log level. The last row shows that an unusable address is accepted
    // when the mesh is off, because it is not parsed then.
    const std::vector<row_t> rows = {
        {true, "tcp://10.0.0.1:7000",
         "Root{UseMesh=yes},Lattor{EngineUplink=10.0.0.1:7000,UrlUplink=10.0.0.1:7000" + no_port, ""},
        {true, "udp://10.0.0.1:7000",
         "Root{UseMesh=yes},Lattor{EngineUplink=Discover,UrlUplink=Discover,DiscoveryResponderPort=7000,"
         "IdleTimeLimit=None}",
         "3|Ignoring an IP address in the MeshUplinkAddress \"udp://10.0.0.1:7000\""},
        {true, "udp://:7000",
         "Root{UseMesh=yes},Lattor{EngineUplink=Discover,UrlUplink=Discover,DiscoveryResponderPort=7000,"
         "IdleTimeLimit=None}",
         ""},
        {true, "udp://[::1]:7000",
         "Root{UseMesh=yes},Lattor{EngineUplink=Discover,UrlUplink=Discover,DiscoveryResponderPort=7000,"
         "IdleTimeLimit=None}",
         "3|Ignoring an IPv6 address in the MeshUplinkAddress \"udp://[::1]:7000\""},
        {true, "udp://[::1", "invalid IPv6 address", ""},
        {true, "udp://7000", "address must be written in the following format: \"<ip>:<port>\"", ""},
        {true, "udp://a:b:c", "address must be written in the following format: \"<ip>:<port>\"", ""},
        {true, "srv://_mesh", "Root{UseMesh=yes},Lattor{EngineUplink=dns:_mesh,UrlUplink=dns:_mesh" + no_port, ""},
        {true, "srv://_mesh@zone",
         "Root{UseMesh=yes},Lattor{EngineUplink=dns:_mesh:zone,UrlUplink=dns:_mesh:zone" + no_port, ""},
        {true, "srv://a@b@c", "too many '@' symbols", ""},
        {true, "abc", "bad uplink address", ""},
        {true, "TCP://x", "bad uplink address", ""},
        {false, "abc", "Root{UseMesh=no},Lattor{EngineUplink=,UrlUplink=,DiscoveryResponderPort,IdleTimeLimit}", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uplink);
        // Without this, a warning from an earlier row would break the rows that expect none and
        // could satisfy a row that expects one.
        log->clear();
        std::string result;
        try {
            result = text(ov::conf::make_mesh_patch(row.use_mesh, row.uplink));
        } catch (const std::runtime_error& e) {
            result = e.what();
        }
        EXPECT_EQ(result, row.patch_or_error);
        if (row.warning.empty()) {
            EXPECT_FALSE(log->contains("Ignoring")) << log->text();
        } else {
            EXPECT_TRUE(log->contains(row.warning)) << log->text();
        }
    }
}

// Each right is sent alone and looked up by field name through reflection, so a number wired to
// the wrong setter shows up as a wrong or missing field.
TEST(RightsMap, NumbersSetTheFieldsOfTheirAction)
{
    // Every mapped number switches its field away from the schema's default.
    struct row_t {
        std::uint64_t number;
        const char* field;
    };
    const std::vector<row_t> rows = {
        {47, "start_scanner"},       {48, "setup_scanner"},       {50, "start_skarn"},         {51, "setup_skarn"},
        {52, "stop_skarn"},          {102, "start_gate"},         {101, "setup_gate"},         {103, "stop_gate"},
        {113, "start_smb_skarn"},    {116, "start_nss"},          {110, "start_icapd"},        {95, "start_lotus"},
        {105, "use_lotus_antispam"}, {93, "start_kerio_control"}, {94, "start_kerio_connect"}, {129, "start_lattor"},
        {131, "setup_lattor"},       {130, "stop_lattor"},        {15, "use_mobile_mode"},
    };
    const zl::Rights defaults;
    const auto* descriptor = defaults.GetDescriptor();
    const auto* reflection = defaults.GetReflection();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        const auto* field = descriptor->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        // The value sent is the opposite of the default, as a value equal to it would not prove
        // that the setter ran. A field that defaults to false gets 7, which also shows that any
        // number other than 0 means true.
        const bool flipped = !reflection->GetBool(defaults, field);
        const zl::Rights rights = ov::conf::rights_from_map({{row.number, flipped ? 7u : 0u}});
        EXPECT_TRUE(reflection->HasField(rights, field));
        EXPECT_EQ(reflection->GetBool(rights, field), flipped);
        std::vector<const google::protobuf::FieldDescriptor*> set;
        reflection->ListFields(rights, &set);
        // Exactly one field may be set; a second would mean that the number also reaches another
        // right.
        EXPECT_EQ(set.size(), 1u);
    }
    // Numbers of other systems' rights, and the empty list, leave every default.
    EXPECT_EQ(ov::conf::rights_from_map({{1, 1}, {49, 1}, {12, 0}, {147, 1}}).ByteSizeLong(), 0u);
    // A size of zero means that no field was set explicitly, which is stricter than comparing
    // values with the defaults.
    EXPECT_EQ(ov::conf::rights_from_map({}).ByteSizeLong(), 0u);
}

// Sets up an agent with LinuxSkarn as its one managed section, which is why code 61 appears among
// the requests below. The helpers send a user's configuration as the daemon would and read back
// what was stored or requested.
class Manager : public agent_link_fixture_t {
protected:
    void SetUp() override
    {
        agent_link_fixture_t::SetUp();
        configure([](zl::OVAgentConfig& settings) { settings.mutable_managed_sections()->add_item("LinuxSkarn"); });
        // The log is captured after configure, because a configuration pass installs its own sink
        // and would replace this one.
        log_ = conf_test::capture_log();
        received_.clear();
    }

    void put_config(const std::string& map)
    {
        zl::Setrond2OVAgentMessage message;
        message.set_tag(zl::Setrond2OVAgentMessage::PUT_OV_CONFIG_REQUEST);
        *message.mutable_lexmap() = lex(map);
        send(message);
    }

    // Reads the store file as raw bytes, which is enough to tell whether a save took place, since
    // each save changes them.
    std::string store_bytes()
    {
        std::ifstream in(dir_ + "/store", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The configuration requests written to the server since the last call.
    calls_t requests() { return server_.take({"GETCONFIG", "GETRIGHTS", "GETMYSCHEDULE"}); }

    test_support::recording_server_t server_;
    std::shared_ptr<conf_test::memory_log_t> log_;
};

TEST_F(Manager, RightsGoToTheDaemonAndAreStoredWhenNew)
{
    auto& connection = agent_->server_connection();
    // Number 15 is use_mobile_mode and 50 is start_skarn, so one call checks both the separate
    // mobile_mode field and the nested rights.
    connection.on_rights({{15, 1}, {50, 1}});
    auto note = expect(agent_message_t::OV_RIGHTS_NOTIFICATION);
    EXPECT_TRUE(note.rights().start_skarn());
    const auto* state = agent_->cache_manager().store().state();
    ASSERT_TRUE(state->has_rights());
    EXPECT_EQ(state->rights().version(), 1u);
    EXPECT_TRUE(state->rights().mobile_mode());
    EXPECT_TRUE(state->rights().rights().start_skarn());

    // The same rights again: still sent, not saved (every save seals with a new nonce).
    const std::string saved = store_bytes();
    // The same rights in another order give an equal record, because they are looked up by number.
    connection.on_rights({{50, 1}, {15, 1}});
    expect(agent_message_t::OV_RIGHTS_NOTIFICATION);
    EXPECT_EQ(store_bytes(), saved);
    // Leaving out number 15 puts mobile mode back to its default, so the record differs and has to
    // be saved.
    connection.on_rights({{50, 1}});
    expect(agent_message_t::OV_RIGHTS_NOTIFICATION);
    EXPECT_NE(store_bytes(), saved);
    EXPECT_FALSE(agent_->cache_manager().store().state()->rights().mobile_mode());
}

TEST_F(Manager, BeforeAnyRightsTheDefaultRightsApply)
{
    // No rights stored: the schema's defaults let the scanner be set up but not the file
    // monitor be started.
    put_config("LinuxGUI{AutoApplying=Yes}LinuxSkarn{Start=Yes}");
    auto note = expect(agent_message_t::OV_CONFIG_NOTIFICATION);
    // Only the permitted section comes through; the refused one is missing altogether rather than
    // sent without its Start value.
    EXPECT_EQ(text(note.lexmap()), "LinuxGUI{AutoApplying=Yes}");
    EXPECT_TRUE(log_->contains("Skip user's LinuxSkarn config: Permission denied"));
    // Before any connection the managed sections are not handed over: nothing is requested.
    EXPECT_EQ(requests(), (calls_t{}));

    // This sets start_skarn alone. Start=Yes also needs setup_skarn, which here comes from the
    // schema's default.
    agent_->server_connection().on_rights({{50, 1}});
    expect(agent_message_t::OV_RIGHTS_NOTIFICATION);
    put_config("LinuxSkarn{Start=Yes}");
    note = expect(agent_message_t::OV_CONFIG_NOTIFICATION);
    // Searches for the section instead of comparing the whole text, as LinuxGUI from the first
    // step is still in the user layer.
    EXPECT_NE(text(note.lexmap()).find("LinuxSkarn{Start=Yes}"), std::string::npos);
}

TEST_F(Manager, FirstConnectionRequestsTwice)
{
    agent_->server_connection().connected();
    // The first five requests come from the overlay's own on_connected, when it has no managed
    // sections yet. The last four follow when the manager hands over the list, which adds 61;
    // rights and schedule are not asked for again.
    EXPECT_EQ(requests(),
              (calls_t{"GETCONFIG 145", "GETCONFIG 30", "GETCONFIG 39", "GETRIGHTS", "GETMYSCHEDULE", "GETCONFIG 145",
                       "GETCONFIG 30", "GETCONFIG 39", "GETCONFIG 61"}));
    // Codes 145 and 30 were requested but are not awaited, since their replies stay with the
    // manager.
    EXPECT_EQ(agent_->conf_manager().overlay().awaited(), (std::set<std::uint32_t>{39, 61}));
    EXPECT_TRUE(agent_->conf_manager().overlay().online());
    // The primary group changed: everything again.
    agent_->server_connection().primary_group_changed();
    // Four configurations (145, 30, 39 and 61), the rights and the schedule.
    EXPECT_EQ(requests().size(), 6u);
    agent_->server_connection().disconnected();
    EXPECT_FALSE(agent_->conf_manager().overlay().online());
}

TEST_F(Manager, EnterpriseSectionsNeverReachTheOverlay)
{
    auto& connection = agent_->server_connection();
    connection.connected();
    // Discards the requests made on connecting.
    requests();
    connection.on_component_config(0, 145, config({}));
    EXPECT_TRUE(log_->contains("Ignore empty configuration for enterprise network"));
    connection.on_component_config(0, 30, config({{"Discovery", {"NONE"}}}));
    EXPECT_TRUE(log_->contains("Starting reconfiguration with new enterprise agent configuration"));
    log_ = conf_test::capture_log(); // the configuration pass installed the settings' sink
    // Neither reply changed the set of awaited codes, so both sections stopped at the manager.
    EXPECT_EQ(agent_->conf_manager().overlay().awaited(), (std::set<std::uint32_t>{39, 61}));
    EXPECT_FALSE(agent_->cache_manager().store().state()->overlay_state().has_ov_maps());

    // The mesh section without its keys: both logged, the mesh manager still called.
    connection.on_component_config(0, 156, config({}));
    EXPECT_TRUE(log_->contains("4|Unable to parse MeshEnabled"));
    EXPECT_TRUE(log_->contains("4|Unable to parse MeshUplinkAddress"));

    // The agent section reconfigures the agent and reaches the overlay: the ini goes to the daemon.
    connection.on_component_config(0, 39, config({{"zelvor.ini", {"[Root]"}}}));
    EXPECT_TRUE(log_->contains("Starting reconfiguration with new enterprise unix agent configuration"));
    // The section's text is passed to the daemon unparsed; the overlay waits for the daemon's
    // answer before it uses it.
    EXPECT_EQ(expect(agent_message_t::PARSE_INI_REQUEST).ini(), "[Root]");
}

TEST_F(Manager, MeshSettingsBecomePatches)
{
    auto& manager = agent_->conf_manager();
    // The agent has not connected, so the overlay is offline and sends the merged result at once
    // instead of waiting for sections.
    manager.overlay_set_mesh_config(true, "srv://_mesh@zone");
    auto note = expect(agent_message_t::OV_CONFIG_NOTIFICATION);
    // DiscoveryResponderPort is in the patch as a bare key, yet it is missing here: a key without
    // a value adds nothing to the merged result.
    EXPECT_EQ(text(note.lexmap()),
              "Root{UseMesh=yes},Lattor{EngineUplink=dns:_mesh:zone,UrlUplink=dns:_mesh:zone,"
              "IdleTimeLimit=None}");
    // Key-only options remove earlier patch values.
    manager.overlay_set_mesh_config(false, "");
    note = expect(agent_message_t::OV_CONFIG_NOTIFICATION);
    // IdleTimeLimit=None from the first call is gone, while the two uplinks remain with empty
    // values.
    EXPECT_EQ(text(note.lexmap()), "Root{UseMesh=no},Lattor{EngineUplink=,UrlUplink=}");
    // An address that cannot be used changes nothing.
    manager.overlay_set_mesh_config(true, "abc");
    EXPECT_TRUE(log_->contains("4|Cannot apply Lattor configuration: bad uplink address"));
    // Runs the handlers that are ready, so a notification sent by mistake would have arrived
    // before the next check.
    io_.poll();
    EXPECT_TRUE(take(agent_message_t::OV_CONFIG_NOTIFICATION).empty());
    // The stored patches are still those of the second call, and the bare keys are kept in the
    // store even though they are not sent.
    EXPECT_EQ(text(agent_->cache_manager().store().state()->overlay_state().ovagent_config_patches()),
              "Root{UseMesh=no},Lattor{EngineUplink=,UrlUplink=,DiscoveryResponderPort,IdleTimeLimit}");
}

TEST_F(Manager, ConfigurationPassRemovesTheOldDataBank)
{
    const std::string old_file = dir_ + "/data-bank";
    std::ofstream(old_file) << "old";
    // A configuration pass calls the manager's configure, which removes the entry from the cache
    // directory.
    agent_->apply_configuration();
    EXPECT_FALSE(std::filesystem::exists(old_file));
}

} // namespace
