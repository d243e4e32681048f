#pragma once
// One connection of the agent to the file-check daemon: the framed protobuf link over a
// connected Unix stream socket. It numbers the agent's requests, keeps the scan tasks and the
// threat operations that wait for answers, routes the daemon's answers and notifications, and
// takes every malformed or unexpected answer as a broken connection.
//
// A daemon that stops answering is a broken connection too: every request waits for its answer
// (the threats subscription, a scan's start, an interruption, a threat operation) and every
// running scan for its next notification at most answer_time_limit; past it the connection
// fails with EC_NO_QUARROX. The daemon is asked for progress every 3 s, so the default limit of
// 30 s gives a loaded daemon ten progress intervals before its link is closed.
//
// A frame holds at most max_frame_size bytes (a scan report the daemon keeps is at most 4 MiB)
// and its objects may take at most parse_cost_limit of its size (framework/parse_cost.hpp):
// past either the connection fails too, before anything of the message is made.
//
// Event-loop thread only. The owner (the file-check client) is its delegate; the connection
// lives while its reads and writes are pending, so the owner detaches itself before it goes.

#include <framework/ipc_link.hpp>

#include <quarrox_client_ipc.pb.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class ov_quarrox_connection_t : public sx_ipc_link_t, public std::enable_shared_from_this<ov_quarrox_connection_t> {
public:
    using steady_clock_t = std::chrono::steady_clock;
    static constexpr std::chrono::seconds answer_time_limit{30};
    static constexpr std::uint64_t max_frame_size = std::uint64_t{8} << 20;

    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The connection failed (its socket is closed already).
        virtual void on_connection_error(std::exception_ptr error) = 0;
        // The daemon announced a new threat by its history id.
        virtual void on_threats_notification(std::int64_t history_id) = 0;
        // Scan information of any scan on the host.
        virtual void on_scan_info(const qx::ScanInfo& info) = 0;
    };

    // Where a task stands: waiting for its start response under its serial, or running under
    // the daemon's task id.
    struct position_t {
        bool running = false;
        std::uint32_t key = 0;
    };
    using handle_t = std::shared_ptr<position_t>;

    struct task_t {
        qx::ScanRequest request;                                  // taken into the message that sends it
        std::function<void(const qx::ScanProgress&)> on_progress; // may be empty
        std::function<void(const qx::ScanInfoReport&)> on_report; // may be empty
        std::function<void(std::exception_ptr)> on_complete;      // empty pointer: success
        bool interrupt_requested = false;
        bool started = false;
        handle_t handle;
        // Since when the daemon owes the start response or the next notification.
        steady_clock_t::time_point waiting_since{};
        // Since when an interruption sent waits for its answer.
        std::optional<steady_clock_t::time_point> interrupt_since;
    };

    using threat_op_callback_t = std::function<void(std::exception_ptr, zl::ThreatOp)>;
    using threats_subscribed_t = std::function<void(const std::string& dbpath, std::int64_t history_id)>;

    // Takes over the connected socket, starts reading and subscribes to scan information.
    static std::shared_ptr<ov_quarrox_connection_t> create(std::shared_ptr<sx_local_stream_socket_t> socket,
                                                           delegate_t* delegate);
    ~ov_quarrox_connection_t() override;

    // Sends START_SCAN_REQUEST under the next serial; the handle follows the task, which keeps
    // nothing of its request.
    handle_t start_scan(task_t task);
    // Interrupts the task (at once when it runs, else as soon as its task id arrives); an ended
    // or unknown task is left alone.
    void interrupt_scan(const handle_t& handle);
    void subscribe_to_threats(threats_subscribed_t callback);
    void send_threat_op(std::int64_t threat_id, zl::ThreatOp op, threat_op_callback_t callback);
    // Threat operations sent and not answered yet.
    std::size_t threat_ops_waiting() const noexcept { return threat_ops_.size(); }

    // How long an answer or a running scan's next notification may take (answer_time_limit
    // unless set); takes effect from the next wait.
    void set_answer_time_limit(steady_clock_t::duration limit) noexcept { time_limit_ = limit; }
    // Every message sent and received is logged while set (at debug level).
    void set_debug_ipc(bool on) noexcept { debug_ipc_ = on; }
    // Closes the socket; nothing is reported any more.
    void close();
    // Closes and forgets the delegate (the owner is going).
    void detach();

protected:
    explicit ov_quarrox_connection_t(delegate_t* delegate);

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<sx_ipc_link_t> shared_self() override;

private:
    void send_message(const qx::ClientMessage& message);
    void dispatch(const qx::ServerMessage& message);
    void on_start_scan_response(const qx::ServerMessage& message);
    void on_interrupt_scan_response(const qx::ServerMessage& message);
    void on_scan_info_notification(const qx::ServerMessage& message);
    void on_threats_subscribed(const qx::ServerMessage& message);
    void on_threat_op_response(const qx::ServerMessage& message);
    void send_interrupt(std::uint32_t task_id);
    void fail(std::exception_ptr error);
    // The oldest moment from which an answer or a notification is owed, if any.
    std::optional<steady_clock_t::time_point> oldest_wait() const;
    // Arms the timer at the oldest wait's limit unless it is armed already or nothing waits.
    void watch();
    void on_watch();

    delegate_t* delegate_;
    std::uint32_t next_serial_ = 0;
    bool debug_ipc_ = false;
    bool failed_ = false;
    std::map<std::uint32_t, task_t> pending_scans_;
    std::map<std::uint32_t, task_t> running_scans_;
    struct threat_op_t {
        threat_op_callback_t callback;
        steady_clock_t::time_point since;
    };
    std::map<std::uint32_t, threat_op_t> threat_ops_;
    threats_subscribed_t threats_subscribed_;
    steady_clock_t::time_point threats_subscribed_since_{};
    steady_clock_t::duration time_limit_ = answer_time_limit;
    // On the socket's executor.
    using timer_t = boost::asio::basic_waitable_timer<steady_clock_t, boost::asio::wait_traits<steady_clock_t>,
                                                      boost::asio::any_io_executor>;
    std::unique_ptr<timer_t> watchdog_;
    bool watching_ = false;
};
