// The counters of component runs and their periodic reports.
#include <ov/stat/counters.hpp>

#include "threat_record.hpp"

#include <schema_rules/check_stats.hpp>
#include <schema_rules/engine_info.hpp>
#include <schema_rules/incident.hpp>
#include <schema_rules/scan_report.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace ov::stat {

// Opens a new period: the clock restarts at now and the counts and the duration go back to zero.
// The duration stays zero until stop() is called.
void counters_t::reset()
{
    start = std::chrono::steady_clock::now();
    duration = 0;
    values.fill(0);
}

// Sets the duration to the whole seconds since start, the fraction cut off, so 59.9 seconds give
// 59. Moving start to now means a second call measures from this one and doesn't count the same
// time twice.
void counters_t::stop()
{
    const auto now = std::chrono::steady_clock::now();
    duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    start = now;
}

// Adds the counts slot by slot and sums the durations, so two records of 60 seconds each merge
// into one of 120. The start of this object is left alone, so stop() has to run on both sides
// before the merge.
void counters_t::merge(const counters_t& other)
{
    for (std::size_t i = 0; i < size; ++i)
        values[i] += other.values[i];
    duration += other.duration;
}

// Zero here means that nothing was counted, as the counts are unsigned. The duration is not looked
// at, so time alone doesn't make a record worth a report.
std::uint64_t counters_t::largest() const { return *std::max_element(values.begin(), values.end()); }

// The order of the values array is the order of the numbers in the text, with the duration last.
// Last counts of 5 and 0 with 60 seconds end the text as "5 0 60", without a trailing space.
std::string counters_t::print() const
{
    std::string text;
    for (std::uint64_t value : values) {
        text += std::to_string(value);
        text += ' ';
    }
    text += std::to_string(duration);
    return text;
}

// The list decides which records report() sends. Records of other applications are still kept and
// counted, but never leave the store.
bool is_reported_application(zl::Application app) noexcept
{
    switch (app) {
    case zl::APP_ICAPD:
    case zl::APP_SMB_SKARN:
    case zl::APP_GAVROD:
    case zl::APP_BRANNIC:
    case zl::APP_LOTUS:
    case zl::APP_MAC_GUI:
    case zl::APP_MAC_SKARN:
    case zl::APP_LINUX_GUI:
    case zl::APP_LINUX_SKARN:
    case zl::APP_COMMAND_LINE_TOOL:
    case zl::APP_OVSCAN:
        return true;
    default:
        return false;
    }
}

counters_store_t::counters_store_t(callback_t& callback, boost::asio::io_context& io_context)
    : callback_(callback), timer_(io_context)
{
}

counters_store_t::~counters_store_t() { timer_.cancel(); }

// Looks only under the key whose last part is false, so counts never reach a run that has ended.
// Null means no run is open for this application and process, and the callers then drop the event.
counters_store_t::record_t* counters_store_t::find_running(zl::Application app, std::uint32_t pid)
{
    const auto found = records_.find(key_t{app, pid, false});
    return found == records_.end() ? nullptr : &found->second;
}

const counters_t* counters_store_t::running(zl::Application app, std::uint32_t pid) const
{
    const auto found = records_.find(key_t{app, pid, false});
    return found == records_.end() ? nullptr : &found->second.counters;
}

void counters_store_t::begin(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user)
{
    // A second begin for a run that is still open replaces its texts and keeps what it has counted
    // so far.
    if (record_t* record = find_running(app, pid)) {
        record->run_id = run_id;
        record->user = user;
        return;
    }
    records_.emplace(key_t{app, pid, false}, record_t{counters_t{}, run_id, user});
}

// The record stays in the store after the end, so that the next report() still sends its last
// counts. Ending a run that isn't open does nothing.
void counters_store_t::end(zl::Application app, std::uint32_t pid)
{
    const auto found = records_.find(key_t{app, pid, false});
    if (found == records_.end())
        return;
    // Re-keyed as ended: after every earlier ended record of the same run.
    auto node = records_.extract(found);
    // A key can't be changed while its node is in the container. Extracting the node first makes
    // that possible and moves the record without copying it.
    std::get<2>(node.key()) = true;
    records_.insert(std::move(node));
}

void counters_store_t::count_report(record_t& record, const zl::ScanReport& report)
{
    const schema_rules::virus_stat_counts_t counts = schema_rules::count_viruses(report);
    record.counters.values[counters_t::known] += counts.known_or_adware;
    record.counters.values[counters_t::modification] += counts.modification;
    record.counters.values[counters_t::unknown] += counts.unknown;
}

// The deltas go to the process named in each delta, which needn't be the one that sent the
// statistics. The engine's scan errors below go to the sender itself.
void counters_store_t::on_app_stat(const zl::AppStat& stat)
{
    for (const schema_rules::component_stat_delta_t& delta : schema_rules::check_stat_deltas(stat)) {
        if (record_t* record = find_running(delta.origin, delta.pid)) {
            record->counters.values[counters_t::files] += delta.scanned_files;
            record->counters.values[counters_t::bytes] += delta.scanned_bytes;
            record->counters.values[counters_t::scan_errors] += delta.scan_errors;
        }
    }
    if (stat.HasExtension(zl::vr_stat)) {
        if (record_t* record = find_running(stat.app(), static_cast<std::uint32_t>(stat.pid())))
            record->counters.values[counters_t::scan_errors] += schema_rules::engine_scan_errors(stat).size();
    }
}

// Each history entry is counted for its own origin process, so one threat can add to several
// records. Entries that the rules give no statistics for, or whose process has no open run, are
// passed over.
void counters_store_t::on_threat(const ov_threat_t& threat)
{
    for (const ov_threat_t::history_entry_t& entry : threat.history) {
        std::optional<schema_rules::event_stat_t> stat = schema_rules::event_stat(to_rules_event(entry));
        if (!stat)
            continue;
        // The rules saw the report's root alone: its detections are counted where it lies.
        if (entry.report)
            stat->viruses = schema_rules::count_viruses(*entry.report);
        record_t* record = find_running(stat->origin, stat->origin_pid);
        if (!record)
            continue;
        auto& values = record->counters.values;
        values[counters_t::cured] += stat->cured;
        values[counters_t::deleted] += stat->deleted;
        values[counters_t::quarantined] += stat->quarantined;
        values[counters_t::known] += stat->viruses.known_or_adware;
        values[counters_t::modification] += stat->viruses.modification;
        values[counters_t::unknown] += stat->viruses.unknown;
    }
}

// The record is looked up once, as all reports of an incident belong to the same origin process.
// An incident without reports counts nothing.
void counters_store_t::on_incident(const zl::NetIncident& incident)
{
    const std::vector<const zl::ScanReport*> reports = schema_rules::incident_reports(incident);
    if (reports.empty())
        return;
    record_t* record = find_running(incident.origin(), incident.origin_pid());
    if (!record)
        return;
    record->counters.values[counters_t::incident_reports] += reports.size();
    for (const zl::ScanReport* report : reports)
        count_report(*record, *report);
}

// Counts gathered under the old period are discarded, not reported, so the first report after a
// change covers the new period alone. This holds even when the new value equals the old one.
void counters_store_t::set_period(std::chrono::nanoseconds period)
{
    period_ = period;
    for (auto& [key, record] : records_)
        record.counters.reset();
    arm();
}

void counters_store_t::arm()
{
    // A wait that is still pending completes with operation_aborted, which on_timer() ignores, so
    // the old period doesn't start a second chain of reports.
    timer_.cancel();
    // A zero period turns the periodic reports off: the old wait is cancelled and no new one
    // begins.
    if (period_.count() == 0)
        return;
    timer_.expires_after(period_);
    timer_.async_wait([this, gone = gone_.get()](const boost::system::error_code& ec) {
        if (!gone->load())
            on_timer(ec);
    });
}

void counters_store_t::on_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "Stat counters store timer");
    // The next wait is set only after the report is made, so the time spent reporting is added to
    // the interval.
    report();
    arm();
}

// Folds the records of one application and process into one report, sends the reports, then drops
// ended records and zeroes the rest. Each report therefore holds only what was counted since the
// previous one.
void counters_store_t::report()
{
    struct outgoing_t {
        zl::Application app;
        std::uint32_t pid;
        const record_t* first; // run identifier and user text of the first record
        counters_t counters;
    };
    std::vector<outgoing_t> out;
    for (auto& [key, record] : records_) {
        const auto app = static_cast<zl::Application>(std::get<0>(key));
        if (!is_reported_application(app) || record.counters.largest() == 0)
            continue;
        record.counters.stop();
        const std::uint32_t pid = std::get<1>(key);
        // Comparing with the last element is enough, because the keys are sorted by application,
        // process and ended flag. False sorts before true, so a running record comes ahead of
        // ended ones and lends its texts. A running record with 3 files and an ended one with 5,
        // both of process 100, give one report of 8 files under the running record's identifier.
        if (!out.empty() && out.back().app == app && out.back().pid == pid)
            out.back().counters.merge(record.counters);
        else
            out.push_back({app, pid, &record, record.counters});
    }
    // The calls are made before ended records go: their texts are still needed.
    for (const outgoing_t& report : out)
        callback_.on_statistics(report.app, report.pid, report.first->run_id, report.first->user, report.counters);
    // This also removes ended records that were skipped above for having no counts or an
    // application outside the list, so they don't pile up.
    std::erase_if(records_, [](const auto& entry) { return std::get<2>(entry.first); });
    for (auto& [key, record] : records_)
        record.counters.reset();
}

} // namespace ov::stat
