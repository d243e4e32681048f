#pragma once
// The scanner: every scan runs through it, those the server orders (OVSCAN) and those the
// scheduler's scan task starts. It turns a scan order into a task of the file-check client and
// reports the reported scan to the server: its state as ISCANSTATE ("STARTED", "DONE",
// "FAILED") and its progress and counters as ISCANSTAT. The configuration daemon is told when
// the first scan starts and when the last one ends.
//
// Event-loop thread only; completions are posted, never called from inside the scanner.

#include <ov/scan/quarrox.hpp>
#include <ov/scan/scan_request.hpp>
#include <ov/utils/gone_flag.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// What the scanner needs of the agent: the file-check client, the reports to the server and
// the notes to the configuration daemon.
struct ov_scanner_links_t {
    std::function<ov_quarrox_t&()> quarrox;
    // ISCANSTATE to the server: state, scan id, reason.
    std::function<void(const std::string&, const std::string&, const std::string&)> send_iscan_state;
    // ISCANSTAT to the server: scan id, counters line.
    std::function<void(const std::string&, const std::string&)> send_iscan_stat;
    // OVSCAN_NOTIFICATION to the configuration daemon: the first scan started.
    std::function<void()> send_ovscan_notification;
    // OVSCAN_NOTIFICATION with the code: the last scan ended.
    std::function<void(const boost::system::error_code&)> send_ovscan_error;
};

class ov_scanner_t : public std::enable_shared_from_this<ov_scanner_t> {
public:
    using completion_t = std::function<void(const boost::system::error_code&)>;
    using handle_t = std::uint64_t;

    // The counters of the reported scan.
    struct scan_record_t {
        enum counter_t : std::size_t {
            files_scanned,
            objects_reported,
            bytes_scanned,
            reserved,
            estimated_bytes,
            estimated_seconds,
            first_virus_type, // eight counters, zl::VirusType 1 to 8
            cured = first_virus_type + 8,
            deleted,
            quarantined,
            ignored,
            errors,
            counter_count,
        };

        // The name of the object scanned now, as the daemon gives it, is kept up to a path's
        // longest (PATH_MAX): it goes to the server in every counters line.
        static constexpr std::size_t max_current_file_bytes = 4096;

        explicit scan_record_t(std::string id);

        void on_progress(const qx::ScanProgress& progress);
        // Counts the report and its nested items (only the top-level size adds to the bytes).
        void add_report(const zl::ScanReport& report);
        // A failed action adds only an error; a performed one its action and its report.
        void add_threat_report(const std::exception_ptr& error, zl::ThreatOp op, const zl::ScanReport& report);
        // The ISCANSTAT text: "1 ", the nineteen counters each followed by a blank, then the
        // quoted current file.
        std::string counters_line() const;

        std::chrono::steady_clock::time_point start;
        std::string scan_id;
        std::uint64_t counters[counter_count] = {};
        std::string current_file;
    };

    static std::shared_ptr<ov_scanner_t> create(boost::asio::io_context& io, ov_scanner_links_t links);
    ~ov_scanner_t();

    // Starts a scan and returns its handle; the completion is posted with the scan's final
    // error code. A reported order while any scan runs is refused: ISCANSTATE "FAILED" "busy"
    // under a fresh identifier, then boost::system::system_error EC_NOT_READY.
    handle_t scan(const ov_scan_request_t& order, completion_t completion);
    // Interrupts a running scan; an ended or unknown handle is ignored.
    void interrupt(handle_t handle);
    // At shutdown: running scans are left alone.
    void stop();

    // The reported scan's counters, or null.
    const scan_record_t* record() const noexcept { return record_.get(); }
    std::size_t running() const noexcept { return tasks_.size(); }

protected:
    ov_scanner_t(boost::asio::io_context& io, ov_scanner_links_t links);

private:
    class scantask_t;

    void on_task_finished(handle_t handle, const boost::system::error_code& ec);

    boost::asio::io_context& io_;
    ov_scanner_links_t links_;
    ov::utils::gone_flag_t gone_;
    std::map<handle_t, std::unique_ptr<scantask_t>> tasks_;
    handle_t next_handle_ = 0;
    std::unique_ptr<scan_record_t> record_;
    handle_t reported_ = 0; // the task of the record
};
