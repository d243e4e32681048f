#pragma once
// The flags of the server's VIRUS report: what was done to a threat, what failed, the kind of
// threat and the action taken on a mail.

#include <incident.pb.h>
#include <scan_report.pb.h>
#include <threat.pb.h>

#include <cstdint>

namespace ov::stat {

// The action flag of a threat event (DETECT and WAS_RECAPTURED have none).
std::uint32_t threat_event_to_server_action(zl::FileEvent::ThreatEvent event) noexcept;
// The flag of a failed CURE, QUARANTINE or DELETE; 0 for the other events.
std::uint32_t threat_code_to_server_flag(zl::FileEvent::ThreatEvent event) noexcept;
// The flag of a threat type: 1 known, 2 modification, 4 unknown, 1 for adware and the like.
std::uint32_t virus_type_to_server_code(zl::VirusType type) noexcept;
// The flags of the action taken on an infected mail.
std::uint32_t incident_action_to_server_action(zl::MailIncident::Action action) noexcept;

} // namespace ov::stat
