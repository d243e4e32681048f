/*
 * Runs scans and looks up announced threats over one daemon connection. A connection leads to a
 * subscription, its answer names the threats database, and the opened database releases first the
 * early notifications and then the scans held so far. A scan is sent at once only when both
 * connection and database are ready. Losing the connection, failing to open the database or
 * failing a fetch ends in fail_all_requests(), which resets this state, starts a new search and
 * then tells the delegates.
 */
#include <ov/scan/quarrox.hpp>

#include "bound_notice.hpp"
#include "scan_log.hpp"

#include <framework/error.hpp>
#include <runtime/text/excerpt.hpp>
#include <schema_rules/scan_report.hpp>
#include <schema_rules/threat.hpp>

#include <boost/asio/post.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using ov::scan::detail::log_line;

// A null pointer means success and gives the default code, so the completion of a scan can pass
// its result on without a case of its own.
boost::system::error_code code_of(const std::exception_ptr& error)
{
    return error ? sx_exception_ptr_error_code(error) : boost::system::error_code();
}

} // namespace

std::shared_ptr<ov_quarrox_t> ov_quarrox_t::create(boost::asio::io_context& io, ov_quarrox_links_t links)
{
    return std::shared_ptr<ov_quarrox_t>(new ov_quarrox_t(io, std::move(links)));
}

ov_quarrox_t::ov_quarrox_t(boost::asio::io_context& io, ov_quarrox_links_t links)
    : io_(io),
      debug_ipc_(std::move(links.debug_ipc)),
      connector_(io, std::move(links.ask_path), this),
      threats_notice_(std::make_unique<ov::scan::detail::bound_notice_t>(
          "Threat notifications waiting for the Quarrox threats database: " + std::to_string(max_waiting_threats) +
              " kept, further ones are dropped",
          "threat notifications dropped")),
      threat_ops_notice_(std::make_unique<ov::scan::detail::bound_notice_t>(
          "Threat operations waiting for Quarrox: " + std::to_string(max_threat_ops) +
              " kept, further threats are left as they are and count as failed actions",
          "threat operations not asked for")),
      requests_notice_(std::make_unique<ov::scan::detail::bound_notice_t>(
          "Scan requests held for Quarrox: " + std::to_string(max_requests) + " requests or " +
              std::to_string(max_queued_request_bytes >> 20) +
              " MiB queued kept, further scans fail with \"Resource limit reached\"",
          "scans failed at the bound"))
{
}

ov_quarrox_t::~ov_quarrox_t()
{
    // No delegate is told anything any more.
    requests_.clear();
    // The reader's callbacks hold a bare this; destroying it first drops them, after a wait of at
    // most 200 ms for its worker.
    threats_db_.reset();
    if (connection_)
        connection_->detach();
    connection_.reset();
}

// With a connection up, only its debug setting is refreshed. Without one, the first configuration
// starts nothing and a later one starts a search after the retry delay.
void ov_quarrox_t::configure(bool first_time)
{
    if (connection_)
        connection_->set_debug_ipc(debug_ipc_());
    else if (!first_time)
        connector_.get_quarrox();
}

// An id is returned even for a refused scan. The refusal is posted, so the caller has the id
// before on_finished arrives.
ov_quarrox_t::request_id_t ov_quarrox_t::scan(delegate_t* delegate, const qx::ScanRequest& request, bool report_clean,
                                              bool report_errors, bool report_threats, const qx::ActionSet& actions,
                                              bool report)
{
    const request_id_t id = ++next_request_id_;
    // Kept encoded: a message holds each path in a string object of its own, tens of bytes
    // over the path.
    const std::size_t size = request.ByteSizeLong();
    // What waits for a daemon that does not read counts as queued too.
    const std::size_t held = queued_request_bytes_ + (connection_ ? connection_->unsent_size() : 0);
    // Testing held first keeps the subtraction from wrapping. With a bound of 100 bytes and 60
    // held, a request of 40 passes and one of 41 is refused; with 101 held, the second test
    // already refuses.
    if (requests_.size() >= max_requests || held > max_queued_request_bytes || size > max_queued_request_bytes - held) {
        requests_notice_->past();
        boost::asio::post(io_, wrap([delegate] { delegate->on_finished(sx_make_error_code(zl::EC_LIMIT_REACHED)); }));
        return id;
    }
    // The notice ends its full state only when no request is held, not at the first free place, so
    // a load that hovers at the bound logs counts and not a new warning each time.
    if (requests_.empty())
        requests_notice_->settle();
    auto entry = std::make_shared<request_t>();
    entry->delegate = delegate;
    // The partial form does not insist on required fields being set; do_scan() parses the text
    // back just as leniently.
    entry->request = request.SerializePartialAsString();
    // The sum covers the encoded requests not yet sent: do_scan() and interrupt() subtract the
    // same size again, and fail_all_requests() sets it to zero.
    queued_request_bytes_ += entry->request.size();
    entry->report_clean = report_clean;
    entry->report_errors = report_errors;
    entry->report_threats = report_threats;
    entry->actions = actions;
    entry->report = report;
    requests_.emplace(id, entry);
    // Without a connection the search skips the retry delay. The entry stays in requests_ and
    // on_threats_db_open() sends it.
    if (connection_ && threats_db_open_)
        do_scan(id, entry);
    else if (!connection_)
        connector_.get_quarrox_now();
    // A connection that waits for its threats database sends the request once it is open.
    return id;
}

// A scan already sent keeps its entry, which goes when the connection completes the task. One
// still held is removed here and its delegate gets a posted EC_CANCELED. An unknown or ended id is
// ignored.
void ov_quarrox_t::interrupt(request_id_t id)
{
    const auto found = requests_.find(id);
    if (found == requests_.end())
        return;
    if (found->second->task_handle && connection_) {
        connection_->interrupt_scan(found->second->task_handle);
        return;
    }
    // Copied out before the erase, which may destroy the entry that holds it.
    delegate_t* delegate = found->second->delegate;
    queued_request_bytes_ -= found->second->request.size();
    requests_.erase(found);
    boost::asio::post(io_, wrap([delegate] { delegate->on_finished(sx_make_error_code(zl::EC_CANCELED)); }));
}

// Needs a connection. The caller must hold its own reference to the request, because sending may
// fail the connection and empty requests_ before the task handle is stored at the end.
void ov_quarrox_t::do_scan(request_id_t id, const request_ptr_t& request)
{
    // The callbacks get a weak reference so that the task does not keep a removed request alive;
    // once it is gone, they no longer reach its delegate.
    std::weak_ptr<request_t> weak = request;
    ov_quarrox_connection_t::task_t task;
    // The message lives only while it is sent.
    task.request.ParsePartialFromString(request->request);
    queued_request_bytes_ -= request->request.size();
    // Swapping with a temporary frees the buffer, which clear() need not do. The size is zero from
    // here on, so a later interrupt() cannot subtract these bytes twice.
    std::string().swap(request->request);
    if (request->report)
        task.on_progress = wrap([weak](const qx::ScanProgress& progress) {
            if (auto alive = weak.lock())
                alive->delegate->on_progress(progress);
        });
    // The actions are copied into the callback and the threat case comes before the check of the
    // request, so choosing and sending the operation does not depend on the request still being
    // there.
    task.on_report = wrap([this, weak, actions = request->actions](const qx::ScanInfoReport& report) {
        if (report.has_threat_id()) {
            process_threat(report, actions, weak);
            return;
        }
        auto alive = weak.lock();
        if (!alive)
            return;
        if (alive->report_errors && schema_rules::report_failed(report.scanreport()))
            alive->delegate->on_error_report(report.scanreport());
        else if (alive->report_clean)
            alive->delegate->on_clean_report(report.scanreport());
    });
    task.on_complete = wrap([this, id, weak](std::exception_ptr error) {
        auto alive = weak.lock();
        if (!alive)
            return;
        // The entry is removed before the delegate is told, so a scan started from on_finished
        // finds its place free; the local reference keeps the request alive for the call.
        requests_.erase(id);
        alive->delegate->on_finished(code_of(error));
    });
    // A handle other than zero marks the request as sent: interrupt() and on_threats_db_open()
    // tell running scans from held ones by it.
    request->task_handle = connection_->start_scan(std::move(task));
}

void ov_quarrox_t::process_threat(const qx::ScanInfoReport& report, const qx::ActionSet& actions,
                                  const std::weak_ptr<request_t>& request)
{
    // A report that carries a threat id but yields no operation breaks the protocol, and the
    // exception goes to whoever delivered the report.
    const std::optional<zl::ThreatOp> op = schema_rules::choose_threat_op(actions, report.scanreport());
    if (!op)
        throw sx_exception_t(sx_make_error_code(zl::EC_PROTOCOL_VIOLATION), "No threat found in a threat report");
    if (!connection_)
        return;
    // At the bound no operation is sent and the delegate gets an error instead, if it wants threat
    // reports. The operation value 0 goes with that error and names no performed action.
    if (connection_->threat_ops_waiting() >= max_threat_ops) {
        threat_ops_notice_->past();
        auto alive = request.lock();
        if (alive && alive->report_threats)
            alive->delegate->on_threat_report(
                std::make_exception_ptr(sx_exception_t(sx_make_error_code(zl::EC_LIMIT_REACHED),
                                                       "Too many threat operations waiting for Quarrox")),
                static_cast<zl::ThreatOp>(0), report.scanreport());
        return;
    }
    if (connection_->threat_ops_waiting() == 0)
        threat_ops_notice_->settle();
    // The answer comes later, when the report passed by reference may be gone, so the callback
    // keeps a copy of the scan report.
    connection_->send_threat_op(
        report.threat_id(), *op,
        wrap([request, scanreport = report.scanreport()](std::exception_ptr error, zl::ThreatOp done) {
            auto alive = request.lock();
            if (alive && alive->report_threats)
                alive->delegate->on_threat_report(error, done, scanreport);
        }));
}

// No scan is sent here even if some are held: they wait until the path has come and the database
// is open.
void ov_quarrox_t::on_quarrox_connector_connected(std::shared_ptr<sx_local_stream_socket_t> socket)
{
    log_line(SX_LOG_DEBUG, "Connected to Quarrox");
    connection_ = ov_quarrox_connection_t::create(std::move(socket), this);
    connection_->set_debug_ipc(debug_ipc_());
    connection_->set_answer_time_limit(time_limit_);
    // The history id that comes with the path is not used.
    connection_->subscribe_to_threats(
        wrap([this](const std::string& path, std::int64_t) { on_threats_db_path(path); }));
}

void ov_quarrox_t::on_threats_db_path(const std::string& path)
{
    log_line(SX_LOG_DEBUG, "Got threats database path: " + runtime::excerpt(path));
    // A path may arrive while an earlier reader exists. Clearing the flag holds back new scans and
    // notifications until the new reader has opened.
    threats_db_open_ = false;
    threats_db_.reset();
    // The fetches of an earlier reader went with it.
    waiting_threats_ = early_threats_.size();
    // The callback can hold a bare this because the reader is owned here and calls nothing back
    // once destroyed.
    threats_db_ = std::make_unique<ov_quarrox_threats_db_t>(
        io_, path, [this, path](std::exception_ptr error) { on_threats_db_open(path, error); });
}

void ov_quarrox_t::on_threats_db_open(const std::string& path, std::exception_ptr error)
{
    if (error) {
        log_line(SX_LOG_ERROR,
                 "Cannot open Quarrox threats database at " + runtime::excerpt(path) + ": " +
                     sx_exception_ptr_text(error));
        // Announced threats cannot be looked up without the database, so the connection is given
        // up too and the held scans fail with EC_IO_ERROR.
        if (connection_)
            connection_->close();
        fail_all_requests(zl::EC_IO_ERROR);
        return;
    }
    threats_db_open_ = true;
    // The reader answers in the order of the requests, after those of the notifications that
    // came while it opened; they stay counted as waiting until answered.
    for (const std::int64_t history_id : std::exchange(early_threats_, {}))
        fetch_threat(history_id);
    // Sending may fail the connection and the requests with it: the entries are taken one by one.
    std::vector<std::pair<request_id_t, std::weak_ptr<request_t>>> waiting;
    // Scans already running are skipped; there can be some when a second path made the database
    // open again on the same connection.
    for (const auto& [id, request] : requests_)
        if (!request->task_handle)
            waiting.emplace_back(id, request);
    for (const auto& [id, weak] : waiting) {
        auto request = weak.lock();
        if (request && connection_ && threats_db_open_ && requests_.count(id) != 0)
            do_scan(id, request);
    }
}

void ov_quarrox_t::on_threats_notification(std::int64_t history_id)
{
    // Admission comes before the test for an open database, so the list of early notifications is
    // under the same bound as the fetches.
    if (!admit_threat())
        return;
    if (!threats_db_open_) {
        // The daemon announces threats as soon as it has answered the subscription, while the
        // database still opens: they wait for it, in order.
        early_threats_.push_back(history_id);
        return;
    }
    fetch_threat(history_id);
}

// Each true answer adds one to the count, which threat_done() takes back once the fetch is
// answered. A refused notification is dropped and not fetched later.
bool ov_quarrox_t::admit_threat()
{
    if (waiting_threats_ >= max_waiting_threats) {
        threats_notice_->past();
        return false;
    }
    ++waiting_threats_;
    return true;
}

void ov_quarrox_t::threat_done()
{
    // The test for zero keeps the count from going below it. The notice settles when the last
    // waiting threat is done, so dropping just under the bound does not bring a new warning.
    if (waiting_threats_ != 0 && --waiting_threats_ == 0)
        threats_notice_->settle();
}

void ov_quarrox_t::fetch_threat(std::int64_t history_id)
{
    threats_db_->post_request(ov_quarrox_threats_db_t::by_history_id, history_id,
                              [this, history_id](std::exception_ptr error, const ov_threat_t& threat) {
                                  on_threat_fetched(history_id, error, threat);
                              });
}

void ov_quarrox_t::on_threat_fetched(std::int64_t history_id, std::exception_ptr error, const ov_threat_t& threat)
{
    threat_done();
    // One failed fetch costs the whole connection: running and held scans fail with EC_IO_ERROR
    // and a new search begins.
    if (error) {
        log_line(SX_LOG_ERROR,
                 "Cannot fetch threat by history id " + std::to_string(history_id) +
                     " from Quarrox threats database: " + sx_exception_ptr_text(error));
        if (connection_)
            connection_->close();
        fail_all_requests(zl::EC_IO_ERROR);
        return;
    }
    log_line(SX_LOG_DEBUG,
             "Got threat by history id " + std::to_string(history_id) + " with " +
                 std::to_string(threat.history.size()) + " events");
    // A listener that cannot take the threat loses only this threat.
    try {
        threats_signal(threat);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR,
                 "Cannot process threat of history id " + std::to_string(history_id) + ": " +
                     runtime::excerpt(sx_exception_text(e)));
    }
}

void ov_quarrox_t::on_scan_info(const qx::ScanInfo& info) { scan_info_signal(info); }

// EC_NO_QUARROX reaches the delegates unchanged; other errors, whatever their code, become
// EC_LINK_DISCONNECTED.
void ov_quarrox_t::on_connection_error(std::exception_ptr error)
{
    log_line(SX_LOG_ERROR, "Quarrox connection: " + sx_exception_ptr_text(error));
    // A daemon that stopped answering is named as such to the waiting scans.
    const bool silent = code_of(error) == sx_make_error_code(zl::EC_NO_QUARROX);
    fail_all_requests(silent ? zl::EC_NO_QUARROX : zl::EC_LINK_DISCONNECTED);
}

// Held scans are not failed here: they stay in requests_ while the search is repeated after the
// retry delay.
void ov_quarrox_t::on_connector_error(std::exception_ptr error)
{
    log_line(SX_LOG_ERROR, "Cannot connect to Quarrox: " + sx_exception_ptr_text(error));
    connector_.get_quarrox();
}

// The state is reset and the search started before a delegate hears of the failure, so a delegate
// that calls back in finds no half-closed connection.
void ov_quarrox_t::fail_all_requests(zl::ErrorCode code)
{
    if (connection_)
        connection_->detach();
    connection_.reset();
    threats_db_open_ = false;
    threats_db_.reset();
    early_threats_.clear();
    waiting_threats_ = 0;
    threats_notice_->settle();
    queued_request_bytes_ = 0;
    connector_.on_attempt_failed();
    connector_.get_quarrox();
    // The requests are moved out because on_error runs directly and may start a new scan: that one
    // goes into the emptied map, is not failed by this loop and cannot disturb its iteration. The
    // clear() is there because a moved-from map has no specified content.
    auto failed = std::move(requests_);
    requests_.clear();
    const boost::system::error_code ec = sx_make_error_code(code);
    for (const auto& [id, request] : failed)
        request->delegate->on_error(ec);
}
