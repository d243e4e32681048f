// VIRUS reports: the flag tables, threats with their history, incidents, the engine's error
// lists and the file-check daemon's scan errors.
#include <ov/stat/report_flags.hpp>
#include <ov/stat/virus.hpp>

#include <ov/utils/utils.hpp>

#include <test_support/captured_log.hpp>
#include <test_support/temp_dir.hpp>

#include <vr_appstat.pb.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ov::stat;

namespace {

// One on_virus call with its arguments copied, so that a test can check them after the store has
// returned.
struct virus_call_t {
    zl::Application app;
    std::uint32_t pid, type, flags;
    std::string name, object, owner, remote, sha1, sha256;
};

// Implements both callback interfaces, so the same recorder serves virus_t and scan_error_t.
struct recorder_t : virus_t::callback_t, scan_error_t::callback_t {
    void on_virus(zl::Application app, std::uint32_t pid, std::uint32_t type, std::uint32_t flags,
                  const std::string& name, const std::string& object, const std::string& owner,
                  const std::string& remote, const std::string& sha1, const std::string& sha256) override
    {
        // The braces fill the fields in order of declaration. Three neighbours are all 32-bit
        // numbers, so a changed order would compile and mix them up.
        viruses.push_back({app, pid, type, flags, name, object, owner, remote, sha1, sha256});
    }
    void on_scan_error(zl::Application app, std::uint32_t pid, std::uint32_t flags, const std::string& object,
                       const std::string& owner, const std::string& requester) override
    {
        // The brackets make an empty owner or requester show as [] in the compared text.
        errors.push_back(std::to_string(app) + " " + std::to_string(pid) + " " + std::to_string(flags) + " " + object +
                         " [" + owner + "] [" + requester + "]");
    }
    std::vector<virus_call_t> viruses;
    std::vector<std::string> errors;
};

zl::ScanReport report(const std::string& object, std::vector<std::pair<zl::VirusType, std::string>> viruses = {})
{
    zl::ScanReport r;
    r.set_object(object);
    for (const auto& [type, name] : viruses) {
        auto* v = r.add_virus();
        v->set_type(type);
        v->set_name(name);
    }
    return r;
}

// An entry without a report. With ok false it carries a non-zero error, which makes the event
// count as failed and selects its failure flag instead of its action.
ov_threat_t::history_entry_t event(zl::FileEvent::ThreatEvent kind, bool ok = true)
{
    ov_threat_t::history_entry_t e;
    e.origin = zl::APP_LINUX_SKARN;
    e.origin_pid = 42;
    e.event = kind;
    if (!ok)
        e.error = boost::system::error_code(5, boost::system::generic_category());
    return e;
}

} // namespace

TEST(ReportFlags, Tables)
{
    using E = zl::FileEvent;
    // The first number of each pair is the action of an event that succeeded, the second the flag
    // of one that failed. CURE gives 8 or 0x400000; IGNORE has an action but no failure flag.
    const std::pair<E::ThreatEvent, std::pair<std::uint32_t, std::uint32_t>> events[] = {
        {E::DETECT, {0, 0}},          {E::CURE, {8, 0x400000}}, {E::QUARANTINE, {1024, 0x8000}},
        {E::DELETE, {512, 0x200000}}, {E::IGNORE, {2048, 0}},   {E::WAS_RECAPTURED, {0, 0}}};
    for (const auto& [kind, flags] : events) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(threat_event_to_server_action(kind), flags.first);
        EXPECT_EQ(threat_code_to_server_flag(kind), flags.second);
    }
    // Indexed by type minus one: types 2 and 3 have codes of their own, 2 and 4, and the other
    // types share code 1.
    const std::uint32_t types[] = {1, 2, 4, 1, 1, 1, 1, 1};
    for (int t = 1; t <= 8; ++t)
        EXPECT_EQ(virus_type_to_server_code(static_cast<zl::VirusType>(t)), types[t - 1]) << t;
    // Every incident action carries the bit 0x80000. The rest reuses the event actions: 0x80008
    // holds the 8 of a cure, 0x80200 the 512 of a delete and 0x80400 the 1024 of a quarantine.
    const std::uint32_t actions[] = {0x80000, 0x80200, 0x80200, 0x80008, 0x80400, 0x80200};
    for (int a = 1; a <= 6; ++a)
        EXPECT_EQ(incident_action_to_server_action(static_cast<zl::MailIncident::Action>(a)), actions[a - 1]) << a;
}

// The first entry supplies the report with the viruses, and the later entries supply the flags
// that every virus of the threat shares.
TEST(Virus, ThreatHistoryGivesTheFlagsAndTheArchiveMemberItsPath)
{
    recorder_t rec;
    virus_t store(rec);
    ov_threat_t threat;
    threat.owner_uid = 0;
    // The hashes are raw bytes, so their lengths are given explicitly. They come out as upper-case
    // hex with leading zeros kept: bytes 0a bc give "0ABC".
    threat.sha1 = std::string("\x0a\xbc", 2);
    threat.sha256 = std::string("\xff", 1);
    threat.history.push_back(event(zl::FileEvent::DETECT));
    zl::ScanReport archive = report("/home/a.zip", {{zl::VR_UNKNOWN_VIRUS, "Suspicious"}});
    *archive.add_item() = report("inner/m.exe", {{zl::VR_KNOWN_VIRUS, "EICAR"}, {zl::VR_ADWARE, "Ad"}});
    // The report belongs to the DETECT entry, so it is attached while that entry is still the last
    // one.
    threat.history.back().report = archive;
    threat.history.push_back(event(zl::FileEvent::CURE, false));
    threat.history.push_back(event(zl::FileEvent::QUARANTINE));
    store.on_threat(threat);

    // One virus comes from the archive itself and two from its member, in that order.
    ASSERT_EQ(rec.viruses.size(), 3u);
    // The failed cure adds 0x400000 and the successful quarantine adds 1024, together 0x400400.
    // The code of the virus type is then added per virus: 4 for the unknown virus, 1 for the known
    // one.
    const std::uint32_t done = 0x400000 | 1024;
    const auto& root = rec.viruses[0];
    EXPECT_EQ(root.app, zl::APP_LINUX_SKARN);
    EXPECT_EQ(root.pid, 42u);
    EXPECT_EQ(root.type, 4u);
    EXPECT_EQ(root.flags, done | 4);
    EXPECT_EQ(root.object, "/home/a.zip");
    EXPECT_EQ(root.owner, "root");
    EXPECT_EQ(root.sha1, "0ABC");
    EXPECT_EQ(root.sha256, "FF");
    // A member is named by the path of its archive, two slashes and its own name.
    EXPECT_EQ(rec.viruses[1].object, "/home/a.zip//inner/m.exe");
    EXPECT_EQ(rec.viruses[1].flags, done | 1);
    EXPECT_EQ(rec.viruses[1].name, "EICAR");
    // The hashes are those of the threat's file, the archive, so a virus found in a member is
    // reported without them.
    EXPECT_EQ(rec.viruses[1].sha1, "");
    EXPECT_EQ(rec.viruses[2].type, 5u); // adware
    EXPECT_EQ(rec.viruses[2].sha256, "");
}

// Each case has a detection of a known virus followed by one later entry, and checks what that
// entry alone adds to the flags.
TEST(Virus, LaterEventFlags)
{
    struct case_t {
        const char* what;
        ov_threat_t::history_entry_t later;
        std::uint32_t flags;
    };
    // The event itself succeeded, yet its 8 is not expected: an error in the entry's report
    // decides the flags instead.
    ov_threat_t::history_entry_t with_error = event(zl::FileEvent::CURE);
    with_error.report = report("/f");
    with_error.report->set_error(zl::VR_READ_ERROR);
    // The reverse case: the event failed, but its report has no error, so the report wins and the
    // cure counts as done with 8 rather than 0x400000.
    ov_threat_t::history_entry_t cured_report = event(zl::FileEvent::CURE, false);
    cured_report.report = report("/f");
    const case_t cases[] = {
        {"report with an error", with_error, ov::utils::scan_error_to_flags(zl::VR_READ_ERROR)},
        {"report without error, failed event", cured_report, 8},
        {"failed delete", event(zl::FileEvent::DELETE, false), 0x200000},
        {"failed ignore adds nothing", event(zl::FileEvent::IGNORE, false), 0},
        {"ignore", event(zl::FileEvent::IGNORE), 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder and store for each case keep the count of one virus below independent of
        // earlier cases.
        recorder_t rec;
        virus_t store(rec);
        ov_threat_t threat;
        threat.history.push_back(event(zl::FileEvent::DETECT));
        threat.history.back().report = report("/f", {{zl::VR_KNOWN_VIRUS, "v"}});
        threat.history.push_back(c.later);
        store.on_threat(threat);
        ASSERT_EQ(rec.viruses.size(), 1u);
        // The 1 is the code of the known virus in the detection. A failed delete thus gives
        // 0x200000 | 1 = 0x200001.
        EXPECT_EQ(rec.viruses[0].flags, c.flags | 1);
    }
}

// A threat needs at least one history entry, and the first must have a report. Either lack raises
// an error with its own text.
TEST(Virus, DamagedThreatsRaise)
{
    recorder_t rec;
    virus_t store(rec);
    ov_threat_t threat;
    // The inner handler compares the text and throws again, so that the outer macro still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                store.on_threat(threat);
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "threat has no history, virus db is probably corrupted");
                throw;
            }
        },
        std::exception);
    // The report on the second entry does not make up for the missing one on the first.
    threat.history.push_back(event(zl::FileEvent::DETECT)); // without a report
    threat.history.push_back(event(zl::FileEvent::CURE));
    threat.history.back().report = report("/f", {{zl::VR_KNOWN_VIRUS, "v"}});
    try {
        store.on_threat(threat);
        // FAIL records the failure and returns from the test; it throws nothing that the handler
        // below could catch.
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "threat has no ScanReport, virus db is probably corrupted");
    }
    // Both errors come before any callback, so a damaged threat is not reported in part.
    EXPECT_TRUE(rec.viruses.empty());
}

// The form is address, colon, domain, slash, user. A separator appears only between two parts that
// are present, and an IPv6 address gets no brackets.
TEST(Virus, RemoteText)
{
    struct case_t {
        const char* ip;
        const char* domain;
        const char* user;
        const char* text;
    } cases[] = {
        {"192.0.2.7", "CORP", "bob", "192.0.2.7:CORP/bob"},
        {"192.0.2.7", nullptr, "bob", "192.0.2.7:bob"},
        {"2001:db8::1", "CORP", nullptr, "2001:db8::1:CORP"},
        {nullptr, nullptr, "bob", "bob"},
        {nullptr, "CORP", "bob", "CORP/bob"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ov_threat_t t;
        // A null leaves the field unset, which is how the store sees a part as absent.
        if (c.ip)
            t.remote_ip = boost::asio::ip::make_address(c.ip);
        if (c.domain)
            t.remote_domain = c.domain;
        if (c.user)
            t.remote_user = c.user;
        EXPECT_EQ(threat_remote_text(t), c.text);
    }
}

// For mail, the recipient is reported as the owner and the sender as the remote side. Engine
// errors go through the same on_virus callback, but with type 0 and the flags of the scan error.
TEST(Virus, IncidentsAndEngineErrors)
{
    recorder_t rec;
    virus_t store(rec);
    zl::NetIncident mail;
    mail.set_origin(zl::APP_GAVROD);
    mail.set_origin_pid(77);
    auto* m = mail.mutable_mail_incident();
    m->set_action(zl::MailIncident::QUARANTINED);
    m->set_mail_from("eve@example.org");
    m->add_rcpt_to("bob@example.org");
    *m->mutable_viruses()->add_scan_report() = report("att.exe", {{zl::VR_KNOWN_VIRUS, "EICAR"}});
    store.on_incident(mail);
    ASSERT_EQ(rec.viruses.size(), 1u);
    // The message here has no identification of its own, so a fixed text takes the place of the
    // archive path in front of the attachment's name.
    EXPECT_EQ(rec.viruses[0].object, "<unidentified email message>//att.exe");
    // The quarantine action 0x80400 and the code 1 of the known virus make 0x80401.
    EXPECT_EQ(rec.viruses[0].flags, 0x80400u | 1);
    EXPECT_EQ(rec.viruses[0].owner, "bob@example.org");
    EXPECT_EQ(rec.viruses[0].remote, "eve@example.org");

    zl::AppStat stat;
    stat.set_app(zl::APP_LINUX_SKARN);
    stat.set_pid(42);
    auto* errors = stat.MutableExtension(zl::vr_stat);
    for (const char* path : {"/a", "/b"}) {
        auto* e = errors->add_error();
        e->set_code(zl::VR_NO_ACCESS);
        e->set_path(path);
    }
    // Drops the mail virus, so the count below covers the two engine errors only.
    rec.viruses.clear();
    store.on_app_stat(stat);
    ASSERT_EQ(rec.viruses.size(), 2u);
    EXPECT_EQ(rec.viruses[1].type, 0u);
    EXPECT_EQ(rec.viruses[1].object, "/b");
    EXPECT_EQ(rec.viruses[1].flags, ov::utils::scan_error_to_flags(zl::VR_NO_ACCESS));
}

namespace {

// A scan message of an OVSCAN order of root's, pid 9, without reports.
qx::ScanInfo ovscan_info()
{
    qx::ScanInfo info;
    info.set_task_id(1);
    info.set_state(static_cast<qx::ScanState>(1));
    auto* details = info.mutable_details();
    details->set_origin(zl::APP_OVSCAN);
    details->set_origin_pid(9);
    // User ID 0 is what the tests expect to see resolved to the requester "root".
    details->set_origin_uid(0);
    details->set_enqueue_time(0);
    return info;
}

} // namespace

// Three reports go in and two errors come out: the timeout is left out, while the nested error and
// the missing file are reported.
TEST(ScanError, ReportableErrorsWithOwnerAndRequester)
{
    test_support::temp_dir_t dir("scan-error");
    const std::string file = dir.file("owned");
    test_support::write_file(file, "x");
    // The test creates the file itself, so its owner is the user who runs the test.
    const std::string me = getpwuid(::getuid())->pw_name;

    qx::ScanInfo info = ovscan_info();
    zl::ScanReport timeout = report("/slow");
    timeout.set_error(zl::VR_SCAN_TIMEOUT); // not reportable
    *info.add_report()->mutable_scanreport() = timeout;
    // Only the member has an error, yet the expected object is the outer path, the one that exists
    // on disk and has an owner.
    zl::ScanReport nested = report(file);
    zl::ScanReport member = report("member");
    member.set_error(zl::VR_READ_ERROR);
    *nested.add_item() = member;
    *info.add_report()->mutable_scanreport() = nested;
    // The owner of a file that is gone cannot be looked up; the error is still reported, with the
    // owner empty.
    zl::ScanReport missing = report(dir.file("gone"));
    missing.set_error(zl::VR_FILE_NOT_FOUND);
    *info.add_report()->mutable_scanreport() = missing;

    recorder_t rec;
    scan_error_t store(rec);
    store.on_scan_info(info);
    const auto flags = [](zl::ScanError e) { return std::to_string(ov::utils::scan_error_to_flags(e)); };
    EXPECT_EQ(
        rec.errors,
        (std::vector<std::string>{"400 9 " + flags(zl::VR_READ_ERROR) + " " + file + " [" + me + "] [root]",
                                  "400 9 " + flags(zl::VR_FILE_NOT_FOUND) + " " + dir.file("gone") + " [] [root]"}));

    // Without the details there is no origin or requester, so the same reports add nothing and the
    // count stays at two.
    info.clear_details();
    store.on_scan_info(info);
    EXPECT_EQ(rec.errors.size(), 2u);
}

// A message of many failed objects: past the lookups of a second the owners stay empty, and the
// lookups that failed and those left out are one line each.
TEST(ScanError, LookupsOfOneSecondAreBoundedAndTheirFailuresCounted)
{
    test_support::temp_dir_t dir("scan-error");
    const std::string file = dir.file("owned");
    test_support::write_file(file, "x");
    const std::string me = getpwuid(::getuid())->pw_name;
    qx::ScanInfo info = ovscan_info();
    // With a limit of 1024 lookups this makes 3072 objects, three times what one second allows.
    const std::size_t count = 3 * scan_error_t::max_lookups_a_second;
    for (std::size_t i = 0; i < count; ++i) {
        // Even numbers name the missing file and odd ones the existing file, so lookups fail and
        // succeed in turn.
        zl::ScanReport failed = report(i % 2 ? file : dir.file("gone"));
        failed.set_error(zl::VR_NO_ACCESS);
        *info.add_report()->mutable_scanreport() = failed;
    }
    const auto log = test_support::capture_log(SX_LOG_DEBUG);
    recorder_t rec;
    scan_error_t store(rec);
    store.on_scan_info(info);
    // The limit affects the owners only: every object is still reported.
    ASSERT_EQ(rec.errors.size(), count);
    std::size_t owned = 0;
    // The space after the bracket ties the match to the owner, as the requester ends the text.
    // This matters when the test runs as root and both names are equal.
    for (const std::string& error : rec.errors)
        owned += error.find(" [" + me + "] ") != std::string::npos;
    // One lookup went to the requester.
    EXPECT_EQ(owned, (scan_error_t::max_lookups_a_second - 1) / 2);
    // After the requester's lookup 1023 remain, for objects 0 to 1022: 512 even ones fail and 511
    // odd ones succeed. The first failure is logged in full and the other 511 are counted; 3072 -
    // 1023 = 2049 objects are left without a lookup.
    EXPECT_EQ(log->take(),
              (std::vector<std::string>{"0|[scan_error] lstat: No such file or directory: \"" + dir.file("gone") + "\"",
                                        "0|[scan_error] 511 more lookups of the same message failed",
                                        "0|[scan_error] Owners of 2049 objects not looked up: more than 1024 lookups a "
                                        "second"}));
}
