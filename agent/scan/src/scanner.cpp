/*
 * Runs scans through the file-check client and passes their outcome to the caller and to the
 * links. A scan gets a handle and a scantask_t, which receives the client's callbacks and forwards
 * them. At most one scan at a time is the reported one: record_ and reported_ hold its totals and
 * handle, and statistics and state changes go out for it alone. When a scan ends, on_task_finished
 * removes its task and posts its completion to io_.
 */
#include <ov/scan/scanner.hpp>

#include "scan_log.hpp"

#include <ov/utils/utils.hpp>

#include <framework/error.hpp>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

// One running scan: the file-check client's delegate for it.
class ov_scanner_t::scantask_t : public ov_quarrox_t::delegate_t {
public:
    scantask_t(ov_scanner_t& scanner, handle_t handle, const qx::ActionSet& actions, completion_t completion)
        : scanner_(scanner), handle_(handle), actions_(actions), completion_(std::move(completion))
    {
    }

    // Filled in by scan from the client's return value; interrupt hands it back to the client.
    ov_quarrox_t::request_id_t request = 0;

    completion_t take_completion() { return std::move(completion_); }

    // A connection error ends the scan by the same path as a normal finish, with a log line first.
    void on_error(const boost::system::error_code& ec) override
    {
        ov::scan::detail::log_line(SX_LOG_ERROR,
                                   "[Ovscan] Error occurred on connection to " + ov::scan::detail::quarrox_name() +
                                       ": " + ec.message());
        on_finished(ec);
    }

    // on_task_finished destroys this object, so no member may be touched after the call.
    void on_finished(const boost::system::error_code& ec) override { scanner_.on_task_finished(handle_, ec); }

    void on_progress(const qx::ScanProgress& progress) override
    {
        // Progress of a scan other than the reported one is dropped here.
        if (scan_record_t* record = own_record()) {
            record->on_progress(progress);
            scanner_.links_.send_iscan_stat(record->scan_id, record->counters_line());
        }
    }

    void on_clean_report(const zl::ScanReport& report) override
    {
        if (scan_record_t* record = own_record())
            record->add_report(report);
    }

    void on_error_report(const zl::ScanReport& report) override
    {
        if (scan_record_t* record = own_record())
            record->add_report(report);
    }

    void on_threat_report(std::exception_ptr error, zl::ThreatOp op, const zl::ScanReport& report) override
    {
        if (scan_record_t* record = own_record())
            record->add_threat_report(error, op, report);
    }

private:
    // The record belongs to the reported scan's task alone.
    scan_record_t* own_record() const
    {
        return scanner_.record_ && scanner_.reported_ == handle_ ? scanner_.record_.get() : nullptr;
    }

    ov_scanner_t& scanner_;
    handle_t handle_;
    qx::ActionSet actions_;
    completion_t completion_;
};

std::shared_ptr<ov_scanner_t> ov_scanner_t::create(boost::asio::io_context& io, ov_scanner_links_t links)
{
    return std::shared_ptr<ov_scanner_t>(new ov_scanner_t(io, std::move(links)));
}

ov_scanner_t::ov_scanner_t(boost::asio::io_context& io, ov_scanner_links_t links) : io_(io), links_(std::move(links)) {}

// The tasks go without their completions.
ov_scanner_t::~ov_scanner_t() = default;

void ov_scanner_t::stop() {}

// A reported scan needs an idle scanner, while an unreported one may start beside others. A
// refused scan still gets a fresh ID, so that its FAILED state can be sent before the throw.
ov_scanner_t::handle_t ov_scanner_t::scan(const ov_scan_request_t& order, completion_t completion)
{
    if (order.report) {
        std::string scan_id = ov::utils::make_uuid();
        if (record_ || !tasks_.empty()) {
            links_.send_iscan_state("FAILED", scan_id, "busy");
            throw boost::system::system_error(sx_make_error_code(zl::EC_NOT_READY));
        }
        record_ = std::make_unique<scan_record_t>(scan_id);
        links_.send_iscan_state("STARTED", scan_id, "");
    }
    const handle_t handle = ++next_handle_;
    // Set before the client is called, because own_record compares it with the task's handle and
    // would drop reports otherwise.
    if (order.report)
        reported_ = handle;
    auto task = std::make_unique<scantask_t>(*this, handle, order.actions, std::move(completion));
    scantask_t* raw = task.get();
    tasks_.emplace(handle, std::move(task));
    raw->request = links_.quarrox().scan(raw, order.request, order.report_clean, order.report_errors,
                                         order.report_threats, order.actions, order.report);
    // Sent only when the scanner goes from idle to busy; scans that join later add no
    // notification.
    if (tasks_.size() == 1)
        links_.send_ovscan_notification();
    return handle;
}

// A handle whose scan has ended is no longer in the table and is ignored.
void ov_scanner_t::interrupt(handle_t handle)
{
    const auto found = tasks_.find(handle);
    if (found != tasks_.end())
        links_.quarrox().interrupt(found->second->request);
}

void ov_scanner_t::on_task_finished(handle_t handle, const boost::system::error_code& ec)
{
    const auto found = tasks_.find(handle);
    if (found == tasks_.end())
        return;
    // The task stays alive until the end of this call.
    std::unique_ptr<scantask_t> task = std::move(found->second);
    tasks_.erase(found);
    if (record_ && reported_ == handle) {
        // Taken out of the members first, so the scanner no longer holds a reported scan while the
        // links are called. The last totals go out before the final state.
        std::unique_ptr<scan_record_t> record = std::move(record_);
        reported_ = 0;
        links_.send_iscan_stat(record->scan_id, record->counters_line());
        if (ec)
            links_.send_iscan_state("FAILED", record->scan_id, ec.message());
        else
            links_.send_iscan_state("DONE", record->scan_id, "");
    }
    // Posted rather than called, so that the caller's code does not run inside the client's
    // callback.
    if (completion_t completion = task->take_completion())
        boost::asio::post(io_, [gone = gone_.get(), completion = std::move(completion), ec] {
            if (!gone->load())
                completion(ec);
        });
    // Sent when the last task has gone, after a success as well; ec is the result of that task.
    if (tasks_.empty())
        links_.send_ovscan_error(ec);
}
