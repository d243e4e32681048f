// The counters store: what each source adds, the BEGIN repeated at reconnections, and the
// reports of a period's end.
#include <ov/stat/counters.hpp>

#include <quarrox_appstat.pb.h>
#include <tellmarn_appstat.pb.h>
#include <vr_appstat.pb.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

using ov::stat::counters_store_t;
using ov::stat::counters_t;

namespace {

// The arguments of one on_statistics call.
struct sent_t {
    zl::Application app;
    std::uint32_t pid;
    std::string run_id, user;
    counters_t counters;
};

struct recorder_t : counters_store_t::callback_t {
    void on_statistics(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user,
                       const counters_t& counters) override
    {
        // The counters are copied, so they keep their values when the store resets or drops its
        // records at the end of a report.
        sent.push_back({app, pid, run_id, user, counters});
    }
    std::vector<sent_t> sent;
};

// The outer application and pid are the daemon's; the scan entry inside names the client that the
// counts belong to. One such message adds 10 + 5 = 15 files, 4096 bytes and 3 scan errors. The 2
// timeouts show up in none of the expected counters.
zl::AppStat quarrox_stat(zl::Application origin, std::uint32_t pid)
{
    zl::AppStat stat;
    stat.set_app(zl::APP_QUARROX);
    stat.set_pid(10);
    auto* scan = stat.MutableExtension(zl::quarrox_stat)->add_scan();
    scan->set_origin(origin);
    scan->set_pid(pid);
    scan->set_scanned_files(10);
    scan->set_cache_hit_files(5);
    scan->set_scanned_bytes(4096);
    auto* read = scan->add_error();
    read->set_code(zl::VR_READ_ERROR);
    read->set_count(3);
    auto* timeout = scan->add_error();
    timeout->set_code(zl::VR_SCAN_TIMEOUT);
    timeout->set_count(2);
    return stat;
}

// One virus entry per type, in the order given and all with the same name, as the tests count by
// type alone.
zl::ScanReport report_with(std::vector<zl::VirusType> types)
{
    zl::ScanReport report;
    report.set_object("/f");
    for (zl::VirusType type : types) {
        auto* virus = report.add_virus();
        virus->set_type(type);
        virus->set_name("v");
    }
    return report;
}

// With ok false the entry carries an error code, which makes the event a failed one.
ov_threat_t::history_entry_t event(zl::Application origin, std::uint32_t pid, zl::FileEvent::ThreatEvent kind,
                                   bool ok = true)
{
    ov_threat_t::history_entry_t entry;
    entry.origin = origin;
    entry.origin_pid = pid;
    entry.event = kind;
    if (!ok)
        entry.error = boost::system::error_code(5, boost::system::generic_category());
    return entry;
}

class CountersStore : public ::testing::Test {
protected:
    boost::asio::io_context io;
    recorder_t recorder;
    // Built from the recorder and the io_context, and therefore declared after them.
    counters_store_t store{recorder, io};
};

} // namespace

// Merging adds place by place: the seventh value is 0 + 1 = 1 and the twelfth 12 + 1 = 13, which
// is then the largest. The duration, 5 + 7 = 12, is printed last, and reset() clears it too.
TEST(Counters, PrintMergeAndLargest)
{
    counters_t a, b;
    a.values = {1, 2, 3, 4, 5, 6, 0, 8, 9, 0, 11, 12};
    a.duration = 5;
    b.values.fill(1);
    b.duration = 7;
    a.merge(b);
    EXPECT_EQ(a.print(), "2 3 4 5 6 7 1 9 10 1 12 13 12");
    EXPECT_EQ(a.largest(), 13u);
    a.reset();
    EXPECT_EQ(a.print(), "0 0 0 0 0 0 0 0 0 0 0 0 0");
}

// Three kinds of source feed the same run, and their counts add up.
TEST_F(CountersStore, FileCheckStatisticsCountForTheClientTheyName)
{
    store.begin(zl::APP_LINUX_SKARN, 42, "run", "user");
    store.on_app_stat(quarrox_stat(zl::APP_LINUX_SKARN, 42));
    // Nobody runs as (OvScan, 42) or as the daemon itself: dropped.
    store.on_app_stat(quarrox_stat(zl::APP_OVSCAN, 42));
    // Points at the store's own record, so the checks further down read the new totals without
    // another lookup.
    const counters_t* c = store.running(zl::APP_LINUX_SKARN, 42);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->values[counters_t::files], 15u);
    EXPECT_EQ(c->values[counters_t::bytes], 4096u);
    // Only the 3 read errors count here, not the 2 timeouts.
    EXPECT_EQ(c->values[counters_t::scan_errors], 3u);
    EXPECT_EQ(store.running(zl::APP_QUARROX, 10), nullptr);

    // The network-check daemon's clients, and the engine's own error list.
    zl::AppStat net;
    net.set_app(zl::APP_TELLMARN);
    net.set_pid(11);
    auto* client = net.MutableExtension(zl::tellmarn_appstat)->add_client();
    client->set_origin(zl::APP_LINUX_SKARN);
    client->set_origin_pid(42);
    client->mutable_scan()->set_scanned_files(4);
    client->mutable_scan()->set_scanned_bytes(100);
    store.on_app_stat(net);
    zl::AppStat engine;
    engine.set_app(zl::APP_LINUX_SKARN);
    engine.set_pid(42);
    // Entries in the engine's own list have no count and add one each, so the scan errors go from
    // 3 to 5. They are credited to the application and pid of the message itself.
    for (int i = 0; i < 2; ++i)
        engine.MutableExtension(zl::vr_stat)->add_error()->set_code(zl::VR_READ_ERROR);
    store.on_app_stat(engine);
    // 15 files from before and 4 from the network check; for the bytes it is 4096 + 100.
    EXPECT_EQ(c->values[counters_t::files], 19u);
    EXPECT_EQ(c->values[counters_t::bytes], 4196u);
    EXPECT_EQ(c->values[counters_t::scan_errors], 5u);
}

// Two things are counted for each event: its action, if it succeeded, and the virus types in its
// report.
TEST_F(CountersStore, ThreatEventsCountTheirActionsAndEveryReport)
{
    store.begin(zl::APP_LINUX_SKARN, 7, "run", "");
    ov_threat_t threat;
    threat.history.push_back(event(zl::APP_LINUX_SKARN, 7, zl::FileEvent::DETECT));
    threat.history.back().report = report_with({zl::VR_KNOWN_VIRUS, zl::VR_ADWARE, zl::VR_UNKNOWN_VIRUS});
    threat.history.push_back(event(zl::APP_LINUX_SKARN, 7, zl::FileEvent::CURE));
    // A report on a later event counts as well as the one on the detection. The modification is
    // added, while the dialer appears in none of the printed counters.
    threat.history.back().report = report_with({zl::VR_VIRUS_MODIFICATION, zl::VR_DIALER});
    threat.history.push_back(event(zl::APP_LINUX_SKARN, 7, zl::FileEvent::DELETE, false)); // failed: skipped
    threat.history.push_back(event(zl::APP_LINUX_SKARN, 7, zl::FileEvent::QUARANTINE));
    threat.history.push_back(event(zl::APP_LINUX_SKARN, 8, zl::FileEvent::DELETE)); // no run
    store.on_threat(threat);
    const counters_t* c = store.running(zl::APP_LINUX_SKARN, 7);
    ASSERT_NE(c, nullptr);
    // known 2 (known, adware), modification 1, unknown 1; cured 1, deleted 0, quarantined 1.
    EXPECT_EQ(c->print(), "0 2 1 1 1 0 0 1 0 0 0 0 0");
}

// All reports of the incident go to the origin it names. One known and one unknown virus are
// counted by type, and the ninth counter, which the threat events above leave at 0, shows 2.
TEST_F(CountersStore, IncidentReportsAreCountedForTheirOrigin)
{
    store.begin(zl::APP_ICAPD, 3, "run", "");
    zl::NetIncident incident;
    incident.set_origin(zl::APP_ICAPD);
    incident.set_origin_pid(3);
    auto* mail = incident.mutable_mail_incident();
    *mail->mutable_viruses()->add_scan_report() = report_with({zl::VR_KNOWN_VIRUS});
    *mail->mutable_viruses()->add_scan_report() = report_with({zl::VR_UNKNOWN_VIRUS});
    store.on_incident(incident);
    EXPECT_EQ(store.running(zl::APP_ICAPD, 3)->print(), "0 1 0 1 0 0 0 0 2 0 0 0 0");
}

// Repeating begin() for a run that is still open must not add a record, or its counts would be
// split.
TEST_F(CountersStore, BeginRepeatedAtReconnectionsKeepsOneRecord)
{
    for (int i = 0; i < 3; ++i)
        store.begin(zl::APP_LINUX_SKARN, 42, "run", "user");
    EXPECT_EQ(store.record_count(), 1u);
    // Ending hides the run from running() but keeps its record, which the next report() then
    // removes.
    store.end(zl::APP_LINUX_SKARN, 42);
    EXPECT_EQ(store.running(zl::APP_LINUX_SKARN, 42), nullptr);
    store.report();
    EXPECT_EQ(store.record_count(), 0u);
}

TEST_F(CountersStore, PeriodEndReportsMergesDropsEndedAndResets)
{
    // A run that ended and began again (the engine changed) gives one report with the counts
    // of both records, under the identifier of the first in the list: the running one.
    store.begin(zl::APP_LINUX_SKARN, 42, "first", "alice");
    store.on_app_stat(quarrox_stat(zl::APP_LINUX_SKARN, 42));
    // The counts of the ended run stay in the list and wait for the report.
    store.end(zl::APP_LINUX_SKARN, 42);
    // The same application and pid under a new identifier make a second record, not a revival of
    // the first.
    store.begin(zl::APP_LINUX_SKARN, 42, "second", "alice");
    store.on_app_stat(quarrox_stat(zl::APP_LINUX_SKARN, 42));
    // Counted but not a reported application; and a reported one with nothing counted.
    store.begin(zl::APP_VORREL, 5, "engine", "");
    store.on_app_stat(quarrox_stat(zl::APP_VORREL, 5));
    store.begin(zl::APP_OVSCAN, 9, "idle", "");
    store.end(zl::APP_OVSCAN, 9);

    store.report();
    ASSERT_EQ(recorder.sent.size(), 1u);
    const sent_t& s = recorder.sent[0];
    EXPECT_EQ(s.app, zl::APP_LINUX_SKARN);
    EXPECT_EQ(s.pid, 42u);
    EXPECT_EQ(s.run_id, "second");
    EXPECT_EQ(s.user, "alice");
    // Twice the figures of one message: 15 + 15 files, 3 + 3 errors and 4096 + 4096 bytes.
    EXPECT_EQ(s.counters.print(), "30 0 0 0 0 0 0 0 0 0 6 8192 0");
    // The ended records went, whether reported or not; the rest start from zero.
    EXPECT_EQ(store.record_count(), 2u);
    EXPECT_EQ(store.running(zl::APP_LINUX_SKARN, 42)->largest(), 0u);
    EXPECT_EQ(store.running(zl::APP_VORREL, 5)->largest(), 0u);
    // Two records are left, but both are at zero, so nothing more is sent.
    store.report();
    EXPECT_EQ(recorder.sent.size(), 1u);
}

TEST_F(CountersStore, PeriodZeroNeverArmsAndSetPeriodClearsCounts)
{
    store.begin(zl::APP_LINUX_SKARN, 42, "run", "");
    store.on_app_stat(quarrox_stat(zl::APP_LINUX_SKARN, 42));
    // Setting a period clears what was counted, whether or not a timer is started.
    store.set_period(std::chrono::nanoseconds(0));
    EXPECT_EQ(store.running(zl::APP_LINUX_SKARN, 42)->largest(), 0u);
    // poll() returns the number of handlers it ran; 0 means no timer was waiting to fire.
    EXPECT_EQ(io.poll(), 0u);
    EXPECT_TRUE(recorder.sent.empty());

    // A short period: the timer reports and arms again.
    store.on_app_stat(quarrox_stat(zl::APP_LINUX_SKARN, 42));
    // Drops the 15 files counted just above. Only the message after this line is left to report,
    // hence 15 below and not 30.
    store.set_period(std::chrono::milliseconds(1));
    store.on_app_stat(quarrox_stat(zl::APP_LINUX_SKARN, 42));
    // The poll above found no work and left the io_context stopped, so run_one() would return at
    // once without this.
    io.restart();
    // Waits for the one-millisecond timer and runs its handler once.
    EXPECT_EQ(io.run_one(), 1u);
    ASSERT_EQ(recorder.sent.size(), 1u);
    EXPECT_EQ(recorder.sent[0].counters.values[counters_t::files], 15u);
}
