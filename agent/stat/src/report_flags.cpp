/*
 * Translates threat events, virus types and mail actions into the numbers used in server reports.
 * The functions are plain switches without shared state, and each has a default for values it
 * doesn't list.
 */
#include <ov/stat/report_flags.hpp>

namespace ov::stat {

// Each listed action is a separate bit, and an event that changes nothing, such as a detection,
// gives 0.
std::uint32_t threat_event_to_server_action(zl::FileEvent::ThreatEvent event) noexcept
{
    switch (event) {
    case zl::FileEvent::CURE:
        return 8;
    case zl::FileEvent::QUARANTINE:
        return 1024;
    case zl::FileEvent::DELETE:
        return 512;
    case zl::FileEvent::IGNORE:
        return 2048;
    case zl::FileEvent::DETECT:
    case zl::FileEvent::WAS_RECAPTURED:
    default:
        return 0;
    }
}

// These numbers differ from the action numbers above for the same event: a cure is 0x400000 here
// and 8 there. The two must not be swapped.
std::uint32_t threat_code_to_server_flag(zl::FileEvent::ThreatEvent event) noexcept
{
    switch (event) {
    case zl::FileEvent::CURE:
        return 0x400000;
    case zl::FileEvent::QUARANTINE:
        return 0x8000;
    case zl::FileEvent::DELETE:
        return 0x200000;
    default:
        return 0;
    }
}

// Every type other than the two listed gives 1, so 0 never comes from here.
std::uint32_t virus_type_to_server_code(zl::VirusType type) noexcept
{
    switch (type) {
    case zl::VR_VIRUS_MODIFICATION:
        return 2;
    case zl::VR_UNKNOWN_VIRUS:
        return 4;
    default:
        return 1;
    }
}

// The bit 0x80000 is set in every result, and the file action is added to it: 0x80200 is 0x80000
// with the 512 of a deletion. Rejected and discarded mail counts as deleted.
std::uint32_t incident_action_to_server_action(zl::MailIncident::Action action) noexcept
{
    switch (action) {
    case zl::MailIncident::REJECTED:
    case zl::MailIncident::DISCARDED:
    case zl::MailIncident::DELETED:
        return 0x80200;
    case zl::MailIncident::CURED:
        return 0x80008;
    case zl::MailIncident::QUARANTINED:
        return 0x80400;
    case zl::MailIncident::REPACKED:
    default:
        return 0x80000;
    }
}

} // namespace ov::stat
