#pragma once
// The server messages database: one SQLite file with the table `messages`, one connection and
// one worker thread that runs every request in the order the event loop queued it. Public
// operations are called on the event-loop thread and return at once; results are posted back
// to that thread, to the request's callback (loads) or to the owner's delegate (changes and
// failures). The SQL-level operations (private) run on the worker thread only.

#include <ov/utils/sqlite.hpp>

#include <ovagent_client_ipc.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>

#include <google/protobuf/repeated_field.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class ov_server_messages_db_t : private boost::noncopyable {
public:
    using notifications_t = google::protobuf::RepeatedPtrField<ov::Notification>;
    using strings_t = google::protobuf::RepeatedPtrField<std::string>;
    using sorting_t = google::protobuf::RepeatedPtrField<ov::NotificationSorting>;
    // A null exception pointer means success; on failure the list is empty.
    using strings_callback_t = std::function<void(const std::exception_ptr&, strings_t)>;
    using notifications_callback_t = std::function<void(const std::exception_ptr&, notifications_t)>;

    // The owner; every call comes on the event-loop thread.
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_inserted(const notifications_t& notifications) = 0;
        virtual void on_removed(const strings_t& uuids) = 0;
        virtual void on_marked_as_read(const strings_t& uuids) = 0;
        virtual void on_removed_all() = 0;
        virtual void on_marked_as_read_all() = 0;
        virtual void on_database_error(const std::exception_ptr& error) = 0;
    };

    static constexpr std::size_t filter_cache_capacity = 64;
    // The schema; `sqlite3 FILE .schema` prints it without the IF NOT EXISTS.
    static constexpr const char* create_table_sql =
        "CREATE TABLE IF NOT EXISTS messages ( uuid               TEXT PRIMARY KEY, "
        "server             TEXT, subject            TEXT, "
        "body               TEXT, type               INTEGER, "
        "timestamp          INTEGER, station_id         TEXT, "
        "station_name       TEXT, station_ip         TEXT, "
        "is_read            INTEGER);";

    // Opens (or creates) the file on the calling thread, then starts the worker. A failure
    // raises (ov::sqlite::sqlite_error_t or another std::exception) and leaves nothing behind.
    ov_server_messages_db_t(boost::asio::io_context& io_context, delegate_t& owner, const std::string& path);
    // Stops the worker (a request in progress finishes), writes the pending insert batch unless
    // it was taken, drops the other queued requests, closes the file. Completions already
    // posted find the object cancelled and do nothing (a successful load still reaches its
    // callback).
    ~ov_server_messages_db_t();

    // Requests (event-loop thread). A resent uuid is ignored; only the notifications really
    // written are reported through on_inserted.
    void insert(ov::Notification notification);
    void remove(const strings_t& uuids);
    void mark_as_read(const strings_t& uuids);
    void remove_all();
    void mark_as_read_all();
    // Removes the notifications with a timestamp before the cut-off (Unix seconds).
    void remove_before(std::uint64_t cutoff);
    void load_servers(strings_callback_t callback);
    void load_stations(strings_callback_t callback);
    void load_unread_uuids(strings_callback_t callback);
    void load_notifications(ov::NotificationFilter filter, std::uint64_t limit, sorting_t sorting,
                            std::optional<ov::Notification> after, notifications_callback_t callback);
    void load_notification_uuids(ov::NotificationFilter filter, strings_callback_t callback);

    // Stops the worker and hands over the notifications not yet written (event-loop thread);
    // the owner moves them to the next file when it abandons this one.
    notifications_t take_pending_inserts();

    // The text of a filtered query: columns "*" or "uuid"; limit 0 means none (a limit above
    // the largest signed 64-bit number is clamped to it); sorting null means no ordering.
    static std::string build_filter_query(const char* columns, const ov::NotificationFilter& filter,
                                          std::uint64_t limit, const sorting_t* sorting, bool has_after);

private:
    using owner_call_t = std::function<void(delegate_t&)>;

    void post_request(std::function<void()> request);
    void run();
    void stop_worker() noexcept;
    void post_to_owner(owner_call_t call);
    void post_failure(std::exception_ptr error, std::function<void(const std::exception_ptr&)> callback = {});
    template <class Change> void in_transaction(Change&& change);

    // SQL-level operations (worker thread; the constructing and destroying thread while no
    // worker runs).
    void open(const std::string& path);
    void close() noexcept;
    void flush_inserts();
    notifications_t write_batch(notifications_t& batch);
    void begin_transaction();
    void commit_transaction();
    void rollback_transaction();
    bool insert_notification(const ov::Notification& notification);
    void delete_notification(const std::string& uuid);
    void update_is_read(const std::string& uuid);
    void delete_all();
    void update_is_read_all();
    void delete_before(std::uint64_t timestamp);
    strings_t select_column(ov::sqlite::statement_t& statement);
    strings_t select_servers();
    strings_t select_stations();
    strings_t select_unread_uuids();
    strings_t select_uuids_before(std::uint64_t timestamp);
    notifications_t select_notifications(const ov::NotificationFilter& filter, std::uint64_t limit,
                                         const sorting_t& sorting, const ov::Notification* after);
    strings_t select_notification_uuids(const ov::NotificationFilter& filter);
    ov::sqlite::statement_t::scoped_t filter_statement(const std::string& sql);
    void bind_filter(ov::sqlite::statement_t& statement, const ov::NotificationFilter& filter, const sorting_t* sorting,
                     const ov::Notification* after);
    static void bind_sort_value(ov::sqlite::statement_t& statement, int index, ov::NotificationSorting::Field field,
                                const ov::Notification& row);
    static void run_update(ov::sqlite::statement_t& statement);

    std::shared_ptr<bool> cancelled_;
    boost::asio::io_context& io_context_;
    delegate_t* owner_;

    ov::sqlite::connection_t connection_;
    struct statements_t;
    std::unique_ptr<statements_t> statements_;
    ov::sqlite::statement_cache_t filter_cache_{filter_cache_capacity};

    bool stop_ = false;
    std::list<std::function<void()>> requests_;
    std::condition_variable requests_cv_;
    std::mutex requests_mutex_;
    notifications_t pending_inserts_;
    std::mutex pending_mutex_;
    std::thread worker_;
};
