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
#include <schema_rules/threat.hpp>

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
#include <vector>

namespace ov::scan::detail {
class bound_notice_t;
}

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

    // What one threat may cost to read, whatever the daemon keeps of it; past a bound the
    // reader leaves out or cuts, with a warning, and the rest of the threat is read as usual:
    // - the newest max_events events of its history (older ones are left out);
    // - scan reports of at most max_report_bytes each and max_history_report_bytes in all,
    //   given to the newest events first (the statistics report a threat through its last
    //   detection); a larger one, or one past the total, is left out;
    // - texts and hashes cut at max_text_bytes.
    // The queries themselves take only that much: a report left out is never loaded, and
    // SQLite refuses to load any value longer than max_report_bytes (a text that long fails
    // the fetch with "string or blob too big"). So one threat costs at most about 21 MiB read.
    static constexpr std::size_t max_events = 4096;
    static constexpr std::size_t max_report_bytes = std::size_t{4} << 20;
    static constexpr std::size_t max_history_report_bytes = std::size_t{16} << 20;
    static constexpr std::size_t max_text_bytes = 1024;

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
    // What a fetch left out or cut.
    struct cut_t {
        std::size_t events = 0;
        std::size_t reports = 0;
        std::size_t texts = 0;
    };
    // The history of the threat within the bounds above; what was left out is added to cut.
    std::vector<schema_rules::history_row_t> read_history(std::int64_t threat_id,
                                                          std::chrono::steady_clock::time_point deadline, cut_t& cut);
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
    std::unique_ptr<ov::sqlite::select_statement_t> history_sizes_;
    std::unique_ptr<ov::sqlite::select_statement_t> history_by_threat_;
    std::unique_ptr<ov::sqlite::select_statement_t> threat_by_history_;
    std::condition_variable wake_;
    std::mutex mutex_;
    bool stop_ = false;
    std::deque<request_t> requests_;
    // Threats read in part; the worker's.
    std::unique_ptr<ov::scan::detail::bound_notice_t> cut_notice_;
    std::thread worker_;
};
