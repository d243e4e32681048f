/*
 * Tests the helpers that describe components: update permission, agent status, application and
 * engine details, and check statistics. Most tests build protobuf messages by hand, pass them to
 * one or two functions and compare the result with exact texts or numbers. Those texts fix the
 * output format, including its escapes, placeholders and spaces. Several tests go on changing the
 * same object, so their steps depend on the ones before and can't be reordered freely.
 */
#include <schema_rules/agent_status.hpp>
#include <schema_rules/app_info.hpp>
#include <schema_rules/check_stats.hpp>
#include <schema_rules/engine_info.hpp>
#include <schema_rules/update_permission.hpp>

#include <generic_appinfo.pb.h>
#include <lotus_appinfo.pb.h>
#include <quarrox_appstat.pb.h>
#include <tellmarn_appstat.pb.h>

#include <runtime/time/time.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <map>
#include <string>
#include <vector>

using namespace schema_rules;

// Each call is judged against the state left by the one before. A new object withholds updates, so
// the first global info changes nothing, and null info is what grants them.
TEST(UpdatePermission, NegationOfGlobalSystem)
{
    update_permission_t p;
    EXPECT_FALSE(p.allowed());
    zl::UpdateInfo global;
    global.set_use_global_system(true);
    zl::UpdateInfo local;
    local.set_use_global_system(false);
    EXPECT_EQ(p.on_update_info(&global), permission_change_t::none); // already withheld
    EXPECT_EQ(p.on_update_info(nullptr), permission_change_t::granted);
    EXPECT_TRUE(p.allowed());
    // Local info and null info both allow updates, so going from one to the other is no change.
    EXPECT_EQ(p.on_update_info(&local), permission_change_t::none);
    EXPECT_EQ(p.on_update_info(&global), permission_change_t::withdrawn);
    EXPECT_EQ(p.on_update_info(&global), permission_change_t::none);
    EXPECT_EQ(update_not_allowed_text, "Ignoring update: update is not allowed");
}

// Seventeen events with the times 0 to 16 go into sixteen places. The one with time 0 is pushed
// out, and events() lists the rest from oldest to newest.
TEST(AgentStatus, RingKeepsTheSixteenNewest)
{
    connection_log_ring_t ring;
    for (int i = 0; i < 17; ++i)
        ring.push(paused_event(static_cast<std::uint64_t>(i), "srv", 1000));
    const std::vector<zl::OVLog> events = ring.events();
    ASSERT_EQ(events.size(), 16u);
    EXPECT_EQ(events.front().time(), 1u);
    EXPECT_EQ(events.back().time(), 16u);
}

// The station is set in the status throughout, but shows up in the result only in the pending and
// accepted modes. Without a mode it is left out, while the log is filled in any case.
TEST(AgentStatus, ModeAndStation)
{
    connection_log_ring_t ring;
    ring.push(connecting_event(1, "srv"));
    ring.push(error_event(2, "srv", zl::OV_SERVER_REQUESTED_RECONNECT));
    ring.push(paused_event(3, "srv", 5000));
    ring.push(connected_event(4, "srv"));
    zl::OVStation station;
    station.set_id("ST1");

    agent_status_t status;
    status.station = station;
    zl::OVAgentAppInfo info = build_agent_app_info(status, ring);
    EXPECT_EQ(info.mode_case(), zl::OVAgentAppInfo::MODE_NOT_SET);
    EXPECT_FALSE(info.has_station());
    EXPECT_EQ(info.log_size(), 4);
    EXPECT_EQ(info.log(1).error(), zl::OV_SERVER_REQUESTED_RECONNECT);
    EXPECT_EQ(info.log(2).paused_ms(), 5000u);
    // True only if the required fields are set in the message and in those nested in it, so the
    // log entries are checked too.
    EXPECT_TRUE(info.IsInitialized());

    struct case_t {
        server_mode_t mode;
        zl::OVAgentAppInfo::ModeCase expected;
        bool station;
    };
    // The same status is reused, with its station still set from above. The false for connecting
    // therefore shows that build_agent_app_info holds the station back.
    for (const case_t& c :
         std::vector<case_t>{{server_mode_t::connecting, zl::OVAgentAppInfo::kConnectingWithServer, false},
                             {server_mode_t::pending, zl::OVAgentAppInfo::kPendingOnServer, true},
                             {server_mode_t::accepted, zl::OVAgentAppInfo::kAcceptedByServer, true}}) {
        status.mode = c.mode;
        status.server = "srv";
        status.fallback = true;
        info = build_agent_app_info(status, ring);
        EXPECT_EQ(info.mode_case(), c.expected);
        EXPECT_EQ(info.has_station(), c.station);
        EXPECT_EQ(info.config_mode(), zl::CONFIG_MODE_FALLBACK);
    }
}

// "Blocked" is recognised with more text after it, so the reason need not be a bare word. Reasons
// that are not known, the empty one included, end as a network error.
TEST(AgentStatus, LoginRefusals)
{
    const std::map<std::string, zl::OVError> cases = {
        {"Expired", zl::OV_ACCOUNT_EXPIRED},
        {"Blocked from 2026-01-01", zl::OV_STATION_BLOCKED},
        {"Already logged in", zl::OV_ALREADY_LOGGED_IN},
        {"Authorization failed", zl::OV_BAD_CREDENTIALS},
        {"Server overloaded", zl::OV_NETWORK_ERROR},
        {"", zl::OV_NETWORK_ERROR},
    };
    for (const auto& [reason, error] : cases)
        EXPECT_EQ(login_refusal_error(reason), error) << reason;
}

namespace {

zl::AppInfo app(zl::Application a, int pid = 10)
{
    zl::AppInfo info;
    info.set_app(a);
    info.set_pid(pid);
    return info;
}

// A null version leaves the field unset, which the tests tell apart from a version that is given.
// The zero install time appears in the expected texts as the start of 1970.
zl::InstalledApp installed(zl::Application a, const std::string& path, const char* version)
{
    zl::InstalledApp i;
    i.set_app(a);
    i.set_exe_path(path);
    i.set_install_time(0);
    i.set_ini_section("x");
    if (version)
        i.set_version(version);
    return i;
}

} // namespace

TEST(AppInfo, UserTexts)
{
    zl::AppInfo info = app(zl::APP_GENERIC);
    // The message has no generic_info yet, so there is no user to name and the text is empty.
    EXPECT_EQ(component_user_text(info), "");
    info.MutableExtension(zl::generic_info)->set_exe_path("/bin/x");
    info.MutableExtension(zl::generic_info)->set_uid(0);
    EXPECT_EQ(component_user_text(info), "root");
    const std::string context = "unconfined";
    EXPECT_EQ(component_user_text(info, &context), "root:unconfined");
    // Expects a machine with no account under this uid: the number itself is then printed after a
    // hash sign.
    info.MutableExtension(zl::generic_info)->set_uid(4242424);
    EXPECT_EQ(component_user_text(info), "#4242424");
    EXPECT_FALSE(lotus_admin_url(info));
    // Expects the root directory to belong to root on the machine that runs the test. A path that
    // does not exist gives no owner instead of throwing.
    EXPECT_EQ(file_owner("/"), "root");
    EXPECT_FALSE(file_owner("/nonexistent/path/for/owner"));
    info.MutableExtension(zl::lotus_info)->set_admin_url("https://admin");
    EXPECT_EQ(lotus_admin_url(info), "https://admin");
}

// Begins with a session that has no session_info. It then counts as having no forks, so both pids
// asked about are reported as gone.
TEST(AppInfo, SessionForks)
{
    zl::AppInfo session = app(zl::APP_LINUX_SESSION);
    EXPECT_TRUE(session_fork_pids(session).empty());
    EXPECT_TRUE(session_engine_infos(session).empty());
    EXPECT_EQ(gone_fork_pids({100, 200}, session), (std::vector<std::uint32_t>{100, 200}));
    zl::SessionAppInfo* s = session.MutableExtension(zl::session_info);
    zl::SessionFork* f1 = s->add_fork();
    f1->set_pid(100);
    *f1->add_appinfo() = app(zl::APP_QUARROX);
    zl::AppInfo engine = app(zl::APP_VORREL);
    engine.MutableExtension(zl::vr_info)->set_core_engine_version("11.2");
    *f1->add_appinfo() = engine;
    *f1->add_appinfo() = app(zl::APP_VORREL); // only the first engine counts
    zl::SessionFork* f2 = s->add_fork();
    f2->set_pid(200);
    *f2->add_appinfo() = app(zl::APP_VORREL); // without vr_info: an empty record
    s->add_fork()->set_pid(300);              // no engine: adds nothing

    EXPECT_EQ(session_fork_pids(session), (std::vector<std::uint32_t>{100, 200, 300}));
    // The live forks are 100, 200 and 300. Of the pids asked about, 150 and 400 are not among
    // them; 200 is live but was not asked about, so it does not appear.
    EXPECT_EQ(gone_fork_pids({100, 150, 300, 400}, session), (std::vector<std::uint32_t>{150, 400}));
    const std::vector<zl::VRAppInfo> engines = session_engine_infos(session);
    // Three forks give two records: the first fork gives one despite its two engines, the second
    // gives an empty one, and the third has no engine.
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(engines[0].core_engine_version(), "11.2");
    EXPECT_EQ(engines[1].ByteSizeLong(), 0u);

    // With no exit recorded, the stop takes the time passed in and the code EC_APP_TERMINATED.
    // Once the session has its own exit time and code, these win over the 999.
    fork_stop_t stop = fork_stop(session, 999);
    EXPECT_EQ(stop.time, 999u);
    EXPECT_EQ(stop.code, zl::EC_APP_TERMINATED);
    session.set_exit_time(5);
    session.set_exit_code(zl::EC_IO_ERROR);
    stop = fork_stop(session, 999);
    EXPECT_EQ(stop.time, 5u);
    EXPECT_EQ(stop.code, zl::EC_IO_ERROR);
}

// Three entries cover the main cases: all fields filled, most fields unset, and an application
// that has no code and a space in its file name.
TEST(AppInfo, InstallationTexts)
{
    installed_list_t list;
    zl::InstalledApp setrond = installed(zl::APP_SETROND, "/opt/suite/bin/setrond.real", "11.1");
    setrond.set_install_time(1700000000);
    setrond.set_modification_time(1700000001);
    setrond.set_exe_size(4096);
    // The length is passed because the first byte is zero, which would otherwise end the string at
    // once.
    setrond.set_exe_md5(std::string("\x00\xAB", 2));
    setrond.set_exe_owner("root");
    *list.Add() = setrond;
    *list.Add() = installed(zl::APP_QUARROX, "/opt/suite/bin/quarrox.real", nullptr);
    *list.Add() = installed(zl::APP_LINUX_PILL, "/opt/suite/bin/my scanner", nullptr);

    // The Linux pill gets no code, while APP_OVSCAN has one without being in the list.
    const app_code_lookup_t codes = [](zl::Application a) -> std::optional<std::uint32_t> {
        switch (a) {
        case zl::APP_SETROND:
            return 0x01020304;
        case zl::APP_QUARROX:
            return 30;
        case zl::APP_OVSCAN:
            return 40;
        default:
            return std::nullopt;
        }
    };
    EXPECT_TRUE(has_versioned_entry(list));
    const installation_texts_t texts = build_installation_texts(list, codes);
    // Each code takes four bytes, highest first: 0x01020304, then 30 as 1E and 40 as 28. The
    // length of 12 is needed because of the zero bytes.
    EXPECT_EQ(texts.discovery_payload, std::string("\x01\x02\x03\x04\x00\x00\x00\x1E\x00\x00\x00\x28", 12));
    // 0x01020304 is 16909060 in decimal. The entry with code 40 repeats the path and time of the
    // Quarrox entry, and the application without a code is left out. The .real suffix is gone from
    // the first path but kept in the others.
    EXPECT_EQ(texts.installed,
              "16909060 20231114221320000 local /opt/suite/bin/setrond "
              "30 19700101000000000 local /opt/suite/bin/quarrox.real "
              "40 19700101000000000 local /opt/suite/bin/quarrox.real");
    // All three entries are listed here, with a code or without. %Z stands for a field that is not
    // set and %S for a space, so that a space can separate the fields; a size that is not set is
    // written as 0.
    EXPECT_EQ(texts.modules,
              "setrond root 4096 00AB 20231114221320000 20231114221321000 11.1 %Z "
              "quarrox.real %Z 0 %Z 19700101000000000 19700101000000000 %Z %Z "
              "my%Sscanner %Z 0 %Z 19700101000000000 19700101000000000 %Z %Z");

    installed_list_t same = list;
    EXPECT_TRUE(same_installed_list(list, same));
    same.Mutable(1)->set_exe_size(0); // set against unset differs
    EXPECT_FALSE(same_installed_list(list, same));
    // The first list passed because one of its entries has a version; this one has none.
    installed_list_t unversioned;
    *unversioned.Add() = installed(zl::APP_QUARROX, "/q", nullptr);
    EXPECT_FALSE(has_versioned_entry(unversioned));
}

TEST(AppInfo, TimesOfEveryDateAreSeventeenCharacters)
{
    // Past the runtime's scale a time reads as its last instant, before it as its first.
    const std::string last = runtime::compact_time_string(std::numeric_limits<std::int64_t>::max());
    const std::string first = runtime::compact_time_string(0);
    // The test stops here if the length is wrong, since the expected texts below are built from
    // this string.
    ASSERT_EQ(last.size(), 17u);
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "19700101000000000"},
        {1700000000, "20231114221320000"},
        {253402300799, last}, // 9999-12-31 23:59:59, past the scale's end
        {100000000000, last},
        {std::numeric_limits<std::int64_t>::max(), last},
        {-62135596801, first},
        {-100000000000, first},
        {std::numeric_limits<std::int64_t>::min(), first},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(time_text_17(seconds), text) << seconds;

    // The same limits are now checked through the functions that build the texts, not just through
    // time_text_17.
    installed_list_t list;
    zl::InstalledApp far = installed(zl::APP_SETROND, "/s", "1");
    far.set_install_time(100000000000);
    far.set_modification_time(std::numeric_limits<std::int64_t>::max());
    *list.Add() = far;
    const installation_texts_t texts =
        build_installation_texts(list, [](zl::Application) -> std::optional<std::uint32_t> { return 7; });
    EXPECT_EQ(texts.installed, "7 " + last + " local /s");
    EXPECT_EQ(texts.modules, "s %Z 0 %Z " + last + " " + last + " 1 %Z");
    // Past the signed range: the last instant too, not a time before 1970.
    for (const auto& [install, modification] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {std::numeric_limits<std::uint64_t>::max(), 1ull << 63},
             {1ull << 63, std::numeric_limits<std::uint64_t>::max()}}) {
        // The two values swap places between the rounds, so both fields meet the largest unsigned
        // number and 1 << 63, the first value that does not fit a signed 64-bit integer.
        list.Mutable(0)->set_install_time(install);
        list.Mutable(0)->set_modification_time(modification);
        const installation_texts_t unsigned_texts =
            build_installation_texts(list, [](zl::Application) -> std::optional<std::uint32_t> { return 7; });
        EXPECT_EQ(unsigned_texts.installed, "7 " + last + " local /s") << install;
        EXPECT_EQ(unsigned_texts.modules, "s %Z 0 %Z " + last + " " + last + " 1 %Z") << install;
    }

    zl::VRAppInfo info;
    for (std::uint64_t time : {std::uint64_t{100000000000}, std::numeric_limits<std::uint64_t>::max()}) {
        zl::VRVirusBase* base = info.add_virus_base();
        base->set_path("b");
        base->set_timestamp(time);
    }
    // Virus bases are dated to the minute, which is the first twelve of the seventeen characters:
    // eight for the date and four for hour and minute.
    const std::string minute = last.substr(0, 12);
    // The md5 comes last and is empty here. Its place is still kept, hence the two spaces between
    // the entries and the one at the end.
    EXPECT_EQ(virus_bases_text(info), "b 0 " + minute + " 0  b 0 " + minute + " 0 ");
}

// The usual result is the major number times 100 plus the minor, so "11.2" gives 1102, and what
// follows a second dot is ignored. A bare "7" stays 7. "0.0" gives a real 0, which is not the same
// as no number.
TEST(EngineInfo, VersionNumber)
{
    struct case_t {
        const char* text;
        std::optional<std::uint32_t> number;
    };
    const std::vector<case_t> cases = {
        {"11.2", 1102},        {"11.21", 1101},        {"7", 7},
        {"11.2.3-beta", 1102}, {"7.", std::nullopt},   {"v11.2", std::nullopt},
        {"", std::nullopt},    {"11.x", std::nullopt}, {"0.0", 0},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(engine_version_number(c.text), c.number) << c.text; // a bad text is logged, not thrown
}

// Compares addresses, not contents, so it shows which object was chosen. An own engine with a
// fingerprint comes first, then a session engine with one, then the own engine without, and last
// the first session engine.
TEST(EngineInfo, Choice)
{
    zl::VRAppInfo with_fp;
    with_fp.set_core_fingerprint("F");
    const zl::VRAppInfo without_fp;
    std::vector<zl::VRAppInfo> sessions;
    EXPECT_EQ(choose_engine_info(nullptr, sessions), nullptr);
    EXPECT_EQ(choose_engine_info(&without_fp, sessions), &without_fp);
    sessions.push_back(without_fp);
    sessions.push_back(with_fp);
    EXPECT_EQ(choose_engine_info(&with_fp, sessions), &with_fp);
    EXPECT_EQ(choose_engine_info(&without_fp, sessions), &sessions[1]);
    // Removes the session with the fingerprint, so that only engines without one are left to
    // choose from.
    sessions.pop_back();
    EXPECT_EQ(choose_engine_info(&without_fp, sessions), &without_fp);
    EXPECT_EQ(choose_engine_info(nullptr, sessions), &sessions[0]);
}

TEST(EngineInfo, BaseListAndTotal)
{
    zl::VRAppInfo info;
    auto add = [&](const std::string& path, std::uint32_t records, std::uint64_t time, const std::string& md5,
                   zl::ErrorCode result) {
        zl::VRVirusBase* b = info.add_virus_base();
        b->set_path(path);
        b->set_virus_records(records);
        b->set_version(7);
        b->set_timestamp(time);
        b->set_md5(md5);
        b->set_load_result(result);
    };
    // The time is 80 seconds after 1700000000, which is 22:13:20, so it falls at 22:14:40 and is
    // written as 2214. The directory is cut from the path and the space in the name becomes %S.
    add("/var/bases/main db.vdb", 4000000000u, 1700000080, "\x0a\xff", zl::EC_OK);
    // This base failed to load, so it is missing from the text and its 5 records are not in the
    // total.
    add("/var/bases/bad.vdb", 5, 0, "\x01", zl::EC_IO_ERROR);
    add("daily.vdb", 400000000u, 0, "", zl::EC_OK);
    EXPECT_EQ(virus_bases_text(info),
              "main%Sdb.vdb 7 202311142214 4000000000 0AFF daily.vdb 7 197001010000 400000000 ");
    // 4000000000 and 400000000 add up to 4400000000, which is more than 32 bits hold. The expected
    // total is what remains after wrapping: 105032704.
    EXPECT_EQ(virus_records_total(info), static_cast<std::uint32_t>(4400000000ull));

    // Copies just the base that failed to load: with no loaded base, the text is empty and the
    // total is 0.
    zl::VRAppInfo failed;
    *failed.add_virus_base() = info.virus_base(1);
    EXPECT_EQ(virus_bases_text(failed), "");
    EXPECT_EQ(virus_records_total(failed), 0u);
}

TEST(EngineInfo, ScanErrorReports)
{
    zl::AppStat stat;
    stat.set_app(zl::APP_VORREL);
    stat.set_pid(5);
    EXPECT_TRUE(engine_scan_errors(stat).empty());
    zl::VRAppStat* vr = stat.MutableExtension(zl::vr_stat);
    vr->mutable_nclients()->set_base(0);
    for (const char* path : {"/a", "/b\xFF", "/c"}) {
        zl::VRError* e = vr->add_error();
        e->set_code(zl::VR_READ_ERROR);
        e->set_path(path);
    }
    const std::vector<engine_scan_error_t> errors = engine_scan_errors(stat);
    ASSERT_EQ(errors.size(), 3u);
    // The byte FF can't occur in UTF-8, so it is expected as the four characters \xFF. The error
    // itself is kept, with its code.
    EXPECT_EQ(errors[1].path, "/b\\xFF");
    EXPECT_EQ(errors[1].code, zl::VR_READ_ERROR);
}

// One record carries both kinds of statistics, and the result lists the file check first and then
// the network client. Origin and pid come from the scan or client entry.
TEST(CheckStats, FileCheckAndNetworkCheckEntries)
{
    zl::AppStat stat;
    stat.set_app(zl::APP_SETROND); // the record's own app does not matter
    stat.set_pid(1);
    zl::QuarroxScanStat* q = stat.MutableExtension(zl::quarrox_stat)->add_scan();
    q->set_origin(zl::APP_OVSCAN);
    q->set_pid(77);
    q->set_scanned_files(10);
    q->set_cache_hit_files(5);
    q->set_scanned_bytes(4096);
    // Only some codes count as scan errors. The expected 3 is made of 2 read errors and 1 size
    // limit; the 7 timeouts and 4 failed cures are left out.
    for (auto [code, count] : std::vector<std::pair<zl::ScanError, int>>{{zl::VR_READ_ERROR, 2},
                                                                         {zl::VR_SCAN_TIMEOUT, 7},
                                                                         {zl::VR_OBJECT_SIZE_LIMIT, 1},
                                                                         {zl::VR_CAN_NOT_BE_CURED, 4}}) {
        zl::QuarroxScanError* e = q->add_error();
        e->set_code(code);
        e->set_count(count);
    }
    zl::TellmarnAppStat* t = stat.MutableExtension(zl::tellmarn_appstat);
    // A peer gives no entry of its own, so only the client added next shows up in the result.
    t->add_peer_out()->set_endpoint("1.2.3.4:80");
    zl::TellmarnClientStat* c = t->add_client();
    c->set_origin(zl::APP_LINUX_SKARN);
    c->set_origin_pid(88);
    c->mutable_scan()->set_scanned_files(3);
    c->mutable_scan()->set_scanned_bytes(30);
    zl::TellmarnScanError* te = c->mutable_scan()->add_error();
    te->set_code(zl::VR_MAIL_LEVEL_LIMIT);
    te->set_count(9);

    const std::vector<component_stat_delta_t> deltas = check_stat_deltas(stat);
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0].origin, zl::APP_OVSCAN);
    EXPECT_EQ(deltas[0].pid, 77u);
    // Files answered from the cache count as scanned: 10 and 5 make 15.
    EXPECT_EQ(deltas[0].scanned_files, 15u);
    EXPECT_EQ(deltas[0].scanned_bytes, 4096u);
    EXPECT_EQ(deltas[0].scan_errors, 3u);
    EXPECT_EQ(deltas[1].origin, zl::APP_LINUX_SKARN);
    EXPECT_EQ(deltas[1].pid, 88u);
    EXPECT_EQ(deltas[1].scanned_files, 3u);
    // The nine mail level errors of the client are not counted either.
    EXPECT_EQ(deltas[1].scan_errors, 0u);

    zl::AppStat peers_only;
    peers_only.MutableExtension(zl::tellmarn_appstat)->add_peer_in()->set_endpoint("x");
    EXPECT_TRUE(check_stat_deltas(peers_only).empty());
}
