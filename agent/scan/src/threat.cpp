/*
 * Turns a threat record built from database rows into the agent's own threat value, the last step
 * of a fetch on the reader's worker thread.
 */
#include <ov/scan/threat.hpp>

#include <framework/error.hpp>

#include <utility>

// Taken by value so that texts, hashes and scan reports can be moved out instead of copied;
// history entries keep the record's order.
ov_threat_t ov_make_threat(schema_rules::threat_record_t record)
{
    ov_threat_t threat;
    threat.moment = static_cast<std::int64_t>(record.moment.value_or(0));
    threat.sha1 = std::move(record.sha1);
    threat.owner_uid = record.owner_uid;
    threat.owner_user = std::move(record.owner_user);
    threat.remote_ip = record.remote_ip;
    threat.remote_user = std::move(record.remote_user);
    threat.remote_domain = std::move(record.remote_domain);
    threat.sha256 = std::move(record.sha256);
    threat.history.reserve(record.history.size());
    for (schema_rules::threat_event_t& in : record.history) {
        ov_threat_t::history_entry_t& entry = threat.history.emplace_back();
        // Absent numbers become 0 here, so a reader of the entry cannot tell a missing moment,
        // origin, pid or event from a stored 0.
        entry.moment = static_cast<std::int64_t>(in.moment.value_or(0));
        entry.origin = in.origin ? static_cast<std::uint32_t>(*in.origin) : 0;
        entry.origin_pid = in.origin_pid.value_or(0);
        entry.event = in.event ? static_cast<std::uint32_t>(*in.event) : 0;
        entry.report = std::move(in.report);
        entry.neutralized = in.neutralized;
        // Tests presence, not value: a stored code of 0 is converted too, and without a code the
        // entry keeps its default error.
        if (in.error_code)
            entry.error = sx_make_error_code(*in.error_code);
        entry.error_what = std::move(in.error_what).value_or(std::string());
    }
    return threat;
}
