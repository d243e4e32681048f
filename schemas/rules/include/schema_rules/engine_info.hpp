#pragma once
// What the agent reports of the scanning engine: which engine information applies, the
// virus-base list, the records total, the engine version number, and the scan-error reports
// of the engine's statistics.

#include <application.pb.h>
#include <scan_report.pb.h>
#include <vr_appinfo.pb.h>
#include <vr_appstat.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schema_rules {

// The information to report: the preferred source (the mesh engine's while the mesh mode is
// slave, else the local engine's) when present and carrying core_fingerprint; else the first
// session entry carrying core_fingerprint; else the preferred source when present; else the
// first session entry; else none.
const zl::VRAppInfo* choose_engine_info(const zl::VRAppInfo* preferred, const std::vector<zl::VRAppInfo>& sessions);

// The base list: for each base loaded with EC_OK, "name version YYYYMMDDhhmm records MD5",
// entries joined by one blank; the name is the quoted UTF-8 file name of the path.
std::string virus_bases_text(const zl::VRAppInfo& info);

// The sum of virus_records over the same bases, wrapping at 32 bits.
std::uint32_t virus_records_total(const zl::VRAppInfo& info);

// The UTC time of Unix seconds as twelve digits, YYYYMMDDhhmm.
std::string minute_time_text(std::uint64_t unix_seconds);

// The engine version number of a core_engine_version text: for digits, a point and a digit
// at its start, 100 x the first run of digits + the last digit of the run after the point
// (11.21 gives 1101); else the whole text as an unsigned decimal number. A text of neither
// form is logged ("Cannot parse core engine version: " and the text) and gives none: the
// caller skips that report.
std::optional<std::uint32_t> engine_version_number(std::string_view text);

// One scan error of the engine's statistics, as reported to the server.
struct engine_scan_error_t {
    zl::ScanError code = zl::VR_PATH_NOT_ABSOLUTE;
    std::string path; // valid UTF-8
};

// The errors of vr_stat in order (none without vr_stat); their number is what is added to the
// scan errors of the instance named by the record's own app and pid.
std::vector<engine_scan_error_t> engine_scan_errors(const zl::AppStat& stat);

} // namespace schema_rules
