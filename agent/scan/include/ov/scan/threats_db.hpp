#pragma once
// The read-only reader of the file-check daemon's threats database. It opens the database and
// runs its queries on a worker thread of its own, so that a database the daemon holds locked
// never blocks the event loop, and posts every answer back to the event loop.
//
// The daemon names the path: it is opened first without blocking and without following a link
// (O_NONBLOCK|O_NOFOLLOW), and only a regular file (and no FIFO, device or socket where SQLite
// would look for its journal) is handed to SQLite; anything else fails the opening ("not a
// regular file").
//
// Threads: the constructor, post_request and the destructor run on the event-loop thread; the
// worker owns the SQLite connection; the callbacks run on the event loop and never after the
// reader is gone. The destructor waits at most stop_wait for the worker; one that is still busy
// then (stuck in a system call on the daemon's files, or finishing a parse) is left behind: it
// posts nothing more and ends on its own. SQLite opens the files by their paths, and a FIFO
// swapped in after the check (or one it meets later as the journal) holds its open for as long
// as nobody writes to it: while a worker left behind runs, the worker of a new reader waits for
// its end before it touches the daemon's files (one Warning while readers are left behind), at
// most busy_limit, and then fails the opening ("the reader left behind has not ended"). So no
// more than one worker is ever stuck, and a reader that waits stops at once.

#include <ov/scan/threat.hpp>
#include <ov/utils/scoped_callback_wrapper.hpp>
#include <ov/utils/sqlite.hpp>
#include <schema_rules/threat.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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
    // What parsing the reports of one threat may make in objects, newest first: each report at
    // most parse_cost_limit of its size (framework/parse_cost.hpp), all of them at most this;
    // a report past either is left out as above.
    static constexpr std::size_t max_history_parsed_bytes = std::size_t{64} << 20;
    // Lines about values that are no values of their columns: one per threat, at most this
    // many a minute, the count of those left out said with the next.
    static constexpr std::size_t invalid_row_lines = 5;
    static constexpr std::chrono::milliseconds stop_wait{200};

    // Opens the path read-only on the worker thread. A database that stays locked longer than
    // busy_limit fails the request (or the opening) that waits for it.
    ov_quarrox_threats_db_t(boost::asio::io_context& io, std::string path, open_callback_t on_open,
                            std::chrono::milliseconds busy_limit = default_busy_limit);
    // Interrupts a running query and stops the worker (joined, or left behind past stop_wait);
    // queued requests are dropped without their callbacks.
    ~ov_quarrox_threats_db_t();

    // Queues the fetch of one threat, with its whole history, by threat id or by the id of one
    // of its history events.
    void post_request(kind_t kind, std::int64_t id, callback_t callback);

private:
    // What the worker uses; shared with it, so that a worker left behind (below) keeps it.
    class core_t;

    std::shared_ptr<core_t> core_;
    std::thread worker_;
};
