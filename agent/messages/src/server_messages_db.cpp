// The server messages database: its request queue and worker thread.
#include "ov/messages/server_messages_db.hpp"

#include "server_messages_statements.hpp"

#include <boost/asio/post.hpp>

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

} // namespace

ov_server_messages_db_t::ov_server_messages_db_t(boost::asio::io_context& io_context, delegate_t& owner,
                                                 const std::string& path)
    : cancelled_(std::make_shared<bool>(false)), io_context_(io_context), owner_(&owner)
{
    open(path);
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
    requests_.clear();
    close();
    *cancelled_ = true;
}

void ov_server_messages_db_t::stop_worker() noexcept
{
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        stop_ = true;
    }
    requests_cv_.notify_one();
    if (worker_.joinable())
        worker_.join();
}

ov_server_messages_db_t::notifications_t ov_server_messages_db_t::take_pending_inserts()
{
    stop_worker();
    notifications_t taken;
    std::lock_guard<std::mutex> lock(pending_mutex_);
    taken.Swap(&pending_inserts_);
    return taken;
}

void ov_server_messages_db_t::post_request(std::function<void()> request)
{
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> lock(requests_mutex_);
        was_empty = requests_.empty();
        requests_.push_back(std::move(request));
    }
    if (was_empty)
        requests_cv_.notify_one();
}

void ov_server_messages_db_t::run()
{
    for (;;) {
        std::function<void()> request;
        {
            std::unique_lock<std::mutex> lock(requests_mutex_);
            while (requests_.empty()) {
                if (stop_)
                    return;
                requests_cv_.wait(lock);
            }
            if (stop_)
                return;
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        if (auto failure = failure_of(request))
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
        pending_inserts_.Add()->Swap(&notification);
    }
    if (was_empty)
        post_request([this] { flush_inserts(); });
}

void ov_server_messages_db_t::flush_inserts()
{
    notifications_t batch;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        batch.Swap(&pending_inserts_);
    }
    if (batch.empty())
        return;
    notifications_t written = write_batch(batch);
    if (!written.empty())
        post_to_owner([written = std::move(written)](delegate_t& owner) { owner.on_inserted(written); });
}

ov_server_messages_db_t::notifications_t ov_server_messages_db_t::write_batch(notifications_t& batch)
{
    notifications_t written;
    in_transaction([&] {
        for (const auto& notification : batch)
            if (insert_notification(notification))
                *written.Add() = notification;
    });
    return written;
}

void ov_server_messages_db_t::remove(const strings_t& uuids)
{
    if (uuids.empty())
        return;
    post_request([this, uuids] {
        in_transaction([&] {
            for (const auto& uuid : uuids)
                delete_notification(uuid);
        });
        post_to_owner([uuids](delegate_t& owner) { owner.on_removed(uuids); });
    });
}

void ov_server_messages_db_t::mark_as_read(const strings_t& uuids)
{
    if (uuids.empty())
        return;
    post_request([this, uuids] {
        in_transaction([&] {
            for (const auto& uuid : uuids)
                update_is_read(uuid);
        });
        post_to_owner([uuids](delegate_t& owner) { owner.on_marked_as_read(uuids); });
    });
}

void ov_server_messages_db_t::remove_all()
{
    post_request([this] {
        delete_all();
        post_to_owner([](delegate_t& owner) { owner.on_removed_all(); });
    });
}

void ov_server_messages_db_t::mark_as_read_all()
{
    post_request([this] {
        update_is_read_all();
        post_to_owner([](delegate_t& owner) { owner.on_marked_as_read_all(); });
    });
}

void ov_server_messages_db_t::remove_before(std::uint64_t cutoff)
{
    post_request([this, cutoff] {
        strings_t uuids;
        in_transaction([&] {
            uuids = select_uuids_before(cutoff);
            delete_before(cutoff);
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

} // namespace

void ov_server_messages_db_t::load_servers(strings_callback_t callback)
{
    post_request([this, callback = std::move(callback)] {
        if (auto failure = failure_of([&] { deliver(io_context_, select_servers(), callback); }))
            post_failure(std::move(failure), [callback](const std::exception_ptr& e) { callback(e, {}); });
    });
}

void ov_server_messages_db_t::load_stations(strings_callback_t callback)
{
    post_request([this, callback = std::move(callback)] {
        if (auto failure = failure_of([&] { deliver(io_context_, select_stations(), callback); }))
            post_failure(std::move(failure), [callback](const std::exception_ptr& e) { callback(e, {}); });
    });
}

void ov_server_messages_db_t::load_unread_uuids(strings_callback_t callback)
{
    post_request([this, callback = std::move(callback)] {
        if (auto failure = failure_of([&] { deliver(io_context_, select_unread_uuids(), callback); }))
            post_failure(std::move(failure), [callback](const std::exception_ptr& e) { callback(e, {}); });
    });
}

void ov_server_messages_db_t::load_notifications(ov::NotificationFilter filter, std::uint64_t limit, sorting_t sorting,
                                                 std::optional<ov::Notification> after,
                                                 notifications_callback_t callback)
{
    post_request([this, filter = std::move(filter), limit, sorting = std::move(sorting), after = std::move(after),
                  callback = std::move(callback)] {
        if (auto failure = failure_of([&] {
                deliver(io_context_, select_notifications(filter, limit, sorting, after ? &*after : nullptr), callback);
            }))
            post_failure(std::move(failure), [callback](const std::exception_ptr& e) { callback(e, {}); });
    });
}

void ov_server_messages_db_t::load_notification_uuids(ov::NotificationFilter filter, strings_callback_t callback)
{
    post_request([this, filter = std::move(filter), callback = std::move(callback)] {
        if (auto failure = failure_of([&] { deliver(io_context_, select_notification_uuids(filter), callback); }))
            post_failure(std::move(failure), [callback](const std::exception_ptr& e) { callback(e, {}); });
    });
}
