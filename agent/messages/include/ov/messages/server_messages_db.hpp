#pragma once
// The server messages database: one SQLite file with the table `messages`, one connection and
// one worker thread. Public operations are called on the event-loop thread and return at once;
// results are posted back to that thread, to the request's callback (loads) or to the owner's
// delegate (changes and failures). The SQL-level operations (private) run on the worker thread
// only.
//
// Lanes: every request is queued in the lane of whoever asked (a local user's uid, or own_lane
// for the agent's own work: inserts and retention passes). The worker serves the lanes in turn,
// one request of each, and the requests of one lane in the order queued: one user's backlog adds
// at most one request's time to another's wait. Root's lane, while it has requests, takes every
// other turn: root waits for one request of the others at most.
//
// Bounds (limits_t): every use of a statement ends after statement_time; a lane holds at most
// lane_requests requests and lane_bytes of their arguments, and the users' lanes (all but root's
// and own_lane) together queued_requests and queued_bytes; a request past either is refused (a
// load answers EC_LIMIT_REACHED, a change raises it). Root's lane and own_lane have only their
// lane's bound, which no user can use up: the inserts and retention passes never wait for room
// behind the users' backlog. A load stops once its answer holds answer_bytes and
// answers EC_LIMIT_REACHED instead. The table keeps at most `messages` rows and store_bytes of
// pages, the earliest arrived removed first (reported through on_trimmed); the insert batch
// waiting for the worker keeps as much, dropping its earliest. Arguments past what the table can
// hold are refused before anything is queued or built.

#include <ov/utils/sqlite.hpp>

#include <ovagent_client_ipc.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>

#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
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
    // Called on the event loop once a change has run, whether it succeeded or failed; destroyed
    // uncalled (on any thread) when the change is refused or dropped.
    using done_t = std::function<void()>;
    // Whose request it is: a uid, or own_lane.
    using lane_t = std::int64_t;
    static constexpr lane_t own_lane = -1;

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
        // The earliest arrived notifications were removed to keep the table within its bounds;
        // `dropped` more were never written (the batch waiting for the worker was over them).
        virtual void on_trimmed(const strings_t& uuids, std::size_t dropped) = 0;
    };

    struct limits_t {
        // Real statements take milliseconds; a use past this has been given a shape that no
        // client needs.
        std::chrono::steady_clock::duration statement_time = std::chrono::seconds(5);
        std::size_t messages = 10000;
        std::uint64_t store_bytes = 64 * 1024 * 1024;
        // The users' lanes (all but root's and own_lane): sixty-four sessions with eight requests
        // each fit many times over.
        std::size_t queued_requests = 1024;
        std::size_t queued_bytes = 32 * 1024 * 1024;
        // One lane: a uid's eight sessions with eight requests each fit twice.
        std::size_t lane_requests = 128;
        std::size_t lane_bytes = 16 * 1024 * 1024;
        // One answer: what a client's session may leave unread (ov_client_tie_t).
        std::size_t answer_bytes = 16 * 1024 * 1024;
    };

    // A sort list names each of the nine fields at most once.
    static constexpr int max_sort_keys = 9;
    // Servers, stations or types of one filter: far more than any store holds distinct.
    static constexpr int max_filter_values = 256;
    // A message identifier is a uuid; servers write it in one of its text forms.
    static constexpr std::size_t max_uuid_size = 256;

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
    ov_server_messages_db_t(boost::asio::io_context& io_context, delegate_t& owner, const std::string& path,
                            const limits_t& limits);
    ov_server_messages_db_t(boost::asio::io_context& io_context, delegate_t& owner, const std::string& path);
    // Stops the worker: a client's request in progress is interrupted, a batch of inserts in
    // progress finishes; writes the pending insert batch unless it was taken, drops the other
    // queued requests, closes the file. Completions already posted find the object cancelled
    // and do nothing (a successful load still reaches its callback).
    ~ov_server_messages_db_t();

    // Requests (event-loop thread). A resent uuid is ignored; only the notifications really
    // written are reported through on_inserted.
    void insert(ov::Notification notification);
    // A list longer than the table can hold, or a uuid longer than max_uuid_size, is refused
    // with sx_proto_exception_t EC_INVALID_ARGUMENT, a change past the queue's bounds with
    // EC_LIMIT_REACHED; nothing is queued then.
    void remove(const strings_t& uuids, done_t done = {}, lane_t lane = own_lane);
    void mark_as_read(const strings_t& uuids, done_t done = {}, lane_t lane = own_lane);
    // Compacts the file only when it removed something, so a burst compacts once.
    void remove_all(done_t done = {}, lane_t lane = own_lane);
    void mark_as_read_all(done_t done = {}, lane_t lane = own_lane);
    // Removes the notifications with a timestamp before the cut-off (Unix seconds), and those
    // stamped later than `now` that arrived before the cut-off: a stamp from the future counts
    // from the arrival. Arrivals are known from the inserts and passes of this object (each notes
    // which rows it has seen by when), so a row found in the file counts as arrived at the first
    // pass. Skipped while own_lane is at its bounds.
    void remove_before(std::uint64_t cutoff, std::uint64_t now = ~std::uint64_t{0});
    void load_servers(strings_callback_t callback, lane_t lane = own_lane);
    void load_stations(strings_callback_t callback, lane_t lane = own_lane);
    void load_unread_uuids(strings_callback_t callback, lane_t lane = own_lane);
    // A sort list longer than max_sort_keys or naming a field twice, and a filter list longer
    // than max_filter_values, are answered EC_INVALID_ARGUMENT (later, on the event loop) with
    // nothing queued.
    void load_notifications(ov::NotificationFilter filter, std::uint64_t limit, sorting_t sorting,
                            std::optional<ov::Notification> after, notifications_callback_t callback,
                            lane_t lane = own_lane);
    void load_notification_uuids(ov::NotificationFilter filter, strings_callback_t callback, lane_t lane = own_lane);

    // Requests queued and not yet taken by the worker, and the bytes of their arguments.
    std::size_t queued_requests() const;
    std::size_t queued_bytes() const;
    // The text of a load that stopped at answer_bytes.
    static constexpr const char* answer_too_large = "The answer would be larger than a client may hold unread";

    // Stops the worker and hands over the notifications not yet written (event-loop thread);
    // the owner moves them to the next file when it abandons this one.
    notifications_t take_pending_inserts();

    // The text of a filtered query: columns "*" or "uuid"; limit 0 means none (a limit above
    // the largest signed 64-bit number is clamped to it); sorting null means no ordering.
    // Raises std::invalid_argument for a sort list or filter past the bounds above.
    static std::string build_filter_query(const char* columns, const ov::NotificationFilter& filter,
                                          std::uint64_t limit, const sorting_t* sorting, bool has_after);
    // Why a load with this filter and sort list is refused (a filter list past
    // max_filter_values, a sort list past max_sort_keys or naming a field twice), or null.
    static const char* query_refusal(const ov::NotificationFilter& filter, const sorting_t* sorting);

private:
    using owner_call_t = std::function<void(delegate_t&)>;
    struct request_t {
        std::function<void()> run;
        std::size_t bytes = 0;
        // A client's request, which a stop interrupts; inserts are never interrupted by a stop.
        bool interruptible = true;
    };

    // One lane's requests, oldest first.
    struct lane_queue_t {
        std::deque<request_t> requests;
        std::size_t bytes = 0;
    };

    // Whether the lane's requests count against the bounds the users share.
    static bool shares_bound(lane_t lane) noexcept { return lane != 0 && lane != own_lane; }
    // False, with nothing queued, when the queue is at its bounds.
    bool post_request(std::function<void()> request, std::size_t bytes = 0, bool interruptible = true,
                      lane_t lane = own_lane);
    // The next request in turn (requests_mutex held, some request queued).
    request_t take_next();
    template <class Load, class Callback> void post_load(Load load, Callback callback, std::size_t bytes, lane_t lane);
    // Queues a change, whose done is posted once it ran, whether it succeeded or failed; raises
    // EC_LIMIT_REACHED when the queue is at its bounds.
    void post_change(std::function<void()> change, std::size_t bytes, done_t done, lane_t lane);
    void post_done(const done_t& done);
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
    notifications_t write_batch(notifications_t& batch, strings_t* trimmed = nullptr);
    void begin_transaction();
    void commit_transaction();
    void rollback_transaction();
    bool insert_notification(const ov::Notification& notification);
    void delete_notification(const std::string& uuid);
    void update_is_read(const std::string& uuid);
    void delete_all();
    void update_is_read_all();
    void delete_before(std::uint64_t timestamp, std::uint64_t now, std::int64_t arrived);
    std::int64_t pragma_value(ov::sqlite::statement_t& statement);
    // Removes the earliest arrived rows past the bounds, inside the caller's transaction.
    strings_t trim();
    // The first column of every row; past answer_bytes EC_LIMIT_REACHED (answer_too_large).
    strings_t select_column(ov::sqlite::statement_t& statement);
    strings_t select_servers();
    strings_t select_stations();
    strings_t select_unread_uuids();
    strings_t select_uuids_before(std::uint64_t timestamp, std::uint64_t now, std::int64_t arrived);
    // The greatest rowid that had arrived before the cut-off, from the marks of earlier passes
    // (0: none known); notes the rows seen by `now`.
    std::int64_t arrived_by(std::uint64_t cutoff, std::uint64_t now);
    // Notes that the rows there are now had arrived by `now` (Unix seconds).
    void note_arrivals(std::uint64_t now);
    // After rows were removed: the marks reach no further than the rows left, since SQLite numbers
    // a new row after the greatest one left.
    void note_removals();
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
    limits_t limits_;
    std::int64_t page_size_ = 4096;
    // Worker thread: (time, greatest rowid seen by then) of the inserts and retention passes,
    // oldest first; at most max_arrival_marks, thinned out (which only lets rows stay longer).
    static constexpr std::size_t max_arrival_marks = 1024;
    std::deque<std::pair<std::uint64_t, std::int64_t>> arrival_marks_;

    ov::sqlite::connection_t connection_;
    struct statements_t;
    std::unique_ptr<statements_t> statements_;
    ov::sqlite::statement_cache_t filter_cache_{filter_cache_capacity};

    bool stop_ = false;
    // The worker runs a request that a stop interrupts.
    bool running_interruptible_ = false;
    std::map<lane_t, lane_queue_t> lanes_;
    // The lanes with requests, in the order they are served next.
    std::deque<lane_t> turns_;
    std::size_t queued_ = 0;
    std::size_t queued_bytes_ = 0;
    // The lane served last.
    lane_t last_lane_ = own_lane;
    // Of the users' lanes (shares_bound).
    std::size_t shared_queued_ = 0;
    std::size_t shared_bytes_ = 0;
    std::condition_variable requests_cv_;
    mutable std::mutex requests_mutex_;
    notifications_t pending_inserts_;
    std::size_t pending_bytes_ = 0;
    // Dropped from the pending batch since the last flush.
    std::size_t pending_dropped_ = 0;
    std::mutex pending_mutex_;
    std::thread worker_;
};
