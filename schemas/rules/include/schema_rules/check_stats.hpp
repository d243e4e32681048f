#pragma once
// What the statistics take from the file-check and network-check daemons' statistics
// records: per component instance, the scanned files and bytes and the counted scan errors.

#include <application.pb.h>
#include <scan_report.pb.h>

#include <cstdint>
#include <vector>

namespace schema_rules {

// Whether a scan error counts among a component's scan errors (cure failures, the nesting,
// compression and time-out limits do not).
bool counts_as_stat_error(zl::ScanError code) noexcept;

// What one entry adds to the counters of the instance (origin, pid).
struct component_stat_delta_t {
    zl::Application origin = zl::APP_SETROND;
    std::uint32_t pid = 0;
    std::uint64_t scanned_files = 0;
    std::uint64_t scanned_bytes = 0;
    std::uint64_t scan_errors = 0;
};

// The entries of quarrox_stat, then those of tellmarn_appstat, in order; whatever the record's
// own app. The caller skips the entries whose instance it does not hold. vr_stat is read
// separately (engine_scan_errors) and credited to the record's own app and pid.
std::vector<component_stat_delta_t> check_stat_deltas(const zl::AppStat& stat);

} // namespace schema_rules
