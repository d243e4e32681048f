/*
 * Converts a network incident, either a blocked HTTP request or a mail, into one threat tree with
 * action flags, an owner and an origin. A single function decides which scan reports belong to an
 * incident, and the conversion runs only if it finds some. An HTTP block takes precedence over
 * mail details in both places, and the two checks must stay in agreement.
 */
#include <schema_rules/incident.hpp>

#include <schema_rules/scan_report.hpp>
#include <schema_rules/sockets.hpp>

namespace schema_rules {

// Every result contains 0x80000; the more specific actions add one more bit, as in 0x80000 + 0x400
// = 0x80400 for quarantine. Repacked and unlisted actions get the common bit alone.
std::uint32_t mail_action_flags(zl::MailIncident_Action action) noexcept
{
    switch (action) {
    case zl::MailIncident_Action_REJECTED:
    case zl::MailIncident_Action_DISCARDED:
    case zl::MailIncident_Action_DELETED:
        return 0x80200;
    case zl::MailIncident_Action_CURED:
        return 0x80008;
    case zl::MailIncident_Action_QUARANTINED:
        return 0x80400;
    case zl::MailIncident_Action_REPACKED:
    default:
        return 0x80000;
    }
}

// The pointers refer into the incident, which must outlive them. An HTTP block without a report
// gives an empty list even if mail details are present.
std::vector<const zl::ScanReport*> incident_reports(const zl::NetIncident& incident)
{
    std::vector<const zl::ScanReport*> reports;
    if (incident.has_http_block()) {
        if (incident.http_block().has_report())
            reports.push_back(&incident.http_block().report());
    } else if (incident.has_mail_incident()) {
        const zl::MailIncident& mail = incident.mail_incident();
        if (mail.has_viruses())
            for (const zl::ScanReport& report : mail.viruses().scan_report())
                reports.push_back(&report);
    }
    return reports;
}

bool carries_threats(const zl::NetIncident& incident) { return !incident_reports(incident).empty(); }

std::optional<incident_threats_t> incident_threats(const zl::NetIncident& incident)
{
    // Past this check there is either an HTTP block with a report or a mail with at least one
    // report, so the code below need not test for them again.
    if (!carries_threats(incident))
        return std::nullopt;
    incident_threats_t out;
    if (incident.has_http_block()) {
        const zl::HttpBlock& block = incident.http_block();
        out.tree = block.report();
        make_objects_valid_utf8(out.tree);
        // The URL replaces whatever object name the report's root carried.
        out.tree.set_object(block.url());
        out.action_flags = http_block_action_flags;
        if (incident.has_connection()) {
            const zl::Connection& connection = incident.connection();
            if (connection.has_src_endpoint())
                out.origin = socket_text_lenient(connection.src_endpoint());
            if (connection.has_user()) {
                // The colon is written only after an address, giving "address:user" with both and
                // just "user" without an address.
                if (connection.has_src_endpoint())
                    out.origin += ':';
                out.origin += connection.user();
            }
        }
        return out;
    }

    const zl::MailIncident& mail = incident.mail_incident();
    // A mail can have several reports, so the root is made here to stand for the message and each
    // report becomes an item under it. They are copied, which leaves the incident unchanged.
    out.tree.set_object(mail.has_message_id() ? mail.message_id() : std::string(unidentified_mail_object));
    for (const zl::ScanReport& report : mail.viruses().scan_report()) {
        zl::ScanReport* item = out.tree.add_item();
        *item = report;
        make_objects_valid_utf8(*item);
    }
    out.action_flags = mail_action_flags(mail.action());
    // For this origin the label serves as both owner and origin, and the return keeps the envelope
    // addresses below from replacing it.
    if (incident.origin() == zl::APP_LOTUS) {
        out.owner = incident.origin_label();
        out.origin = incident.origin_label();
        return out;
    }
    // Only the first recipient becomes the owner, however many the mail has.
    if (mail.rcpt_to_size() > 0)
        out.owner = mail.rcpt_to(0);
    if (mail.has_socket()) {
        out.origin = socket_text_lenient(mail.socket());
        if (!mail.mail_from().empty())
            out.origin += ":" + mail.mail_from();
    } else {
        out.origin = mail.mail_from();
    }
    return out;
}

} // namespace schema_rules
