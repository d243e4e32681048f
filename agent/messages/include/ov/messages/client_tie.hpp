#pragma once
// One session of a local client program (a user's notification display) on the client socket:
// requests to page, mark and remove the stored server messages, and pushes of the store's
// changes and of the administrator messages to the sessions that subscribed. Everything runs
// on the event-loop thread. Nobody else owns a session: it lives as long as one of its own
// reads, writes or store requests holds it, or while its reading waits (below).
//
// Back-pressure: a session stops reading requests while its answers and pushes not yet
// written pass limits_t::unsent_bytes, or while limits_t::open_requests of its store requests
// (every request the store queues, answered or not) or limits_t::open_request_bytes of their
// parsed size are not done, and reads on once all are below again. A client that leaves the unsent
// answers over the bound and takes none of them for limits_t::stall_limit is closed with a
// warning naming its uid and pid. Pushes come whether the client reads or not: a push that
// would take the unsent bytes past limits_t::max_unsent_bytes closes the session at once, with
// one warning (a push alone, with nothing else unsent, always goes). Idle sessions are kept:
// clients wait for pushes.
//
// What the sessions hold unsent is bounded per uid and in total as well: the sessions of one uid
// together at most limits_t::uid_unsent_bytes, those of all uids but root at most
// limits_t::users_unsent_bytes (root's sessions have only their own). An answer that would pass
// a bound of its session, its uid or all users is not sent: the client gets the answer's tag and
// serial with EC_LIMIT_REACHED instead. A push that would pass its uid's bound closes that uid's
// sessions; one that would pass the users' bound closes the sessions of the uid that holds the
// most; each with one warning. Store requests go in the lane of the session's uid (see
// ov_server_messages_db_t), so that every user gets its turn at the database.
//
// Every line of a session above debug level is one its client caused; they are held to the
// budget of lines that the acceptor hands over, by uid and level (shared by all sessions of that
// uid; a burst of Info lines does not hide a warning), and a line let through after lines were
// left out is preceded by their count.

#include <ov/messages/server_messages_store.hpp>

#include <framework/ipc_link.hpp>
#include <runtime/log/line_budget.hpp>

#include <ovagent_client_ipc.pb.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class ov_client_tie_t : public sx_ipc_link_t, public std::enable_shared_from_this<ov_client_tie_t> {
public:
    // Who connected (SO_PEERCRED); -1 when unknown.
    struct peer_t {
        pid_t pid = -1;
        uid_t uid = static_cast<uid_t>(-1);
    };

    // When a session stops reading, and when it is given up (see above).
    struct limits_t {
        // A few pages of notifications: a client that reads keeps below it.
        std::size_t unsent_bytes = 256 * 1024;
        // More than a client's opening requests (subscriptions, a page, the lists) together.
        std::size_t open_requests = 8;
        std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(10);
        // Unsent bytes at most, whatever the client does: far more than a client that reads
        // ever leaves (the bound above, and the answers of its open requests); the sessions of
        // a uid and of all users are held to the two bounds below together.
        std::size_t max_unsent_bytes = 16 * 1024 * 1024;
        // A request of the largest frame still passes alone.
        std::size_t open_request_bytes = 2 * 1024 * 1024;
        // The unsent bytes of the sessions of one uid, and of all uids but root, together.
        std::size_t uid_unsent_bytes = 32 * 1024 * 1024;
        std::size_t users_unsent_bytes = 64 * 1024 * 1024;
    };
    using line_budget_ptr = std::shared_ptr<runtime::logging::line_budget_t>;

    // A request frame is small; answers may carry many notifications.
    static constexpr std::uint64_t max_request_size = 1024 * 1024;
    static constexpr std::uint64_t max_answer_size = default_max_message_size;
    // The error text of an answer refused for its size.
    static constexpr const char* answer_refused = "The answer is larger than the client may hold unread now";

    // Makes the session, logs "Created" and starts reading. Its lines above debug level take
    // from lines, by uid (none: not held back).
    static std::shared_ptr<ov_client_tie_t> create(ov_server_messages_store_t& store, socket_ptr socket, peer_t peer,
                                                   const limits_t& limits, line_budget_ptr lines);
    ~ov_client_tie_t() override;

    // Sessions alive in the process, in all and of one uid.
    static std::size_t live_sessions() noexcept;
    static std::size_t live_sessions(uid_t uid) noexcept;
    // Bytes the open sessions of one uid, and of all uids but root, hold unsent.
    static std::size_t unsent_bytes(uid_t uid) noexcept;
    static std::size_t users_unsent_bytes() noexcept;
    // Closes every live session: each goes once its last operation completes or is dropped, also
    // one whose reading waits for answers that will never come (the agent stops).
    static void close_all();
    const std::string& name() const noexcept { return name_; }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& ec) override { on_disconnected(ec); }
    std::shared_ptr<sx_basic_ipc_link_t> shared_self() override { return shared_from_this(); }
    void after_write() override;

private:
    class open_request_t;

    ov_client_tie_t(ov_server_messages_store_t& store, socket_ptr socket, peer_t peer, const limits_t& limits,
                    line_budget_ptr lines);

    void on_disconnected(const boost::system::error_code& ec);
    // Stops pushes and closes the socket; the session goes once its last operation completes.
    void close();
    // Holds or resumes reading by the limits, and watches a session that holds.
    void check_backlog();
    void watch_stall();
    void on_stall_timer();
    void handle(const ov::ClientMessage& request);
    void subscribe_notifications();
    void unsubscribe_notifications();
    void subscribe_admin_messages();
    // Sends and logs "<-- " and the tag's name; a message the link refuses ends the session. An
    // answer past the bounds above is replaced by its refusal, a push past them closes sessions.
    void send(const ov::ServerMessage& message, bool answer = false);
    // Within the bounds of the session, its uid and all users (see above): true when it may go.
    bool fits(const ov::ServerMessage& message, bool answer);
    // Frames and queues the message.
    void deliver(const ov::ServerMessage& message);
    // Closes every session of the uid, with one warning saying why.
    static void close_sessions_of(uid_t uid, const std::string& why);
    // Brings the figures of the session's uid up to date with what it holds unsent.
    void account() noexcept;
    void send_show_notifications_info(bool show);
    void send_admin_messages();
    void send_alarm(const std::exception_ptr& error);
    std::string peer_text() const;
    std::string uid_text() const;
    // The session's name, ": " and text; above debug level within the budget of the uid.
    void log(int level, const std::string& text) const;

    // The store's completion of a load: the answer with the request's serial, the list moved
    // into the field that `field` gives, or the error; dropped once the session is gone.
    template <class Result, class Field>
    auto answer(ov::ServerMessage::ServerMessageTag tag, std::uint64_t serial, std::size_t cost, Field field);
    // The completion of a store request without an answer: it counts like an open request
    // until the store has run it.
    ov_server_messages_db_t::done_t held(std::size_t cost);

    ov_server_messages_store_t* store_;
    std::uint32_t number_;
    std::string name_;
    peer_t peer_;
    limits_t limits_;
    line_budget_ptr lines_;
    // Store requests not done, and their parsed bytes: answers come on the event loop, but a
    // request the store drops lets go of its count wherever its completion is destroyed.
    struct backlog_t {
        std::atomic<std::size_t> count{0};
        std::atomic<std::size_t> bytes{0};
    };
    std::shared_ptr<backlog_t> open_requests_ = std::make_shared<backlog_t>();
    // The unsent bytes counted for the session's uid.
    std::size_t accounted_ = 0;
    // Since when the unsent answers are over the bound with no write completed.
    bool over_ = false;
    std::chrono::steady_clock::time_point stalled_since_;
    bool watching_ = false;
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::any_io_executor>
        stall_timer_;
    // The notification subscription (seven signals), then the administrator messages.
    boost::signals2::scoped_connection state_changed_;
    boost::signals2::scoped_connection notifications_added_;
    boost::signals2::scoped_connection notifications_removed_;
    boost::signals2::scoped_connection notifications_marked_as_read_;
    boost::signals2::scoped_connection notifications_removed_all_;
    boost::signals2::scoped_connection notifications_marked_as_read_all_;
    boost::signals2::scoped_connection database_failed_;
    boost::signals2::scoped_connection admin_messages_changed_;
};
