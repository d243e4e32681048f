// VIRUS reports of threats, network incidents and the engine's scan errors.
#include <ov/stat/report_flags.hpp>
#include <ov/stat/virus.hpp>

#include "threat_record.hpp"

#include <ov/utils/report_values.hpp>
#include <ov/utils/utils.hpp>

#include <schema_rules/engine_info.hpp>
#include <schema_rules/incident.hpp>
#include <schema_rules/scan_report.hpp>

#include <framework/error.hpp>

#include <vr_appstat.pb.h>

namespace ov::stat {

namespace {

// Writes two upper-case digits per byte, high half first, so the single byte 0xAB becomes "AB". An
// absent value and an empty one both give an empty string.
std::string upper_hex(const std::optional<std::string>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (!bytes)
        return out;
    out.reserve(bytes->size() * 2);
    // The bytes must be read as unsigned: where char is signed, a byte from 0x80 up would shift to
    // a negative index into the digit table.
    for (unsigned char c : *bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What every report of one walk shares.
struct context_t {
    zl::Application app = zl::APP_SETROND;
    std::uint32_t pid = 0;
    std::uint32_t flags = 0;
    std::string owner, remote, sha1, sha256;
};

// Makes one callback per detection found in the tree. The application, pid, owner and remote text
// are the same each time, while the flags are the context's flags with those of the detection's
// own virus type added.
void walk(const zl::ScanReport& tree, schema_rules::object_text_t text, const context_t& context,
          virus_t::callback_t& callback)
{
    // A named string, so that both arms of the conditional for the digests are lvalues and no
    // temporary string is built for a nested object.
    static const std::string none;
    schema_rules::for_each_detection(tree, text, [&](const schema_rules::detection_t& d) {
        const zl::VirusType type = d.virus->type();
        // The digests belong to the outermost object only.
        callback.on_virus(context.app, context.pid, ov_convert_virus_type(type),
                          context.flags | virus_type_to_server_code(type), d.virus->name(), d.object_path,
                          context.owner, context.remote, d.in_root ? context.sha1 : none,
                          d.in_root ? context.sha256 : none);
    });
}

} // namespace

// Joins whichever parts are present. With address A, domain D and user U the results are "A:D/U"
// for all three, "A:D" without a user, "A:U" without a domain, and just "U" for a user alone.
std::string threat_remote_text(const ov_threat_t& threat)
{
    std::string text;
    if (threat.remote_ip)
        text = threat.remote_ip->to_string();
    if (threat.remote_domain) {
        if (!text.empty())
            text += ':';
        text += *threat.remote_domain;
    }
    if (threat.remote_user) {
        // The domain is tested first because, when both are present, it is what the user follows;
        // the address decides only when there is no domain.
        if (threat.remote_domain)
            text += '/';
        else if (threat.remote_ip)
            text += ':';
        text += *threat.remote_user;
    }
    return text;
}

// Throws when the history is empty or no event qualifies as the reporting one, and in both cases
// before the first callback. Otherwise each detection is sent with flags gathered from the
// reporting event and all later ones.
void virus_t::on_threat(const ov_threat_t& threat)
{
    if (threat.history.empty())
        throw sx_exception_t(sx_make_error_code(zl::EC_RECORD_NOT_FOUND),
                             "threat has no history, virus db is probably corrupted");
    // The index found in this reduced record is used on threat.history too, so both lists must
    // keep the same events in the same order.
    const schema_rules::threat_record_t record = to_rules_record(threat);
    const std::optional<std::size_t> detection = schema_rules::reporting_event(record);
    if (!detection)
        throw sx_exception_t(sx_make_error_code(zl::EC_RECORD_NOT_FOUND),
                             "threat has no ScanReport, virus db is probably corrupted");
    const schema_rules::threat_event_t& detected = record.history[*detection];
    // Walked where it lies, each object made valid UTF-8 as its path is built.
    const zl::ScanReport& tree = *threat.history[*detection].report;

    context_t context;
    context.app = *detected.origin;
    context.pid = *detected.origin_pid;
    if (threat.owner_uid)
        context.owner = ov::utils::user_name(*threat.owner_uid);
    context.remote = threat_remote_text(threat);
    context.sha1 = upper_hex(threat.sha1);
    context.sha256 = upper_hex(threat.sha256);
    // The loop below starts after the reporting event, so the detection's own action is put in
    // here.
    context.flags = threat_event_to_server_action(zl::FileEvent::DETECT);
    // Flags are only ever added: a failed cure followed by a successful delete leaves both the
    // failure flag and the delete action set.
    for (std::size_t i = *detection + 1; i < record.history.size(); ++i) {
        const schema_rules::threat_event_t& event = record.history[i];
        const zl::FileEvent::ThreatEvent kind = event.event.value_or(zl::FileEvent::DETECT);
        // The order of the tests matters. An error inside the report wins over the event's own
        // result, and a report without an error counts as the action done even if the event did
        // not succeed.
        if (event.report && event.report->has_error())
            context.flags |= ov::utils::scan_error_to_flags(event.report->error());
        else if (event.report || event.succeeded())
            context.flags |= threat_event_to_server_action(kind);
        else
            context.flags |= threat_code_to_server_flag(kind);
    }
    walk(tree, schema_rules::object_text_t::repaired, context, callback_);
}

// Sends nothing when the rules find no threats in the incident. The digests of the context stay
// unset here, so outermost objects are reported with empty ones as well.
void virus_t::on_incident(const zl::NetIncident& incident)
{
    const std::optional<schema_rules::incident_threats_t> threats = schema_rules::incident_threats(incident);
    if (!threats)
        return;
    context_t context;
    context.app = incident.origin();
    context.pid = incident.origin_pid();
    context.flags = threats->action_flags;
    context.owner = threats->owner;
    context.remote = threats->origin;
    walk(threats->tree, schema_rules::object_text_t::as_is, context, callback_);
}

// One callback per scan error, with 0 for the virus type and the error turned into flags. Only the
// path is filled in; name, owner, remote text and digests are empty.
void virus_t::on_app_stat(const zl::AppStat& stat)
{
    static const std::string none;
    for (const schema_rules::engine_scan_error_t& error : schema_rules::engine_scan_errors(stat))
        callback_.on_virus(stat.app(), static_cast<std::uint32_t>(stat.pid()), 0,
                           ov::utils::scan_error_to_flags(error.code), none, error.path, none, none, none, none);
}

} // namespace ov::stat
