/*
 * Speaks the scan daemon's protobuf protocol over a local socket. Scans and threat operations are
 * filed in a table before they are sent: scans under a serial and later under the task ID the
 * daemon assigns, threat operations under a serial from the same counter. Incoming frames go
 * through on_message to dispatch, whose handlers look up the entry and run its callbacks. Handlers
 * throw on malformed or unasked answers, and a runtime_error that reaches on_message goes to fail,
 * which closes the socket and tells the delegate once. A single timer watches the oldest
 * unanswered request and fails the connection when the daemon stays silent too long.
 */
#include <ov/scan/quarrox_connection.hpp>

#include "scan_log.hpp"

#include <framework/error.hpp>
#include <framework/parse_cost.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>
#include <schema_rules/scan_request.hpp>

#include <application.pb.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

namespace ov::scan::detail {

const std::string& quarrox_name()
{
    static const std::string name = [] {
        const auto* value = zl::Application_descriptor()->FindValueByNumber(zl::APP_QUARROX);
        std::string lex = value ? sx_enum_lex(value) : std::string();
        return lex.empty() ? std::to_string(static_cast<int>(zl::APP_QUARROX)) : lex;
    }();
    return name;
}

} // namespace ov::scan::detail

namespace {

using ov::scan::detail::log_enabled;
using ov::scan::detail::log_line;

const std::string& prefix()
{
    static const std::string text = "[" + ov::scan::detail::quarrox_name() + " connection] ";
    return text;
}

[[noreturn]] void violation(const std::string& text)
{
    throw sx_exception_t(sx_make_error_code(zl::EC_PROTOCOL_VIOLATION), text);
}

// A failure with the code's own message as its text.
sx_exception_t failure(const boost::system::error_code& ec) { return sx_exception_t(ec, ec.message()); }

[[noreturn]] void bad_format() { throw failure(sx_make_error_code(zl::EC_BAD_MESSAGE_FORMAT)); }

std::string tag_name(qx::ServerMessage::ServerMessageTag tag)
{
    // protobuf gives an empty name for a number the enum does not define, so such a tag is shown
    // as digits.
    const std::string& name = qx::ServerMessage::ServerMessageTag_Name(tag);
    return name.empty() ? std::to_string(static_cast<int>(tag)) : name;
}

std::exception_ptr error_of(const zl::Error& error) { return std::make_exception_ptr(sx_proto_exception_t(error)); }

// "30 s", or "250 ms" for a limit below whole seconds.
std::string duration_text(std::chrono::steady_clock::duration limit)
{
    // The limit is first cut to whole milliseconds; 1500 ms leaves a remainder of 500 and so stays
    // "1500 ms" rather than becoming "1 s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

// The order of steps matters: the timer takes its executor from the socket, and both the size
// limit and the timer must be in place before reading starts. The connection is already owned by a
// shared_ptr at that point, which shared_self and watch need.
std::shared_ptr<ov_quarrox_connection_t>
ov_quarrox_connection_t::create(std::shared_ptr<sx_local_stream_socket_t> socket, delegate_t* delegate)
{
    std::shared_ptr<ov_quarrox_connection_t> connection(new ov_quarrox_connection_t(delegate));
    connection->socket() = std::move(socket);
    connection->set_max_input_size(max_frame_size);
    connection->watchdog_ = std::make_unique<timer_t>(connection->socket()->get_executor());
    connection->start_read();
    qx::ClientMessage message;
    message.set_tag(qx::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    *message.mutable_info_options() = schema_rules::agent_scan_info_options();
    // No entry is filed and watch is not called for this subscription, so a missing reply to it
    // does not trip the time limit.
    connection->send_message(message);
    return connection;
}

ov_quarrox_connection_t::ov_quarrox_connection_t(delegate_t* delegate) : delegate_(delegate) {}

ov_quarrox_connection_t::~ov_quarrox_connection_t() = default;

std::shared_ptr<sx_ipc_link_t> ov_quarrox_connection_t::shared_self() { return shared_from_this(); }

// Cancelling a waiting timer runs its handler with an error, which clears watching_ without
// calling on_watch. failed_ is left as it was, and a second call finds the socket closed and skips
// it.
void ov_quarrox_connection_t::close()
{
    if (watchdog_)
        watchdog_->cancel();
    if (socket() && is_open()) {
        boost::system::error_code ignored;
        socket()->close(ignored);
    }
}

// The delegate is dropped before the socket is closed, so an error that follows from closing has
// nobody to call.
void ov_quarrox_connection_t::detach()
{
    delegate_ = nullptr;
    close();
}

void ov_quarrox_connection_t::send_message(const qx::ClientMessage& message)
{
    if (debug_ipc_ && log_enabled(SX_LOG_DEBUG))
        log_line(SX_LOG_DEBUG,
                 prefix() + "sending " + runtime::excerpt(message.ShortDebugString(), runtime::trace_excerpt_limit));
    async_send_message(message);
}

// Files the task under a new serial before sending, so that the answer can find it. The returned
// handle is shared with the task: it holds {false, 7} for serial 7, and on_start_scan_response
// rewrites it to {true, 42} once the daemon assigns task ID 42, so the caller's copy keeps leading
// to the right table.
ov_quarrox_connection_t::handle_t ov_quarrox_connection_t::start_scan(task_t task)
{
    const std::uint32_t serial = ++next_serial_;
    qx::ClientMessage message;
    message.set_tag(qx::ClientMessage::START_SCAN_REQUEST);
    message.set_serial(serial);
    *message.mutable_scan_request() = std::move(task.request);
    // The request now lives in the message; whatever the move left behind is cleared so that the
    // table does not hold it for the length of the scan.
    task.request.Clear();
    auto handle = std::make_shared<position_t>(position_t{false, serial});
    task.handle = handle;
    task.waiting_since = steady_clock_t::now();
    // A serial that is still in use (after the counter wrapped) keeps its earlier task.
    pending_scans_.emplace(serial, std::move(task));
    send_message(message);
    watch();
    return handle;
}

// Does nothing for a null handle or a scan that has ended. A scan the daemon has not acknowledged
// has no task ID yet, so only the wish is recorded and on_start_scan_response sends the interrupt
// later. A repeated call sends nothing.
void ov_quarrox_connection_t::interrupt_scan(const handle_t& handle)
{
    if (!handle)
        return;
    auto& table = handle->running ? running_scans_ : pending_scans_;
    const auto found = table.find(handle->key);
    // Keys can be used again, so the entry must also hold this very handle; otherwise an old
    // handle could stop a different scan.
    if (found == table.end() || found->second.handle != handle)
        return;
    task_t& task = found->second;
    if (task.started && !task.interrupt_requested) {
        task.interrupt_since = steady_clock_t::now();
        send_interrupt(handle->key);
    }
    task.interrupt_requested = true;
}

void ov_quarrox_connection_t::send_interrupt(std::uint32_t task_id)
{
    qx::ClientMessage message;
    message.set_tag(qx::ClientMessage::INTERRUPT_SCAN_REQUEST);
    message.set_task_id(task_id);
    send_message(message);
    watch();
}

// The stored callback also marks that an answer is owed: oldest_wait counts it, and
// on_threats_subscribed rejects an answer without it. A second call before the answer replaces the
// first callback, which then does not run.
void ov_quarrox_connection_t::subscribe_to_threats(threats_subscribed_t callback)
{
    threats_subscribed_ = std::move(callback);
    threats_subscribed_since_ = steady_clock_t::now();
    qx::ClientMessage message;
    message.set_tag(qx::ClientMessage::SUBSCRIBE_TO_THREATS);
    send_message(message);
    watch();
}

// Serials come from the counter start_scan uses, but the answers are looked up in threat_ops_, so
// the two kinds of request do not mix. The callback may be empty; the answer is then checked and
// dropped.
void ov_quarrox_connection_t::send_threat_op(std::int64_t threat_id, zl::ThreatOp op, threat_op_callback_t callback)
{
    const std::uint32_t serial = ++next_serial_;
    threat_ops_[serial] = threat_op_t{std::move(callback), steady_clock_t::now()};
    qx::ClientMessage message;
    message.set_tag(qx::ClientMessage::THREAT_OP_REQUEST);
    message.set_serial(serial);
    message.set_threat_id(threat_id);
    message.set_op(op);
    message.set_origin(zl::APP_OVSCAN);
    message.set_pid(static_cast<std::uint32_t>(::getpid()));
    send_message(message);
    watch();
}

// Once failed_ is set, later input is ignored. Bytes that form no valid message and input that
// breaks a parsing limit end the connection under different codes. A runtime_error from dispatch
// ends it too, including one thrown by a callback that a handler ran.
void ov_quarrox_connection_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    if (failed_)
        return;
    qx::ServerMessage message;
    std::size_t size = 0;
    const sx_parse_result_t parsed = sx_parse_bounded(message, input, false, &size);
    if (parsed == sx_parse_result_t::malformed) {
        fail(std::make_exception_ptr(failure(sx_make_error_code(zl::EC_BAD_MESSAGE_FORMAT))));
        return;
    }
    if (parsed != sx_parse_result_t::parsed) {
        fail(std::make_exception_ptr(
            sx_exception_t(sx_make_error_code(zl::EC_LIMIT_REACHED), sx_parse_failure_text(parsed, size))));
        return;
    }
    if (debug_ipc_ && log_enabled(SX_LOG_DEBUG))
        log_line(SX_LOG_DEBUG,
                 prefix() + "received " + runtime::excerpt(message.ShortDebugString(), runtime::trace_excerpt_limit));
    try {
        dispatch(message);
    } catch (const std::runtime_error& e) {
        log_line(SX_LOG_ERROR,
                 prefix() + "Cannot process message " + tag_name(message.tag()) + ": " + sx_exception_text(e));
        // current_exception keeps the thrown type, so the delegate gets the original error and not
        // a copy cut down to runtime_error.
        fail(std::current_exception());
    } catch (const std::bad_alloc&) {
        // What the daemon sent took more than the memory left: this connection fails, not the agent.
        log_line(SX_LOG_ERROR, prefix() + "Cannot process message " + tag_name(message.tag()) + ": not enough memory");
        fail(std::make_exception_ptr(sx_exception_t(sx_make_error_code(zl::EC_LIMIT_REACHED), "not enough memory")));
    }
}

void ov_quarrox_connection_t::dispatch(const qx::ServerMessage& message)
{
    switch (message.tag()) {
    case qx::ServerMessage::START_SCAN_RESPONSE:
        on_start_scan_response(message);
        return;
    case qx::ServerMessage::INTERRUPT_SCAN_RESPONSE:
        on_interrupt_scan_response(message);
        return;
    case qx::ServerMessage::SCAN_INFO_NOTIFICATION:
        on_scan_info_notification(message);
        return;
    case qx::ServerMessage::THREATS_SUBSCRIBED:
        on_threats_subscribed(message);
        return;
    case qx::ServerMessage::THREATS_NOTIFICATION:
        if (!message.has_history_id())
            bad_format();
        if (delegate_)
            delegate_->on_threats_notification(message.history_id());
        return;
    case qx::ServerMessage::THREATS_OP_RESPONSE:
        on_threat_op_response(message);
        return;
    // An unexpected tag is logged and skipped, so a daemon that sends further kinds of message
    // does not lose the connection.
    default:
        log_line(SX_LOG_WARNING, prefix() + "Ignoring unexpected message: " + tag_name(message.tag()));
        return;
    }
}

// Moves a scan from pending_scans_ to running_scans_, or ends it when the daemon refused it. An
// error wins over a task ID if both are present.
void ov_quarrox_connection_t::on_start_scan_response(const qx::ServerMessage& message)
{
    if (!message.has_serial() || (!message.has_task_id() && !message.has_error()))
        bad_format();
    const auto found = pending_scans_.find(message.serial());
    if (found == pending_scans_.end())
        violation("invalid serial number: " + std::to_string(message.serial()));
    // Taken out of the table before its callback runs, so the callback may change the tables
    // freely.
    task_t task = std::move(found->second);
    pending_scans_.erase(found);
    if (message.has_error()) {
        if (task.on_complete)
            task.on_complete(error_of(message.error()));
        return;
    }
    const std::uint32_t task_id = message.task_id();
    if (running_scans_.count(task_id) != 0)
        violation("task ID " + std::to_string(task_id) + " is already in use");
    // The start has been answered; from here on the limit measures the time until the next scan
    // info.
    task.waiting_since = steady_clock_t::now();
    // interrupt_scan was called while the scan was still pending; the interrupt can go out now
    // that the task ID is known.
    if (task.interrupt_requested) {
        task.interrupt_since = task.waiting_since;
        send_interrupt(task_id);
    }
    task.started = true;
    if (task.handle)
        *task.handle = position_t{true, task_id};
    running_scans_.emplace(task_id, std::move(task));
}

void ov_quarrox_connection_t::on_interrupt_scan_response(const qx::ServerMessage& message)
{
    if (!message.has_task_id())
        bad_format();
    const std::uint32_t task_id = message.task_id();
    const auto found = running_scans_.find(task_id);
    // The scan may have delivered its result while the interrupt was on its way, and its entry is
    // then gone. That is no violation.
    if (found == running_scans_.end())
        return;
    if (!found->second.interrupt_requested)
        violation("interruption of task " + std::to_string(task_id) + " has not been requested");
    if (message.has_error()) {
        log_line(SX_LOG_DEBUG,
                 prefix() + "Cannot interrupt scan task " + std::to_string(task_id) + ": " +
                     sx_error_text(message.error()));
        // The scan goes on until its result arrives. Only the wait for this answer ends;
        // interrupt_requested stays set, so no second interrupt is sent.
        found->second.interrupt_since.reset();
        return;
    }
    log_line(SX_LOG_DEBUG, "Scan task " + std::to_string(task_id) + " interrupted");
    task_t task = std::move(found->second);
    running_scans_.erase(found);
    // An interrupted scan ends as a success.
    if (task.on_complete)
        task.on_complete(nullptr);
}

// One notification can carry news of several scans. The delegate sees an item first, whether or
// not its task ID is known here, and an item for an unknown task then goes no further. For a known
// task the order is progress, reports, result.
void ov_quarrox_connection_t::on_scan_info_notification(const qx::ServerMessage& message)
{
    if (message.info_size() == 0)
        bad_format();
    for (const qx::ScanInfo& info : message.info()) {
        if (failed_)
            return;
        if (delegate_)
            delegate_->on_scan_info(info);
        // Every callback may change the tables: the task is looked up again after each.
        const std::uint32_t task_id = info.task_id();
        auto task = [&]() -> task_t* {
            const auto found = running_scans_.find(task_id);
            return found == running_scans_.end() ? nullptr : &found->second;
        };
        if (!task())
            continue;
        // News of any kind restarts the limit, so a long scan lives on as long as it is not
        // silent. interrupt_since is left alone: an interrupt needs its own answer in time.
        task()->waiting_since = steady_clock_t::now();
        if (info.has_progress() && task()->on_progress) {
            // Called through a copy, since the callback may remove the task and with it the
            // function being run.
            auto on_progress = task()->on_progress;
            on_progress(info.progress());
        }
        for (const qx::ScanInfoReport& report : info.report()) {
            if (!task() || !task()->on_report)
                break;
            auto on_report = task()->on_report;
            on_report(report);
        }
        if (info.has_result() && task()) {
            const auto found = running_scans_.find(task_id);
            // Removed before completion, so on_complete finds the tables already without this
            // scan.
            task_t ended = std::move(found->second);
            running_scans_.erase(found);
            const zl::ErrorCode status = info.result().final_status();
            if (ended.on_complete)
                ended.on_complete(status == zl::EC_OK ? nullptr
                                                      : std::make_exception_ptr(failure(sx_make_error_code(status))));
        }
    }
}

void ov_quarrox_connection_t::on_threats_subscribed(const qx::ServerMessage& message)
{
    if (!message.has_dbpath() || !message.has_history_id())
        bad_format();
    if (!threats_subscribed_)
        violation("Threats subscription has not been requested");
    // Emptied before the call, so the callback can subscribe again without its new callback being
    // wiped afterwards.
    auto callback = std::move(threats_subscribed_);
    threats_subscribed_ = nullptr;
    callback(message.dbpath(), message.history_id());
}

void ov_quarrox_connection_t::on_threat_op_response(const qx::ServerMessage& message)
{
    if (!message.has_serial())
        bad_format();
    const auto found = threat_ops_.find(message.serial());
    if (found == threat_ops_.end())
        violation("No threat operations with serial " + std::to_string(message.serial()) + " have been requested");
    if (!message.has_error() && !message.has_op())
        bad_format();
    // Each serial is answered once: the entry goes with its answer.
    threat_op_callback_t callback = std::move(found->second.callback);
    threat_ops_.erase(found);
    if (!callback)
        return;
    // On failure the operation argument is only a filler; the error tells the outcome.
    if (message.has_error())
        callback(error_of(message.error()), static_cast<zl::ThreatOp>(0));
    else
        callback(nullptr, message.op());
}

void ov_quarrox_connection_t::on_error(const boost::system::error_code& ec)
{
    fail(std::make_exception_ptr(failure(ec)));
}

// The flag goes up first, so errors that follow from closing, or a delegate that calls back in,
// cannot report a second failure. Callbacks of entries left in the tables are not run here; the
// delegate call is the notice that the connection has ended.
void ov_quarrox_connection_t::fail(std::exception_ptr error)
{
    if (failed_)
        return;
    failed_ = true;
    close();
    if (delegate_)
        delegate_->on_connection_error(error);
}

// Empty when no answer is owed. A running scan counts from its last news, and an unanswered
// interrupt counts on its own beside it.
std::optional<ov_quarrox_connection_t::steady_clock_t::time_point> ov_quarrox_connection_t::oldest_wait() const
{
    std::optional<steady_clock_t::time_point> oldest;
    auto consider = [&](steady_clock_t::time_point since) {
        if (!oldest || since < *oldest)
            oldest = since;
    };
    for (const auto* table : {&pending_scans_, &running_scans_})
        for (const auto& [key, task] : *table) {
            consider(task.waiting_since);
            if (task.interrupt_since)
                consider(*task.interrupt_since);
        }
    for (const auto& [serial, op] : threat_ops_)
        consider(op.since);
    if (threats_subscribed_)
        consider(threats_subscribed_since_);
    return oldest;
}

// Arms the timer for the oldest wait unless it is already armed. An armed timer can be left alone
// because new waits begin at the current time and so cannot expire before the one it was set for.
void ov_quarrox_connection_t::watch()
{
    if (watching_ || failed_ || !watchdog_)
        return;
    const auto oldest = oldest_wait();
    if (!oldest)
        return;
    watching_ = true;
    watchdog_->expires_at(*oldest + time_limit_);
    // A weak reference, so a waiting timer does not keep the connection alive.
    std::weak_ptr<ov_quarrox_connection_t> weak = weak_from_this();
    watchdog_->async_wait([weak](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->watching_ = false;
        if (!ec)
            self->on_watch();
    });
}

// The request the timer was set for may have been answered meanwhile, so the oldest wait is worked
// out afresh. With a 30 s limit and requests made at 0 s and 10 s, the first of them answered, the
// timer fires at 30 s, finds a wait of 20 s and is set again for 40 s.
void ov_quarrox_connection_t::on_watch()
{
    if (failed_)
        return;
    const auto oldest = oldest_wait();
    if (oldest && steady_clock_t::now() - *oldest >= time_limit_) {
        const std::string text =
            ov::scan::detail::quarrox_name() + " has not answered for " + duration_text(time_limit_);
        fail(std::make_exception_ptr(sx_exception_t(sx_make_error_code(zl::EC_NO_QUARROX), text)));
        return;
    }
    // Everything owed has been answered or came later: wait for the oldest that is left.
    watch();
}
