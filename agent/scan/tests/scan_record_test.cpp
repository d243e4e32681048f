// The counters of the reported scan.

#include <ov/scan/scanner.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds one scan record progress messages with ever longer file names and checks that it keeps
// each name only up to the bound, so its counters line stays short too.
TEST(ScanRecord, CurrentFileIsKeptUpToItsBound)
{
    ov_scanner_t::scan_record_t record("id");
    qx::ScanProgress progress;
    progress.set_traverse_done(false);
    progress.set_files_to_scan(0);
    progress.set_files_scanned(0);
    // The record is reused across the sizes, so each name must replace the one before, not add to
    // it.
    for (const std::size_t size : {std::size_t{1}, ov_scanner_t::scan_record_t::max_current_file_bytes,
                                   ov_scanner_t::scan_record_t::max_current_file_bytes + 1, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        progress.set_scanning_now(std::string(size, 'a'));
        record.on_progress(progress);
        EXPECT_EQ(record.current_file,
                  std::string(std::min(size, ov_scanner_t::scan_record_t::max_current_file_bytes), 'a'));
        // The 64 bytes leave room for the text around the name, with both file counters at 0 here.
        EXPECT_LT(record.counters_line().size(), ov_scanner_t::scan_record_t::max_current_file_bytes + 64);
    }
}

} // namespace
