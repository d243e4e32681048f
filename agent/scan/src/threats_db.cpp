#include <ov/scan/threats_db.hpp>

#include "bound_notice.hpp"
#include "scan_log.hpp"

#include <framework/parse_cost.hpp>
#include <runtime/fs/guarded_dir.hpp>
#include <runtime/log/line_budget.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <sqlite3.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using size_t = std::size_t;
using ov::sqlite::statement_t;

// Column expressions that never make SQLite load more than the reader's bounds. A value of the
// expected type is taken (integers) or cut one byte past max_text_bytes, so that a cut shows
// (texts and hashes); NULL stays NULL; a value of any other type becomes one of another wrong
// type without being loaded, so that reading it still fails with "Invalid column type".
std::string integer_column(const std::string& c)
{
    return "CASE typeof(" + c + ") WHEN 'integer' THEN " + c + " WHEN 'null' THEN NULL ELSE '' END";
}

const std::string text_limit = std::to_string(ov_quarrox_threats_db_t::max_text_bytes + 1);

std::string text_column(const std::string& c)
{
    return "CASE typeof(" + c + ") WHEN 'text' THEN CAST(substr(CAST(" + c + " AS BLOB), 1, " + text_limit +
        ") AS TEXT) WHEN 'null' THEN NULL ELSE x'' END";
}

std::string blob_column(const std::string& c)
{
    return "CASE typeof(" + c + ") WHEN 'blob' THEN substr(" + c + ", 1, " + text_limit +
        ") WHEN 'null' THEN NULL ELSE '' END";
}

// The threat's columns, as its table is named in the query.
std::string threat_columns(const std::string& t)
{
    return integer_column(t + "moment") + ", " + blob_column(t + "sha1") + ", " + integer_column(t + "owner_uid") +
        ", " + text_column(t + "owner_user") + ", " + text_column(t + "remote_ip") + ", " +
        text_column(t + "remote_user") + ", " + text_column(t + "remote_domain") + ", " + blob_column(t + "sha256");
}

const std::string threat_by_id_sql = "SELECT " + threat_columns("") + " FROM threat WHERE threat_id = ? ;";
const std::string threat_by_history_sql = "SELECT " + integer_column("t.threat_id") + ", " + threat_columns("t.") +
    " FROM threat t, history h WHERE h.history_id = ? AND t.threat_id = h.threat_id ;";

// A scan report's size without its bytes (SQLite reads a blob's length from the row header).
const std::string report_size = "CASE typeof(scanreport) WHEN 'blob' THEN length(scanreport) ELSE 0 END";

// The history's keys and report sizes, newest first: which reports fit is decided on these.
const std::string history_sizes_sql = "SELECT CASE typeof(history_id) WHEN 'integer' THEN history_id END, " +
    report_size + " FROM history WHERE threat_id = ? ORDER BY history_id DESC ;";

// The history from the event ?3 places after the oldest on, with the reports of the events from
// history_id ?2 on that are at most max_report_bytes long; a report left out is never loaded.
// Columns 8 and 9 tell whether the event has a report and its size.
const std::string history_by_threat_sql = "SELECT " + integer_column("moment") + ", " + integer_column("origin") +
    ", " + integer_column("origin_pid") + ", " + integer_column("event") +
    ", CASE WHEN typeof(scanreport) = 'blob' AND length(scanreport) <= " +
    std::to_string(ov_quarrox_threats_db_t::max_report_bytes) +
    " AND history_id >= ?2 THEN scanreport WHEN typeof(scanreport) IN ('blob', 'null') THEN NULL ELSE '' END, " +
    integer_column("neutralized") + ", " + integer_column("error_code") + ", " + text_column("error_what") +
    ", typeof(scanreport) = 'blob', " + report_size +
    " FROM history WHERE threat_id = ?1 ORDER BY history_id LIMIT -1 OFFSET ?3 ;";

// The pause between two tries of a busy database is SQLite's own busy wait.
constexpr auto busy_pause = std::chrono::milliseconds(ov::sqlite::busy_timeout_ms);

[[noreturn]] void invalid_column() { throw std::runtime_error("Invalid column type"); }

std::int64_t required_integer(const statement_t& statement, int column)
{
    if (statement.column_type(column) != SQLITE_INTEGER)
        invalid_column();
    return statement.column_int64(column);
}

std::optional<std::int64_t> optional_integer(const statement_t& statement, int column)
{
    const int type = statement.column_type(column);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_INTEGER)
        invalid_column();
    return statement.column_int64(column);
}

std::optional<std::string> optional_bytes(const statement_t& statement, int column, int expected)
{
    const int type = statement.column_type(column);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != expected)
        invalid_column();
    return expected == SQLITE_BLOB ? statement.column_blob(column) : statement.column_text(column);
}

// A text or hash column as the queries cut it: one byte past the bound shows a cut.
std::optional<std::string> cut_bytes(const statement_t& statement, int column, int expected, size_t& cut)
{
    std::optional<std::string> value = optional_bytes(statement, column, expected);
    if (value && value->size() > ov_quarrox_threats_db_t::max_text_bytes) {
        value->resize(ov_quarrox_threats_db_t::max_text_bytes);
        ++cut;
    }
    return value;
}

// The threat columns from the given first column on; cut texts are counted.
schema_rules::threat_row_t threat_row(const statement_t& statement, int first, size_t& cut)
{
    schema_rules::threat_row_t row;
    row.moment = required_integer(statement, first);
    row.sha1 = cut_bytes(statement, first + 1, SQLITE_BLOB, cut);
    row.owner_uid = optional_integer(statement, first + 2);
    row.owner_user = cut_bytes(statement, first + 3, SQLITE_TEXT, cut);
    row.remote_ip = cut_bytes(statement, first + 4, SQLITE_TEXT, cut);
    row.remote_user = cut_bytes(statement, first + 5, SQLITE_TEXT, cut);
    row.remote_domain = cut_bytes(statement, first + 6, SQLITE_TEXT, cut);
    row.sha256 = cut_bytes(statement, first + 7, SQLITE_BLOB, cut);
    // A stored address that does not parse fails the fetch (the parser's system error).
    if (row.remote_ip)
        boost::asio::ip::make_address(*row.remote_ip);
    return row;
}

// A file the daemon names is looked at without blocking and without following a link: only a
// regular file goes to SQLite. A missing one cannot block: SQLite says what it makes of it.
void check_regular(const std::string& path)
{
    using kind_t = runtime::file::found_file_t::kind_t;
    const runtime::file::found_file_t found = runtime::file::open_found_file(AT_FDCWD, path);
    switch (found.kind) {
    case kind_t::regular:
    case kind_t::missing:
        return;
    case kind_t::other:
        throw std::runtime_error(runtime::excerpt(path) + ": not a regular file");
    case kind_t::link:
    case kind_t::failed:
        break;
    }
    throw std::runtime_error(runtime::excerpt(path) + ": " + std::strerror(found.error));
}

// The readers whose worker was left behind (see the header) and has not ended. Never destroyed:
// such a worker may end while the process exits.
struct left_behind_t {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    // A reader waiting for them has said so at Warning since the first was left behind.
    bool warned = false;
};

left_behind_t& left_behind()
{
    static left_behind_t* const readers = new left_behind_t;
    return *readers;
}

} // namespace

// Everything the worker uses. Its members are the worker's but for those under mutex.
class ov_quarrox_threats_db_t::core_t {
public:
    struct request_t {
        kind_t kind;
        std::int64_t id;
        callback_t callback;
    };

    core_t(boost::asio::io_context& io, std::string path, open_callback_t on_open, std::chrono::milliseconds busy_limit,
           ov::utils::gone_flag_t::flag_ptr_t gone);

    // The worker's body: serve, then say it is done.
    void run();
    // Tells the worker to stop and interrupts what it runs; any thread.
    void stop();
    // Waits up to the time for the worker's end: true once it has ended; false when it has not,
    // and it is then counted as left behind until it ends.
    bool ended_within(std::chrono::milliseconds time);
    void post_request(request_t request);
    // Drops the statements and the connection (after the worker ended).
    void close();

private:
    void serve();
    // Waits, up to busy_limit, until no worker left behind by an earlier reader runs: false when
    // the reader stops meanwhile. Raises std::runtime_error when the time is over.
    bool wait_for_left_behind();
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
    // Leaves out the reports whose parse would cost past the bounds, newest first.
    void bound_parsed_cost(std::vector<schema_rules::history_row_t>& history, cut_t& cut) const;
    // Steps the statement once: true for a row, false at its end.
    bool step(ov::sqlite::statement_t& statement, std::chrono::steady_clock::time_point deadline);
    // Waits one pause of a busy database; false once the reader stops.
    bool pause();
    // Busy is retried with pauses until the deadline or the reader's stop.
    ov::sqlite::busy_retry_t retry_until(std::chrono::steady_clock::time_point deadline);
    // Hands the closure to the event loop unless the reader stopped.
    template <class Fn> void post(Fn fn);
    void log_faults(std::int64_t id, const schema_rules::row_faults_t& faults);

    boost::asio::io_context& io_;
    std::string path_;
    open_callback_t on_open_;
    std::chrono::milliseconds busy_limit_;
    ov::utils::gone_flag_t::flag_ptr_t gone_;
    std::unique_ptr<ov::sqlite::connection_t> db_; // set under mutex_ by the worker
    std::unique_ptr<ov::sqlite::select_statement_t> threat_by_id_;
    std::unique_ptr<ov::sqlite::select_statement_t> history_sizes_;
    std::unique_ptr<ov::sqlite::select_statement_t> history_by_threat_;
    std::unique_ptr<ov::sqlite::select_statement_t> threat_by_history_;
    std::condition_variable wake_;
    std::mutex mutex_;
    bool stop_ = false;
    bool done_ = false;
    // Counted in left_behind() until it ends.
    bool left_behind_ = false;
    // stop_, for the wait in left_behind(), which does not take mutex_.
    std::atomic<bool> stopping_{false};
    std::deque<request_t> requests_;
    // Threats read in part, and the lines about invalid values.
    std::unique_ptr<ov::scan::detail::bound_notice_t> cut_notice_;
    runtime::logging::line_budget_t fault_lines_{runtime::logging::line_budget_t::limits_t{invalid_row_lines}};
};

ov_quarrox_threats_db_t::ov_quarrox_threats_db_t(boost::asio::io_context& io, std::string path, open_callback_t on_open,
                                                 std::chrono::milliseconds busy_limit)
    : core_(std::make_shared<core_t>(io, std::move(path), std::move(on_open), busy_limit, gone_flag()))
{
    worker_ = std::thread([core = core_] { core->run(); });
}

ov_quarrox_threats_db_t::~ov_quarrox_threats_db_t()
{
    core_->stop();
    if (!worker_.joinable())
        return;
    if (core_->ended_within(stop_wait)) {
        worker_.join();
        core_->close();
        return;
    }
    // Stuck where no interruption reaches (a system call on the daemon's files): it keeps its
    // share of the core, posts nothing more and ends whenever the call returns. Until then a new
    // reader waits for it, so that no more than this one is ever stuck.
    ov::scan::detail::log_line(SX_LOG_WARNING,
                               "Quarrox threats database reader does not stop: left behind to end on its own");
    worker_.detach();
}

void ov_quarrox_threats_db_t::post_request(kind_t kind, std::int64_t id, callback_t callback)
{
    core_->post_request(core_t::request_t{kind, id, std::move(callback)});
}

ov_quarrox_threats_db_t::core_t::core_t(boost::asio::io_context& io, std::string path, open_callback_t on_open,
                                        std::chrono::milliseconds busy_limit, ov::utils::gone_flag_t::flag_ptr_t gone)
    : io_(io),
      path_(std::move(path)),
      on_open_(std::move(on_open)),
      busy_limit_(busy_limit),
      gone_(std::move(gone)),
      cut_notice_(std::make_unique<ov::scan::detail::bound_notice_t>(
          "Threat read in part: its history holds more than the agent reads of one threat (the newest " +
              std::to_string(max_events) + " events, scan reports up to " + std::to_string(max_report_bytes >> 20) +
              " MiB each and " + std::to_string(max_history_report_bytes >> 20) + " MiB in all, texts up to " +
              std::to_string(max_text_bytes) + " bytes); the rest is left out",
          "threats read in part"))
{
}

void ov_quarrox_threats_db_t::core_t::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        requests_.clear();
        // A query that runs (or waits for the daemon's lock) ends at once.
        if (db_)
            db_->interrupt();
    }
    wake_.notify_all();
    stopping_ = true;
    // The worker may wait for a reader left behind: taking the lock it waits under orders this
    // with its look at stopping_.
    left_behind_t& behind = left_behind();
    behind.mutex.lock();
    behind.mutex.unlock();
    behind.ended.notify_all();
}

bool ov_quarrox_threats_db_t::core_t::ended_within(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, time, [this] { return done_; }))
        return true;
    // Counted under mutex_, so that the worker, which ends under it, takes itself off the count.
    left_behind_ = true;
    left_behind_t& behind = left_behind();
    std::lock_guard<std::mutex> held(behind.mutex);
    if (behind.running++ == 0)
        behind.warned = false;
    return false;
}

bool ov_quarrox_threats_db_t::core_t::wait_for_left_behind()
{
    left_behind_t& behind = left_behind();
    std::unique_lock<std::mutex> lock(behind.mutex);
    if (behind.running == 0)
        return true;
    const bool first = !std::exchange(behind.warned, true);
    lock.unlock();
    // One Warning while readers are left behind; the readers that wait after the first at Debug.
    ov::scan::detail::log_line(first ? SX_LOG_WARNING : SX_LOG_DEBUG,
                               "Quarrox threats database at " + runtime::excerpt(path_) +
                                   " waits for the reader left behind to end before it is opened");
    lock.lock();
    if (!behind.ended.wait_for(lock, busy_limit_, [&] { return behind.running == 0 || stopping_; }))
        throw std::runtime_error("the reader left behind has not ended");
    return !stopping_;
}

void ov_quarrox_threats_db_t::core_t::close()
{
    threat_by_id_.reset();
    history_sizes_.reset();
    history_by_threat_.reset();
    threat_by_history_.reset();
    db_.reset();
}

void ov_quarrox_threats_db_t::core_t::post_request(request_t request)
{
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_)
            return;
        requests_.push_back(std::move(request));
        size = requests_.size();
    }
    if (size == 1)
        wake_.notify_all();
}

template <class Fn> void ov_quarrox_threats_db_t::core_t::post(Fn fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_)
        boost::asio::post(io_, std::move(fn));
}

bool ov_quarrox_threats_db_t::core_t::pause()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, busy_pause, [this] { return stop_; });
}

ov::sqlite::busy_retry_t ov_quarrox_threats_db_t::core_t::retry_until(std::chrono::steady_clock::time_point deadline)
{
    return [this, deadline] { return std::chrono::steady_clock::now() < deadline && pause(); };
}

void ov_quarrox_threats_db_t::core_t::open()
{
    // SQLite opens the file and, when it finds them, its journal and write-ahead log.
    check_regular(path_);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        check_regular(path_ + suffix);
    auto db = std::make_unique<ov::sqlite::connection_t>();
    db->open(path_, SQLITE_OPEN_READONLY);
    // No value longer than a scan report may be is ever loaded: SQLite fails the statement
    // instead.
    sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(max_report_bytes));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_ = std::move(db);
    }
    threat_by_id_ = prepare(threat_by_id_sql.c_str());
    history_sizes_ = prepare(history_sizes_sql.c_str());
    history_by_threat_ = prepare(history_by_threat_sql.c_str());
    threat_by_history_ = prepare(threat_by_history_sql.c_str());
}

std::unique_ptr<ov::sqlite::select_statement_t> ov_quarrox_threats_db_t::core_t::prepare(const char* sql)
{
    auto statement = std::make_unique<ov::sqlite::select_statement_t>(*db_);
    statement->prepare(sql, retry_until(std::chrono::steady_clock::now() + busy_limit_));
    return statement;
}

bool ov_quarrox_threats_db_t::core_t::step(statement_t& statement, std::chrono::steady_clock::time_point deadline)
{
    const int rc = statement.step_raw(retry_until(deadline));
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_->raise("Cannot execute sql statement: ", rc);
}

ov_threat_t ov_quarrox_threats_db_t::core_t::fetch(const request_t& request)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_limit_;

    cut_t cut;
    std::int64_t threat_id = request.id;
    schema_rules::threat_row_t row;
    {
        auto statement = (request.kind == by_threat_id ? threat_by_id_ : threat_by_history_)->acquire();
        statement->bind(1, request.id);
        if (!step(*statement, deadline))
            throw std::runtime_error("No threat found by id " + std::to_string(request.id));
        if (request.kind == by_threat_id) {
            row = threat_row(*statement, 0, cut.texts);
        } else {
            threat_id = required_integer(*statement, 0);
            row = threat_row(*statement, 1, cut.texts);
        }
    }
    std::vector<schema_rules::history_row_t> history = read_history(threat_id, deadline, cut);
    bound_parsed_cost(history, cut);
    if (cut.events != 0 || cut.reports != 0 || cut.texts != 0)
        cut_notice_->past("history id " + std::to_string(request.id) + ": " + std::to_string(cut.events) +
                          " older events and " + std::to_string(cut.reports) + " scan reports left out, " +
                          std::to_string(cut.texts) + " texts cut");
    schema_rules::row_faults_t faults;
    ov_threat_t threat = ov_make_threat(schema_rules::threat_from_rows(row, std::move(history), faults));
    if (faults.any())
        log_faults(request.id, faults);
    return threat;
}

void ov_quarrox_threats_db_t::core_t::bound_parsed_cost(std::vector<schema_rules::history_row_t>& history,
                                                        cut_t& cut) const
{
    const zl::ScanReport& type = zl::ScanReport::default_instance();
    size_t taken = 0;
    for (auto event = history.rbegin(); event != history.rend(); ++event) {
        if (!event->scanreport)
            continue;
        const std::string& bytes = *event->scanreport;
        const size_t limit = std::min(parse_cost_limit(bytes.size()), max_history_parsed_bytes - taken);
        const std::optional<size_t> cost = sx_parse_cost(type, bytes.data(), bytes.size(), limit);
        if (!cost)
            continue; // does not parse: counted as such when parsed
        if (*cost > limit) {
            event->scanreport.reset();
            ++cut.reports;
            continue;
        }
        taken += *cost;
    }
}

void ov_quarrox_threats_db_t::core_t::log_faults(std::int64_t id, const schema_rules::row_faults_t& faults)
{
    const runtime::logging::line_budget_t::verdict_t verdict = fault_lines_.take("rows");
    if (verdict.left_out != 0)
        ov::scan::detail::log_line(
            SX_LOG_WARNING, "Lines about invalid threat database values left out: " + std::to_string(verdict.left_out));
    if (verdict.log)
        ov::scan::detail::log_line(SX_LOG_WARNING, "Threat of history id " + std::to_string(id) + ": " + faults.text());
}

std::vector<schema_rules::history_row_t>
ov_quarrox_threats_db_t::core_t::read_history(std::int64_t threat_id, std::chrono::steady_clock::time_point deadline,
                                              cut_t& cut)
{
    // Newest first: the events and the reports that fit. Once a report does not fit, no older
    // one is taken, so that one history_id divides the events with reports from those without.
    std::int64_t events = 0;
    std::int64_t reports_from = INT64_MIN;
    {
        auto statement = history_sizes_->acquire();
        statement->bind(1, threat_id);
        bool full = false;
        bool keyed = true; // every event seen has an integer history_id
        size_t taken = 0;
        while (step(*statement, deadline)) {
            if (++events > static_cast<std::int64_t>(max_events) || full || !keyed)
                continue;
            if (statement->column_type(0) != SQLITE_INTEGER) {
                // No history_id to divide by: the sizes are checked as the reports are read.
                keyed = false;
                reports_from = INT64_MIN;
                continue;
            }
            const auto size = static_cast<size_t>(statement->column_int64(1));
            if (size > max_report_bytes)
                continue;
            if (taken + size > max_history_report_bytes) {
                full = true;
                continue;
            }
            taken += size;
            reports_from = statement->column_int64(0);
        }
        if (!full && keyed)
            reports_from = INT64_MIN;
    }
    const std::int64_t skipped = std::max<std::int64_t>(0, events - static_cast<std::int64_t>(max_events));
    cut.events += static_cast<size_t>(skipped);

    std::vector<schema_rules::history_row_t> history;
    auto statement = history_by_threat_->acquire();
    statement->bind(1, threat_id);
    statement->bind(2, reports_from);
    statement->bind(3, skipped);
    size_t taken = 0;
    while (step(*statement, deadline)) {
        if (history.size() == max_events)
            // Events written since the sizes were read: the newest stay out.
            break;
        schema_rules::history_row_t& event = history.emplace_back();
        // The rows come in history_id order; their position keeps it.
        event.history_id = static_cast<std::int64_t>(history.size());
        event.moment = required_integer(*statement, 0);
        event.origin = required_integer(*statement, 1);
        event.origin_pid = required_integer(*statement, 2);
        event.event = required_integer(*statement, 3);
        event.scanreport = optional_bytes(*statement, 4, SQLITE_BLOB);
        event.neutralized = optional_integer(*statement, 5);
        event.error_code = optional_integer(*statement, 6);
        event.error_what = cut_bytes(*statement, 7, SQLITE_TEXT, cut.texts);
        if (event.scanreport) {
            // The total holds even when the daemon wrote between the two queries.
            if (taken + event.scanreport->size() > max_history_report_bytes) {
                event.scanreport.reset();
                ++cut.reports;
            } else {
                taken += event.scanreport->size();
            }
        } else if (statement->column_int64(8) != 0) {
            ++cut.reports;
        }
    }
    return history;
}

void ov_quarrox_threats_db_t::core_t::run()
{
    serve();
    bool was_left_behind = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        was_left_behind = left_behind_;
        if (was_left_behind) {
            std::lock_guard<std::mutex> held(left_behind().mutex);
            --left_behind().running;
        }
    }
    wake_.notify_all();
    if (was_left_behind)
        left_behind().ended.notify_all();
}

void ov_quarrox_threats_db_t::core_t::serve()
{
    std::exception_ptr open_error;
    try {
        // Nothing of the daemon's files is touched while an earlier reader may still be stuck on
        // them.
        if (!wait_for_left_behind())
            return;
        open();
    } catch (const std::runtime_error&) {
        open_error = std::current_exception();
    } catch (const std::bad_alloc&) {
        open_error = std::make_exception_ptr(std::runtime_error("Not enough memory to open the database"));
    }
    // The worker keeps no share of a failure it hands over (here or below): the event loop, which
    // reads it, holds the last one and frees it.
    const bool failed = open_error != nullptr;
    post([gone = gone_, on_open = on_open_, open_error = std::move(open_error)] {
        if (!gone->load() && on_open)
            on_open(open_error);
    });
    if (failed) {
        // Nothing is served: the owner drops the reader.
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_; });
        return;
    }

    for (;;) {
        request_t request;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !requests_.empty(); });
            if (stop_)
                return;
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        auto callback = std::make_shared<callback_t>(std::move(request.callback));
        std::exception_ptr failure, fatal;
        try {
            auto threat = std::make_shared<ov_threat_t>(fetch(request));
            post([gone = gone_, callback, threat] {
                if (!gone->load())
                    (*callback)(nullptr, *threat);
            });
        } catch (const std::runtime_error&) {
            failure = std::current_exception();
        } catch (const std::bad_alloc&) {
            // The threat the daemon wrote is more than the memory left: only this fetch fails.
            failure = std::make_exception_ptr(std::runtime_error("Not enough memory to read the threat"));
        } catch (...) {
            fatal = std::current_exception();
        }
        if (failure)
            post([gone = gone_, callback, error = std::move(failure)] {
                if (!gone->load())
                    (*callback)(error, ov_threat_t());
            });
        if (fatal)
            // Anything else ends the event loop's run, as an uncaught error of the agent would.
            post([error = std::move(fatal)] { std::rethrow_exception(error); });
    }
}
