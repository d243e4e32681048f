#pragma once
// What the agent makes of a network or mail incident: whether it carries threats, the
// reports it counts, and the report tree with the action flags, owner and origin texts of
// its threat reports.

#include <incident.pb.h>
#include <scan_report.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schema_rules {

// The action flags of the threat reports of an HTTP block.
inline constexpr std::uint32_t http_block_action_flags = 0x1000000;
// The object of a mail incident without a message identifier.
inline constexpr std::string_view unidentified_mail_object = "<unidentified email message>";

// The action flags of a mail incident's action (REPACKED for a value that is none).
std::uint32_t mail_action_flags(zl::MailIncident_Action action) noexcept;

// The scan reports of an incident that carries threats, in order: the one report of an HTTP
// block whose reason is a report, or the reports of a mail incident with viruses. Empty for
// every other incident.
std::vector<const zl::ScanReport*> incident_reports(const zl::NetIncident& incident);
bool carries_threats(const zl::NetIncident& incident);

// The tree and texts of an incident's threat reports.
struct incident_threats_t {
    zl::ScanReport tree; // objects already valid UTF-8 (the URL or message identifier as given)
    std::uint32_t action_flags = 0;
    std::string owner;
    // Empty means: use the user text that the statistics keep for the component run.
    std::string origin;
};

// None for an incident that carries no threats. A socket whose address is no IP address is
// written as it is, with a warning; the incident is not refused for it.
std::optional<incident_threats_t> incident_threats(const zl::NetIncident& incident);

} // namespace schema_rules
