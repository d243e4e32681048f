#pragma once
// The agent's record of a detected threat, filled alike from a threat notification and from
// the file-check daemon's threat database, what the agent reads of it, and the operation it
// asks for a detected threat.

#include <action.pb.h>
#include <application.pb.h>
#include <error.pb.h>
#include <quarrox_client_ipc.pb.h>
#include <scan_report.pb.h>
#include <threat.pb.h>

#include <schema_rules/scan_report.hpp>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace schema_rules {

struct threat_event_t {
    std::optional<std::uint64_t> moment;
    std::optional<zl::Application> origin;
    std::optional<std::uint32_t> origin_pid;
    std::optional<zl::FileEvent::ThreatEvent> event;
    std::optional<zl::ScanReport> report;
    std::optional<bool> neutralized;
    std::optional<zl::ErrorCode> error_code;
    std::optional<std::string> error_what;

    // The event's action succeeded: no result, or result EC_OK.
    bool succeeded() const noexcept;
};

struct threat_record_t {
    std::optional<std::uint64_t> moment;
    std::optional<std::string> sha1;
    std::optional<std::uint32_t> owner_uid;
    std::optional<std::string> owner_user;
    std::optional<boost::asio::ip::address> remote_ip;
    std::optional<std::string> remote_user;
    std::optional<std::string> remote_domain;
    std::optional<std::string> sha256;
    std::vector<threat_event_t> history;
};

// From a threat notification. A remote address that does not parse is logged as a warning
// and left unset.
threat_record_t threat_from_message(const zl::FileThreat& threat);
// The same, taking the events' scan reports over instead of copying them.
threat_record_t threat_from_message(zl::FileThreat&& threat);

// The columns of the threat database as read (an absent optional is a NULL column).
struct threat_row_t {
    std::optional<std::int64_t> moment;
    std::optional<std::string> sha1;
    std::optional<std::int64_t> owner_uid;
    std::optional<std::string> owner_user;
    std::optional<std::string> remote_ip;
    std::optional<std::string> remote_user;
    std::optional<std::string> remote_domain;
    std::optional<std::string> sha256;
};

struct history_row_t {
    std::int64_t history_id = 0;
    std::optional<std::int64_t> moment;
    std::optional<std::int64_t> origin;
    std::optional<std::int64_t> origin_pid;
    std::optional<std::int64_t> event;
    std::optional<std::string> scanreport; // a serialised zl::ScanReport
    std::optional<std::int64_t> neutralized;
    std::optional<std::int64_t> error_code;
    std::optional<std::string> error_what;
};

// What the rows of one threat held that is no value of its column: enum numbers that are no
// value, and scan reports that do not parse (or whose objects would take more than
// parse_cost_limit of their size, framework/parse_cost.hpp).
struct row_faults_t {
    std::size_t values = 0;
    std::size_t reports = 0;
    std::string first; // the first of them, e.g. "column origin: 999"

    bool any() const noexcept { return values != 0 || reports != 0; }
    // "3 values and 1 scan report of the threat database left unset (the first: column origin: 999)"
    std::string text() const;
};

// From the database rows; the history is put in history_id order. A remote address that does
// not parse is logged as a warning and left unset; a value that is no value of its column
// leaves its member unset and is counted in faults.
threat_record_t threat_from_rows(const threat_row_t& threat, std::vector<history_row_t> history, row_faults_t& faults);
// The same, with one warning for the faults of the threat.
threat_record_t threat_from_rows(const threat_row_t& threat, std::vector<history_row_t> history);

// What one history event adds to the statistics of its component instance (origin,
// origin_pid). None for an event whose action failed or that names no instance.
struct event_stat_t {
    zl::Application origin = zl::APP_SETROND;
    std::uint32_t origin_pid = 0;
    std::uint64_t cured = 0;
    std::uint64_t quarantined = 0;
    std::uint64_t deleted = 0;
    virus_stat_counts_t viruses; // of the event's report
};
std::optional<event_stat_t> event_stat(const threat_event_t& event);

// The index of the event through which the threat is reported: the last DETECT event that
// carries a report. None for a damaged threat (empty history, or no such event).
std::optional<std::size_t> reporting_event(const threat_record_t& threat);

// What the events after the reporting event add: what was done to the file, and which of
// these actions failed.
struct threat_outcome_t {
    bool cured = false, quarantined = false, deleted = false, ignored = false;
    bool cure_failed = false, quarantine_failed = false, delete_failed = false, ignore_failed = false;
};
threat_outcome_t outcome_after(const threat_record_t& threat, std::size_t reporting_index);

// The operation for a primary action and its fallback.
zl::ThreatOp threat_op(zl::FileAction primary, zl::FileAction fallback) noexcept;

// The primary and fallback action of an action set for a threat type.
struct action_pair_t {
    zl::FileAction primary = zl::FILE_ACTION_REPORT;
    zl::FileAction fallback = zl::FILE_ACTION_REPORT;
};
action_pair_t actions_for(const qx::ActionSet& actions, zl::VirusType type) noexcept;

// The operation to ask for a threat report: the most severe detection decides, then the
// whole-archive rule applies. None when the tree names no threat.
std::optional<zl::ThreatOp> choose_threat_op(const qx::ActionSet& actions, const zl::ScanReport& report);

} // namespace schema_rules
