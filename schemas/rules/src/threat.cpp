/*
 * Builds one kind of threat record from two sources, a protobuf message or database rows, and
 * answers questions about it. Fields missing in the source stay unset in the record, and a bad
 * remote address, enum value or stored report costs only that field, not the whole record. The
 * history is read by position, with later entries taken as later events, so its order must be
 * kept. Separately, a set of configured actions and a scan report are turned into the operation to
 * carry out on a threat.
 */
#include <schema_rules/threat.hpp>

#include <framework/log.hpp>
#include <framework/parse_cost.hpp>
#include <runtime/text/excerpt.hpp>

#include <algorithm>
#include <type_traits>

namespace schema_rules {

namespace {

// A text that is not an address gives an unset value and a warning, so the rest of the record is
// still built. Only an excerpt of the text goes to the log.
std::optional<boost::asio::ip::address> parse_remote_ip(const std::string& text)
{
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) {
        sx_log_write(SX_LOG_WARNING, "Invalid remote address of a threat: " + runtime::excerpt(text));
        return std::nullopt;
    }
    return address;
}

// A null column is simply unset, while a value outside the enum is unset and also counted in
// faults.
template <class Enum>
std::optional<Enum> enum_column(std::optional<std::int64_t> value, bool (*valid)(int), const char* column,
                                row_faults_t& faults)
{
    if (!value)
        return std::nullopt;
    // The range is tested before the cast to int. Without that, 4294967297 could be cut down to 1
    // and pass as a valid enum value.
    if (*value < INT32_MIN || *value > INT32_MAX || !valid(static_cast<int>(*value))) {
        // The text is set before the count goes up, because any() has to tell whether an earlier
        // fault was already noted.
        if (!faults.any())
            faults.first = std::string("column ") + column + ": " + std::to_string(*value);
        ++faults.values;
        return std::nullopt;
    }
    return static_cast<Enum>(*value);
}

} // namespace

// An event with no error code counts as a success.
bool threat_event_t::succeeded() const noexcept { return !error_code || *error_code == zl::EC_OK; }

namespace {

// The record of the threat; from a threat that is not const its reports are swapped out.
template <class Threat> threat_record_t record_of(Threat& threat)
{
    threat_record_t record;
    if (threat.has_detection_time())
        record.moment = threat.detection_time();
    if (threat.has_sha1())
        record.sha1 = threat.sha1();
    if (threat.has_uid())
        record.owner_uid = threat.uid();
    if (threat.has_owner())
        record.owner_user = threat.owner();
    if (threat.has_who()) {
        const zl::RemoteUser& who = threat.who();
        if (who.has_ip())
            record.remote_ip = parse_remote_ip(who.ip());
        if (who.has_user())
            record.remote_user = who.user();
        if (who.has_domain())
            record.remote_domain = who.domain();
    }
    if (threat.has_sha256())
        record.sha256 = threat.sha256();
    record.history.reserve(static_cast<std::size_t>(threat.history_size()));
    for (int i = 0; i < threat.history_size(); ++i) {
        const zl::FileEvent& in = threat.history(i);
        threat_event_t& event = record.history.emplace_back();
        if (in.has_event_time())
            event.moment = in.event_time();
        if (in.has_origin())
            event.origin = in.origin();
        if (in.has_origin_pid())
            event.origin_pid = in.origin_pid();
        if (in.has_event())
            event.event = in.event();
        if (in.has_report()) {
            // A const message can only be copied from. Otherwise the report is swapped with the
            // empty one just placed in the event, which avoids copying it and leaves the source
            // report empty.
            if constexpr (std::is_const_v<Threat>)
                event.report = in.report();
            else
                event.report.emplace().Swap(threat.mutable_history(i)->mutable_report());
        }
        if (in.has_neutralized())
            event.neutralized = in.neutralized();
        if (in.has_result()) {
            if (in.result().has_code())
                event.error_code = in.result().code();
            if (in.result().has_what())
                event.error_what = in.result().what();
        }
    }
    return record;
}

} // namespace

threat_record_t threat_from_message(const zl::FileThreat& threat) { return record_of(threat); }

// Inside the function the named parameter is a non-const lvalue, so record_of takes its swapping
// branch. The caller's message loses its reports; its other fields are copied.
threat_record_t threat_from_message(zl::FileThreat&& threat) { return record_of(threat); }

// The history is taken by value because it is sorted here and its stored report bytes are released
// along the way. Faults are added to the caller's counter and not logged.
threat_record_t threat_from_rows(const threat_row_t& row, std::vector<history_row_t> history, row_faults_t& faults)
{
    threat_record_t record;
    if (row.moment)
        record.moment = static_cast<std::uint64_t>(*row.moment);
    record.sha1 = row.sha1;
    if (row.owner_uid)
        record.owner_uid = static_cast<std::uint32_t>(*row.owner_uid);
    record.owner_user = row.owner_user;
    if (row.remote_ip)
        record.remote_ip = parse_remote_ip(*row.remote_ip);
    record.remote_user = row.remote_user;
    record.remote_domain = row.remote_domain;
    record.sha256 = row.sha256;

    // Puts the events in the order of history_id, which reporting_event and outcome_after rely on.
    // Rows with equal ids keep the order in which they came.
    std::stable_sort(history.begin(), history.end(),
                     [](const history_row_t& a, const history_row_t& b) { return a.history_id < b.history_id; });
    record.history.reserve(history.size());
    for (history_row_t& in : history) {
        threat_event_t& event = record.history.emplace_back();
        if (in.moment)
            event.moment = static_cast<std::uint64_t>(*in.moment);
        event.origin = enum_column<zl::Application>(in.origin, zl::Application_IsValid, "origin", faults);
        if (in.origin_pid)
            event.origin_pid = static_cast<std::uint32_t>(*in.origin_pid);
        event.event =
            enum_column<zl::FileEvent::ThreatEvent>(in.event, zl::FileEvent_ThreatEvent_IsValid, "event", faults);
        // A report that fails to parse leaves event.report unset and is counted, but the event
        // stays in the history. Parsing goes into a local, so a half-read report does not reach
        // the record.
        if (in.scanreport) {
            zl::ScanReport report;
            if (sx_parse_bounded(report, in.scanreport->data(), in.scanreport->size()) == sx_parse_result_t::parsed) {
                event.report = std::move(report);
            } else {
                if (!faults.any())
                    faults.first = "scan report of history_id " + std::to_string(in.history_id);
                ++faults.reports;
            }
            // The stored bytes go as soon as they are read: a history holds the reports once.
            in.scanreport.reset();
        }
        if (in.neutralized)
            event.neutralized = *in.neutralized != 0;
        event.error_code = enum_column<zl::ErrorCode>(in.error_code, zl::ErrorCode_IsValid, "error_code", faults);
        event.error_what = in.error_what;
    }
    return record;
}

// Logs the faults of all rows in one warning instead of one for each bad value.
threat_record_t threat_from_rows(const threat_row_t& row, std::vector<history_row_t> history)
{
    row_faults_t faults;
    threat_record_t record = threat_from_rows(row, std::move(history), faults);
    if (faults.any())
        sx_log_write(SX_LOG_WARNING, faults.text());
    return record;
}

// With one bad value and two bad reports this reads "1 value and 2 scan reports of the threat
// database left unset", followed by the first fault in brackets.
std::string row_faults_t::text() const
{
    return std::to_string(values) + (values == 1 ? " value and " : " values and ") + std::to_string(reports) +
        (reports == 1 ? " scan report" : " scan reports") + " of the threat database left unset (the first: " + first +
        ")";
}

// Needs a successful event with a known origin and pid, as the counts are kept under these two.
// Other kinds of event still give a stat, which can carry the viruses of their report.
std::optional<event_stat_t> event_stat(const threat_event_t& event)
{
    if (!event.succeeded() || !event.origin || !event.origin_pid)
        return std::nullopt;
    event_stat_t stat;
    stat.origin = *event.origin;
    stat.origin_pid = *event.origin_pid;
    if (event.event) {
        switch (*event.event) {
        case zl::FileEvent::CURE:
            stat.cured = 1;
            break;
        case zl::FileEvent::QUARANTINE:
            stat.quarantined = 1;
            break;
        case zl::FileEvent::DELETE:
            stat.deleted = 1;
            break;
        default:
            break;
        }
    }
    if (event.report)
        stat.viruses = count_viruses(*event.report);
    return stat;
}

// Searches from the newest event back, so the latest detection with a report wins. The test runs
// before the decrement: a history of three visits 2, 1, 0, and an empty one visits nothing.
std::optional<std::size_t> reporting_event(const threat_record_t& threat)
{
    for (std::size_t i = threat.history.size(); i-- > 0;) {
        const threat_event_t& event = threat.history[i];
        if (event.event == zl::FileEvent::DETECT && event.report)
            return i;
    }
    return std::nullopt;
}

// Gathers what happened after the event at reporting_index, which is itself left out. Flags add up
// and are not cleared: a failed cure followed by a successful quarantine sets both cure_failed and
// quarantined.
threat_outcome_t outcome_after(const threat_record_t& threat, std::size_t reporting_index)
{
    threat_outcome_t out;
    for (std::size_t i = reporting_index + 1; i < threat.history.size(); ++i) {
        const threat_event_t& event = threat.history[i];
        if (!event.event)
            continue;
        const bool ok = event.succeeded();
        switch (*event.event) {
        case zl::FileEvent::CURE:
            (ok ? out.cured : out.cure_failed) = true;
            break;
        case zl::FileEvent::QUARANTINE:
            (ok ? out.quarantined : out.quarantine_failed) = true;
            break;
        case zl::FileEvent::DELETE:
            (ok ? out.deleted : out.delete_failed) = true;
            break;
        case zl::FileEvent::IGNORE:
            (ok ? out.ignored : out.ignore_failed) = true;
            break;
        default:
            break;
        }
    }
    return out;
}

// The fallback matters only if the primary action is a cure, and there only quarantine and delete
// change the result. An action not listed here ends as a plain report.
zl::ThreatOp threat_op(zl::FileAction primary, zl::FileAction fallback) noexcept
{
    switch (primary) {
    case zl::FILE_ACTION_CURE:
        if (fallback == zl::FILE_ACTION_QUARANTINE)
            return zl::THREAT_OP_CURE_OR_QUARANTINE;
        if (fallback == zl::FILE_ACTION_DELETE)
            return zl::THREAT_OP_CURE_OR_DELETE;
        return zl::THREAT_OP_CURE;
    case zl::FILE_ACTION_QUARANTINE:
        return zl::THREAT_OP_QUARANTINE;
    case zl::FILE_ACTION_DELETE:
        return zl::THREAT_OP_DELETE;
    case zl::FILE_ACTION_IGNORE:
        return zl::THREAT_OP_IGNORE;
    case zl::FILE_ACTION_REPORT:
    default:
        return zl::THREAT_OP_REPORT;
    }
}

// Only known viruses and their modifications get a fallback, taken from on_incurable. A type not
// listed leaves the pair as it was constructed.
action_pair_t actions_for(const qx::ActionSet& actions, zl::VirusType type) noexcept
{
    action_pair_t pair;
    switch (type) {
    case zl::VR_KNOWN_VIRUS:
    case zl::VR_VIRUS_MODIFICATION:
        pair.primary = actions.on_known_virus();
        pair.fallback = actions.on_incurable();
        break;
    case zl::VR_UNKNOWN_VIRUS:
        pair.primary = actions.on_suspicious();
        break;
    case zl::VR_ADWARE:
        pair.primary = actions.on_adware();
        break;
    case zl::VR_DIALER:
        pair.primary = actions.on_dialers();
        break;
    case zl::VR_JOKE:
        pair.primary = actions.on_jokes();
        break;
    case zl::VR_RISKWARE:
        pair.primary = actions.on_riskware();
        break;
    case zl::VR_HACKTOOL:
        pair.primary = actions.on_hacktools();
        break;
    }
    return pair;
}

// One detection, the most severe, decides for the whole report. Without a detection there is no
// operation at all, which differs from THREAT_OP_REPORT. archive_downgrade has the last word on
// the chosen operation.
std::optional<zl::ThreatOp> choose_threat_op(const qx::ActionSet& actions, const zl::ScanReport& report)
{
    const zl::Virus* deciding = most_severe_detection(report);
    if (!deciding)
        return std::nullopt;
    const action_pair_t pair = actions_for(actions, deciding->type());
    return archive_downgrade(report, threat_op(pair.primary, pair.fallback));
}

} // namespace schema_rules
