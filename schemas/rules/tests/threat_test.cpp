/*
 * Checks that a threat record comes out the same whether it is built from a FileThreat message or
 * from database rows, and that the values derived from it are right. Most record tests fill a
 * message through add_event, convert it with threat_from_message and then query the result with
 * event_stat, reporting_event or outcome_after. Rows take the parallel path through
 * threat_from_rows. The ThreatOp tests stand apart: they map configured actions, and the
 * detections in a report tree, to one operation. Each test builds its own data, so none depends on
 * another having run.
 */
#include "test_trees.hpp"

#include <schema_rules/scan_request.hpp>
#include <schema_rules/threat.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace schema_rules;
using rules_test::add_item;
using rules_test::report;
using rules_test::with_virus;

namespace {

// Appends one event and returns a pointer into t, so a caller can set further fields, as the
// neutralized flag is set below. The code argument is used only when with_result is true;
// otherwise the event carries no result at all, which is different from a result holding EC_OK.
zl::FileEvent* add_event(zl::FileThreat& t, zl::FileEvent::ThreatEvent kind, zl::ErrorCode code = zl::EC_OK,
                         bool with_result = false, bool with_report = false)
{
    zl::FileEvent* e = t.add_history();
    e->set_event(kind);
    // add_history has already grown the list, so the first event gets 101 and the second 102. The
    // moments in the hand-written rows must match these numbers.
    e->set_event_time(100 + t.history_size());
    e->set_origin(zl::APP_QUARROX);
    e->set_origin_pid(7);
    if (with_result) {
        e->mutable_result()->set_code(code);
        e->mutable_result()->set_what("w");
    }
    if (with_report) {
        zl::ScanReport r = report("/home/u/x");
        with_virus(r, zl::VR_KNOWN_VIRUS, "K");
        *e->mutable_report() = r;
    }
    return e;
}

} // namespace

// One threat is described twice, as a message and as rows, and converted by three routes: copied
// message, rows and moved message. All three records then go through the same checks, so a field
// handled on one route only shows up here.
TEST(ThreatRecord, SameRecordFromNotificationAndDatabase)
{
    zl::FileThreat t;
    t.set_detection_time(1234);
    t.set_uid(1000);
    t.set_owner("alice");
    t.mutable_who()->set_ip("192.0.2.9");
    t.mutable_who()->set_user("bob");
    t.mutable_who()->set_domain("corp");
    t.set_sha1(std::string(20, '\x01'));
    t.set_sha256(std::string(32, '\x02'));
    add_event(t, zl::FileEvent::DETECT, zl::EC_OK, false, true)->set_neutralized(true);
    add_event(t, zl::FileEvent::CURE, zl::EC_CAN_NOT_BE_CURED, true);
    t.mutable_history(1)->set_locked(true);

    threat_row_t row;
    row.moment = 1234;
    row.owner_uid = 1000;
    row.owner_user = "alice";
    row.remote_ip = "192.0.2.9";
    row.remote_user = "bob";
    row.remote_domain = "corp";
    row.sha1 = std::string(20, '\x01');
    row.sha256 = std::string(32, '\x02');
    std::vector<history_row_t> rows(2);
    // Given out of order: the history follows history_id.
    rows[0].history_id = 9;
    // This row mirrors the second add_event call above, hence moment 102, and the other row
    // mirrors the first. The origin, pid and "w" text repeat what add_event writes.
    rows[0].moment = 102;
    rows[0].origin = zl::APP_QUARROX;
    rows[0].origin_pid = 7;
    rows[0].event = zl::FileEvent::CURE;
    rows[0].error_code = zl::EC_CAN_NOT_BE_CURED;
    rows[0].error_what = "w";
    // 3 sorts before 9, so this DETECT row must become history[0] although it stands second in the
    // vector.
    rows[1].history_id = 3;
    rows[1].moment = 101;
    rows[1].origin = zl::APP_QUARROX;
    rows[1].origin_pid = 7;
    rows[1].event = zl::FileEvent::DETECT;
    // The row holds the report as serialized protobuf bytes, so this route also covers parsing it
    // back.
    rows[1].scanreport = t.history(0).report().SerializeAsString();
    rows[1].neutralized = 1;

    const threat_record_t a = threat_from_message(t);
    const threat_record_t b = threat_from_rows(row, rows);
    // Taken over from a notification that goes: its reports move into the record.
    zl::FileThreat taken = t;
    const threat_record_t c = threat_from_message(std::move(taken));
    // The entry itself must still be there for history(0) to be readable; only the contents of its
    // report have gone. Reading the source after the move is deliberate.
    EXPECT_FALSE(taken.history(0).report().has_object());
    for (const threat_record_t* r : {&a, &b, &c}) {
        EXPECT_EQ(r->moment, 1234u);
        EXPECT_EQ(r->owner_uid, 1000u);
        EXPECT_EQ(r->owner_user, "alice");
        // ASSERT rather than EXPECT, because the next line dereferences the address. The same
        // holds for the history size and the report further down.
        ASSERT_TRUE(r->remote_ip);
        EXPECT_EQ(r->remote_ip->to_string(), "192.0.2.9");
        EXPECT_EQ(r->remote_user, "bob");
        EXPECT_EQ(r->remote_domain, "corp");
        EXPECT_EQ(r->sha1, std::string(20, '\x01'));
        EXPECT_EQ(r->sha256, std::string(32, '\x02'));
        ASSERT_EQ(r->history.size(), 2u);
        EXPECT_EQ(r->history[0].event, zl::FileEvent::DETECT);
        EXPECT_EQ(r->history[0].moment, 101u);
        EXPECT_EQ(r->history[0].neutralized, true);
        // The DETECT event was added without a result, so no error code may appear, not even
        // EC_OK.
        EXPECT_FALSE(r->history[0].error_code);
        ASSERT_TRUE(r->history[0].report);
        EXPECT_EQ(r->history[0].report->virus(0).name(), "K");
        EXPECT_EQ(r->history[1].event, zl::FileEvent::CURE);
        EXPECT_EQ(r->history[1].error_code, zl::EC_CAN_NOT_BE_CURED);
        EXPECT_EQ(r->history[1].error_what, "w");
        EXPECT_FALSE(r->history[1].neutralized);
    }
}

// An address that does not parse must not discard its neighbours: user, domain and time are still
// taken over, and the conversion itself goes on.
TEST(ThreatRecord, BadRemoteAddressLeavesOnlyTheAddressUnset)
{
    zl::FileThreat t;
    t.set_detection_time(1);
    t.mutable_who()->set_ip("not an address");
    t.mutable_who()->set_user("bob");
    t.mutable_who()->set_domain("corp");
    const threat_record_t r = threat_from_message(t);
    EXPECT_FALSE(r.remote_ip);
    EXPECT_EQ(r.remote_user, "bob");
    EXPECT_EQ(r.remote_domain, "corp");
    EXPECT_EQ(r.moment, 1u);

    threat_row_t row;
    // "g" is not a hexadecimal digit, so this looks like IPv6 but cannot be parsed. The row route
    // has to drop it just as the message route does.
    row.remote_ip = "::g";
    EXPECT_FALSE(threat_from_rows(row, {}).remote_ip);
}

// A row with unusable values still yields a history entry. Each bad column is left unset on its
// own, so the number of events is kept.
TEST(ThreatRecord, DatabaseValuesOutsideTheirEnumsAreLeftUnset)
{
    std::vector<history_row_t> rows(1);
    rows[0].event = 7;
    rows[0].origin = 9999;
    rows[0].error_code = 100000;
    // Both bytes have the varint continuation bit set, so the first field tag never ends and the
    // report cannot be parsed.
    rows[0].scanreport = std::string("\xFF\xFF", 2);
    const threat_record_t r = threat_from_rows({}, rows);
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_FALSE(r.history[0].event);
    EXPECT_FALSE(r.history[0].origin);
    EXPECT_FALSE(r.history[0].error_code);
    EXPECT_FALSE(r.history[0].report);
}

// event_stat gives nothing for an event whose result holds an error. A missing result counts as
// success, as for QUARANTINE here, and so does an explicit EC_OK, as for DELETE.
TEST(ThreatRecord, FailedEventsAreNotCounted)
{
    zl::FileThreat t;
    t.set_detection_time(1);
    add_event(t, zl::FileEvent::DETECT, zl::EC_OK, false, true);
    add_event(t, zl::FileEvent::CURE, zl::EC_CAN_NOT_BE_CURED, true);
    add_event(t, zl::FileEvent::QUARANTINE);
    add_event(t, zl::FileEvent::DELETE, zl::EC_OK, true);
    const threat_record_t r = threat_from_message(t);

    const auto detect = event_stat(r.history[0]);
    ASSERT_TRUE(detect);
    // The single known virus that add_event puts in the report is what gets counted here.
    EXPECT_EQ(detect->viruses.known_or_adware, 1u);
    EXPECT_EQ(detect->cured + detect->quarantined + detect->deleted, 0u);
    EXPECT_FALSE(event_stat(r.history[1]));
    ASSERT_TRUE(event_stat(r.history[2]));
    EXPECT_EQ(event_stat(r.history[2])->quarantined, 1u);
    EXPECT_EQ(event_stat(r.history[2])->origin, zl::APP_QUARROX);
    EXPECT_EQ(event_stat(r.history[2])->origin_pid, 7u);
    EXPECT_EQ(event_stat(r.history[3])->deleted, 1u);
}

// The reporting event is the latest DETECT that carries a report, and the outcome is gathered only
// from events after it.
TEST(ThreatRecord, ReportingEventAndOutcome)
{
    {
        zl::FileThreat t;
        t.set_detection_time(1);
        EXPECT_FALSE(reporting_event(threat_from_message(t))); // empty history: damaged
        add_event(t, zl::FileEvent::DETECT);                   // no report
        add_event(t, zl::FileEvent::QUARANTINE);
        EXPECT_FALSE(reporting_event(threat_from_message(t)));
    }
    zl::FileThreat t;
    t.set_detection_time(1);
    add_event(t, zl::FileEvent::DETECT, zl::EC_OK, false, true);
    add_event(t, zl::FileEvent::CURE);
    add_event(t, zl::FileEvent::DETECT, zl::EC_OK, false, true);
    add_event(t, zl::FileEvent::CURE, zl::EC_CAN_NOT_BE_CURED, true);
    add_event(t, zl::FileEvent::QUARANTINE);
    add_event(t, zl::FileEvent::DETECT); // without a report: not the reporting event
    const threat_record_t r = threat_from_message(t);
    const auto index = reporting_event(r);
    ASSERT_TRUE(index);
    // DETECT events stand at 0, 2 and 5. The one at 5 has no report and the one at 0 is older,
    // which leaves 2.
    EXPECT_EQ(*index, 2u);
    const threat_outcome_t out = outcome_after(r, *index);
    // The successful cure at index 1 came before the reporting event, so it does not count. Only
    // the failed cure at 3 and the quarantine at 4 do.
    EXPECT_FALSE(out.cured);
    EXPECT_TRUE(out.cure_failed);
    EXPECT_TRUE(out.quarantined);
    EXPECT_FALSE(out.deleted || out.ignored || out.quarantine_failed);
}

// The fallback matters only when the primary action is cure, and then only if it is quarantine or
// delete. With any other primary action in the table it is ignored.
TEST(ThreatOp, PrimaryAndFallback)
{
    struct case_t {
        zl::FileAction primary, fallback;
        zl::ThreatOp op;
    };
    const std::vector<case_t> cases = {
        {zl::FILE_ACTION_CURE, zl::FILE_ACTION_QUARANTINE, zl::THREAT_OP_CURE_OR_QUARANTINE},
        {zl::FILE_ACTION_CURE, zl::FILE_ACTION_DELETE, zl::THREAT_OP_CURE_OR_DELETE},
        {zl::FILE_ACTION_CURE, zl::FILE_ACTION_REPORT, zl::THREAT_OP_CURE},
        {zl::FILE_ACTION_CURE, zl::FILE_ACTION_IGNORE, zl::THREAT_OP_CURE},
        {zl::FILE_ACTION_DELETE, zl::FILE_ACTION_QUARANTINE, zl::THREAT_OP_DELETE},
        {zl::FILE_ACTION_QUARANTINE, zl::FILE_ACTION_DELETE, zl::THREAT_OP_QUARANTINE},
        {zl::FILE_ACTION_IGNORE, zl::FILE_ACTION_REPORT, zl::THREAT_OP_IGNORE},
        {zl::FILE_ACTION_REPORT, zl::FILE_ACTION_QUARANTINE, zl::THREAT_OP_REPORT},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(threat_op(c.primary, c.fallback), c.op) << c.primary << "/" << c.fallback;
}

TEST(ThreatOp, ChosenFromTheActionSet)
{
    qx::ActionSet cure_quarantine;
    cure_quarantine.set_on_known_virus(zl::FILE_ACTION_CURE);
    cure_quarantine.set_on_incurable(zl::FILE_ACTION_QUARANTINE);
    qx::ActionSet adware_cure;
    adware_cure.set_on_adware(zl::FILE_ACTION_CURE);
    qx::ActionSet hacktools_delete;
    hacktools_delete.set_on_hacktools(zl::FILE_ACTION_DELETE);
    hacktools_delete.set_on_suspicious(zl::FILE_ACTION_IGNORE);

    // Builds a root with one item, each holding the given detections. The item is added even when
    // its list is empty, and the archive kind, if given, is set on the root only.
    auto tree = [](std::vector<zl::VirusType> root_types, std::vector<zl::VirusType> item_types,
                   std::optional<zl::ArchiveType> kind) {
        zl::ScanReport r = report("/f");
        for (zl::VirusType t : root_types)
            with_virus(r, t, "v");
        zl::ScanReport& item = add_item(r, "i");
        for (zl::VirusType t : item_types)
            with_virus(item, t, "v");
        if (kind) {
            r.mutable_archive()->set_type(*kind);
            r.mutable_archive()->set_name("a");
        }
        return r;
    };
    struct case_t {
        const char* name;
        const qx::ActionSet* actions;
        zl::ScanReport report;
        std::optional<zl::ThreatOp> op;
    };
    const qx::ActionSet empty;
    // Cure is dropped for an archive, leaving the fallback: cure_quarantine on VR_ARCHIVE gives
    // plain quarantine, while VR_CONTAINER keeps the cure. Detections in the item count as well as
    // those in the root, so a hacktool inside decides over an unknown virus outside. Without any
    // detection there is no operation at all, which differs from REPORT.
    const std::vector<case_t> cases = {
        {"empty set reports", &empty, tree({zl::VR_KNOWN_VIRUS}, {}, std::nullopt), zl::THREAT_OP_REPORT},
        {"cure or quarantine, plain file", &cure_quarantine, tree({zl::VR_KNOWN_VIRUS}, {}, std::nullopt),
         zl::THREAT_OP_CURE_OR_QUARANTINE},
        {"cure or quarantine, archive", &cure_quarantine, tree({zl::VR_KNOWN_VIRUS}, {}, zl::VR_ARCHIVE),
         zl::THREAT_OP_QUARANTINE},
        {"cure or quarantine, container", &cure_quarantine, tree({zl::VR_KNOWN_VIRUS}, {}, zl::VR_CONTAINER),
         zl::THREAT_OP_CURE_OR_QUARANTINE},
        {"adware cure in a mail file", &adware_cure, tree({zl::VR_ADWARE}, {}, zl::VR_MAIL), zl::THREAT_OP_REPORT},
        {"hacktool in an item over unknown in the root", &hacktools_delete,
         tree({zl::VR_UNKNOWN_VIRUS}, {zl::VR_HACKTOOL}, std::nullopt), zl::THREAT_OP_DELETE},
        {"modification over adware", &cure_quarantine, tree({zl::VR_ADWARE}, {zl::VR_VIRUS_MODIFICATION}, std::nullopt),
         zl::THREAT_OP_CURE_OR_QUARANTINE},
        {"no threat", &cure_quarantine, tree({}, {}, std::nullopt), std::nullopt},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(choose_threat_op(*c.actions, c.report), c.op) << c.name;

    qx::ActionSet delete_quarantine;
    delete_quarantine.set_on_known_virus(zl::FILE_ACTION_DELETE);
    delete_quarantine.set_on_incurable(zl::FILE_ACTION_QUARANTINE);
    // The fallback is still returned when the primary action is delete; the next line shows that
    // it then has no effect on the chosen operation.
    EXPECT_EQ(actions_for(delete_quarantine, zl::VR_VIRUS_MODIFICATION).fallback, zl::FILE_ACTION_QUARANTINE);
    EXPECT_EQ(choose_threat_op(delete_quarantine, tree({zl::VR_KNOWN_VIRUS}, {}, std::nullopt)), zl::THREAT_OP_DELETE);
    // on_incurable is set to quarantine in this set, yet a dialer gets report: that fallback
    // applies to the virus types, not to this one.
    EXPECT_EQ(actions_for(cure_quarantine, zl::VR_DIALER).fallback, zl::FILE_ACTION_REPORT);
}
