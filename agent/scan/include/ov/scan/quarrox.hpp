#pragma once
// The agent's client of the file-check daemon: queues the scanner's scan requests, finds and
// connects the daemon through its connector, keeps one connection, opens the daemon's threats
// database, chooses the action on every threat a scan finds, and turns what the daemon says
// into calls of each scan's delegate and into the threats and scan information signals.
//
// Event-loop thread only (the threats database reader posts its answers back to it).

#include <ov/scan/quarrox_connection.hpp>
#include <ov/scan/quarrox_connector.hpp>
#include <ov/scan/threat.hpp>
#include <ov/scan/threats_db.hpp>
#include <ov/utils/scoped_callback_wrapper.hpp>
#include <ov/utils/signal.hpp>

#include <quarrox_client_ipc.pb.h>
#include <scan_report.pb.h>

#include <boost/system/error_code.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What the file-check client needs of the agent.
struct ov_quarrox_links_t {
    // Asks the configuration daemon for the file-check daemon's socket path.
    ov_quarrox_connector_t::ask_path_t ask_path;
    // The agent settings' debug_ipc switch, copied into every connection.
    std::function<bool()> debug_ipc;
};

namespace ov::scan::detail {
class bound_notice_t;
}

class ov_quarrox_t : public ov_quarrox_connector_t::delegate_t,
                     public ov_quarrox_connection_t::delegate_t,
                     public ov::utils::scoped_callback_wrapper_t {
public:
    // What a scan's owner (the scanner's task) is told; every call runs on the event loop.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The link to the daemon failed for this scan; nothing follows.
        virtual void on_error(const boost::system::error_code& ec) = 0;
        // The scan ended (success, failure or cancellation); nothing follows.
        virtual void on_finished(const boost::system::error_code& ec) = 0;
        virtual void on_progress(const qx::ScanProgress& progress) = 0;
        // An object scanned without a threat.
        virtual void on_clean_report(const zl::ScanReport& report) = 0;
        // An object whose scan, or a nested item's, ended in an error.
        virtual void on_error_report(const zl::ScanReport& report) = 0;
        // The outcome of the action on one threat: the failure, or the operation performed.
        virtual void on_threat_report(std::exception_ptr error, zl::ThreatOp op, const zl::ScanReport& report) = 0;
    };

    using request_id_t = std::uint64_t;

    // Bounds of what the daemon and the scan orders make the client hold; past each, one
    // warning names the bound and a count follows later.
    // Threat notifications waiting to be read from the threats database, while it opens and
    // while the reader works: past the bound a notification is dropped.
    static constexpr std::size_t max_waiting_threats = 1024;
    // Threat operations the daemon has not answered yet: past the bound the threat's action
    // is not asked for and counts as a failed action of its scan.
    static constexpr std::size_t max_threat_ops = 1024;
    // Scan requests held, queued or running, and the bytes of the queued ones with those the
    // connection has not written yet (each is kept encoded, about its size on the wire: some
    // bytes a path over the path's own): past either bound the scan ends at once with
    // EC_LIMIT_REACHED ("Resource limit reached").
    static constexpr std::size_t max_requests = 256;
    static constexpr std::size_t max_queued_request_bytes = std::size_t{32} << 20;

    static std::shared_ptr<ov_quarrox_t> create(boost::asio::io_context& io, ov_quarrox_links_t links);
    ~ov_quarrox_t() override;

    // With a live connection: copies debug_ipc into it. Without one, every time but the first:
    // looks for the daemon after the retry delay (the first connection is made for the first
    // scan).
    void configure(bool first_time);

    // Queues a scan; the delegate must stay until its on_finished or on_error. Progress reaches
    // only a reported scan.
    request_id_t scan(delegate_t* delegate, const qx::ScanRequest& request, bool report_clean, bool report_errors,
                      bool report_threats, const qx::ActionSet& actions, bool report);
    // How long the daemon may leave a request or a running scan without a word before its
    // connection is dropped (the connection's answer_time_limit unless set); from the next
    // connection on.
    void set_answer_time_limit(std::chrono::steady_clock::duration limit) noexcept { time_limit_ = limit; }
    // Interrupts a sent scan through the daemon; a queued one ends with EC_CANCELED on a later
    // turn of the event loop. An ended or unknown id is ignored.
    void interrupt(request_id_t id);
    // The requests held, queued or running, and the bytes of the queued ones.
    std::size_t requests() const noexcept { return requests_.size(); }
    std::size_t queued_request_bytes() const noexcept { return queued_request_bytes_; }

    // One threat the daemon announced, read from its threats database.
    ov_signal_t<void(const ov_threat_t&)> threats_signal;
    // Every scan information of every scan on the host.
    ov_signal_t<void(const qx::ScanInfo&)> scan_info_signal;

protected:
    ov_quarrox_t(boost::asio::io_context& io, ov_quarrox_links_t links);

private:
    struct request_t {
        delegate_t* delegate = nullptr;
        std::string request; // the encoded qx::ScanRequest, emptied once sent
        bool report_clean = false;
        bool report_errors = false;
        bool report_threats = false;
        qx::ActionSet actions;
        bool report = false;
        ov_quarrox_connection_t::handle_t task_handle; // empty until sent
    };
    using request_ptr_t = std::shared_ptr<request_t>;

    void on_quarrox_connector_connected(std::shared_ptr<sx_local_stream_socket_t> socket) override;
    void on_connector_error(std::exception_ptr error) override;
    void on_connection_error(std::exception_ptr error) override;
    void on_threats_notification(std::int64_t history_id) override;
    void on_scan_info(const qx::ScanInfo& info) override;

    void do_scan(request_id_t id, const request_ptr_t& request);
    void process_threat(const qx::ScanInfoReport& report, const qx::ActionSet& actions,
                        const std::weak_ptr<request_t>& request);
    void on_threats_db_path(const std::string& path);
    void on_threats_db_open(const std::string& path, std::exception_ptr error);
    void fetch_threat(std::int64_t history_id);
    void on_threat_fetched(std::int64_t history_id, std::exception_ptr error, const ov_threat_t& threat);
    void fail_all_requests(zl::ErrorCode code);
    // The history id waits for the reader unless too many wait already.
    bool admit_threat();
    void threat_done();

    boost::asio::io_context& io_;
    std::function<bool()> debug_ipc_;
    ov_quarrox_connector_t connector_;
    std::shared_ptr<ov_quarrox_connection_t> connection_;
    std::unique_ptr<ov_quarrox_threats_db_t> threats_db_;
    bool threats_db_open_ = false;
    // History ids of the threats announced on this connection before its database was open, in
    // order.
    std::vector<std::int64_t> early_threats_;
    // Of them and of the fetches the reader has not answered (max_waiting_threats in all).
    std::size_t waiting_threats_ = 0;
    // In arrival order: ids only grow.
    std::map<request_id_t, request_ptr_t> requests_;
    std::size_t queued_request_bytes_ = 0;
    std::unique_ptr<ov::scan::detail::bound_notice_t> threats_notice_;
    std::unique_ptr<ov::scan::detail::bound_notice_t> threat_ops_notice_;
    std::unique_ptr<ov::scan::detail::bound_notice_t> requests_notice_;
    request_id_t next_request_id_ = 0;
    std::chrono::steady_clock::duration time_limit_ = ov_quarrox_connection_t::answer_time_limit;
};
