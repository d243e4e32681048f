/*
 * Converts stored threats into the structures that the schema rules work on. A record is copied
 * field by field, with each history entry passing through the event conversion, which the counters
 * store also calls directly for single entries.
 */
#include "threat_record.hpp"

#include <error.pb.h>

namespace ov::stat {

schema_rules::threat_event_t to_rules_event(const ov_threat_t::history_entry_t& entry)
{
    schema_rules::threat_event_t event;
    event.moment = static_cast<std::uint64_t>(entry.moment);
    event.origin = static_cast<zl::Application>(entry.origin);
    event.origin_pid = entry.origin_pid;
    // A stored number outside the enum is not cast, so the event keeps its default value.
    if (zl::FileEvent::ThreatEvent_IsValid(static_cast<int>(entry.event)))
        event.event = static_cast<zl::FileEvent::ThreatEvent>(entry.event);
    if (entry.report) {
        // The report is created even when it has no error, so the rules can still tell an entry
        // with a report from one without. Nothing but the root's error is copied; callers that
        // need the detections must read the original report.
        zl::ScanReport& root = event.report.emplace();
        if (entry.report->has_error())
            root.set_error(entry.report->error());
    }
    event.neutralized = entry.neutralized;
    if (entry.error)
        event.error_code = static_cast<zl::ErrorCode>(entry.error->value());
    if (!entry.error_what.empty())
        event.error_what = entry.error_what;
    return event;
}

schema_rules::threat_record_t to_rules_record(const ov_threat_t& threat)
{
    schema_rules::threat_record_t record;
    record.moment = static_cast<std::uint64_t>(threat.moment);
    record.sha1 = threat.sha1;
    record.owner_uid = threat.owner_uid;
    record.owner_user = threat.owner_user;
    record.remote_ip = threat.remote_ip;
    record.remote_user = threat.remote_user;
    record.remote_domain = threat.remote_domain;
    record.sha256 = threat.sha256;
    record.history.reserve(threat.history.size());
    // The entries keep their order and none is left out, so positions match the stored history.
    for (const auto& entry : threat.history)
        record.history.push_back(to_rules_event(entry));
    return record;
}

} // namespace ov::stat
