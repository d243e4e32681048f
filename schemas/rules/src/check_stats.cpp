/*
 * Turns the scan statistics of two kinds of component into one common list of deltas. Each scan or
 * client record yields its own entry, so records with the same origin and pid are not merged here.
 * Error totals pass through a shared filter that leaves out limits, timeouts and incurable
 * objects.
 */
#include <schema_rules/check_stats.hpp>

#include <quarrox_appstat.pb.h>
#include <tellmarn_appstat.pb.h>

namespace schema_rules {

bool counts_as_stat_error(zl::ScanError code) noexcept
{
    switch (code) {
    case zl::VR_CAN_NOT_BE_CURED:
    case zl::VR_PACKER_LEVEL_LIMIT:
    case zl::VR_ARCHIVE_LEVEL_LIMIT:
    case zl::VR_MAIL_LEVEL_LIMIT:
    case zl::VR_CONTAINER_LEVEL_LIMIT:
    case zl::VR_COMPRESSION_LIMIT:
    case zl::VR_SCAN_TIMEOUT:
        return false;
    // Codes not named above count as errors, so a newly added code is counted until it is listed.
    default:
        return true;
    }
}

namespace {

template <class Errors> std::uint64_t counted_errors(const Errors& errors)
{
    std::uint64_t sum = 0;
    for (const auto& error : errors)
        if (counts_as_stat_error(error.code()))
            sum += error.count();
    return sum;
}

} // namespace

std::vector<component_stat_delta_t> check_stat_deltas(const zl::AppStat& stat)
{
    std::vector<component_stat_delta_t> out;
    if (stat.HasExtension(zl::quarrox_stat)) {
        for (const zl::QuarroxScanStat& scan : stat.GetExtension(zl::quarrox_stat).scan()) {
            component_stat_delta_t& d = out.emplace_back();
            d.origin = scan.origin();
            d.pid = scan.pid();
            // Files answered from the cache count as scanned: 10 scanned and 3 cache hits give 13.
            // The byte count below has no such addition.
            d.scanned_files = scan.scanned_files() + scan.cache_hit_files();
            d.scanned_bytes = scan.scanned_bytes();
            d.scan_errors = counted_errors(scan.error());
        }
    }
    if (stat.HasExtension(zl::tellmarn_appstat)) {
        for (const zl::TellmarnClientStat& client : stat.GetExtension(zl::tellmarn_appstat).client()) {
            component_stat_delta_t& d = out.emplace_back();
            d.origin = client.origin();
            // The pid here is that of the client's origin, matching the origin set above.
            d.pid = client.origin_pid();
            d.scanned_files = client.scan().scanned_files();
            d.scanned_bytes = client.scan().scanned_bytes();
            d.scan_errors = counted_errors(client.scan().error());
        }
    }
    return out;
}

} // namespace schema_rules
