#pragma once
// The server messages store: keeps the messages the central server addresses to the host's
// users. Server messages live in an SQLite file in the variable-data directory while the
// enterprise setting show_srv_messages is on (all SQL runs on the database's worker thread);
// the last five administrator messages live in memory only. The store picks the file
// (srv_messages.db, srv_messages_N.db), moves to the next number when the file turns out to be
// damaged, and once a minute removes the messages older than srv_msg_autoremove.
//
// Bounds on what the server sends: each text of a message is cut at max_text_size (on a
// character boundary), a message whose uuid is longer than a uuid is dropped, a message stamped
// in the future expires counting from its arrival (the stamp is kept as sent), and the file
// keeps at most the database's limits_t messages and bytes, the earliest arrived removed first.
// Both are logged at Warning, once a minute at most; requests that fail while the file stays in
// use (a full disk, an interrupted statement), which clients cause, a few a minute
// (failure_log_limits), the count left out said with the next one.
//
// Everything here runs on the event-loop thread; the signals are emitted there only.

#include <ov/messages/server_messages_db.hpp>

#include <runtime/log/line_budget.hpp>

#include <message.pb.h>
#include <ovagent_client_ipc.pb.h>

#include <runtime/log/line_budget.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the store reads of the agent's settings, at each use.
struct ov_server_messages_store_links_t {
    std::function<std::string()> var_lib_dir;
    std::function<std::uint64_t()> srv_msg_autoremove; // milliseconds; below 1000 nothing expires
    std::function<bool()> show_srv_messages;
};

class ov_server_messages_store_t : public ov_server_messages_db_t::delegate_t {
public:
    template <class Signature>
    using signal_t = typename boost::signals2::signal_type<
        Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using notifications_t = ov_server_messages_db_t::notifications_t;
    using strings_t = ov_server_messages_db_t::strings_t;
    using sorting_t = ov_server_messages_db_t::sorting_t;

    static constexpr std::size_t max_admin_messages = 5;
    // File numbers tried one after the other before the store gives up and stays closed.
    static constexpr int max_open_attempts = 16;
    // A subject or body of a real message is a few lines.
    static constexpr std::size_t max_text_size = 64 * 1024;
    static constexpr std::chrono::seconds bound_log_interval{60};
    static constexpr runtime::logging::line_budget_t::limits_t failure_log_limits{5, std::chrono::minutes(1), 1};

    ov_server_messages_store_t(boost::asio::io_context& io_context, ov_server_messages_store_links_t links);
    ~ov_server_messages_store_t() override;

    ov_server_messages_store_t(const ov_server_messages_store_t&) = delete;
    ov_server_messages_store_t& operator=(const ov_server_messages_store_t&) = delete;

    // Opens the database when show_srv_messages is on and it is closed, closes it when the
    // setting is off. Raises when the directory cannot be used (EC_BAD_CONFIG) or cannot be
    // listed; the store then stays closed. An empty var_lib_dir opens the file in the working
    // directory, with a warning.
    void configure(bool first_time);
    bool is_open() const noexcept { return database_ != nullptr; }

    // From the server connection: stored when open (within the bounds above), dropped otherwise.
    void add_server_message(ov::Notification notification);
    // Kept whether open or not; the oldest goes beyond five.
    void add_admin_message(zl::Message message);
    const std::deque<zl::Message>& admin_messages() const noexcept { return admin_messages_; }

    // From the local client link; changes do nothing while closed, loads answer EC_INVALID_STATE
    // (always later, from the event loop). A change's `done` is called on the event loop once the
    // database ran it; it is destroyed uncalled when the change is dropped. Refusals of the
    // database (ov_server_messages_db_t) are raised to the caller. Each request is queued in the
    // lane given (the uid of the client's user; the database serves the lanes in turn).
    using lane_t = ov_server_messages_db_t::lane_t;
    static constexpr lane_t own_lane = ov_server_messages_db_t::own_lane;
    void remove(const strings_t& uuids, ov_server_messages_db_t::done_t done = {}, lane_t lane = own_lane);
    void mark_as_read(const strings_t& uuids, ov_server_messages_db_t::done_t done = {}, lane_t lane = own_lane);
    void remove_all(ov_server_messages_db_t::done_t done = {}, lane_t lane = own_lane);
    void mark_as_read_all(ov_server_messages_db_t::done_t done = {}, lane_t lane = own_lane);
    void load_servers(ov_server_messages_db_t::strings_callback_t callback, lane_t lane = own_lane);
    void load_stations(ov_server_messages_db_t::strings_callback_t callback, lane_t lane = own_lane);
    void load_unread_uuids(ov_server_messages_db_t::strings_callback_t callback, lane_t lane = own_lane);
    void load_notifications(ov::NotificationFilter filter, std::uint64_t limit, const sorting_t& sorting,
                            std::optional<ov::Notification> after,
                            ov_server_messages_db_t::notifications_callback_t callback, lane_t lane = own_lane);
    void load_notification_uuids(ov::NotificationFilter filter, ov_server_messages_db_t::strings_callback_t callback,
                                 lane_t lane = own_lane);

    // For tests: the period of the retention pass (60 seconds) and the current file.
    void set_retention_period(std::chrono::steady_clock::duration period) noexcept { retention_period_ = period; }
    // For tests: the bounds of the databases opened from now on.
    void set_database_limits(const ov_server_messages_db_t::limits_t& limits) noexcept { database_limits_ = limits; }
    int file_number() const noexcept { return file_number_; }
    std::string database_path() const;

    // See the local client link for what each becomes.
    signal_t<void(bool)> state_changed;
    signal_t<void(const notifications_t&)> notifications_added;
    signal_t<void(const strings_t&)> notifications_removed;
    signal_t<void(const strings_t&)> notifications_marked_as_read;
    signal_t<void()> notifications_removed_all;
    signal_t<void()> notifications_marked_as_read_all;
    signal_t<void()> admin_messages_changed;
    // The database failed and the store moved to a new file.
    signal_t<void(const std::exception_ptr&)> database_failed;

private:
    void on_inserted(const notifications_t& notifications) override;
    void on_removed(const strings_t& uuids) override;
    void on_marked_as_read(const strings_t& uuids) override;
    void on_removed_all() override;
    void on_marked_as_read_all() override;
    void on_database_error(const std::exception_ptr& error) override;
    void on_trimmed(const strings_t& uuids, std::size_t dropped) override;

    // Lines about one bound: at most one per bound_log_interval (a line budget of one line), with
    // the count since the last.
    static constexpr runtime::logging::line_budget_t::limits_t bound_log_limits{1, bound_log_interval, 1};
    struct bound_log_t {
        runtime::logging::line_budget_t lines{bound_log_limits};
        std::size_t count = 0;
    };
    static void log_bound(bound_log_t& bound, const std::string& what, std::size_t count);
    void open_database();
    void close_database();
    void ensure_database_dir();
    int greatest_file_number() const;
    void schedule_retention();
    void on_retention_timer(const boost::system::error_code& ec);
    template <class Callback> void answer_closed(Callback callback);

    ov_server_messages_store_links_t links_;
    boost::asio::io_context& io_context_;
    boost::asio::steady_timer retention_timer_;
    std::chrono::steady_clock::duration retention_period_ = std::chrono::seconds(60);
    std::unique_ptr<ov_server_messages_db_t> database_;
    std::deque<zl::Message> admin_messages_;
    std::string database_dir_;
    int file_number_ = 0;
    ov_server_messages_db_t::limits_t database_limits_;
    // Failed requests on a file still in use: a few lines a minute, then a count.
    runtime::logging::line_budget_t failure_lines_{failure_log_limits};
    bound_log_t trimmed_log_;
    bound_log_t long_uuid_log_;
};
