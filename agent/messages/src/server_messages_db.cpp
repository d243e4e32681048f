// The server messages database: its request queue and worker thread.
#include "ov/messages/server_messages_db.hpp"

#include "server_messages_statements.hpp"

#include <framework/error.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <ctime>
#include <utility>

namespace {

// Runs the work on the worker and gives back the failure it raised, if any. The handler has ended
// by the time the caller posts it, so that the worker keeps no share of the exception: the event
// loop, which reads it, holds the last one and frees it.
template <class Work> std::exception_ptr failure_of(Work&& work)
{
    try {
        work();
    } catch (const std::exception&) {
        return std::current_exception();
    }
    return nullptr;
}

const char* const queue_full = "The messages database has too many requests waiting";

// A load refused before it was queued: answered later, on the event loop.
void refuse_load(boost::asio::io_context& io_context, std::function<void(const std::exception_ptr&)> callback,
                 zl::ErrorCode code, const char* why)
{
    boost::asio::post(io_context,
                      [callback = std::move(callback),
                       error = std::make_exception_ptr(sx_proto_exception_t(code, why))] { callback(error); });
}

std::size_t strings_bytes(const google::protobuf::RepeatedPtrField<std::string>& strings)
{
    std::size_t bytes = sizeof strings;
    for (const auto& s : strings)
        bytes += sizeof(std::string) + sizeof(void*) + s.capacity();
    return bytes;
}

} // namespace

ov_server_messages_db_t::ov_server_messages_db_t(boost::asio::io_context& io_context, delegate_t& owner,
                                                 const std::string& path)
    : ov_server_messages_db_t(io_context, owner, path, limits_t{})
{
}

ov_server_messages_db_t::ov_server_messages_db_t(boost::asio::io_context& io_context, delegate_t& owner,
                                                 const std::string& path, const limits_t& limits)
    : cancelled_(std::make_shared<bool>(false)), io_context_(io_context), owner_(&owner), limits_(limits)
{
    open(path);
    connection_.set_time_limit(limits_.statement_time);
    worker_ = std::thread([this] { run(); });
}

ov_server_messages_db_t::~ov_server_messages_db_t()
{
    stop_worker();
    // An orderly close keeps what was handed over: the batch no flush took yet is written
    // here, on this thread, now that the worker is gone. It is no longer reported.
    if (!pending_inserts_.empty()) {
        try {
            write_batch(pending_inserts_);
        } catch (const std::exception&) {
            // The file is going away; a failure here has nobody left to tell.
        }
    }
    lanes_.clear();
    turns_.clear();
    close();
    *cancelled_ = true;
}

void ov_server_messages_db_t::stop_worker() noexcept
{
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        stop_ = true;
        // What a client asked for ends at its next check; the worker then takes nothing more, so
        // the wait below lasts a moment (or as long as one insert batch within its bounds).
        if (running_interruptible_)
            connection_.set_cancelled(true);
    }
    requests_cv_.notify_one();
    if (worker_.joinable())
        worker_.join();
    // The pending batch is still to be written on this thread.
    connection_.set_cancelled(false);
}

std::size_t ov_server_messages_db_t::queued_requests() const
{
    std::lock_guard<std::mutex> lock(requests_mutex_);
    return queued_;
}

std::size_t ov_server_messages_db_t::queued_bytes() const
{
    std::lock_guard<std::mutex> lock(requests_mutex_);
    return queued_bytes_;
}

ov_server_messages_db_t::notifications_t ov_server_messages_db_t::take_pending_inserts()
{
    stop_worker();
    notifications_t taken;
    std::lock_guard<std::mutex> lock(pending_mutex_);
    taken.Swap(&pending_inserts_);
    return taken;
}

bool ov_server_messages_db_t::post_request(std::function<void()> request, std::size_t bytes, bool interruptible,
                                           lane_t lane)
{
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        lane_queue_t& queue = lanes_[lane];
        const bool shared = shares_bound(lane);
        // A flush of inserts always finds room: the batch it writes is bounded on its own.
        const bool full = queue.requests.size() >= limits_.lane_requests || queue.bytes + bytes > limits_.lane_bytes ||
            (shared && (shared_queued_ >= limits_.queued_requests || shared_bytes_ + bytes > limits_.queued_bytes));
        if (interruptible && full) {
            if (queue.requests.empty())
                lanes_.erase(lane);
            return false;
        }
        was_empty = queued_ == 0;
        if (queue.requests.empty())
            turns_.push_back(lane);
        queue.requests.push_back({std::move(request), bytes, interruptible});
        queue.bytes += bytes;
        ++queued_;
        queued_bytes_ += bytes;
        if (shared) {
            ++shared_queued_;
            shared_bytes_ += bytes;
        }
    }
    if (was_empty)
        requests_cv_.notify_one();
    return true;
}

ov_server_messages_db_t::request_t ov_server_messages_db_t::take_next()
{
    // Root's lane, while it waits, takes every other turn: root waits for one request at most.
    const bool root_waits = lanes_.count(0) != 0;
    auto next = turns_.begin();
    if (root_waits && last_lane_ != 0)
        next = std::find(turns_.begin(), turns_.end(), lane_t{0});
    else if (root_waits && turns_.size() > 1)
        next = std::find_if(turns_.begin(), turns_.end(), [](lane_t l) { return l != 0; });
    const lane_t lane = *next;
    turns_.erase(next);
    last_lane_ = lane;
    const auto found = lanes_.find(lane);
    lane_queue_t& queue = found->second;
    request_t request = std::move(queue.requests.front());
    queue.requests.pop_front();
    queue.bytes -= request.bytes;
    --queued_;
    queued_bytes_ -= request.bytes;
    if (shares_bound(lane)) {
        --shared_queued_;
        shared_bytes_ -= request.bytes;
    }
    // The lane takes its next turn after every other lane waiting now.
    if (queue.requests.empty())
        lanes_.erase(found);
    else
        turns_.push_back(lane);
    return request;
}

void ov_server_messages_db_t::run()
{
    for (;;) {
        request_t request;
        {
            std::unique_lock<std::mutex> lock(requests_mutex_);
            running_interruptible_ = false;
            while (queued_ == 0) {
                if (stop_)
                    return;
                requests_cv_.wait(lock);
            }
            if (stop_)
                return;
            request = take_next();
            running_interruptible_ = request.interruptible;
        }
        if (auto failure = failure_of(request.run))
            post_failure(std::move(failure));
    }
}

void ov_server_messages_db_t::post_to_owner(owner_call_t call)
{
    boost::asio::post(io_context_, [cancelled = cancelled_, owner = owner_, call = std::move(call)] {
        if (!*cancelled)
            call(*owner);
    });
}

void ov_server_messages_db_t::post_failure(std::exception_ptr error,
                                           std::function<void(const std::exception_ptr&)> callback)
{
    boost::asio::post(
        io_context_,
        [cancelled = cancelled_, owner = owner_, error = std::move(error), callback = std::move(callback)] {
            if (*cancelled)
                return;
            if (callback)
                callback(error);
            // The callback may have closed the database (and set the flag) in the meantime.
            if (!*cancelled)
                owner->on_database_error(error);
        });
}

template <class Change> void ov_server_messages_db_t::in_transaction(Change&& change)
{
    begin_transaction();
    try {
        change();
        commit_transaction();
    } catch (...) {
        try {
            rollback_transaction();
        } catch (const std::exception&) {
            // The first failure is the one reported; SQLite may have rolled back already.
        }
        throw;
    }
}

void ov_server_messages_db_t::insert(ov::Notification notification)
{
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        was_empty = pending_inserts_.empty();
        pending_bytes_ += notification.SpaceUsedLong();
        pending_inserts_.Add()->Swap(&notification);
        // Only the latest `messages` can stay in the table anyway: the earliest go first.
        int drop = 0;
        std::size_t dropped_bytes = 0;
        while (pending_inserts_.size() - drop > 1 &&
               (static_cast<std::size_t>(pending_inserts_.size() - drop) > limits_.messages ||
                pending_bytes_ - dropped_bytes > limits_.store_bytes))
            dropped_bytes += pending_inserts_.Get(drop++).SpaceUsedLong();
        if (drop > 0) {
            pending_inserts_.DeleteSubrange(0, drop);
            pending_bytes_ -= dropped_bytes;
            pending_dropped_ += static_cast<std::size_t>(drop);
        }
    }
    if (was_empty)
        post_request([this] { flush_inserts(); }, 0, false);
}

void ov_server_messages_db_t::flush_inserts()
{
    notifications_t batch;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        batch.Swap(&pending_inserts_);
        pending_bytes_ = 0;
        std::swap(dropped, pending_dropped_);
    }
    if (batch.empty())
        return;
    strings_t trimmed;
    notifications_t written = write_batch(batch, &trimmed);
    // A stamp from the future counts from here.
    note_arrivals(static_cast<std::uint64_t>(std::max<std::time_t>(0, std::time(nullptr))));
    if (!written.empty())
        post_to_owner([written = std::move(written)](delegate_t& owner) { owner.on_inserted(written); });
    if (!trimmed.empty() || dropped != 0)
        post_to_owner(
            [trimmed = std::move(trimmed), dropped](delegate_t& owner) { owner.on_trimmed(trimmed, dropped); });
}

ov_server_messages_db_t::notifications_t ov_server_messages_db_t::write_batch(notifications_t& batch,
                                                                              strings_t* trimmed)
{
    notifications_t written;
    in_transaction([&] {
        for (const auto& notification : batch)
            if (insert_notification(notification))
                *written.Add() = notification;
        strings_t removed = trim();
        if (trimmed)
            *trimmed = std::move(removed);
    });
    return written;
}

namespace {

// The refusal of a list of uuids past what the table holds; nothing is queued.
void check_uuids(const google::protobuf::RepeatedPtrField<std::string>& uuids, std::size_t most)
{
    if (static_cast<std::size_t>(uuids.size()) > most)
        throw sx_proto_exception_t(zl::EC_INVALID_ARGUMENT,
                                   std::to_string(uuids.size()) + " uuids in one request, more than the " +
                                       std::to_string(most) + " messages kept");
    for (const auto& uuid : uuids)
        if (uuid.size() > ov_server_messages_db_t::max_uuid_size)
            throw sx_proto_exception_t(zl::EC_INVALID_ARGUMENT,
                                       "A uuid of " + std::to_string(uuid.size()) + " bytes, longer than any uuid");
}

} // namespace

void ov_server_messages_db_t::remove(const strings_t& uuids, done_t done, lane_t lane)
{
    if (uuids.empty())
        return;
    check_uuids(uuids, limits_.messages);
    post_change(
        [this, uuids] {
            in_transaction([&] {
                for (const auto& uuid : uuids)
                    delete_notification(uuid);
                note_removals();
            });
            post_to_owner([uuids](delegate_t& owner) { owner.on_removed(uuids); });
        },
        strings_bytes(uuids), std::move(done), lane);
}

void ov_server_messages_db_t::mark_as_read(const strings_t& uuids, done_t done, lane_t lane)
{
    if (uuids.empty())
        return;
    check_uuids(uuids, limits_.messages);
    post_change(
        [this, uuids] {
            in_transaction([&] {
                for (const auto& uuid : uuids)
                    update_is_read(uuid);
            });
            post_to_owner([uuids](delegate_t& owner) { owner.on_marked_as_read(uuids); });
        },
        strings_bytes(uuids), std::move(done), lane);
}

void ov_server_messages_db_t::remove_all(done_t done, lane_t lane)
{
    post_change(
        [this] {
            delete_all();
            post_to_owner([](delegate_t& owner) { owner.on_removed_all(); });
        },
        0, std::move(done), lane);
}

void ov_server_messages_db_t::mark_as_read_all(done_t done, lane_t lane)
{
    post_change(
        [this] {
            update_is_read_all();
            post_to_owner([](delegate_t& owner) { owner.on_marked_as_read_all(); });
        },
        0, std::move(done), lane);
}

void ov_server_messages_db_t::post_change(std::function<void()> change, std::size_t bytes, done_t done, lane_t lane)
{
    // The failure goes to the owner as the worker reports it; done follows it either way.
    auto run = [this, change = std::move(change), done = std::move(done)] {
        auto failure = failure_of(change);
        if (failure)
            post_failure(std::move(failure));
        post_done(done);
    };
    if (!post_request(std::move(run), bytes, true, lane))
        throw sx_proto_exception_t(zl::EC_LIMIT_REACHED, queue_full);
}

void ov_server_messages_db_t::post_done(const done_t& done)
{
    if (done)
        boost::asio::post(io_context_, done);
}

void ov_server_messages_db_t::remove_before(std::uint64_t cutoff, std::uint64_t now)
{
    post_request([this, cutoff, now] {
        strings_t uuids;
        in_transaction([&] {
            const std::int64_t arrived = arrived_by(cutoff, now);
            uuids = select_uuids_before(cutoff, now, arrived);
            delete_before(cutoff, now, arrived);
            note_removals();
        });
        if (!uuids.empty())
            post_to_owner([uuids = std::move(uuids)](delegate_t& owner) { owner.on_removed(uuids); });
    });
}

namespace {

// Runs a load on the worker: the result goes to the callback on the event loop, whether or not
// the database is gone by then; a failure goes through post_failure (failure_of).
template <class Result, class Callback>
void deliver(boost::asio::io_context& io_context, Result result, Callback callback)
{
    boost::asio::post(io_context, [result = std::move(result), callback = std::move(callback)]() mutable {
        callback(nullptr, std::move(result));
    });
}

std::size_t filter_bytes(const ov::NotificationFilter& filter) { return filter.SpaceUsedLong(); }

} // namespace

template <class Load, class Callback>
void ov_server_messages_db_t::post_load(Load load, Callback callback, std::size_t bytes, lane_t lane)
{
    auto failed = [callback](const std::exception_ptr& e) { callback(e, {}); };
    const bool queued = post_request(
        [this, load = std::move(load), callback] {
            if (auto failure = failure_of([&] { deliver(io_context_, load(), callback); }))
                post_failure(std::move(failure), [callback](const std::exception_ptr& e) { callback(e, {}); });
        },
        bytes, true, lane);
    if (!queued)
        refuse_load(io_context_, failed, zl::EC_LIMIT_REACHED, queue_full);
}

void ov_server_messages_db_t::load_servers(strings_callback_t callback, lane_t lane)
{
    post_load([this] { return select_servers(); }, std::move(callback), 0, lane);
}

void ov_server_messages_db_t::load_stations(strings_callback_t callback, lane_t lane)
{
    post_load([this] { return select_stations(); }, std::move(callback), 0, lane);
}

void ov_server_messages_db_t::load_unread_uuids(strings_callback_t callback, lane_t lane)
{
    post_load([this] { return select_unread_uuids(); }, std::move(callback), 0, lane);
}

void ov_server_messages_db_t::load_notifications(ov::NotificationFilter filter, std::uint64_t limit, sorting_t sorting,
                                                 std::optional<ov::Notification> after,
                                                 notifications_callback_t callback, lane_t lane)
{
    if (const char* why = query_refusal(filter, &sorting)) {
        refuse_load(
            io_context_, [callback](const std::exception_ptr& e) { callback(e, {}); }, zl::EC_INVALID_ARGUMENT, why);
        return;
    }
    const std::size_t bytes =
        filter_bytes(filter) + sorting.SpaceUsedExcludingSelfLong() + (after ? after->SpaceUsedLong() : 0);
    post_load(
        [this, filter = std::move(filter), limit, sorting = std::move(sorting), after = std::move(after)] {
            return select_notifications(filter, limit, sorting, after ? &*after : nullptr);
        },
        std::move(callback), bytes, lane);
}

void ov_server_messages_db_t::load_notification_uuids(ov::NotificationFilter filter, strings_callback_t callback,
                                                      lane_t lane)
{
    if (const char* why = query_refusal(filter, nullptr)) {
        refuse_load(
            io_context_, [callback](const std::exception_ptr& e) { callback(e, {}); }, zl::EC_INVALID_ARGUMENT, why);
        return;
    }
    const std::size_t bytes = filter_bytes(filter);
    post_load([this, filter = std::move(filter)] { return select_notification_uuids(filter); }, std::move(callback),
              bytes, lane);
}
