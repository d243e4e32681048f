#pragma once
// The read-only reader of the file-check daemon's threats database. It opens the database and
// runs its queries on a worker thread of its own, so that a database the daemon holds locked
// never blocks the event loop, and posts every answer back to the event loop.
//
// Threads: the constructor, post_request and the destructor run on the event-loop thread; the
// worker owns the SQLite connection; the callbacks run on the event loop and never after the
// reader is gone.

#include <ov/scan/threat.hpp>
#include <ov/utils/scoped_callback_wrapper.hpp>
#include <ov/utils/sqlite.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ov_quarrox_threats_db_t : public ov::utils::scoped_callback_wrapper_t {
public:
    enum kind_t : int {
        by_threat_id = 0,
        by_history_id = 1,
    };
    using callback_t = std::function<void(std::exception_ptr, const ov_threat_t&)>;
    // Called once the database is open (empty pointer) or could not be opened.
    using open_callback_t = std::function<void(std::exception_ptr)>;

    static constexpr std::chrono::milliseconds default_busy_limit = std::chrono::seconds(30);

    // Opens the path read-only on the worker thread. A database that stays locked longer than
    // busy_limit fails the request (or the opening) that waits for it.
    ov_quarrox_threats_db_t(boost::asio::io_context& io, std::string path, open_callback_t on_open,
                            std::chrono::milliseconds busy_limit = default_busy_limit);
    // Interrupts a running query, stops and joins the worker; queued requests are dropped
    // without their callbacks.
    ~ov_quarrox_threats_db_t();

    // Queues the fetch of one threat, with its whole history, by threat id or by the id of one
    // of its history events.
    void post_request(kind_t kind, std::int64_t id, callback_t callback);

private:
    struct request_t {
        kind_t kind;
        std::int64_t id;
        callback_t callback;
    };

    void run();
    void open();
    std::unique_ptr<ov::sqlite::select_statement_t> prepare(const char* sql);
    ov_threat_t fetch(const request_t& request);
    // Steps the statement once: true for a row, false at its end.
    bool step(ov::sqlite::statement_t& statement, std::chrono::steady_clock::time_point deadline);
    // Waits one pause of a busy database; false once the reader stops.
    bool pause();
    // Busy is retried with pauses until the deadline or the reader's stop.
    ov::sqlite::busy_retry_t retry_until(std::chrono::steady_clock::time_point deadline);

    boost::asio::io_context& io_;
    std::string path_;
    open_callback_t on_open_;
    std::chrono::milliseconds busy_limit_;
    std::unique_ptr<ov::sqlite::connection_t> db_; // set under mutex_ by the worker, closed by the destructor
    std::unique_ptr<ov::sqlite::select_statement_t> threat_by_id_;
    std::unique_ptr<ov::sqlite::select_statement_t> history_by_threat_;
    std::unique_ptr<ov::sqlite::select_statement_t> threat_by_history_;
    std::condition_variable wake_;
    std::mutex mutex_;
    bool stop_ = false;
    std::deque<request_t> requests_;
    std::thread worker_;
};
