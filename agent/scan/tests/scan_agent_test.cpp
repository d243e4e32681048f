// The scanner and the file-check client inside the agent object: the test plays the
// configuration daemon and the file-check daemon, and the recording server connection shows
// what goes to the server.

#include "scan_test_support.hpp"
#include <test_support/fake_quarrox.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/scan/quarrox.hpp>
#include <ov/scan/scan_request.hpp>
#include <ov/scan/scanner.hpp>

#include <test_support/agent_fakes.hpp>
#include <test_support/captured_log.hpp>

#include <framework/error.hpp>
#include <runtime/text/format.hpp>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <string>
#include <vector>

namespace {

using qx_in = qx::ServerMessage;
using qx_out = qx::ClientMessage;

// A history row's scan report, one known virus in /srv/x, as the hex of an SQL blob literal.
std::string known_virus_blob()
{
    // The report is a serialized protobuf message, which may hold zero bytes and quotes. Hex
    // digits carry it through the SQL text, and the callers put the result between X' and '. The
    // length comes from bytes.size(), so an embedded zero does not end the value early.
    zl::ScanReport detection = scan_test::report("/srv/x");
    scan_test::with_virus(detection, zl::VR_KNOWN_VIRUS, "K");
    const std::string bytes = detection.SerializeAsString();
    return runtime::to_hex(bytes.data(), bytes.size(), false);
}

// The usual course of a test is to order a scan, call connect_daemon(), read the request with
// next_start(), bind it to a task with started(), and then feed results with notify(). Nothing
// moves between these steps unless the event loop is turned, which run_until() does until its
// condition holds.
class ScanAgent : public agent_fakes_fixture_t {
protected:
    void SetUp() override
    {
        agent_fakes_fixture_t::SetUp();
        configure();
        // The capture follows configure(), because applying settings installs a log sink of its
        // own. A test that sends new settings has to capture again and replace log_.
        log_ = test_support::capture_log(SX_LOG_DEBUG);
        db_ = dir_ + "/threats.db";
        // The tables exist but are empty, so a test that announces a threat must first insert the
        // threat and history rows it refers to.
        ASSERT_TRUE(scan_test::sqlite(db_, scan_test::threats_schema));
        daemon_ = std::make_unique<fake_quarrox_t>(dir_ + "/quarrox.sock");
        ASSERT_TRUE(daemon_->ok());
    }

    void TearDown() override
    {
        // The daemon was created last in SetUp() and goes first here, before the base fixture
        // takes down what lies beneath it.
        daemon_.reset();
        agent_fakes_fixture_t::TearDown();
    }

    // Answers the socket-path request, accepts the connection and answers the threats
    // subscription.
    void connect_daemon()
    {
        // This answers a request of the agent, so a scan must have been ordered before the call.
        // The ASSERTs below end this helper alone. A test that cannot go on after a failed
        // connection wraps the call in ASSERT_NO_FATAL_FAILURE.
        answer_get_quarrox(daemon_->path());
        ASSERT_TRUE(run_until([&] { return daemon_->accept(); }));
        std::vector<qx_out> subscribe;
        ASSERT_TRUE(run_until([&] {
            subscribe = daemon_->take(qx_out::SUBSCRIBE_TO_THREATS);
            return !subscribe.empty();
        }));
        // This take does not wait: the scan info subscription must already be there when the
        // threats subscription is seen. Both are sent without waiting for an answer to either.
        auto info = daemon_->take(qx_out::SUBSCRIBE_TO_SCAN_INFO);
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].info_options().progress_interval_ms(), 3000u);
        qx_in subscribed;
        subscribed.set_tag(qx_in::THREATS_SUBSCRIBED);
        // The agent opens this database itself. Later threat notifications carry just a history
        // id, and the agent reads the row behind it from here.
        subscribed.set_dbpath(db_);
        subscribed.set_history_id(0);
        daemon_->send(subscribed);
    }

    // Waits for the next START_SCAN_REQUEST.
    qx_out next_start()
    {
        std::vector<qx_out> hits;
        // EXPECT does not stop the caller. When no request comes, the test goes on with a default
        // message, so the checks that follow fail as well and nothing is read out of range.
        EXPECT_TRUE(run_until([&] {
            hits = daemon_->take(qx_out::START_SCAN_REQUEST);
            return !hits.empty();
        }));
        return hits.empty() ? qx_out() : hits.front();
    }

    // Ties the two numbers of a scan together. The serial is the agent's own and names the
    // request, while the task id is picked by the daemon side and names the scan in every later
    // notification.
    void started(std::uint32_t serial, std::uint32_t task_id)
    {
        qx_in m;
        m.set_tag(qx_in::START_SCAN_RESPONSE);
        m.set_serial(serial);
        m.set_task_id(task_id);
        daemon_->send(m);
    }

    static qx::ScanInfo info(std::uint32_t task_id)
    {
        qx::ScanInfo i;
        i.set_task_id(task_id);
        i.set_state(qx::SCAN_STATE_RUNNING);
        return i;
    }

    // All the infos travel in one message, so a test can place progress and the end of a scan in
    // the same notification and check that they are handled in order.
    void notify(const std::vector<qx::ScanInfo>& infos)
    {
        qx_in m;
        m.set_tag(qx_in::SCAN_INFO_NOTIFICATION);
        for (const auto& i : infos)
            *m.add_info() = i;
        daemon_->send(m);
    }

    // With the default status the agent reports the scan as DONE. The info carries no progress, so
    // the counters from an earlier progress message stay as they were.
    static qx::ScanInfo finished(std::uint32_t task_id, zl::ErrorCode status = zl::EC_OK)
    {
        qx::ScanInfo i = info(task_id);
        i.set_state(qx::SCAN_STATE_FINISHED);
        i.mutable_result()->set_stop_time(1);
        i.mutable_result()->set_final_status(status);
        return i;
    }

    // Takes the same text that the server sends, but gives the converted request to the test. It
    // can then call the scanner directly, with a completion of its own and the returned scan id.
    ov_scan_request_t order(const std::string& text) { return ov_convert_scan_request_from_ov(text); }

    std::shared_ptr<test_support::memory_log_t> log_;
    std::string db_;
    std::unique_ptr<fake_quarrox_t> daemon_;
};

// Follows one scan from the server's order to its last report. The ScanInteractive 1 in the order
// makes it a reported scan, one whose states and counters go to the server.
TEST_F(ScanAgent, ReportedScanRunsThroughTheDaemon)
{
    std::vector<std::uint32_t> infos;
    // The signal passes on every scan info, including those of tasks the agent did not start. The
    // list is compared at the end of the test.
    agent_->quarrox().scan_info_signal.connect([&](const qx::ScanInfo& i) { infos.push_back(i.task_id()); });

    agent_->server_connection().on_scan_request("OvScanPaths /srv ScanInteractive 1");
    // ISCANSTATE state scan-id reason; ISCANSTAT scan-id counters.
    auto states = server_.of("ISCANSTATE");
    // STARTED is already there although the daemon has not been contacted yet: the state tells
    // that the order was accepted, not that scanning has begun.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0][0], "STARTED");
    EXPECT_EQ(states[0][2], "");
    const std::string id = states[0][1];
    EXPECT_EQ(id.size(), 36u);
    // The note for the start has no error field. The note for the end has one even on success,
    // holding EC_OK, and that is how the two differ.
    EXPECT_FALSE(expect(agent_message_t::OVSCAN_NOTIFICATION).has_error());

    connect_daemon();
    const qx_out start = next_start();
    // Serials count from 1 on each connection, so the first request after a connect has serial 1.
    EXPECT_EQ(start.serial(), 1u);
    ASSERT_EQ(start.scan_request().included_path_size(), 1);
    EXPECT_EQ(start.scan_request().included_path(0), "/srv");
    EXPECT_EQ(start.scan_request().origin(), zl::APP_OVSCAN);
    started(1, 7);

    qx::ScanInfo progress = info(7);
    progress.mutable_progress()->set_traverse_done(true);
    progress.mutable_progress()->set_files_to_scan(10);
    progress.mutable_progress()->set_files_scanned(4);
    // The space is deliberate input: the report's fields are separated by spaces, so the path must
    // arrive as /srv/a%Sb to stay one field.
    progress.mutable_progress()->set_scanning_now("/srv/a b");
    zl::ScanReport clean = scan_test::report("/srv/x");
    // The size is set on the outer report and the error on the nested item. The final counters
    // thus show that both levels are visited: 1 report + 1 item = 2 objects, 100 bytes from the
    // outer one, 1 error from the inner one.
    clean.set_size(100);
    *clean.add_item() = scan_test::report("/srv/x//inner");
    clean.mutable_item(0)->set_error(zl::VR_READ_ERROR);
    *progress.add_report()->mutable_scanreport() = clean;
    qx::ScanInfo end = finished(7);
    // Task 99 belongs to no scan of this agent. It stands between the two infos of task 7 to show
    // that it neither disturbs the counters nor stops the handling of the rest of the message.
    notify({progress, info(99), end});

    ASSERT_TRUE(run_until([&] { return server_.of("ISCANSTATE").size() == 2; }));
    states = server_.of("ISCANSTATE");
    EXPECT_EQ(states[1][0], "DONE");
    EXPECT_EQ(states[1][1], id);
    EXPECT_EQ(states[1][2], "");
    const auto stats = server_.of("ISCANSTAT");
    ASSERT_EQ(stats.size(), 2u);
    // Progress first (4 of 10 files, no bytes yet), then the final counters: two objects, 100
    // bytes, one error.
    EXPECT_EQ(stats[0].from(1), "1 4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 /srv/a%Sb");
    // The 4 scanned files and the path are carried over from the progress message, since the
    // finishing info has none. from(1) leaves out field 0, the scan id, which is checked on its
    // own below.
    EXPECT_EQ(stats[1].from(1), "1 4 2 100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 /srv/a%Sb");
    EXPECT_EQ(stats[1][0], id);
    const auto end_note = expect(agent_message_t::OVSCAN_NOTIFICATION);
    EXPECT_EQ(end_note.error().code(), zl::EC_OK);
    EXPECT_EQ(infos, (std::vector<std::uint32_t>{7, 99, 7}));
    // The scanner has let go of the scan once the end is reported, which frees the place for the
    // next reported one.
    EXPECT_EQ(agent_->scanner().running(), 0u);
}

// There is room for a single reported scan. The test checks that a second one is refused, that an
// unreported one is not, and that neither changes the state of the first.
TEST_F(ScanAgent, OnlyOneReportedScanAtATime)
{
    int first_done = 0, side_done = 0;
    // The returned id is kept because interrupt() needs it further down.
    const auto first = agent_->scanner().scan(order("OvScanPaths /a ScanInteractive 1"),
                                              [&](const boost::system::error_code&) { ++first_done; });
    // The refusal is thrown out of scan() itself and not handed to a completion, so the empty
    // completion given here is never needed.
    try {
        agent_->scanner().scan(order("OvScanPaths /b ScanInteractive 1"), {});
        ADD_FAILURE() << "a second reported scan was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), sx_make_error_code(zl::EC_NOT_READY));
        EXPECT_EQ(e.code().message(), "Not ready");
    }
    auto states = server_.of("ISCANSTATE");
    // The refused scan adds a single FAILED record with the reason "busy" and an id of its own. It
    // gets no STARTED, so the total is 2 and not 3.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1][0], "FAILED");
    EXPECT_EQ(states[1][2], "busy");
    EXPECT_NE(states[1][1], states[0][1]);
    // Through the server connection the refusal is logged.
    agent_->server_connection().on_scan_request("OvScanPaths /c ScanInteractive 1");
    EXPECT_TRUE(log_->contains("3|[Connector] Cannot process scan request: Not ready"));
    // Boost's what() can add the category and value in square brackets after the message. The log
    // is to show the bare message.
    EXPECT_FALSE(log_->contains("Not ready ["));
    // This order fails while its text is converted, before the scanner sees it. It therefore
    // leaves no state record, which is why the count further down is 3 and not 4.
    agent_->server_connection().on_scan_request("OvScanPaths /c InfectedFiles 3");
    EXPECT_TRUE(log_->contains("[Connector] Cannot process scan request: unknown action"));

    // An unreported scan beside it is accepted and leaves the record alone.
    agent_->scanner().scan(order("OvScanPaths /d"), [&](const boost::system::error_code&) { ++side_done; });
    connect_daemon();
    // The two requests were queued before the connection existed and are sent in the order in
    // which they were made.
    const qx_out a = next_start();
    const qx_out d = next_start();
    EXPECT_EQ(a.serial(), 1u);
    EXPECT_EQ(d.serial(), 2u);
    started(1, 1);
    started(2, 2);
    // Only the second task ends. The first must stay running and keep its record, since
    // completions are matched by task id.
    notify({finished(2)});
    ASSERT_TRUE(run_until([&] { return side_done == 1; }));
    EXPECT_EQ(server_.of("ISCANSTATE").size(), 3u); // STARTED, busy, busy, nothing more
    ASSERT_NE(agent_->scanner().record(), nullptr);

    // A break interrupts the server's scans; an interruption the daemon confirms is a success.
    agent_->server_connection().on_break_scan(1);
    // The same scan is interrupted in both ways, by the server's break and by its id. The wait
    // below asks for at least one request to the daemon and does not fix their number.
    agent_->scanner().interrupt(first);
    std::vector<qx_out> interrupts;
    ASSERT_TRUE(run_until([&] {
        auto more = daemon_->take(qx_out::INTERRUPT_SCAN_REQUEST);
        interrupts.insert(interrupts.end(), more.begin(), more.end());
        return !interrupts.empty();
    }));
    // Asking for the interruption does not end the scan. The completion waits for the daemon's
    // answer, which names the task id and not a serial.
    EXPECT_EQ(first_done, 0);
    qx_in confirmed;
    confirmed.set_tag(qx_in::INTERRUPT_SCAN_RESPONSE);
    confirmed.set_task_id(1);
    daemon_->send(confirmed);
    ASSERT_TRUE(run_until([&] { return first_done == 1; }));
    EXPECT_EQ(server_.of("ISCANSTATE").back()[0], "DONE");
}

// Checks the whole path of an action: the virus type picks it, the kind of archive may change it,
// the request goes to the daemon, and the answer decides what is counted.
TEST_F(ScanAgent, ThreatOperationsFollowTheActions)
{
    // Known viruses are cured (report when incurable), adware deleted.
    agent_->server_connection().on_scan_request(
        "OvScanPaths /srv ScanInteractive 1 InfectedFiles 1 IncurableFiles 0 ActionAdware 4");
    connect_daemon();
    next_start();
    started(1, 3);

    struct case_t {
        const char* name;
        std::vector<zl::VirusType> viruses;
        std::optional<zl::ArchiveType> archive;
        zl::ThreatOp op;
    };
    // A known virus outranks adware in the same report. A cure inside a mail archive falls back to
    // the action for incurable files, here a report, and a delete inside an archive becomes a
    // quarantine. A container changes neither action.
    const std::vector<case_t> cases = {
        {"known beside adware", {zl::VR_ADWARE, zl::VR_KNOWN_VIRUS}, std::nullopt, zl::THREAT_OP_CURE},
        {"cure in a mail archive", {zl::VR_KNOWN_VIRUS}, zl::VR_MAIL, zl::THREAT_OP_REPORT},
        {"delete in an archive", {zl::VR_ADWARE}, zl::VR_ARCHIVE, zl::THREAT_OP_QUARANTINE},
        {"delete in a container", {zl::VR_ADWARE}, zl::VR_CONTAINER, zl::THREAT_OP_DELETE},
        {"cure in a container", {zl::VR_KNOWN_VIRUS}, zl::VR_CONTAINER, zl::THREAT_OP_CURE},
    };
    qx::ScanInfo threats = info(3);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        zl::ScanReport r = scan_test::report(std::string("/srv/") + cases[i].name);
        if (cases[i].archive) {
            r.mutable_archive()->set_type(*cases[i].archive);
            r.mutable_archive()->set_name("A");
        }
        // The deciding virus sits in a nested item for the first case.
        zl::ScanReport& holder = i == 0 ? (*r.add_item() = scan_test::report("inner")) : r;
        // In the first case the adware stays on the outer report and the known virus goes into the
        // nested item. A choice that looked at the top level alone would give a delete instead of
        // a cure.
        for (zl::VirusType type : cases[i].viruses)
            scan_test::with_virus(i == 0 && type == zl::VR_ADWARE ? r : holder, type, "V");
        auto* item = threats.add_report();
        *item->mutable_scanreport() = r;
        item->set_threat_id(static_cast<std::int64_t>(100 + i));
    }
    notify({threats});
    std::vector<qx_out> ops;
    // The requests may arrive over several turns of the loop, so they are gathered until there is
    // one for each case. The checks below go by index and so also require the order of the
    // reports.
    ASSERT_TRUE(run_until([&] {
        auto more = daemon_->take(qx_out::THREAT_OP_REQUEST);
        ops.insert(ops.end(), more.begin(), more.end());
        return ops.size() == cases.size();
    }));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ops[i].threat_id(), static_cast<std::int64_t>(100 + i));
        EXPECT_EQ(ops[i].op(), cases[i].op);
        EXPECT_EQ(ops[i].origin(), zl::APP_OVSCAN);
        EXPECT_EQ(ops[i].serial(), 2 + i); // the scan took serial 1
    }
    // Answers: a cure done, a quarantine done, a failure.
    auto answer = [&](std::uint32_t serial, std::optional<zl::ThreatOp> op) {
        qx_in m;
        m.set_tag(qx_in::THREATS_OP_RESPONSE);
        m.set_serial(serial);
        if (op)
            m.set_op(*op);
        else
            m.mutable_error()->set_code(zl::EC_IO_ERROR);
        daemon_->send(m);
    };
    answer(2, zl::THREAT_OP_CURE);
    answer(4, zl::THREAT_OP_QUARANTINE);
    answer(5, std::nullopt);
    // The end follows the answers on the same connection, so they are handled first. The two
    // operations still open do not hold the scan back.
    notify({finished(3)});
    ASSERT_TRUE(run_until([&] { return server_.of("ISCANSTATE").size() == 2; }));
    // Objects 3 (the first report has an item), known viruses 1 (the second was not
    // answered), adware 2, cured 1, quarantined 1, errors 1.
    EXPECT_EQ(server_.of("ISCANSTAT").back().from(1), "1 0 3 0 0 0 0 1 0 0 2 0 0 0 0 1 0 1 0 1 %Z");
}

// The number of unanswered threat operations is limited. Threats past the limit get no request to
// the daemon and are counted as errors of the scan.
TEST_F(ScanAgent, ThreatOperationsPastTheBoundCountAsFailedActions)
{
    agent_->server_connection().on_scan_request("OvScanPaths /srv ScanInteractive 1 InfectedFiles 1");
    connect_daemon();
    next_start();
    started(1, 3);
    // The daemon answers none of them.
    qx::ScanInfo threats = info(3);
    // Two more than the limit: with 1024 kept, 1026 threats are reported and the last 2 have to
    // fail.
    for (std::size_t i = 0; i < ov_quarrox_t::max_threat_ops + 2; ++i) {
        zl::ScanReport r = scan_test::report("/srv/" + std::to_string(i));
        auto* item = threats.add_report();
        *item->mutable_scanreport() = scan_test::with_virus(r, zl::VR_KNOWN_VIRUS, "V");
        item->set_threat_id(static_cast<std::int64_t>(i));
    }
    notify({threats});
    std::size_t ops = 0;
    ASSERT_TRUE(run_until([&] {
        ops += daemon_->take(qx_out::THREAT_OP_REQUEST).size();
        return ops == ov_quarrox_t::max_threat_ops;
    }));
    notify({finished(3)});
    ASSERT_TRUE(run_until([&] { return server_.of("ISCANSTATE").size() == 2; }));
    // The end of the scan must not release the two refused operations as late requests.
    EXPECT_EQ(daemon_->take(qx_out::THREAT_OP_REQUEST).size(), 0u);
    std::string counters = "1";
    // The expected line is the leading 1, then 18 zeros, then 2 errors. The 1024 unanswered
    // operations leave no trace in the counters, not even as objects.
    for (int i = 0; i < 18; ++i)
        counters += " 0";
    EXPECT_EQ(server_.of("ISCANSTAT").back().from(1), counters + " 2 %Z");
    // Two threats were refused but the log has one line: the limit is logged when it is reached
    // and not for each threat.
    EXPECT_EQ(log_->count("Threat operations waiting for Quarrox: 1024 kept"), 1u) << log_->text();
}

TEST_F(ScanAgent, ThreatsAnnouncedWhileTheDatabaseOpensAreReadInOrder)
{
    // Two threats with one detection each: history 7 belongs to threat 2, history 8 to threat 1.
    const std::string blob = known_virus_blob();
    // The threat ids run against the history ids on purpose. Announcing 7 and then 8 gives the
    // moments 222 and 111, while a sort by threat id or by moment would give 111 and 222.
    ASSERT_TRUE(scan_test::sqlite(db_,
                                  "INSERT INTO threat (threat_id, moment) VALUES (1, 111), (2, 222);"
                                  "INSERT INTO history VALUES (7, 2, 5, 3, 10, 1, X'" +
                                      blob +
                                      "', 0, NULL, NULL);"
                                      "INSERT INTO history VALUES (8, 1, 6, 3, 10, 1, X'" +
                                      blob + "', 0, NULL, NULL);"));
    std::vector<std::int64_t> moments;
    agent_->quarrox().threats_signal.connect([&](const ov_threat_t& t) { moments.push_back(t.moment); });
    auto announce = [&](std::int64_t history_id) {
        qx_in m;
        m.set_tag(qx_in::THREATS_NOTIFICATION);
        m.set_history_id(history_id);
        daemon_->send(m);
    };

    // The scan is there to make the agent connect. Its start request is never answered, and the
    // threats are delivered all the same.
    agent_->scanner().scan(order("OvScanPaths /a"), [](const boost::system::error_code&) {});
    // The daemon announces threats right behind its answer to the subscription: the agent reads
    // them in the same turn, before its reader has opened the database.
    connect_daemon();
    announce(7);
    announce(8);
    ASSERT_TRUE(run_until([&] { return moments.size() == 2; })) << log_->text();
    EXPECT_EQ(moments, (std::vector<std::int64_t>{222, 111}));
    // Once the database is open a threat goes straight to it.
    announce(7);
    // The same history id is announced a second time and is delivered again: repeated ids are not
    // filtered out.
    ASSERT_TRUE(run_until([&] { return moments.size() == 3; })) << log_->text();
    EXPECT_EQ(moments.back(), 222);
    EXPECT_FALSE(log_->contains(" dropped")) << log_->text();
}

// A threat a listener cannot take costs one Error whose failure text is an excerpt.
TEST_F(ScanAgent, AThreatAListenerCannotTakeIsOneBoundedLine)
{
    ASSERT_TRUE(scan_test::sqlite(db_,
                                  "INSERT INTO threat (threat_id, moment) VALUES (1, 111);"
                                  "INSERT INTO history VALUES (7, 1, 5, 3, 10, 1, X'" +
                                      known_virus_blob() + "', 0, NULL, NULL);"));
    const std::string failure = "/a\nERROR forged" + std::string(100 * 1024, 'x');
    // The listener throws from inside the signal. The exception must end in the log and not leave
    // the event loop, where it would break the run_until() below.
    agent_->quarrox().threats_signal.connect([&](const ov_threat_t&) { throw std::runtime_error(failure); });
    agent_->scanner().scan(order("OvScanPaths /a"), [](const boost::system::error_code&) {});
    connect_daemon();
    qx_in m;
    m.set_tag(qx_in::THREATS_NOTIFICATION);
    m.set_history_id(7);
    daemon_->send(m);
    ASSERT_TRUE(run_until([&] { return log_->contains("Cannot process threat of history id 7: "); })) << log_->text();
    // The check covers every captured line, debug ones included, so the long text may not slip
    // through in some other message. The limit of 1024 is for the whole line with its prefix.
    for (const std::string& line : log_->take()) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_LE(line.size(), 1024u) << line.substr(0, 80);
    }
}

// Every line that quotes what the file-check daemon sent is one line of a bounded size: a
// database path and an error text with a line feed, an ESC and 100 KB are escaped and cut with
// their length, in the log and in the failure sent to the server.
TEST_F(ScanAgent, DaemonTextsReachTheLogAsOneBoundedLine)
{
    const std::string value = "/a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    // The beginning of the value as the log shows it: the line feed becomes the four characters
    // \x0A and the ESC becomes \x1B. The run of x is left out because the log cuts somewhere
    // within it.
    const std::string shown = "/a\\x0AERROR forged\\x1B[2J";
    // Every line is one line of a bounded size; each part starts a line that shows the value cut.
    const auto check = [&](const std::vector<std::string>& parts) {
        const auto lines = log_->take();
        for (const auto& line : lines) {
            EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
            // The limit is 4352 bytes for the line as a whole, against a value of over 100 KB. A
            // line that held the value uncut could not pass.
            EXPECT_LE(line.size(), 4096u + 256u) << line.substr(0, 80);
        }
        // A part counts as seen if one line holds both the part and " bytes)", the end of the
        // length note that is written after a cut. A line with the part but without a cut does not
        // count.
        for (const auto& part : parts) {
            bool seen = false;
            for (const auto& line : lines)
                seen = seen || (line.find(part) != std::string::npos && line.find(" bytes)") != std::string::npos);
            EXPECT_TRUE(seen) << part;
        }
    };
    // The link's message dumps are on: they are bounded too.
    zl::Setrond2OVAgentMessage settings;
    settings.set_tag(zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
    settings.set_config_revision(2);
    settings.mutable_config()->mutable_actual_log()->set_type(zl::Log::STDERR);
    settings.mutable_config()->set_var_lib_dir(dir_);
    settings.mutable_config()->set_debug_ipc(true);
    send(settings);
    // The settings must have taken effect before the log is captured again. Otherwise their sink
    // would replace the new capture and the checks would find an empty log.
    ASSERT_TRUE(run_until([&] { return agent_->setrond_tie().config_revision() == 2; }));
    log_ = test_support::capture_log(SX_LOG_DEBUG); // the settings installed their own sink
    // A start of a scan the server ordered, refused with the daemon's error text.
    agent_->server_connection().on_scan_request("OvScanPaths /a ScanInteractive 1");
    ASSERT_NO_FATAL_FAILURE(connect_daemon());
    qx_in refused;
    refused.set_tag(qx_in::START_SCAN_RESPONSE);
    refused.set_serial(next_start().serial());
    refused.mutable_error()->set_code(zl::EC_IO_ERROR);
    refused.mutable_error()->set_what(value);
    daemon_->send(refused);
    ASSERT_TRUE(run_until([&] { return server_.of("ISCANSTATE").size() == 2; })) << log_->text();
    const auto failed = server_.of("ISCANSTATE").back();
    EXPECT_EQ(failed[0], "FAILED");
    EXPECT_EQ(failed[2].find_first_of("\n\r\x1b"), std::string::npos);
    // The reason sent to the server has a tighter limit than the log lines, 1024 bytes against
    // 4352.
    EXPECT_LE(failed[2].size(), 1024u);
    check({"received tag: START_SCAN_RESPONSE"});

    // A threats database path that cannot be opened.
    daemon_->drop();
    // The connection is made by hand from here, because connect_daemon() would answer the
    // subscription with the valid database path.
    answer_get_quarrox(daemon_->path());
    ASSERT_TRUE(run_until([&] { return daemon_->accept(); }));
    ASSERT_TRUE(run_until([&] { return !daemon_->take(qx_out::SUBSCRIBE_TO_THREATS).empty(); }));
    qx_in subscribed;
    subscribed.set_tag(qx_in::THREATS_SUBSCRIBED);
    subscribed.set_dbpath(value);
    subscribed.set_history_id(0);
    daemon_->send(subscribed);
    ASSERT_TRUE(run_until([&] { return log_->contains("Cannot open Quarrox threats database at "); })) << log_->text();
    check({"Got threats database path: " + shown, "Cannot open Quarrox threats database at " + shown});

    // A socket path that cannot be one.
    daemon_->drop();
    // The value is far longer than a Unix socket address can hold, so the connection fails before
    // any daemon is involved.
    answer_get_quarrox(value);
    ASSERT_TRUE(run_until([&] { return log_->contains("Cannot connect to Quarrox: "); })) << log_->text();
    // The configuration daemon's dump of its answer has a bound of its own.
    for (const auto& line : log_->take())
        if (line.find("Cannot connect to Quarrox: ") != std::string::npos) {
            EXPECT_NE(line.find("Cannot connect to Quarrox: " + shown), std::string::npos) << line.substr(0, 80);
            EXPECT_LE(line.size(), 4096u + 256u);
        }
}

// Threat notifications that come before the database is open wait in a queue of limited length.
// The test sends more than fit and checks what is delivered and how the rest is logged.
TEST_F(ScanAgent, NotificationsPastTheBoundAreDroppedWithOneLineAndACount)
{
    const std::string blob = known_virus_blob();
    ASSERT_TRUE(scan_test::sqlite(db_,
                                  "INSERT INTO threat (threat_id, moment) VALUES (1, 111);"
                                  "INSERT INTO history VALUES (7, 1, 5, 3, 10, 1, X'" +
                                      blob + "', 0, NULL, NULL);"));
    // A client of its own, without the agent's statistics behind its signal.
    ov_quarrox_links_t links;
    // Answers at once with the daemon's path, so this client needs no configuration daemon and no
    // answer_get_quarrox().
    links.ask_path = [&](ov_quarrox_connector_t::path_answer_t answer) { answer({}, daemon_->path()); };
    links.debug_ipc = [] { return false; };
    auto client = ov_quarrox_t::create(io_, links);
    std::size_t threats = 0;
    client->threats_signal.connect([&](const ov_threat_t&) { ++threats; });
    // scan() needs a delegate, but the scan here just brings the connection up. What is tested
    // arrives through threats_signal, so every callback is empty.
    struct idle_t : ov_quarrox_t::delegate_t {
        void on_error(const boost::system::error_code&) override {}
        void on_finished(const boost::system::error_code&) override {}
        void on_progress(const qx::ScanProgress&) override {}
        void on_clean_report(const zl::ScanReport&) override {}
        void on_error_report(const zl::ScanReport&) override {}
        void on_threat_report(std::exception_ptr, zl::ThreatOp, const zl::ScanReport&) override {}
    } idle;

    // Five hundred threats more than are kept are announced before the database is open.
    client->scan(&idle, order("OvScanPaths /a").request, false, false, false, {}, false);
    ASSERT_TRUE(run_until([&] { return daemon_->accept(); }));
    ASSERT_TRUE(run_until([&] { return !daemon_->take(qx_out::SUBSCRIBE_TO_THREATS).empty(); }));
    // In one write: the socket would not take that many small ones.
    std::string frames;
    // A frame is a 4-byte length in the byte order of the host, followed by the serialized
    // message. The length does not count its own 4 bytes.
    auto frame = [&](const qx_in& m) {
        const std::string body = m.SerializeAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        frames += std::string(reinterpret_cast<const char*>(&length), 4) + body;
    };
    constexpr std::size_t past = 500;
    for (std::size_t i = 0; i < ov_quarrox_t::max_waiting_threats + past; ++i) {
        qx_in m;
        m.set_tag(qx_in::THREATS_NOTIFICATION);
        m.set_history_id(7);
        frame(m);
    }
    qx_in subscribed;
    subscribed.set_tag(qx_in::THREATS_SUBSCRIBED);
    subscribed.set_dbpath(db_);
    subscribed.set_history_id(0);
    // The answer to the subscription is the last frame, so all 1524 notifications are read while
    // the path of the database is still unknown.
    frame(subscribed);
    daemon_->send_raw(frames);
    // The count follows once they have all been read.
    ASSERT_TRUE(run_until([&] { return log_->contains("more threat notifications dropped"); })) << log_->text();
    // All notifications name the same row and each kept one is delivered, 1024 in all. Waiting
    // entries are not merged.
    EXPECT_EQ(threats, ov_quarrox_t::max_waiting_threats);
    EXPECT_EQ(log_->count("3|Threat notifications waiting for the Quarrox threats database: 1024 kept, "
                          "further ones are dropped"),
              1u);
    // Of the 500 dropped, the first is covered by the line that announces the limit, and the count
    // names the other 499.
    EXPECT_EQ(log_->count("3|499 more threat notifications dropped"), 1u) << log_->text();
    EXPECT_EQ(log_->count("dropped"), 2u);
}

// Requests wait in memory until the daemon can be reached, limited both in number and in bytes.
// The test fills each limit in turn, then connects and checks that sending frees the bytes.
TEST_F(ScanAgent, ScanRequestsHeldForTheDaemonAreBounded)
{
    std::vector<boost::system::error_code> done;
    auto completion = [&](const boost::system::error_code& ec) { done.push_back(ec); };
    const boost::system::error_code limit = sx_make_error_code(zl::EC_LIMIT_REACHED);

    // A reported order larger than all the queue may hold fails with its report.
    std::string huge = "OvScanPaths ";
    // Builds 33 paths of about 1 MiB each, joined by commas. Together they exceed the 32 MiB
    // limit, so the order fails even with an empty queue.
    for (int i = 0; i < 33; ++i)
        huge += (i ? ",/" : "/") + std::string(1 << 20, 'a' + i % 26);
    agent_->scanner().scan(order(huge + " ScanInteractive 1"), completion);
    // The failure is not reported from inside scan(). The completion comes with a later turn of
    // the loop, so a caller has its scan id before it hears of the end.
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(run_until([&] { return done.size() == 1; }));
    EXPECT_EQ(done[0], limit);
    ASSERT_EQ(server_.of("ISCANSTATE").size(), 2u);
    EXPECT_EQ(server_.of("ISCANSTATE")[1][0], "FAILED");
    EXPECT_EQ(server_.of("ISCANSTATE")[1][2], "Resource limit reached");
    EXPECT_EQ(agent_->quarrox().requests(), 0u);

    // Orders of 1 MiB: as many as their bytes allow are kept, each at about its size.
    const std::string mib = "OvScanPaths /" + std::string((1 << 20) - 2, 'm');
    std::size_t kept = 0;
    // Runs until one more order has failed. The poll() after each order lets that failure arrive,
    // and the limit of 40 ends the loop should none come.
    while (done.size() == 1 && kept < 40) {
        agent_->scanner().scan(order(mib), completion);
        io_.poll();
        ++kept;
    }
    // The loop has also counted the order that failed, so it is taken off again.
    --kept;
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1], limit);
    // This gives 32 - 1 = 31. The paths of 32 orders alone would fit, being 32 bytes short of 32
    // MiB, but a request is charged with more than its path, so the 32nd is refused.
    EXPECT_EQ(kept, ov_quarrox_t::max_queued_request_bytes / (1 << 20) - 1);
    EXPECT_LE(agent_->quarrox().queued_request_bytes(), ov_quarrox_t::max_queued_request_bytes);
    EXPECT_GE(agent_->quarrox().queued_request_bytes(), kept << 20);

    // Small orders up to the count.
    while (agent_->quarrox().requests() < ov_quarrox_t::max_requests)
        agent_->scanner().scan(order("OvScanPaths /s"), completion);
    for (int i = 0; i < 3; ++i)
        agent_->scanner().scan(order("OvScanPaths /t"), completion);
    ASSERT_TRUE(run_until([&] { return done.size() == 5; }));
    for (const auto& ec : done)
        EXPECT_EQ(ec, limit);
    // Once each time the bound is reached: by the large order, then by the 1 MiB ones.
    EXPECT_EQ(log_->count("Scan requests held for Quarrox: 256 requests or 32 MiB queued kept, further scans fail with "
                          "\"Resource limit reached\""),
              2u)
        << log_->text();

    // Once sent, a request keeps nothing of its paths; the queue takes orders again.
    connect_daemon();
    EXPECT_EQ(next_start().scan_request().included_path(0).size(), (1u << 20) - 1);
    ASSERT_TRUE(run_until([&] { return agent_->quarrox().queued_request_bytes() == 0; }));
    // Sending frees the bytes but not the places: a request counts until its scan has ended, and
    // none of these has been answered.
    EXPECT_EQ(agent_->quarrox().requests(), ov_quarrox_t::max_requests);
}

// Whatever breaks the link, each scan on it must fail exactly once with the same error, and the
// agent must plan a new connection.
TEST_F(ScanAgent, LinkFaultsFailEveryRequestOnceAndReconnect)
{
    struct case_t {
        const char* name;
        std::function<void(fake_quarrox_t&)> fault;
        const char* log;
    };
    // The garbage frame announces 5 bytes, little-endian, and then holds five 0xff bytes that are
    // no valid message. Its size of 9 is given explicitly because the text contains zero bytes.
    // The serial 42 is wrong because only 1 and 2 were given out.
    const std::vector<case_t> cases = {
        {"garbage frame", [](fake_quarrox_t& d) { d.send_raw(std::string("\x05\0\0\0\xff\xff\xff\xff\xff", 9)); },
         "Quarrox connection: Invalid IPC message format"},
        {"bad serial",
         [](fake_quarrox_t& d) {
             qx_in m;
             m.set_tag(qx_in::START_SCAN_RESPONSE);
             m.set_serial(42);
             m.set_task_id(1);
             d.send(m);
         },
         "Cannot process message START_SCAN_RESPONSE: invalid serial number: 42"},
        {"close", [](fake_quarrox_t& d) { d.drop(); }, "Quarrox connection: "},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so a line left by the case before cannot satisfy the
        // checks.
        log_->clear();
        std::vector<boost::system::error_code> done;
        agent_->scanner().scan(order("OvScanPaths /a ScanInteractive 1"),
                               [&](const boost::system::error_code& ec) { done.push_back(ec); });
        agent_->scanner().scan(order("OvScanPaths /b"),
                               [&](const boost::system::error_code& ec) { done.push_back(ec); });
        ASSERT_NO_FATAL_FAILURE(connect_daemon());
        EXPECT_EQ(next_start().serial(), 1u);
        EXPECT_EQ(next_start().serial(), 2u);
        // One scan is now running and the other still waits for its start response, so the fault
        // has to end scans in both states.
        started(1, 11);
        // An unknown tag is logged and ignored.
        qx_in odd;
        odd.set_tag(qx_in::LIST_DIR_RESPONSE);
        daemon_->send(odd);
        // Waiting for this line before the fault shows that the link survived the unknown message
        // and that the failures below come from the fault.
        ASSERT_TRUE(run_until([&] { return log_->contains("Ignoring unexpected message: LIST_DIR_RESPONSE"); }));

        c.fault(*daemon_);
        ASSERT_TRUE(run_until([&] { return done.size() == 2; }));
        EXPECT_TRUE(log_->contains(c.log)) << log_->text();
        for (const auto& ec : done)
            EXPECT_EQ(ec, sx_make_error_code(zl::EC_LINK_DISCONNECTED));
        const auto last = server_.of("ISCANSTATE").back();
        EXPECT_EQ(last[0], "FAILED");
        EXPECT_EQ(last[2], "Link disconnected");
        EXPECT_TRUE(log_->contains("[Ovscan] Error occurred on connection to Quarrox: Link disconnected"));
        // Nothing more arrives for them.
        io_.poll();
        EXPECT_EQ(done.size(), 2u);
        EXPECT_TRUE(log_->contains("Next retry in "));
        // Closes the daemon's end too, so the next case begins with a fresh connection and serials
        // from 1.
        daemon_->drop();
    }
}

TEST_F(ScanAgent, QueuedScansWaitForTheDaemonAndCancelLater)
{
    std::vector<boost::system::error_code> done;
    auto completion = [&](const boost::system::error_code& ec) { done.push_back(ec); };
    agent_->scanner().scan(order("OvScanPaths /1"), completion);
    const auto second = agent_->scanner().scan(order("OvScanPaths /2"), completion);
    agent_->scanner().scan(order("OvScanPaths /3"), completion);
    // One request for the socket path however many scans wait; a refused one is retried.
    answer_get_quarrox("", zl::EC_NOT_INSTALLED);
    ASSERT_TRUE(run_until([&] { return log_->contains("Cannot connect to Quarrox: "); }));
    EXPECT_TRUE(take(agent_message_t::GET_QUARROX_REQUEST).empty());
    agent_->scanner().interrupt(second);
    // As with a failed order, the completion is not called from inside interrupt() but on a later
    // turn of the loop. No daemon is needed, since the request was never sent.
    EXPECT_TRUE(done.empty());
    ASSERT_TRUE(run_until([&] { return done.size() == 1; }));
    EXPECT_EQ(done[0], sx_make_error_code(zl::EC_CANCELED));

    // The retry asks again; the two left are sent in queue order.
    connect_daemon();
    // The canceled /2 has left the queue, so /3 follows /1 directly.
    EXPECT_EQ(next_start().scan_request().included_path(0), "/1");
    EXPECT_EQ(next_start().scan_request().included_path(0), "/3");
}

// A daemon that keeps the connection open but stops answering is treated as lost. The cases go
// silent at different stages, and after each one a new scan must work over a new connection.
TEST_F(ScanAgent, SilentDaemonFailsTheWaitingScanAndReconnects)
{
    using namespace std::chrono_literals;
    agent_->quarrox().set_answer_time_limit(300ms);
    // Progress for task 5 every 100 ms, for a while: the scan stays alive past the limit.
    auto keep_alive = [&](std::chrono::milliseconds span, const std::function<bool()>& stop = {}) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until && !(stop && stop())) {
            qx::ScanInfo progress = info(5);
            progress.mutable_progress()->set_traverse_done(true);
            progress.mutable_progress()->set_files_to_scan(10);
            progress.mutable_progress()->set_files_scanned(1);
            notify({progress});
            const auto step = std::chrono::steady_clock::now() + 100ms;
            // Turns the loop in short slices instead of sleeping, so the agent reads the progress
            // and its timers run meanwhile.
            while (std::chrono::steady_clock::now() < step)
                io_.run_one_for(20ms);
        }
    };
    struct case_t {
        const char* name;
        std::function<void()> until_silence; // after the scan was ordered
        bool progress_goes_on = false;       // the scan's progress keeps coming meanwhile
    };
    // The daemon falls silent in turn after the accept, after the start request, after the start
    // response and after a reported threat. In the last case progress first runs for 700 ms, over
    // twice the limit, to show that it keeps the scan alive. The unanswered operation must then
    // fail the link although progress goes on.
    const std::vector<case_t> cases = {
        {"threats subscription",
         [&] {
             answer_get_quarrox(daemon_->path());
             ASSERT_TRUE(run_until([&] { return daemon_->accept(); }));
         }},
        {"start response",
         [&] {
             connect_daemon();
             next_start();
         }},
        {"running scan",
         [&] {
             connect_daemon();
             started(next_start().serial(), 5);
         }},
        {"threat operation",
         [&] {
             connect_daemon();
             started(next_start().serial(), 5);
             keep_alive(700ms);
             qx::ScanInfo threat = info(5);
             zl::ScanReport r = scan_test::report("/a/x");
             *threat.add_report()->mutable_scanreport() = scan_test::with_virus(r, zl::VR_KNOWN_VIRUS, "V");
             threat.mutable_report(0)->set_threat_id(9);
             notify({threat});
         },
         true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        log_->clear();
        std::vector<boost::system::error_code> done;
        agent_->scanner().scan(order("OvScanPaths /a ScanInteractive 1"),
                               [&](const boost::system::error_code& ec) { done.push_back(ec); });
        ASSERT_NO_FATAL_FAILURE(c.until_silence());
        // Nothing may have failed up to here. For the last case this proves that the 700 ms of
        // progress held off the limit.
        EXPECT_TRUE(done.empty());
        // The 30 s are an upper bound. The loop ends soon after the completion has been called.
        if (c.progress_goes_on)
            keep_alive(30s, [&] { return !done.empty(); });
        ASSERT_TRUE(run_until([&] { return !done.empty(); }));
        EXPECT_EQ(done[0], sx_make_error_code(zl::EC_NO_QUARROX));
        EXPECT_TRUE(log_->contains("Quarrox connection: Quarrox has not answered for 300 ms")) << log_->text();
        const auto failed = server_.of("ISCANSTATE").back();
        EXPECT_EQ(failed[0], "FAILED");
        EXPECT_EQ(failed[2], "Quarrox is not available");

        // The next order goes through a new connection.
        daemon_->drop();
        // The completion refers to done, which lives for one round of the loop, so both scans have
        // to be over before the round ends.
        agent_->scanner().scan(order("OvScanPaths /b ScanInteractive 1"),
                               [&](const boost::system::error_code& ec) { done.push_back(ec); });
        connect_daemon();
        const std::uint32_t serial = next_start().serial();
        started(serial, 6);
        notify({finished(6)});
        ASSERT_TRUE(run_until([&] { return done.size() == 2; }));
        // An error code that converts to false means success.
        EXPECT_FALSE(done[1]);
        EXPECT_EQ(server_.of("ISCANSTATE").back()[0], "DONE");
        // Idle, the new connection stays; the next case starts without it.
        daemon_->drop();
        // The agent must have noticed the close before the next case orders its scan, or that scan
        // would be given to the dying connection.
        ASSERT_TRUE(run_until([&] { return log_->contains("Quarrox connection: End of file"); }));
    }
}

} // namespace
