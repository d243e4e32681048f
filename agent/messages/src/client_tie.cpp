// One local client session.
#include "ov/messages/client_tie.hpp"

#include "messages_log.hpp"

#include <framework/error.hpp>
#include <framework/parse_cost.hpp>

#include <runtime/log/peer_scope.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <new>
#include <vector>

namespace {

// Serves one connected local client: parsed requests go from on_message() through handle() to the
// store, and the store's completions and signals come back as messages through send(), fits() and
// deliver(). Bytes queued but unsent are counted per session, per uid and over all non-root uids
// in the file-level tables below, which account() keeps current after each delivery, write and
// close. When a session has too much unsent or too many requests open, check_backlog() holds its
// reading and starts a timer that may close it. Sessions must be owned by a shared_ptr, because
// callbacks reach them through weak_from_this().
std::uint32_t session_counter = 0;
std::size_t live_count = 0;
// The live sessions of each uid and the bytes they hold unsent; all but root's together.
struct holder_t {
    std::vector<ov_client_tie_t*> sessions;
    std::size_t unsent = 0;
};
// An entry exists while its uid has at least one session object: the constructor creates it and
// the destructor of the last session erases it. The raw pointers inside stay valid because each
// destructor removes its own.
std::map<uid_t, holder_t> holders;
// Equals the sum of unsent over the entries whose uid is not 0. Code that changes a holder's
// unsent must change this by the same amount, or the users' bound drifts.
std::size_t users_unsent = 0;

const char* request_name(int tag)
{
    // Protobuf gives an empty name for a number without an enumerator, so such a tag is shown as
    // "?".
    const std::string& name = ov::ClientMessage_ClientMessageTag_Name(tag);
    return name.empty() ? "?" : name.c_str();
}

[[noreturn]] void fail(zl::ErrorCode code, const std::string& text) { throw sx_proto_exception_t(code, text); }

} // namespace

// One store request in progress; its count drops once, when it is done or when the store
// destroys the completion uncalled (possibly on its worker thread).
class ov_client_tie_t::open_request_t {
public:
    // Counts the request as soon as it is built, before the store is called, so a completion that
    // runs at once finds something to take back.
    open_request_t(std::shared_ptr<backlog_t> backlog, std::size_t bytes) : backlog_(std::move(backlog)), bytes_(bytes)
    {
        ++backlog_->count;
        backlog_->bytes += bytes_;
    }
    ~open_request_t() { done(); }
    open_request_t(const open_request_t&) = delete;
    open_request_t& operator=(const open_request_t&) = delete;

    // Called by the completion and again by the destructor. The atomic exchange lets the first
    // caller subtract and turns later ones into no-ops, even if they come from different threads.
    void done() noexcept
    {
        if (!done_.exchange(true)) {
            --backlog_->count;
            backlog_->bytes -= bytes_;
        }
    }

private:
    // Shared with the session, so a completion that outlives its session still has a counter to
    // lower.
    std::shared_ptr<backlog_t> backlog_;
    std::size_t bytes_;
    std::atomic<bool> done_{false};
};

std::size_t ov_client_tie_t::live_sessions() noexcept { return live_count; }

std::size_t ov_client_tie_t::live_sessions(uid_t uid) noexcept
{
    // Looks up with find() because operator[] would leave an empty entry behind for a uid without
    // sessions.
    const auto found = holders.find(uid);
    return found == holders.end() ? 0 : found->second.sessions.size();
}

std::size_t ov_client_tie_t::unsent_bytes(uid_t uid) noexcept
{
    const auto found = holders.find(uid);
    return found == holders.end() ? 0 : found->second.unsent;
}

std::size_t ov_client_tie_t::users_unsent_bytes() noexcept { return users_unsent; }

// Replaces this session's last reported share by its present one. With a holder total of 500,
// accounted_ at 200 and 350 bytes now queued, the total becomes 500 - 200 + 350 = 650. Subtracting
// first cannot underflow, since accounted_ is already part of both totals.
void ov_client_tie_t::account() noexcept
{
    // A closed session gives back what it held once its last operation completes, soon after.
    const std::size_t now = is_open() ? unsent_size() : 0;
    holder_t& holder = holders[peer_.uid];
    holder.unsent = holder.unsent - accounted_ + now;
    if (peer_.uid != 0)
        users_unsent = users_unsent - accounted_ + now;
    accounted_ = now;
}

// Registers the session under its uid, where the per-uid limits and the closing functions find it.
// The timer takes its executor from the parameter in the initializer list, so the socket must not
// be moved away before the body.
ov_client_tie_t::ov_client_tie_t(ov_server_messages_store_t& store, socket_ptr socket, peer_t peer,
                                 const limits_t& limits, line_budget_ptr lines)
    : store_(&store),
      number_(++session_counter),
      peer_(peer),
      limits_(limits),
      lines_(std::move(lines)),
      stall_timer_(socket->get_executor())
{
    char name[32];
    // Session number 26, for example, is logged as "Client 0x1a".
    std::snprintf(name, sizeof name, "Client 0x%x", static_cast<unsigned>(number_));
    name_ = name;
    ++live_count;
    holders[peer_.uid].sessions.push_back(this);
    set_max_message_size(max_request_size);
    this->socket() = std::move(socket);
}

// Reading starts here and not in the constructor, because weak_from_this() yields nothing until a
// shared_ptr owns the object, and the request handlers depend on it.
std::shared_ptr<ov_client_tie_t> ov_client_tie_t::create(ov_server_messages_store_t& store, socket_ptr socket,
                                                         peer_t peer, const limits_t& limits, line_budget_ptr lines)
{
    std::shared_ptr<ov_client_tie_t> session(
        new ov_client_tie_t(store, std::move(socket), peer, limits, std::move(lines)));
    session->log(SX_LOG_DEBUG, "Created");
    session->log(SX_LOG_DEBUG, "Connected by " + session->peer_text());
    session->start_read();
    return session;
}

ov_client_tie_t::~ov_client_tie_t()
{
    // The notification slots capture a bare this, so they must be disconnected before the object
    // goes.
    unsubscribe_notifications();
    log(SX_LOG_DEBUG, "Destroyed");
    --live_count;
    holder_t& holder = holders[peer_.uid];
    // Takes back whatever share is still reported, so the totals stay right even if the session
    // was not closed first.
    holder.unsent -= accounted_;
    if (peer_.uid != 0)
        users_unsent -= accounted_;
    // The constructor put this pointer in the list once, so find() has a match to erase.
    holder.sessions.erase(std::find(holder.sessions.begin(), holder.sessions.end(), this));
    if (holder.sessions.empty())
        holders.erase(peer_.uid);
}

// Adds the session name and applies the line budget shared through lines_. Debug lines do not
// spend the budget, and without a budget object nothing is left out.
void ov_client_tie_t::log(int level, const std::string& text) const
{
    using ov::messages::detail::log_line;
    if (!log_line.enabled(level))
        return;
    // The log's budget counts a user's session lines apart from other users'.
    const runtime::logging::peer_scope_t peer(uid_text());
    if (level > SX_LOG_DEBUG && lines_) {
        // A level of its own for each: lines at Info do not hide the warnings of the same uid.
        const auto verdict = lines_->take(uid_text() + " " + std::to_string(level));
        // The number of lines dropped earlier is reported even when the present line is itself
        // dropped.
        if (verdict.left_out != 0)
            log_line(level,
                     name_ + ": Lines of the sessions of " + uid_text() +
                         " left out: " + std::to_string(verdict.left_out));
        if (!verdict.log)
            return;
    }
    log_line(level, name_ + ": " + text);
}

std::string ov_client_tie_t::uid_text() const
{
    // The largest uid_t value stands for an unknown uid and is shown as "?", as a negative pid is
    // in peer_text().
    return "uid " + (peer_.uid == static_cast<uid_t>(-1) ? std::string("?") : std::to_string(peer_.uid));
}

std::string ov_client_tie_t::peer_text() const
{
    return uid_text() + ", pid " + (peer_.pid < 0 ? std::string("?") : std::to_string(peer_.pid));
}

// The common end for read errors, bad requests and failed sends. An end of file is an ordinary
// goodbye and is logged at debug level, anything else as a warning; both close the session.
void ov_client_tie_t::on_disconnected(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::eof)
        log(SX_LOG_DEBUG, "Disconnected");
    else
        log(SX_LOG_WARNING, ec.message());
    close();
}

// May be called again on a closed session: disconnecting, closing the socket and cancelling the
// timer a second time do no harm.
void ov_client_tie_t::close()
{
    // No more pushes: the session goes as soon as its last operation completes.
    unsubscribe_notifications();
    admin_messages_changed_.disconnect();
    boost::system::error_code ignored;
    if (socket())
        socket()->close(ignored);
    // The cancelled wait still runs its handler, which sees an error code and just clears
    // watching_.
    stall_timer_.cancel();
    resume_reading();
    // Comes after the socket is closed, so that the session's share drops to zero and its uid gets
    // the room back.
    account();
}

// Decides whether the next request may be read. Unsent bytes hold reading when they exceed their
// limit, open requests as soon as they reach theirs: with a limit of 8, the eighth open request
// holds reading and the drop to seven releases it.
void ov_client_tie_t::check_backlog()
{
    if (!is_open())
        return;
    const bool over = unsent_size() > limits_.unsent_bytes;
    // The stall clock starts on the change from under to over. Restarting it on each check would
    // let new messages put off the closing of a client that reads nothing.
    if (over && !over_)
        stalled_since_ = std::chrono::steady_clock::now();
    over_ = over;
    if (over || open_requests_->count >= limits_.open_requests || open_requests_->bytes >= limits_.open_request_bytes) {
        hold_reading();
        watch_stall();
    } else {
        resume_reading();
    }
}

void ov_client_tie_t::after_write()
{
    // The client takes its answers: not stalled, whatever is still queued.
    stalled_since_ = std::chrono::steady_clock::now();
    account();
    check_backlog();
}

// While reading is held the timer looks again now and then: a store that dropped requests
// unanswered releases the session this way, and a client that takes nothing is given up.
void ov_client_tie_t::watch_stall()
{
    if (watching_)
        return;
    // One wait at a time: setting a new expiry would cancel the pending one. The flag is cleared
    // by the handler, even after a cancel.
    watching_ = true;
    // When over the limit the wait ends a full stall_limit after the last progress, not after this
    // call. With a limit of 30 s and progress 10 s ago, the timer fires in 20 s.
    stall_timer_.expires_at((over_ ? stalled_since_ : std::chrono::steady_clock::now()) + limits_.stall_limit);
    // A weak pointer, so that a pending wait does not keep the session alive.
    stall_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!self)
            return;
        self->watching_ = false;
        if (!ec)
            self->on_stall_timer();
    });
}

// Closes the session if it stayed over the unsent limit for the whole stall_limit. Otherwise a
// write moved stalled_since_ on, or only open requests held reading, and check_backlog() either
// resumes reading or starts a new wait.
void ov_client_tie_t::on_stall_timer()
{
    if (!is_open())
        return;
    if (over_ && std::chrono::steady_clock::now() - stalled_since_ >= limits_.stall_limit) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(limits_.stall_limit).count());
        log(SX_LOG_WARNING,
            std::to_string(unsent_size()) + " bytes of answers left unread for " + seconds +
                " s, closing the connection of " + peer_text());
        close();
        return;
    }
    check_backlog();
}

// Any exception from parsing or handling, including those of fail(), ends the connection rather
// than being answered. Errors that the store reports later travel to the client in an answer
// instead.
void ov_client_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        ov::ClientMessage request;
        std::size_t size = 0;
        // Exceeding the parse cost or memory is reported as a reached limit, apart from malformed
        // input. Required fields are checked separately by IsInitialized().
        const sx_parse_result_t parsed = sx_parse_bounded(request, input, true, &size);
        if (parsed == sx_parse_result_t::too_costly || parsed == sx_parse_result_t::out_of_memory)
            fail(zl::EC_LIMIT_REACHED, sx_parse_failure_text(parsed, size));
        if (parsed != sx_parse_result_t::parsed || !request.IsInitialized())
            fail(zl::EC_BAD_MESSAGE_FORMAT, "Cannot parse a client request");
        handle(request);
    } catch (const std::exception& e) {
        on_disconnected(sx_exception_error_code(e));
        return;
    }
    // The request just handled may have filled the backlog, so reading is reconsidered before more
    // is taken in.
    check_backlog();
}

// Builds the completion for a request that expects an answer. The request counts as open from this
// call until the completion runs or is destroyed; field picks the part of the message that
// receives the result.
template <class Result, class Field>
auto ov_client_tie_t::answer(ov::ServerMessage::ServerMessageTag tag, std::uint64_t serial, std::size_t cost,
                             Field field)
{
    auto open = std::make_shared<open_request_t>(open_requests_, cost);
    return [weak = weak_from_this(), open, tag, serial, field](const std::exception_ptr& error, Result result) {
        // Released before the session is looked up, so the count drops even when the session has
        // gone, and the check_backlog() reached through send() already sees the lower count.
        open->done();
        auto self = weak.lock();
        if (!self)
            return;
        ov::ServerMessage message;
        message.set_tag(tag);
        message.set_serial(serial);
        if (error)
            sx_fill_error(*message.mutable_error(), error);
        else
            field(message)->Swap(&result);
        self->send(message, true);
    };
}

// The counterpart of answer() for requests without a reply. As nothing is sent, it calls
// check_backlog() itself; otherwise held reading would wait for the timer.
ov_server_messages_db_t::done_t ov_client_tie_t::held(std::size_t cost)
{
    return [weak = weak_from_this(), open = std::make_shared<open_request_t>(open_requests_, cost)] {
        open->done();
        if (auto self = weak.lock())
            self->check_backlog();
    };
}

// Checks the fields each request needs, then passes it to the store with a completion that tracks
// it. Violations throw, and on_message() closes the connection.
void ov_client_tie_t::handle(const ov::ClientMessage& request)
{
    using C = ov::ClientMessage;
    using S = ov::ServerMessage;
    const auto tag = request.tag();
    log(SX_LOG_DEBUG, std::string("--> ") + request_name(tag));
    // The request's size in memory, not on the wire. It counts against open_request_bytes until
    // the store is done with the request.
    const std::size_t cost = request.SpaceUsedLong();
    // Sessions of the same uid share one lane value.
    const auto lane = static_cast<ov_server_messages_store_t::lane_t>(peer_.uid);
    auto need = [&](bool present) {
        if (!present)
            fail(zl::EC_PROTOCOL_VIOLATION, std::string(request_name(tag)) + " lacks a field");
    };
    switch (tag) {
    case C::SUBSCRIBE_TO_SHOW_NOTIFICATIONS:
        subscribe_notifications();
        send_show_notifications_info(store_->is_open());
        return;
    case C::LOAD_NOTIFICATIONS: {
        need(request.has_serial() && request.has_filter() && request.has_limit());
        // Stays empty when the client names no notification to continue from.
        std::optional<ov::Notification> after;
        if (request.has_notification_gt())
            after = request.notification_gt();
        store_->load_notifications(request.filter(), request.limit(), request.sorting(), std::move(after),
                                   answer<ov_server_messages_store_t::notifications_t>(
                                       S::NOTIFICATIONS_LOADED, request.serial(), cost,
                                       [](ov::ServerMessage& m) { return m.mutable_notifications(); }),
                                   lane);
        return;
    }
    case C::LOAD_NOTIFICATION_UUIDS:
        need(request.has_serial() && request.has_filter());
        store_->load_notification_uuids(
            request.filter(),
            answer<ov_server_messages_store_t::strings_t>(S::NOTIFICATION_UUIDS_LOADED, request.serial(), cost,
                                                          [](ov::ServerMessage& m) { return m.mutable_uuids(); }),
            lane);
        return;
    case C::REMOVE_NOTIFICATIONS:
        // An empty list is dropped without a store call or a log line, so it opens no request.
        if (!request.uuids().empty()) {
            log(SX_LOG_INFO, "Removing " + std::to_string(request.uuids_size()) + " messages for " + peer_text());
            store_->remove(request.uuids(), held(cost), lane);
        }
        return;
    case C::MARK_AS_READ_NOTIFICATIONS:
        if (!request.uuids().empty())
            store_->mark_as_read(request.uuids(), held(cost), lane);
        return;
    case C::REMOVE_NOTIFICATIONS_ALL:
        log(SX_LOG_INFO, "Removing all messages for " + peer_text());
        store_->remove_all(held(cost), lane);
        return;
    case C::MARK_AS_READ_NOTIFICATIONS_ALL:
        log(SX_LOG_INFO, "Marking all messages as read for " + peer_text());
        store_->mark_as_read_all(held(cost), lane);
        return;
    case C::GET_SERVERS_REQUEST:
        need(request.has_serial());
        store_->load_servers(
            answer<ov_server_messages_store_t::strings_t>(S::GET_SERVERS_RESPONSE, request.serial(), cost,
                                                          [](ov::ServerMessage& m) { return m.mutable_servers(); }),
            lane);
        return;
    case C::GET_STATIONS_REQUEST:
        need(request.has_serial());
        store_->load_stations(
            answer<ov_server_messages_store_t::strings_t>(S::GET_STATIONS_RESPONSE, request.serial(), cost,
                                                          [](ov::ServerMessage& m) { return m.mutable_stations(); }),
            lane);
        return;
    case C::GET_UNREAD_UUIDS_REQUEST:
        need(request.has_serial());
        store_->load_unread_uuids(
            answer<ov_server_messages_store_t::strings_t>(S::GET_UNREAD_UUIDS_RESPONSE, request.serial(), cost,
                                                          [](ov::ServerMessage& m) { return m.mutable_uuids(); }),
            lane);
        return;
    case C::SUBSCRIBE_TO_ADMIN_MESSAGES:
        subscribe_admin_messages();
        send_admin_messages();
        return;
    }
    // Each case above returns, so this is reached by tags the switch does not list.
    fail(zl::EC_UNEXPECTED_MESSAGE, "Unexpected client request " + std::to_string(tag));
}

// Each signal is connected unless it already is, so a repeated subscription does not deliver
// notifications twice. The slots hold a bare this, which is why close() and the destructor both
// disconnect them.
void ov_client_tie_t::subscribe_notifications()
{
    ov_server_messages_store_t& s = *store_;
    if (!state_changed_.connected())
        state_changed_ = s.state_changed.connect([this](bool show) { send_show_notifications_info(show); });
    if (!notifications_added_.connected())
        notifications_added_ = s.notifications_added.connect([this](const auto& notifications) {
            ov::ServerMessage m;
            m.set_tag(ov::ServerMessage::NOTIFICATIONS_ADDED);
            *m.mutable_notifications() = notifications;
            send(m);
        });
    if (!notifications_removed_.connected())
        notifications_removed_ = s.notifications_removed.connect([this](const auto& uuids) {
            ov::ServerMessage m;
            m.set_tag(ov::ServerMessage::NOTIFICATIONS_REMOVED);
            *m.mutable_uuids() = uuids;
            send(m);
        });
    if (!notifications_marked_as_read_.connected())
        notifications_marked_as_read_ = s.notifications_marked_as_read.connect([this](const auto& uuids) {
            ov::ServerMessage m;
            m.set_tag(ov::ServerMessage::NOTIFICATIONS_MARKED_AS_READ);
            *m.mutable_uuids() = uuids;
            send(m);
        });
    if (!notifications_removed_all_.connected())
        notifications_removed_all_ = s.notifications_removed_all.connect([this] {
            ov::ServerMessage m;
            m.set_tag(ov::ServerMessage::NOTIFICATIONS_REMOVED_ALL);
            send(m);
        });
    if (!notifications_marked_as_read_all_.connected())
        notifications_marked_as_read_all_ = s.notifications_marked_as_read_all.connect([this] {
            ov::ServerMessage m;
            m.set_tag(ov::ServerMessage::NOTIFICATIONS_MARKED_AS_READ_ALL);
            send(m);
        });
    if (!database_failed_.connected())
        database_failed_ = s.database_failed.connect([this](const std::exception_ptr& error) { send_alarm(error); });
}

// Leaves the admin messages subscription alone; close() ends that one separately.
void ov_client_tie_t::unsubscribe_notifications()
{
    state_changed_.disconnect();
    notifications_added_.disconnect();
    notifications_removed_.disconnect();
    notifications_marked_as_read_.disconnect();
    notifications_removed_all_.disconnect();
    notifications_marked_as_read_all_.disconnect();
    database_failed_.disconnect();
}

void ov_client_tie_t::subscribe_admin_messages()
{
    if (admin_messages_changed_.connected())
        return;
    // Unlike the notification slots, this one holds a weak pointer: the destructor does not
    // disconnect it, so a late signal must find the session gone by itself.
    admin_messages_changed_ = store_->admin_messages_changed.connect([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->send_admin_messages();
    });
}

void ov_client_tie_t::send_show_notifications_info(bool show)
{
    ov::ServerMessage m;
    m.set_tag(ov::ServerMessage::SHOW_NOTIFICATIONS_INFO);
    m.set_show_notification(show);
    send(m);
}

// Sends the whole current list each time, not the change, so a client can replace what it has.
void ov_client_tie_t::send_admin_messages()
{
    ov::ServerMessage m;
    m.set_tag(ov::ServerMessage::ADMIN_MESSAGES);
    for (const auto& message : store_->admin_messages())
        *m.add_admin_messages() = message;
    send(m);
}

// Affects notifications alone: admin messages keep coming after the alarm.
void ov_client_tie_t::send_alarm(const std::exception_ptr& error)
{
    // The client learns of the failure and has to subscribe again for more notifications.
    unsubscribe_notifications();
    ov::ServerMessage m;
    m.set_tag(ov::ServerMessage::NOTIFICATIONS_ALARM);
    if (error)
        sx_fill_error(*m.mutable_error(), error);
    send(m);
}

// Tests a message against three bounds: this session's, its uid's and that of all non-root users.
// An answer that breaks one is refused and costs no connection, while a push closes sessions to
// make room. A true result means that the message may be queued.
bool ov_client_tie_t::fits(const ov::ServerMessage& message, bool answer)
{
    const std::size_t size = 4 + message.ByteSizeLong();
    const std::size_t unsent = unsent_size();
    const std::size_t of_uid = unsent_bytes(peer_.uid);
    // A push to a session with nothing unsent passes this bound whatever its size, as the client
    // is not behind. For example, with a bound of 1000 and 900 unsent, a size of 204 gives 1104
    // and is over; with 0 unsent, a push of 5000 passes here but an answer of 5000 does not.
    const bool session_over = (answer || unsent != 0) && unsent + size > limits_.max_unsent_bytes;
    const bool uid_over = of_uid + size > limits_.uid_unsent_bytes;
    const bool users_over = peer_.uid != 0 && users_unsent + size > limits_.users_unsent_bytes;
    if (!session_over && !uid_over && !users_over)
        return true;
    const std::string tag = ov::ServerMessage_ServerMessageTag_Name(message.tag());
    if (answer) {
        // The client learns that its answer was too large to hold, and may ask for less.
        log(SX_LOG_WARNING,
            tag + " of " + std::to_string(size) + " bytes refused: " + std::to_string(unsent) + " bytes unread here, " +
                std::to_string(of_uid) + " by " + uid_text() + ", " + std::to_string(users_unsent) + " by all users");
        return false;
    }
    // Pushes come whether the client reads or not: past a bound the holders are given up.
    if (session_over) {
        log(SX_LOG_WARNING,
            std::to_string(unsent) + " bytes of answers left unread, more would pass " +
                std::to_string(limits_.max_unsent_bytes) + ", closing the connection of " + peer_text());
        close();
        return false;
    }
    if (uid_over) {
        // This session belongs to the uid too, so it is closed with the others and the push has
        // nowhere to go.
        close_sessions_of(peer_.uid,
                          std::to_string(of_uid) + " bytes of answers left unread by the sessions of " + uid_text() +
                              ", more would pass " + std::to_string(limits_.uid_unsent_bytes));
        return false;
    }
    // The users' bound: the uid that holds the most lets go, whoever it is.
    uid_t largest = peer_.uid;
    // Starts from this session's own uid, so on a tie with it the own uid is chosen. Root is
    // skipped because its bytes are not in users_unsent.
    for (const auto& [uid, holder] : holders)
        if (uid != 0 && holder.unsent > holders[largest].unsent)
            largest = uid;
    close_sessions_of(largest,
                      std::to_string(users_unsent) +
                          " bytes of answers left unread by the sessions of all "
                          "users, more would pass " +
                          std::to_string(limits_.users_unsent_bytes) + "; uid " + std::to_string(largest) + " holds " +
                          std::to_string(holders[largest].unsent));
    // If another uid was closed, this session is still open and the push goes out; if its own uid
    // held the most, the push is dropped.
    return is_open();
}

// Closes the open sessions of one uid and logs the reason once, through the first of them, instead
// of once per connection.
void ov_client_tie_t::close_sessions_of(uid_t uid, const std::string& why)
{
    const auto found = holders.find(uid);
    if (found == holders.end())
        return;
    // Kept alive while they close: none of them goes before the last is closed.
    std::vector<std::shared_ptr<ov_client_tie_t>> sessions;
    // lock() yields nothing for a session already being destroyed, which is still listed until its
    // destructor removes it.
    for (ov_client_tie_t* session : found->second.sessions)
        if (auto kept = session->weak_from_this().lock(); kept && kept->is_open())
            sessions.push_back(std::move(kept));
    if (sessions.empty())
        return;
    sessions.front()->log(SX_LOG_WARNING,
                          why + ", closing the " + std::to_string(sessions.size()) + " connections of uid " +
                              std::to_string(uid));
    for (const auto& session : sessions)
        session->close();
}

// Collects first and closes afterwards: destroying a session changes holders, which must not
// happen while the loops walk it.
void ov_client_tie_t::close_all()
{
    std::vector<std::shared_ptr<ov_client_tie_t>> sessions;
    for (const auto& [uid, holder] : holders)
        for (ov_client_tie_t* session : holder.sessions)
            if (auto kept = session->weak_from_this().lock(); kept && kept->is_open())
                sessions.push_back(std::move(kept));
    for (const auto& session : sessions)
        session->close();
}

// Entry point for answers and pushes. A closed session drops them silently, and a push that does
// not fit is dropped as well, since fits() has already dealt with the sessions at fault.
void ov_client_tie_t::send(const ov::ServerMessage& message, bool answer)
{
    if (!is_open())
        return;
    if (fits(message, answer)) {
        deliver(message);
        return;
    }
    if (!answer || !is_open())
        return;
    // In place of the answer, its refusal: a few bytes, which go whatever is held.
    ov::ServerMessage refusal;
    // Tag and serial are those of the refused answer, so the client can match the error to its
    // request.
    refusal.set_tag(message.tag());
    refusal.set_serial(message.serial());
    sx_fill_error(*refusal.mutable_error(), sx_proto_exception_t(zl::EC_LIMIT_REACHED, answer_refused));
    // Goes straight to deliver(), since fits() could refuse this message too.
    deliver(refusal);
}

// Queues the message, then updates the totals and reconsiders reading. The raised size limit must
// be put back on both the normal and the failing path, or later client frames would be accepted up
// to the answer size.
void ov_client_tie_t::deliver(const ov::ServerMessage& message)
{
    // Frames from the client are held to the small request limit; answers get the large one.
    set_max_message_size(max_answer_size);
    try {
        async_send_message(message);
    } catch (const std::exception& e) {
        set_max_message_size(max_request_size);
        log(SX_LOG_WARNING,
            "Cannot send " + ov::ServerMessage_ServerMessageTag_Name(message.tag()) + ": " + sx_exception_text(e));
        on_disconnected(sx_exception_error_code(e));
        return;
    }
    set_max_message_size(max_request_size);
    // Must follow the queueing, so that the next fits() call, from any session, sees these bytes
    // in the totals.
    account();
    log(SX_LOG_DEBUG, "<-- " + ov::ServerMessage_ServerMessageTag_Name(message.tag()));
    check_backlog();
}
