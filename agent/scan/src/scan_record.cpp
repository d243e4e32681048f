/*
 * Keeps the totals of a reported scan and renders them as one line of text. Progress messages set
 * the file count and the estimates, while reports add to the other counters; the byte total built
 * up by reports feeds the next estimate.
 */
#include <ov/scan/scanner.hpp>

#include <ov/utils/utils.hpp>

#include <runtime/text/quote.hpp>
#include <schema_rules/scan_report.hpp>

ov_scanner_t::scan_record_t::scan_record_t(std::string id)
    : start(std::chrono::steady_clock::now()), scan_id(std::move(id))
{
}

void ov_scanner_t::scan_record_t::on_progress(const qx::ScanProgress& progress)
{
    counters[files_scanned] = progress.files_scanned();
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    // With no file scanned there is nothing to divide by, so the guess is twice the elapsed time.
    // Otherwise 1000 files to scan with 250 scanned after 30 s give q = 4 and 120 s, and 5000
    // bytes counted so far give 20000.
    if (progress.files_scanned() == 0) {
        counters[estimated_seconds] = 2 * elapsed;
    } else {
        // A whole-number quotient: 1000 to scan after 600 gives 1.
        const std::uint64_t q = progress.files_to_scan() / progress.files_scanned();
        counters[estimated_bytes] = q * counters[bytes_scanned];
        counters[estimated_seconds] = q * elapsed;
    }
    // The cut is made by bytes and may split a character; counters_line repairs that before
    // quoting.
    if (progress.has_scanning_now())
        current_file.assign(progress.scanning_now(), 0, max_current_file_bytes);
}

void ov_scanner_t::scan_record_t::add_report(const zl::ScanReport& report)
{
    const schema_rules::scan_counts_t counts = schema_rules::count_report(report);
    if (report.has_size())
        counters[bytes_scanned] += counts.bytes;
    counters[objects_reported] += counts.objects;
    counters[errors] += counts.errors;
    // Types 1 to 8 fill eight slots in a row, so type 3 lands at first_virus_type + 2.
    for (int type = 1; type <= 8; ++type)
        counters[first_virus_type + static_cast<std::size_t>(type) - 1] +=
            counts.detections_of(static_cast<zl::VirusType>(type));
}

// A failed action counts as one error, and its report is not added.
void ov_scanner_t::scan_record_t::add_threat_report(const std::exception_ptr& error, zl::ThreatOp op,
                                                    const zl::ScanReport& report)
{
    if (error) {
        ++counters[errors];
        return;
    }
    switch (op) {
    case zl::THREAT_OP_CURE:
        ++counters[cured];
        break;
    case zl::THREAT_OP_DELETE:
        ++counters[deleted];
        break;
    case zl::THREAT_OP_QUARANTINE:
        ++counters[quarantined];
        break;
    case zl::THREAT_OP_IGNORE:
        ++counters[ignored];
        break;
    default:
        break;
    }
    add_report(report);
}

// The array order is the order in the line, so moving a counter changes the text.
std::string ov_scanner_t::scan_record_t::counters_line() const
{
    std::string line = "1 ";
    for (const std::uint64_t value : counters) {
        line += std::to_string(value);
        line += ' ';
    }
    const std::string name = ov::utils::to_valid_utf8(current_file);
    runtime::quote_append(name.data(), name.size(), line);
    return line;
}
