#pragma once
// The threat as the schema rules read it, from the agent's threat record. Reports are not copied:
// an event's report stands in as its root alone, without items, so that whether an event has a
// report and the report's own error read as in the record; whoever needs a tree reads it from
// the agent's record (a history's reports may take tens of MiB).

#include <ov/scan/threat.hpp>

#include <schema_rules/threat.hpp>

namespace ov::stat {

schema_rules::threat_event_t to_rules_event(const ov_threat_t::history_entry_t& entry);
schema_rules::threat_record_t to_rules_record(const ov_threat_t& threat);

} // namespace ov::stat
