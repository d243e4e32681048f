#pragma once
// The threat as the schema rules read it, from the agent's threat record.

#include <ov/scan/threat.hpp>

#include <schema_rules/threat.hpp>

namespace ov::stat {

schema_rules::threat_event_t to_rules_event(const ov_threat_t::history_entry_t& entry);
schema_rules::threat_record_t to_rules_record(const ov_threat_t& threat);

} // namespace ov::stat
