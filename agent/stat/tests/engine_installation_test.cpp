// The scan-engine store (which engine applies, VIRUSBASES and the engine version number) and
// the installation store (INSTALLED, MODULES and the discovery payload).
#include <ov/stat/engine_store.hpp>
#include <ov/stat/installation.hpp>

#include <test_support/captured_log.hpp>

#include <lattor_appinfo.pb.h>
#include <root_appinfo.pb.h>
#include <session_appinfo.pb.h>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <map>
#include <string>
#include <vector>

using ov::stat::installation_t;
using ov::stat::vorrel_t;

namespace {

struct engine_recorder_t : vorrel_t::callback_t {
    void on_engine_lost() override { calls.push_back("lost"); }
    void on_engine_info(std::uint32_t version, std::uint32_t records, const std::string& bases,
                        const std::string& status) override
    {
        // The four values are joined by '|', which lets a test cut out the version number by
        // searching for the first bar.
        calls.push_back(std::to_string(version) + "|" + std::to_string(records) + "|" + bases + "|" + status);
    }
    std::vector<std::string> take()
    {
        // Each take returns only the calls since the one before; clear() makes sure that the list
        // is empty after the move.
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    std::vector<std::string> calls;
};

// Describes an engine with one base that loaded and one that failed, so that tests can see the
// failed one left out. An empty fingerprint leaves the field unset, which the store treats as
// having no usable engine.
zl::VRAppInfo engine(const std::string& version, const std::string& fingerprint)
{
    zl::VRAppInfo info;
    info.set_core_engine_version(version);
    if (!fingerprint.empty())
        info.set_core_fingerprint(fingerprint);
    auto* base = info.add_virus_base();
    base->set_path("/var/opt/zelvor/bases/drw virus.vdb");
    base->set_virus_records(100);
    base->set_version(7);
    base->set_timestamp(0);
    base->set_md5(std::string("\x01\xab\xff", 3));
    base->set_load_result(zl::EC_OK);
    auto* failed = info.add_virus_base();
    failed->set_path("/bases/broken.vdb");
    failed->set_virus_records(50);
    failed->set_version(1);
    failed->set_timestamp(1);
    failed->set_md5("x");
    failed->set_load_result(zl::EC_INVALID_STATE);
    return info;
}

// Wraps the description as the scan engine's own component, as opposed to one that arrives through
// the mesh or a session.
zl::AppInfo own_engine(const zl::VRAppInfo& vr)
{
    zl::AppInfo info;
    info.set_app(zl::APP_VORREL);
    info.set_pid(2);
    *info.MutableExtension(zl::vr_info) = vr;
    return info;
}

} // namespace

// The number is major * 100 + minor: "11.2" gives 1102 and "12.0.3-beta" gives 1200. A text
// without a dot is taken as it is, so "7" gives 7, and "11.21" is read with minor 1.
TEST(EngineStore, VersionNumbers)
{
    // Capturing starts before the table is run, because a message from one of its cases is looked
    // for after the loop.
    auto log = test_support::capture_log(SX_LOG_DEBUG);
    struct case_t {
        const char* text;
        std::uint32_t number;
    } cases[] = {{"11.2", 1102}, {"11.21", 1101}, {"7", 7}, {"12.0.3-beta", 1200}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new recorder and store for each case, so exactly one call is expected whatever came
        // before.
        engine_recorder_t rec;
        vorrel_t store(rec);
        store.on_app_info(own_engine(engine(c.text, "fp" + std::to_string(n++))));
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(rec.calls[0].substr(0, rec.calls[0].find('|')), std::to_string(c.number));
    }
    EXPECT_TRUE(log->contains("Core engine version major: 11, minor: 1"));

    // A text that begins with a letter fails once; the same description is not read again.
    engine_recorder_t rec;
    vorrel_t store(rec);
    try {
        store.on_app_info(own_engine(engine("v11.2", "fp")));
        // Reached only if nothing was thrown; it fails the test and leaves it.
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), zl::EC_INVALID_STATE);
        // rfind with position 0 tests whether the text starts with these words; system_error puts
        // its own context text in front of the code's message.
        EXPECT_EQ(std::string(e.what()).rfind("core engine version", 0), 0u);
    }
    EXPECT_TRUE(log->contains("Cannot parse core engine version: v11.2"));
    // The fingerprint has to be remembered even though reading the version failed, or every repeat
    // of the description would throw again.
    EXPECT_NO_THROW(store.on_app_info(own_engine(engine("v11.2", "fp"))));
    EXPECT_TRUE(rec.calls.empty());
}

// The fingerprint alone decides whether an engine counts as new.
TEST(EngineStore, ReportsOnlyANewFingerprintAndLosesTheEngine)
{
    engine_recorder_t rec;
    vorrel_t store(rec);
    // The total is 100 records, not 150, as the failed base is left out. A base is listed by file
    // name without its directory, and the blank in the name is written as %S because blanks
    // separate the fields.
    store.on_app_info(own_engine(engine("11.2", "A")));
    // Loaded bases only; timestamp 0 is 1970-01-01 00:00; md5 upper-case.
    EXPECT_EQ(rec.take(), std::vector<std::string>{"1102|100|drw%Svirus.vdb 7 197001010000 100 01ABFF|16843009 %Z"});

    zl::VRAppInfo changed_bases = engine("11.2", "A");
    // The base's version goes from 7 to 8 under the same fingerprint, so the change is not
    // reported.
    changed_bases.mutable_virus_base(0)->set_version(8);
    store.on_app_info(own_engine(changed_bases));
    EXPECT_TRUE(rec.take().empty());

    // Without a fingerprint the engine is lost; with a new one it is reported again.
    store.on_app_info(own_engine(engine("11.2", "")));
    EXPECT_EQ(rec.take(), std::vector<std::string>{"lost"});
    EXPECT_EQ(store.state(), vorrel_t::state_t::no_fingerprint);
    store.on_app_info(own_engine(engine("11.3", "B")));
    EXPECT_EQ(rec.take().size(), 1u);

    zl::AppInfo exited;
    exited.set_app(zl::APP_VORREL);
    exited.set_pid(2);
    // An exit time with no exit code and no engine description is enough here to lose the engine,
    // and the state becomes none rather than no_fingerprint.
    exited.set_exit_time(5);
    store.on_app_info(exited);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"lost"});
    EXPECT_EQ(store.state(), vorrel_t::state_t::none);
}

// Shows which source applies: a session's engine is used while this is not a mesh slave, and the
// mesh's engine takes over once it is.
TEST(EngineStore, MeshSlaveTakesTheMeshEngineThenSessions)
{
    engine_recorder_t rec;
    vorrel_t store(rec);
    zl::AppInfo mesh;
    mesh.set_app(zl::APP_LATTOR);
    mesh.set_pid(52);
    *mesh.MutableExtension(zl::lattor_info)->mutable_vr_adaptor_info() = engine("9.1", "M");
    store.on_app_info(mesh);
    EXPECT_TRUE(rec.take().empty()); // not a mesh slave: nothing applies

    zl::AppInfo session;
    session.set_app(zl::APP_LINUX_SESSION);
    session.set_pid(206);
    auto* fork = session.MutableExtension(zl::session_info)->add_fork();
    fork->set_pid(1000);
    *fork->add_appinfo() = own_engine(engine("8.4", "S"));
    store.on_app_info(session);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.take()[0].substr(0, 3), "804");

    // No new description arrives here. The mesh engine was kept when it came in, and the switch
    // alone makes the store report it, as 901 for "9.1".
    store.set_mesh_slave(true);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.take()[0].substr(0, 3), "901");
}

namespace {

// All three kinds of call go into one list, so a test checks their order as well as their text.
struct install_recorder_t : installation_t::callback_t {
    void on_discovery_payload(const std::string& payload) override { calls.push_back("payload " + payload); }
    void on_installed(const std::string& text) override { calls.push_back("installed " + text); }
    void on_modules(const std::string& text) override { calls.push_back("modules " + text); }
    std::vector<std::string> take()
    {
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    std::vector<std::string> calls;
};

// Lists two installed programs. Only the first can have a version, so passing false gives a list
// with no version at all.
zl::AppInfo root_info(bool versioned)
{
    zl::AppInfo info;
    info.set_app(zl::APP_SETROND);
    info.set_pid(1);
    auto* root = info.MutableExtension(zl::root_info);
    root->set_config_mode(static_cast<zl::ConfigMode>(1));
    auto* setrond = root->add_installed_app();
    setrond->set_app(zl::APP_SETROND);
    setrond->set_exe_path("/opt/zelvor/bin/setrond.real");
    setrond->set_install_time(0);
    setrond->set_ini_section("Setrond");
    if (versioned)
        setrond->set_version("11.1");
    auto* tool = root->add_installed_app();
    tool->set_app(zl::APP_PAM_AUTH); // no server code
    tool->set_exe_path("/lib/pam auth.so");
    // One day after the epoch, which appears in MODULES as 19700102 followed by nine zeros for the
    // time down to milliseconds.
    tool->set_install_time(86400);
    tool->set_ini_section("PamAuth");
    tool->set_exe_md5(std::string("\x0f", 1));
    tool->set_exe_owner("root");
    tool->set_exe_size(12);
    return info;
}

} // namespace

TEST(Installation, SentOncePerConnectionAndWheneverItChanges)
{
    install_recorder_t rec;
    // Stands in for the lookup of server codes. 0x01020304 has four different bytes, so the
    // payload shows their order, highest first; in INSTALLED the same number is the decimal
    // 16909060.
    installation_t store(rec, [](zl::Application app) -> std::optional<std::uint32_t> {
        if (app == zl::APP_SETROND)
            return 0x01020304;
        return std::nullopt;
    });
    store.on_app_info(root_info(true));
    EXPECT_TRUE(rec.take().empty()); // not connected
    store.on_connected();
    // The length is 8 characters of "payload " and 4 raw bytes. The program without a server code
    // is missing from INSTALLED but is listed in MODULES, and the ending ".real" is dropped from
    // the first one's name in both.
    const std::vector<std::string> expected = {std::string("payload \x01\x02\x03\x04", 12),
                                               "installed 16909060 19700101000000000 local /opt/zelvor/bin/setrond",
                                               "modules setrond %Z 0 %Z 19700101000000000 19700101000000000 11.1 %Z "
                                               "pam%Sauth.so root 12 0F 19700102000000000 19700101000000000 %Z %Z"};
    EXPECT_EQ(rec.take(), expected);
    store.on_app_info(root_info(true)); // the same list
    EXPECT_TRUE(rec.take().empty());
    // A reconnection sends all three again without a new description, so the store must keep the
    // last list.
    store.on_disconnected();
    store.on_connected();
    EXPECT_EQ(rec.take(), expected);

    // Without any version nothing is reported.
    install_recorder_t quiet;
    // This lookup knows a code for every program, so the silence can come only from the missing
    // versions.
    installation_t unversioned(quiet, [](zl::Application) -> std::optional<std::uint32_t> { return 1; });
    unversioned.on_connected();
    unversioned.on_app_info(root_info(false));
    EXPECT_TRUE(quiet.calls.empty());
}
