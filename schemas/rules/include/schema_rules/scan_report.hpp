#pragma once
// How the agent reads a scan report tree: the walk order, the failed test, the names of
// nested objects, the most severe detection, the whole-archive downgrade of an operation,
// the progress counts and the scan error that goes to the server.
//
// Every walk here keeps its own stack: a tree of any depth is walked without recursion.

#include <action.pb.h>
#include <scan_report.pb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace schema_rules {

// The separator of the object names of a nested object's path.
inline constexpr std::string_view object_path_separator = "//";

// Visits every report of the tree depth first, parent before children, items in their
// order. depth is 0 for the root.
void walk_reports(const zl::ScanReport& root,
                  const std::function<void(const zl::ScanReport& report, std::size_t depth)>& visit);

// The ancestors of a report in a walk: root first, the report itself last.
using report_chain_t = std::vector<const zl::ScanReport*>;

// Visits every detection in walk order: a report's own virus entries before its items.
void walk_detections(const zl::ScanReport& root,
                     const std::function<void(const zl::Virus& virus, const report_chain_t& chain)>& visit);

// True when error is set on the report or on any report nested in it.
bool report_failed(const zl::ScanReport& root);

// The object text made valid UTF-8: converted from the locale's character set when that
// loses nothing and gives valid UTF-8, else every byte that is not part of valid UTF-8
// written as \xHH (upper-case hexadecimal).
std::string valid_utf8(std::string_view bytes);
void make_valid_utf8(std::string& bytes);

// Makes the object of every report of the tree valid UTF-8, in place.
void make_objects_valid_utf8(zl::ScanReport& root);

// One detection as the server is told of it.
struct detection_t {
    const zl::Virus* virus = nullptr;
    // The object texts from the root down to the holding report, joined by "//".
    std::string object_path;
    // The holding report is the root: only then do the file's checksums go with it.
    bool in_root = false;
};

enum class object_text_t {
    repaired, // each object made valid UTF-8 first (file reports)
    as_is,    // the objects are taken as they are (trees already repaired)
};

// Every detection of the tree in walk order, named by its object path.
void for_each_detection(const zl::ScanReport& root, object_text_t text,
                        const std::function<void(const detection_t&)>& visit);
std::vector<detection_t> detections(const zl::ScanReport& root, object_text_t text = object_text_t::repaired);

// The rank of a threat type for the choice of the deciding detection; 0 for a value
// that is no threat type.
int severity_rank(zl::VirusType type) noexcept;

// The most severe detection of the tree; of equal ranks the first in walk order.
// nullptr when the tree holds no detection.
const zl::Virus* most_severe_detection(const zl::ScanReport& root);

// True when the root is a whole archive or mail file (archive of kind VR_ARCHIVE or VR_MAIL).
bool is_whole_archive(const zl::ScanReport& root) noexcept;

// The operation after the whole-archive rule: such a file is never cured or deleted.
zl::ThreatOp archive_downgrade(const zl::ScanReport& root, zl::ThreatOp op) noexcept;
zl::ThreatOp archive_downgrade(bool whole_archive, zl::ThreatOp op) noexcept;

// What one delivered root report adds to a scan's progress.
struct scan_counts_t {
    std::uint64_t bytes = 0;   // the root's size only
    std::uint64_t objects = 0; // every report of the tree
    std::uint64_t errors = 0;  // every report with error set
    // Detections by threat type, index = the zl::VirusType number (1 to 8).
    std::uint64_t detections[zl::VirusType_ARRAYSIZE] = {};

    std::uint64_t detections_of(zl::VirusType type) const noexcept;
    scan_counts_t& operator+=(const scan_counts_t& other) noexcept;
};

scan_counts_t count_report(const zl::ScanReport& root);

// Whether a scan error is reported to the server (the nesting, compression, object size
// and time-out limits are not).
bool is_reportable_scan_error(zl::ScanError error) noexcept;

// The first reportable error of the tree in walk order, if any.
std::optional<zl::ScanError> reportable_scan_error(const zl::ScanReport& root);

// The detection counters of the statistics.
struct virus_stat_counts_t {
    std::uint64_t known_or_adware = 0; // VR_KNOWN_VIRUS and VR_ADWARE
    std::uint64_t modification = 0;    // VR_VIRUS_MODIFICATION
    std::uint64_t unknown = 0;         // VR_UNKNOWN_VIRUS

    virus_stat_counts_t& operator+=(const virus_stat_counts_t& other) noexcept;
};

virus_stat_counts_t count_viruses(const zl::ScanReport& root);

} // namespace schema_rules
