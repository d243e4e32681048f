#pragma once
// The queue of reports that must reach the central server: component starts and ends, threats,
// statistics and job results. It sends only its head, and only while connected; drops a report
// only when the server has accepted it or when the queue is past its bound; and keeps the queue
// in the state cache (section message_queue), saved at most once a second after changes and at
// once at stop, so that a stop or a crash loses nothing (after a crash a report may come twice).
//
// A component's start is queued once for one run: a BEGIN identical to the latest start or end
// of that run still queued is not added again (every connection restates the running
// components). The queue is bounded (max_reports, max_bytes): past the bound the oldest
// statistics go first, then the oldest other reports, never the head while it is out; drops are
// counted and logged at Warning at most once per drop_warning_period.
//
// The bound against a week offline: hourly statistics of eight busy components (1,344), hourly
// update jobs (168) and some threats make about 1,600 reports of 150 to 400 bytes, well under
// 1 MB. max_reports holds six such weeks; max_bytes lets those reports average 400 bytes and,
// when threats carry long paths, keeps every save of the state file (which rewrites the whole
// queue) to a few megabytes.

#include <ov/connector/queue_archive.hpp>

#include <network/proto/a2s/async_cmd.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ov_server_connection_t;

namespace ov::cache {
class manager_t;
class store_t;
} // namespace ov::cache

class msg_queue_t : public boost::enable_shared_from_this<msg_queue_t> {
public:
    // The shortest time between two saves that follow changes.
    static constexpr std::chrono::milliseconds save_period{1000};
    // The bound of the queue: reports, and bytes as report_bytes counts them.
    static constexpr std::size_t max_reports = 10000;
    static constexpr std::size_t max_bytes = 4 * 1024 * 1024;
    // The shortest time between two warnings about dropped reports.
    static constexpr std::chrono::seconds drop_warning_period{60};

    using command_ptr = std::shared_ptr<network::proto::a2s::async_cmd>;
    // Hands a command to the server: the server connection's send unless a test replaces it.
    using sender_t = std::function<void(const command_ptr&)>;

    // The queue keeps its state in the cache manager's store and sends through the server
    // connection; both outlive it.
    static boost::shared_ptr<msg_queue_t> create(boost::asio::io_context& io_context,
                                                 ov::cache::manager_t& cache_manager,
                                                 ov_server_connection_t& server_connection);
    ~msg_queue_t();

    // Sends the head at every connection of the server connection.
    void connect_signals();
    // The first time, loads what the last run stored (or converts the older standalone file).
    void configure(bool first_time);
    // Sets the stopping flag and saves the queue at once; later acceptances save it again.
    // An empty queue is not saved before the first configuration has loaded the stored one.
    void stop();

    // A finished scheduled or instant job: success, task name, job id and the result text (the
    // task's own text or the error's message); sent as JOBEXECUTED.
    void add_jobx(bool success, const std::string& task_name, const std::string& job_id, const std::string& text);

    // The reports of a component run: BEGIN (run identifier, the server's application code, user
    // text, engine version number, virus-record total), END (run identifier, code, exit code),
    // VIRUS (run identifier, code, virus type, flags, virus name, object path, owner, remote,
    // sha1 and sha256 texts) and STATISTICS (the text after the creation time).
    void add_begin(const std::string& run_id, std::uint32_t code, const std::string& user, std::uint32_t engine_version,
                   std::uint32_t virus_records);
    void add_end(const std::string& run_id, std::uint32_t code, std::uint32_t exit_code);
    void add_virus(const std::string& run_id, std::uint32_t code, std::uint32_t virus_type, std::uint32_t flags,
                   const std::string& name, const std::string& object, const std::string& owner,
                   const std::string& remote, const std::string& sha1, const std::string& sha256);
    void add_statistics(const std::string& text);

    // Bound to the server connection's connected signal: sends the head.
    void send_head();
    // Writes the queue (without its job results) into the state cache now.
    void save();
    // What save does after its log lines: the queue's archive, without its job results, into the
    // store's state (the section's archive before it freed), and the store saved; failures throw.
    static void store_queue(ov::cache::store_t& store, const ov::connector::report_queue_t& queue);

    const ov::connector::report_queue_t& queue() const noexcept { return queue_; }
    // The bytes of the queue as report_bytes counts them.
    std::size_t bytes() const noexcept { return bytes_; }
    // The reports dropped to keep the queue within its bound since the queue was made.
    std::uint64_t dropped() const noexcept { return dropped_; }
    void set_sender(sender_t sender) { sender_ = std::move(sender); }
    // Tests shorten the time between two warnings about drops.
    void set_drop_warning_period(std::chrono::milliseconds period) { drop_warning_period_ = period; }

    // What a report counts towards max_bytes: its texts and a fixed allowance for its numbers
    // and its framing in the stored form.
    static std::size_t report_bytes(const cmd_t& report);

protected:
    msg_queue_t(boost::asio::io_context& io_context, ov::cache::manager_t& cache_manager,
                ov_server_connection_t& server_connection);

private:
    void push(boost::intrusive_ptr<cmd_t> report);
    // Appends a report unless it is a start already queued for its run.
    void append(boost::intrusive_ptr<cmd_t> report);
    void pop_front();
    // Drops reports until the queue is within its bound.
    void keep_within_bound();
    void note_drops(std::uint64_t count);
    void warn_drops();
    // Makes the head's command and hands it over; a completion that arrives inside (a command
    // accepted at once) has the next head sent by the same call, not by a nested one.
    void send_command();
    void on_command_sent(bool accepted);
    // A save within save_period, unless one is already due.
    void schedule_save();
    void load();
    void load_deprecated();
    // Takes a loaded queue: repeated starts merged, then kept within the bound.
    void adopt(ov::connector::report_queue_t loaded);
    // Removes the section and saves the state cache; failures are logged.
    void drop_section();

    ov::cache::manager_t* cache_manager_;
    ov_server_connection_t* server_connection_;
    bool stopping_ = false;
    // The stored queue has been read (configure).
    bool loaded_ = false;
    ov::connector::report_queue_t queue_;
    sender_t sender_;
    boost::asio::steady_timer save_timer_;
    bool save_due_ = false;
    // A command of the head is out: its completion comes before the head is sent again.
    bool in_flight_ = false;
    bool sending_ = false;
    bool send_again_ = false;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    // Drops since the last warning, and whether a warning was given within the period.
    std::uint64_t unreported_drops_ = 0;
    bool warned_recently_ = false;
    std::chrono::milliseconds drop_warning_period_ = drop_warning_period;
    boost::asio::steady_timer warning_timer_;
};
