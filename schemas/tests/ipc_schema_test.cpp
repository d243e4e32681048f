// The component records and the three local protocols; interoperability of our bytes with
// protoc and with the Python protobuf runtime.
#include <gtest/gtest.h>
#include <test_support/temp_dir.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "generic_appinfo.pb.h"
#include "lattor_appinfo.pb.h"
#include "lotus_appinfo.pb.h"
#include "ovagent_appinfo.pb.h"
#include "ovagent_client_ipc.pb.h"
#include "ovagent_config.pb.h"
#include "quarrox_appstat.pb.h"
#include "quarrox_client_ipc.pb.h"
#include "root_appinfo.pb.h"
#include "schema_test_util.hpp"
#include "session_appinfo.pb.h"
#include "setrond_ovagent_ipc.pb.h"
#include "tellmarn_appstat.pb.h"
#include "vr_appinfo.pb.h"
#include "vr_appstat.pb.h"

namespace {

using schema_test::hex;
using schema_test::lex;
using schema_test::to_hex;
namespace fs = std::filesystem;

// An extension's number equals the component number stored in a record's app field, so the one can
// be derived from the other. For example, APP_OVAGENT is 5, and both zl.ovagent_info on AppInfo
// and zl.ovagent_config on AppConfig use 5. The same number can serve several records because each
// extendee has its own number space.
TEST(ComponentSchemas, ExtensionNumbersFollowTheComponent)
{
    struct Case {
        const char* name;
        int number;
        const char* extendee;
        int component;
    };
    const Case cases[] = {
        {"zl.root_info", zl::root_info.number(), "zl.AppInfo", zl::APP_SETROND},
        {"zl.vr_info", zl::vr_info.number(), "zl.AppInfo", zl::APP_VORREL},
        {"zl.ovagent_info", zl::ovagent_info.number(), "zl.AppInfo", zl::APP_OVAGENT},
        {"zl.lattor_info", zl::lattor_info.number(), "zl.AppInfo", zl::APP_LATTOR},
        {"zl.lotus_info", zl::lotus_info.number(), "zl.AppInfo", zl::APP_LOTUS},
        {"zl.generic_info", zl::generic_info.number(), "zl.AppInfo", zl::APP_GENERIC},
        {"zl.session_info", zl::session_info.number(), "zl.AppInfo", zl::APP_LINUX_SESSION},
        {"zl.vr_stat", zl::vr_stat.number(), "zl.AppStat", zl::APP_VORREL},
        {"zl.quarrox_stat", zl::quarrox_stat.number(), "zl.AppStat", zl::APP_QUARROX},
        {"zl.tellmarn_appstat", zl::tellmarn_appstat.number(), "zl.AppStat", zl::APP_TELLMARN},
        {"zl.ovagent_config", zl::ovagent_config.number(), "zl.AppConfig", zl::APP_OVAGENT},
    };
    for (const auto& c : cases) {
        // The name lookup goes through the runtime descriptors, so the number is checked twice:
        // once as the generated constant and once as the registered extension reports it.
        const auto* ext = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(c.name);
        ASSERT_NE(ext, nullptr) << c.name;
        EXPECT_EQ(c.number, c.component) << c.name;
        EXPECT_EQ(ext->number(), c.component) << c.name;
        EXPECT_EQ(ext->containing_type()->full_name(), c.extendee) << c.name;
    }
}

TEST(ComponentSchemas, ExtensionTakesPartInInitialisation)
{
    zl::AppInfo info;
    info.set_app(zl::APP_VORREL);
    info.set_pid(1);
    EXPECT_TRUE(info.IsInitialized());
    // The record was complete with app and pid. A virus base with only a path lacks required
    // fields, and the completeness check follows extensions just as it follows ordinary
    // submessages.
    info.MutableExtension(zl::vr_info)->add_virus_base()->set_path("/var/lib/bases/a.vdb");
    EXPECT_FALSE(info.IsInitialized());
    zl::AppStat stat;
    stat.set_app(zl::APP_QUARROX);
    stat.set_pid(1);
    // MutableExtension() is called for its effect: it makes an empty quarrox_stat present, which
    // is enough for its required field to count as missing.
    stat.MutableExtension(zl::quarrox_stat);
    EXPECT_FALSE(stat.IsInitialized()); // clients is required
    // Extensions come first on the wire, before the base fields.
    zl::AppInfo agent;
    agent.set_app(zl::APP_OVAGENT);
    agent.set_pid(2);
    agent.MutableExtension(zl::ovagent_info)->set_config_mode(zl::CONFIG_MODE_FALLBACK);
    // 2a is 5 * 8 + 2, extension 5 with a length, and holds "50 01", field 10 with value 1. c0 3e
    // is 64 + 62 * 128 = 8000, field 1000 (app), and c8 3e is field 1001 (pid). Fields are written
    // by number, so component extensions with lower numbers precede these two.
    EXPECT_EQ(to_hex(agent.SerializeAsString()), "2a 02 50 01 c0 3e 05 c8 3e 02");
}

TEST(AgentSettingsSchema, OptionsAndRequiredLog)
{
    const auto& options = zl::OVAgentConfig::descriptor()->options();
    // The settings message carries its component number and section name as message options, so
    // they can be read from the descriptor without an instance.
    EXPECT_EQ(options.GetExtension(zl::app), 5);
    EXPECT_EQ(options.GetExtension(zl::ini_section), "OVAgent");
    EXPECT_EQ(zl::OVAgentConfig::descriptor()->FindFieldByName("fallback")->options().GetExtension(zl::hint),
              zl::HINT_NODIFF);
    EXPECT_EQ(lex(zl::MobileMode_descriptor(), 0), "On");
    zl::OVAgentConfig config;
    EXPECT_EQ(config.log_level(), zl::LOG_LEVEL_DEBUG);
    EXPECT_EQ(config.mobile_mode(), zl::ON);
    // This makes actual_log present but leaves its required type unset. A config that omits the
    // log altogether would not test the nested check.
    config.mutable_actual_log();
    zl::Setrond2OVAgentMessage m;
    m.set_tag(zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
    m.set_config_revision(1);
    *m.mutable_config() = config;
    zl::Setrond2OVAgentMessage parsed;
    // The sender must use the Partial call to produce these bytes at all. The receiver's ordinary
    // parse then refuses the whole message because of one field two levels down.
    EXPECT_FALSE(parsed.ParseFromString(m.SerializePartialAsString()));
    m.mutable_config()->mutable_actual_log()->set_type(zl::Log::STDERR);
    // The target of the failed parse can be reused, since ParseFromString() clears the message
    // before reading.
    EXPECT_TRUE(parsed.ParseFromString(m.SerializeAsString()));
}

TEST(AgentStatusSchema, OneofsAndErrors)
{
    zl::OVLog log;
    log.set_time(1);
    log.set_endpoint("srv");
    log.set_connecting(true);
    // connecting and paused_ms belong to one oneof, so the later setter replaces the earlier
    // state.
    log.set_paused_ms(5000);
    EXPECT_EQ(log.state_case(), zl::OVLog::kPausedMs);
    EXPECT_TRUE(log.IsInitialized());
    // Declaration order, not number order.
    const auto* d = zl::OVLog::descriptor();
    // field(i) takes a position in the declaration, not a field number. Code that walks the fields
    // by index depends on this order.
    EXPECT_EQ(d->field(2)->name(), "connecting");
    EXPECT_EQ(d->field(3)->name(), "connected_ok");
    EXPECT_EQ(lex(zl::OVError_descriptor(), 9), "Server requested reconnection");
    EXPECT_EQ(lex(zl::OVError_descriptor(), 8), "8");
    zl::OVAgentAppInfo info;
    EXPECT_FALSE(info.IsInitialized());
    info.set_config_mode(zl::CONFIG_MODE_SPECIFIED);
    // config_mode is an ordinary field outside the oneof called mode, so setting it completes the
    // record while the oneof stays empty.
    EXPECT_EQ(info.mode_case(), zl::OVAgentAppInfo::MODE_NOT_SET);
    EXPECT_TRUE(info.IsInitialized());
}

TEST(SetrondProtocol, TagsAndReservedField)
{
    zl::Setrond2OVAgentMessage m;
    // The tag is required, so an undeclared value, which goes to the unknown fields, leaves it
    // unset and fails the parse. 0x63 is 99, and 0x1a in the next check is 26.
    EXPECT_FALSE(m.ParseFromString(hex("08 63"))); // tag 99 is undeclared
    EXPECT_TRUE(m.ParseFromString(hex("08 1a")));  // DEVICE_EVENT_NOTIFICATION parses
    EXPECT_EQ(m.tag(), zl::Setrond2OVAgentMessage::DEVICE_EVENT_NOTIFICATION);
    EXPECT_EQ(zl::OVAgent2SetrondMessage::descriptor()->FindFieldByNumber(13), nullptr);
    // A reserved number makes protoc reject a new field that takes 13, so old bytes with that
    // number cannot be read as something else.
    EXPECT_TRUE(zl::OVAgent2SetrondMessage::descriptor()->IsReservedNumber(13));
    // An unset tag reads as GET_CONFIG_RESPONSE, a valid message kind. The tag should therefore be
    // trusted only after a successful parse or a has_tag() check.
    EXPECT_EQ(zl::Setrond2OVAgentMessage().tag(), zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
    // A statistics record without a required field refuses the whole notification.
    zl::Setrond2OVAgentMessage stat;
    stat.set_tag(zl::Setrond2OVAgentMessage::STAT_NOTIFICATION);
    auto* s = stat.add_stat();
    s->set_app(zl::APP_VORREL);
    s->set_pid(3);
    // The empty extension is what breaks the record: app and pid are already set, but vr_stat has
    // required fields of its own.
    s->MutableExtension(zl::vr_stat);
    EXPECT_FALSE(m.ParseFromString(stat.SerializePartialAsString()));
}

TEST(ClientProtocol, RequestsAndNotifications)
{
    ov::ClientMessage m;
    EXPECT_FALSE(m.ParseFromString(hex("08 08"))); // tag 8 is undeclared
    EXPECT_TRUE(m.ParseFromString(hex("08 0d")));
    EXPECT_EQ(m.tag(), ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
    // The message still holds the tag from the parse above, so the missing parts can only come
    // from the submessage. A uuid alone does not make a complete notification key.
    m.mutable_notification_gt()->set_uuid("u");
    EXPECT_FALSE(m.IsInitialized());
    // Clearing removes the incomplete submessage, so that the next refusal is caused by the
    // sorting entry alone.
    m.clear_notification_gt();
    m.add_sorting()->set_field(ov::NotificationSorting::SORT_SERVER);
    EXPECT_FALSE(m.IsInitialized());
    EXPECT_EQ(lex(ov::NotificationType_descriptor(), 7), "Security threat detected");
    EXPECT_EQ(lex(ov::NotificationType_descriptor(), 18), "");
    EXPECT_EQ(lex(ov::NotificationType_descriptor(), 65), "65");
    ov::ServerMessage s;
    s.set_tag(ov::ServerMessage::GET_SERVERS_RESPONSE);
    // This is 2^64 - 1, the largest serial. It shows that the field holds the full unsigned range;
    // a signed or 32-bit type would change the value.
    s.set_serial(18446744073709551615ull);
    ov::ServerMessage back;
    ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
    EXPECT_EQ(back.serial(), 18446744073709551615ull);
}

TEST(FileCheckProtocol, Defaults)
{
    qx::ScanRequest r;
    // An unset size limit reads as 2^64 - 1, so a comparison against it never cuts a file off by
    // size.
    EXPECT_EQ(r.max_size_to_scan(), 18446744073709551615ull);
    EXPECT_EQ(r.max_size_to_extract(), 18446744073709551615ull);
    EXPECT_EQ(r.packer_max_level(), 8u);
    EXPECT_EQ(r.archive_max_level(), 8u);
    EXPECT_EQ(r.mail_max_level(), 8u);
    EXPECT_EQ(r.container_max_level(), 8u);
    EXPECT_EQ(r.max_compression_ratio(), 500u);
    EXPECT_TRUE(r.heuristic_analysis());
    EXPECT_EQ(r.scan_timeout_ms(), 0u);
    EXPECT_EQ(r.origin(), zl::APP_SETROND);
    // Defaults do not satisfy required fields: every getter above returned a usable value, yet the
    // request cannot be sent as it stands.
    EXPECT_FALSE(r.IsInitialized());
    qx::FlowOptions f;
    // The same option names have different defaults here: a ScanRequest reads timeout 0 and
    // archive level 8, while FlowOptions and ProxyOptions read 30000 and 0. Copying only the
    // fields that are set from one to another would change the effective limits.
    EXPECT_EQ(f.scan_timeout_ms(), 30000u);
    EXPECT_EQ(f.archive_max_level(), 0u);
    qx::ProxyOptions p;
    EXPECT_EQ(p.scan_timeout_ms(), 30000u);
    EXPECT_EQ(p.archive_max_level(), 0u);
    qx::ActionSet a;
    EXPECT_EQ(a.on_known_virus(), zl::FILE_ACTION_REPORT);
    EXPECT_EQ(a.on_hacktools(), zl::FILE_ACTION_REPORT);
    EXPECT_EQ(qx::ScanInfoOptions::descriptor()->FindFieldByNumber(2), nullptr);
    qx::Handlers h;
    // The generated name ends in an underscore because delete is a C++ keyword. On the wire it is
    // plain field 3: 3 * 8 = 0x18.
    h.set_delete_(true);
    EXPECT_EQ(to_hex(h.SerializeAsString()), "18 01");
}

TEST(FileCheckProtocol, EnvelopeCompleteness)
{
    qx::ServerMessage m;
    m.set_tag(qx::ServerMessage::SCAN_INFO_NOTIFICATION);
    auto* info = m.add_info();
    info->set_task_id(1);
    EXPECT_FALSE(m.IsInitialized());
    info->set_state(qx::SCAN_STATE_FINISHED);
    EXPECT_TRUE(m.IsInitialized());
    // Completeness can be lost again: adding an optional result brings in its required
    // final_status, and the whole envelope is incomplete until that is set.
    info->mutable_result()->set_stop_time(1);
    EXPECT_FALSE(m.IsInitialized());
    info->mutable_result()->set_final_status(zl::EC_OK);
    EXPECT_TRUE(m.IsInitialized());
    qx::ServerMessage allow;
    // a2 01 is 34 + 128 = 162, field 20 with a length, holding the values 1 and 2. The output uses
    // a0 01 = 160, the varint form, before each value.
    ASSERT_TRUE(allow.ParseFromString(hex("08 01 a2 01 02 01 02")));
    ASSERT_EQ(allow.allow_size(), 2);
    EXPECT_EQ(to_hex(allow.SerializeAsString()), "08 01 a0 01 01 a0 01 02");
    qx::ClientMessage c;
    EXPECT_FALSE(c.ParseFromString(hex("08 06"))); // client tag 6 is undeclared
}

// --- interoperability with protoc and Python ---

class Interop : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is handed to another process. Writing to a name again replaces the old content.
    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A file that cannot be opened gives an empty string rather than an error. The messages read
    // this way have a required tag, so their parse then fails.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The environment assignment must stay at the front of the command, where the shell applies it
    // to this one process. Callers append the verb and its arguments after the script path.
    static std::string python()
    {
        return std::string("AGENT_SCHEMA_PYTHON_DIR=") + SCHEMA_TEST_PYTHON_DIR + " " + SCHEMA_TEST_PYTHON + " " +
            SCHEMA_TEST_SOURCE_DIR + "/tests/schema_interop.py";
    }
    std::string protoc_decode(const std::string& type, const std::string& file, int& status)
    {
        // The cd makes both -I. and the *.proto pattern resolve in the schema directory, so the
        // input file must be given by an absolute path. The shell expands the pattern, which hands
        // protoc every schema there, including those that declare extensions. Errors are dropped
        // to keep the output comparable with DebugString().
        return schema_test::run(std::string("cd ") + SCHEMA_TEST_SOURCE_DIR + " && " + SCHEMA_TEST_PROTOC +
                                    " -I. --decode=" + type + " *.proto < " + file + " 2>/dev/null",
                                status);
    }
    std::string python_decode(const std::string& type, const std::string& file, int& status)
    {
        // Error output is joined to the text so that a failed assertion shows the script's
        // message. The exact comparison in the decode test therefore also requires the script to
        // print no warnings.
        return schema_test::run(python() + " decode " + type + " " + file + " 2>&1", status);
    }
    std::string python_encode(const std::string& sample)
    {
        const std::string path = (dir_ / (sample + ".bin")).string();
        int status = 0;
        const std::string out = schema_test::run(python() + " encode " + sample + " " + path + " 2>&1", status);
        // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
        // After a failure the function carries on and returns whatever the file holds.
        EXPECT_EQ(status, 0) << out;
        return read(path);
    }

    // tmp_ must stay declared before dir_, because members are initialised in declaration order
    // and dir_ takes its path from tmp_. GoogleTest builds a new fixture for each test.
    test_support::temp_dir_t tmp_{"schema-interop"};
    fs::path dir_{tmp_.path()};
};

// Builds one complete message with extensions at two depths: three records at the top, and a
// fourth inside the session's fork that carries an extension of its own. It also includes binary
// strings, so the decoders have to agree on nesting and escaping as well as on plain fields.
zl::Setrond2OVAgentMessage sample_appinfo_notification()
{
    zl::Setrond2OVAgentMessage m;
    m.set_tag(zl::Setrond2OVAgentMessage::APPINFO_NOTIFICATION);
    auto* engine = m.add_appinfo();
    engine->set_app(zl::APP_VORREL);
    engine->set_pid(1200);
    engine->set_switch_on_time(1700000000);
    auto* vr = engine->MutableExtension(zl::vr_info);
    vr->set_core_engine_version("7.12.3");
    // The length is given explicitly because the data contains a zero byte. Built from the literal
    // alone, the string would stop after two bytes.
    vr->set_core_fingerprint(std::string("\x0a\xff\x00", 3));
    auto* base = vr->add_virus_base();
    base->set_path("/var/lib/bases/main.vdb");
    base->set_virus_records(4242);
    base->set_version(7);
    base->set_timestamp(1700000040);
    base->set_md5(std::string(16, '\x11'));
    base->set_load_result(zl::EC_OK);
    auto* session = m.add_appinfo();
    session->set_app(zl::APP_LINUX_SESSION);
    session->set_pid(1300);
    auto* fork = session->MutableExtension(zl::session_info)->add_fork();
    fork->set_pid(1301);
    fork->set_security_context("unconfined");
    auto* inner = fork->add_appinfo();
    inner->set_app(zl::APP_GENERIC);
    inner->set_pid(1302);
    inner->MutableExtension(zl::generic_info)->set_exe_path("/opt/bin/gui");
    // MutableExtension() returns the existing submessage on a second call, so the path set just
    // before is kept.
    inner->MutableExtension(zl::generic_info)->set_uid(1000);
    auto* root = m.add_appinfo();
    root->set_app(zl::APP_SETROND);
    root->set_pid(1);
    auto* root_info = root->MutableExtension(zl::root_info);
    root_info->set_config_mode(zl::CONFIG_MODE_SPECIFIED);
    root_info->add_runlist(zl::APP_OVAGENT);
    auto* installed = root_info->add_installed_app();
    installed->set_app(zl::APP_QUARROX);
    installed->set_exe_path("/opt/bin/quarrox");
    installed->set_install_time(1600000000);
    installed->set_ini_section("Quarrox");
    // With a leading zero byte, the string would be empty without the explicit length of 2.
    installed->set_exe_md5(std::string("\x00\xab", 2));
    return m;
}

zl::OVAgent2SetrondMessage sample_my_info()
{
    zl::OVAgent2SetrondMessage m;
    m.set_tag(zl::OVAgent2SetrondMessage::MY_INFO_NOTIFICATION);
    m.set_config_revision(7);
    auto* info = m.mutable_info();
    info->set_accepted_by_server("ov.example:2193");
    info->set_config_mode(zl::CONFIG_MODE_FALLBACK);
    auto* log = info->add_log();
    log->set_time(1700000000);
    log->set_endpoint("ov.example:2193");
    log->set_error(zl::OV_SERVER_REQUESTED_RECONNECT);
    info->mutable_station()->set_id("station-1");
    info->mutable_station()->add_user_cert_id("c1");
    return m;
}

TEST_F(Interop, OurBytesDecodeWithProtocAndPython)
{
    const auto appinfo = sample_appinfo_notification();
    const auto my_info = sample_my_info();
    // Both samples are checked first, so that a later refusal by a decoder points to the encoding
    // and not to a forgotten required field.
    ASSERT_TRUE(appinfo.IsInitialized());
    ASSERT_TRUE(my_info.IsInitialized());
    struct Case {
        const google::protobuf::Message* message;
        const char* file;
    };
    // The cases hold pointers to the two local messages, which outlive the loop. Each message
    // supplies its own type name, so the bytes and the requested type cannot drift apart.
    for (const Case& c : {Case{&appinfo, "appinfo.bin"}, Case{&my_info, "my_info.bin"}}) {
        const std::string path = write(c.file, c.message->SerializeAsString());
        const std::string type = c.message->GetDescriptor()->full_name();
        int status = 0;
        const std::string text = protoc_decode(type, path, status);
        EXPECT_EQ(status, 0) << text;
        // The comparison is of the complete text, so a difference in field order, escaping or a
        // default shows up as well as a wrong value.
        EXPECT_EQ(text, c.message->DebugString());
        const std::string py = python_decode(type, path, status);
        EXPECT_EQ(status, 0) << py;
        EXPECT_EQ(py, c.message->DebugString());
    }
    // The extensions really travel as typed fields, not unknown numbers.
    int status = 0;
    // Text output shows a known extension by its full name in brackets and an unknown field by its
    // bare number, so finding the bracketed name proves that protoc resolved it.
    EXPECT_NE(protoc_decode("zl.Setrond2OVAgentMessage", write("a.bin", appinfo.SerializeAsString()), status)
                  .find("[zl.vr_info] {"),
              std::string::npos);
}

TEST_F(Interop, PythonRefusesIncompleteBytes)
{
    zl::Setrond2OVAgentMessage m = sample_appinfo_notification();
    // One required md5 is removed deep inside an extension. The other records stay complete, so a
    // refusal shows that the Python side checks extensions recursively.
    m.mutable_appinfo(0)->MutableExtension(zl::vr_info)->mutable_virus_base(0)->clear_md5();
    int status = 0;
    const std::string out =
        python_decode("zl.Setrond2OVAgentMessage", write("bad.bin", m.SerializePartialAsString()), status);
    EXPECT_NE(status, 0) << out;
}

TEST_F(Interop, PythonBytesParseInCpp)
{
    qx::ServerMessage scan;
    ASSERT_TRUE(scan.ParseFromString(python_encode("scan_info")));
    EXPECT_EQ(scan.tag(), qx::ServerMessage::SCAN_INFO_NOTIFICATION);
    ASSERT_EQ(scan.info_size(), 1);
    // The byte 0xff is not valid UTF-8, so the path must travel unchanged as raw bytes. The escape
    // ends at the dot, which is not a hex digit.
    EXPECT_EQ(scan.info(0).progress().scanning_now(), "/srv/\xff.bin");
    ASSERT_EQ(scan.info(0).report_size(), 1);
    const auto& report = scan.info(0).report(0);
    EXPECT_EQ(report.threat_id(), -3);
    EXPECT_EQ(report.scanreport().archive().type(), zl::VR_ARCHIVE);
    EXPECT_EQ(report.scanreport().item(0).virus(0).name(), "EICAR Test File");
    ASSERT_EQ(scan.allow_size(), 2);
    // 300 does not fit in one varint byte: it travels as ac 02, which is 44 + 2 * 128.
    EXPECT_EQ(scan.allow(1), 300u);

    zl::Setrond2OVAgentMessage stat;
    ASSERT_TRUE(stat.ParseFromString(python_encode("stat_notification")));
    ASSERT_EQ(stat.stat_size(), 1);
    ASSERT_TRUE(stat.stat(0).HasExtension(zl::quarrox_stat));
    // An unregistered extension would also parse, but as an unknown field. The empty unknown set
    // rules that out before the typed values are read.
    EXPECT_TRUE(stat.stat(0).GetReflection()->GetUnknownFields(stat.stat(0)).empty());
    const auto& q = stat.stat(0).GetExtension(zl::quarrox_stat);
    EXPECT_EQ(q.scan(0).origin(), zl::APP_OVSCAN);
    EXPECT_EQ(q.scan(0).cache_hit_files(), 5u);
    EXPECT_EQ(q.clients().out(), 3u);

    ov::ClientMessage load;
    ASSERT_TRUE(load.ParseFromString(python_encode("load_notifications")));
    EXPECT_EQ(load.tag(), ov::ClientMessage::LOAD_NOTIFICATIONS);
    EXPECT_EQ(load.serial(), 18446744073709551615ull);
    EXPECT_EQ(load.filter().types(0), ov::OV_ALERT_INFECTION);
    EXPECT_EQ(load.sorting(0).order(), ov::NotificationSorting::SORT_DESCENDING);
}

} // namespace
