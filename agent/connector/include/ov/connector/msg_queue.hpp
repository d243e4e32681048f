#pragma once
// The queue of reports that must reach the central server: component starts and ends, threats,
// statistics and job results. It sends only its head, and only while connected; drops a report
// only when the server has accepted it; and keeps the queue in the state cache (section
// message_queue), saved at most once a second after changes and at once at stop, so that a
// stop or a crash loses nothing (after a crash a report may come twice).

#include <ov/connector/queue_archive.hpp>

#include <network/proto/a2s/async_cmd.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ov_inventory_t;

class msg_queue_t : public boost::enable_shared_from_this<msg_queue_t> {
public:
    // The shortest time between two saves that follow changes.
    static constexpr std::chrono::milliseconds save_period{1000};

    using command_ptr = std::shared_ptr<network::proto::a2s::async_cmd>;
    // Hands a command to the server: the server connection's send unless a test replaces it.
    using sender_t = std::function<void(const command_ptr&)>;

    static boost::shared_ptr<msg_queue_t> create(ov_inventory_t& agent);
    ~msg_queue_t();

    // Sends the head at every connection of the server connection.
    void connect_signals();
    // The first time, loads what the last run stored (or converts the older standalone file).
    void configure(bool first_time);
    // Sets the stopping flag and saves the queue at once; later acceptances save it again.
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

    const ov::connector::report_queue_t& queue() const noexcept { return queue_; }
    void set_sender(sender_t sender) { sender_ = std::move(sender); }

protected:
    explicit msg_queue_t(ov_inventory_t& agent);

private:
    void push(boost::intrusive_ptr<cmd_t> report);
    // Makes the head's command and hands it over; a completion that arrives inside (a command
    // accepted at once) has the next head sent by the same call, not by a nested one.
    void send_command();
    void on_command_sent(bool accepted);
    // A save within save_period, unless one is already due.
    void schedule_save();
    void load();
    void load_deprecated();
    // Removes the section and saves the state cache; failures are logged.
    void drop_section();

    ov_inventory_t* agent_;
    bool stopping_ = false;
    ov::connector::report_queue_t queue_;
    sender_t sender_;
    boost::asio::steady_timer save_timer_;
    bool save_due_ = false;
    // A command of the head is out: its completion comes before the head is sent again.
    bool in_flight_ = false;
    bool sending_ = false;
    bool send_again_ = false;
};
