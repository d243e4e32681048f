#pragma once
// The counters of one component run between two statistics reports, and the store that keeps
// them per run and hands them to its owner at every period's end.

#include <ov/scan/threat.hpp>
#include <ov/utils/gone_flag.hpp>

#include <application.pb.h>
#include <incident.pb.h>
#include <scan_report.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace ov::stat {

// Counters of one run since the last report. Index: 0 files scanned, 1 known viruses and
// adware, 2 virus modifications, 3 unknown viruses, 4 cured, 5 deleted, 6 unused, 7
// quarantined, 8 reports of network incidents, 9 unused, 10 scan errors, 11 bytes scanned.
struct counters_t {
    enum index_t : std::size_t {
        files = 0,
        known = 1,
        modification = 2,
        unknown = 3,
        cured = 4,
        deleted = 5,
        quarantined = 7,
        incident_reports = 8,
        scan_errors = 10,
        bytes = 11,
    };
    static constexpr std::size_t size = 12;

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t duration = 0; // whole seconds
    std::array<std::uint64_t, size> values{};

    // Start now, duration and counters 0.
    void reset();
    // The duration becomes the whole seconds since start; counting starts again now.
    void stop();
    // Adds the other's counters and duration.
    void merge(const counters_t& other);
    std::uint64_t largest() const;
    // The twelve counters and the duration in decimal, separated by single blanks.
    std::string print() const;
};

// The runs announced by BEGIN and closed by END, with their counters. At the end of every
// period each reported application's run that counted something is handed to the callback,
// the ended runs are dropped and every count starts again from zero.
//
// Event-loop thread only.
class counters_store_t {
public:
    class callback_t {
    public:
        virtual void on_statistics(zl::Application app, std::uint32_t pid, const std::string& run_id,
                                   const std::string& user, const counters_t& counters) = 0;

    protected:
        virtual ~callback_t() = default;
    };

    counters_store_t(callback_t& callback, boost::asio::io_context& io_context);
    ~counters_store_t();
    counters_store_t(const counters_store_t&) = delete;
    counters_store_t& operator=(const counters_store_t&) = delete;

    // A run begins. A running record of the same application and pid (a BEGIN repeated at a
    // reconnection) takes the run identifier and user text and keeps its counts.
    void begin(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user);
    // The running record of the application and pid ends; it goes at the next period's end.
    void end(zl::Application app, std::uint32_t pid);

    void on_app_stat(const zl::AppStat& stat);
    void on_threat(const ov_threat_t& threat);
    void on_incident(const zl::NetIncident& incident);

    // Resets every record's counters and restarts the period; 0 stops reporting.
    void set_period(std::chrono::nanoseconds period);
    std::chrono::nanoseconds period() const noexcept { return period_; }

    // The work of a period's end: report, drop the ended records, reset the rest. The timer
    // runs it; tests and benchmarks call it directly.
    void report();

    std::size_t record_count() const noexcept { return records_.size(); }
    // The counters of the running record, null when there is none.
    const counters_t* running(zl::Application app, std::uint32_t pid) const;

private:
    struct record_t {
        counters_t counters;
        std::string run_id;
        std::string user;
    };
    // (application, pid, ended): running records before ended ones of the same run.
    using key_t = std::tuple<int, std::uint32_t, bool>;

    record_t* find_running(zl::Application app, std::uint32_t pid);
    void count_report(record_t& record, const zl::ScanReport& report);
    void arm();
    void on_timer(const boost::system::error_code& ec);

    callback_t& callback_;
    boost::asio::steady_timer timer_;
    std::multimap<key_t, record_t> records_;
    std::chrono::nanoseconds period_{0};
    ov::utils::gone_flag_t gone_;
};

// The applications whose runs are reported.
bool is_reported_application(zl::Application app) noexcept;

} // namespace ov::stat
