#include <ov/scan/threats_db.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

const char* const threat_by_id_sql = "SELECT moment, sha1, owner_uid, owner_user, remote_ip, remote_user, "
                                     "remote_domain, sha256 FROM threat WHERE threat_id = ? ;";
const char* const history_by_threat_sql = "SELECT moment, origin, origin_pid, event, scanreport, neutralized, "
                                          "error_code, error_what FROM history WHERE threat_id = ? ORDER BY "
                                          "history_id ;";
const char* const threat_by_history_sql =
    "SELECT t.threat_id, t.moment, t.sha1, t.owner_uid, t.owner_user, t.remote_ip, t.remote_user, "
    "t.remote_domain, t.sha256 FROM threat t, history h WHERE h.history_id = ? AND t.threat_id = h.threat_id ;";

constexpr auto busy_pause = std::chrono::milliseconds(100);

[[noreturn]] void invalid_column() { throw std::runtime_error("Invalid column type"); }

std::int64_t required_integer(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER)
        invalid_column();
    return sqlite3_column_int64(statement, column);
}

std::optional<std::int64_t> optional_integer(sqlite3_stmt* statement, int column)
{
    const int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_INTEGER)
        invalid_column();
    return sqlite3_column_int64(statement, column);
}

std::optional<std::string> optional_bytes(sqlite3_stmt* statement, int column, int expected)
{
    const int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != expected)
        invalid_column();
    const void* data = expected == SQLITE_BLOB ? sqlite3_column_blob(statement, column)
                                               : static_cast<const void*>(sqlite3_column_text(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    if (!data || size <= 0)
        return std::string();
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The threat columns from the given first column on.
schema_rules::threat_row_t threat_row(sqlite3_stmt* statement, int first)
{
    schema_rules::threat_row_t row;
    row.moment = required_integer(statement, first);
    row.sha1 = optional_bytes(statement, first + 1, SQLITE_BLOB);
    row.owner_uid = optional_integer(statement, first + 2);
    row.owner_user = optional_bytes(statement, first + 3, SQLITE_TEXT);
    row.remote_ip = optional_bytes(statement, first + 4, SQLITE_TEXT);
    row.remote_user = optional_bytes(statement, first + 5, SQLITE_TEXT);
    row.remote_domain = optional_bytes(statement, first + 6, SQLITE_TEXT);
    row.sha256 = optional_bytes(statement, first + 7, SQLITE_BLOB);
    // A stored address that does not parse fails the fetch (the parser's system error).
    if (row.remote_ip)
        boost::asio::ip::make_address(*row.remote_ip);
    return row;
}

// Leaves the statement reset and unbound on every path.
struct statement_use_t {
    sqlite3_stmt* statement;
    ~statement_use_t()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

} // namespace

ov_quarrox_threats_db_t::ov_quarrox_threats_db_t(boost::asio::io_context& io, std::string path, open_callback_t on_open,
                                                 std::chrono::milliseconds busy_limit)
    : io_(io), path_(std::move(path)), on_open_(std::move(on_open)), busy_limit_(busy_limit)
{
    worker_ = std::thread([this] { run(); });
}

ov_quarrox_threats_db_t::~ov_quarrox_threats_db_t()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // A query that runs (or waits for the daemon's lock) ends at once.
        if (db_)
            sqlite3_interrupt(db_);
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    requests_.clear();
    for (sqlite3_stmt* statement : {threat_by_id_, history_by_threat_, threat_by_history_})
        sqlite3_finalize(statement);
    if (db_)
        sqlite3_close_v2(db_);
}

void ov_quarrox_threats_db_t::post_request(kind_t kind, std::int64_t id, callback_t callback)
{
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request_t{kind, id, std::move(callback)});
        size = requests_.size();
    }
    if (size == 1)
        wake_.notify_one();
}

void ov_quarrox_threats_db_t::raise(const char* prefix) const
{
    throw std::runtime_error(std::string(prefix) + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

bool ov_quarrox_threats_db_t::pause()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, busy_pause, [this] { return stop_; });
}

void ov_quarrox_threats_db_t::open()
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_ = db;
    }
    if (rc != SQLITE_OK)
        raise("Cannot open database connection: ");
    sqlite3_busy_timeout(db_, static_cast<int>(busy_pause.count()));
    threat_by_id_ = prepare(threat_by_id_sql);
    history_by_threat_ = prepare(history_by_threat_sql);
    threat_by_history_ = prepare(threat_by_history_sql);
}

sqlite3_stmt* ov_quarrox_threats_db_t::prepare(const char* sql)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_limit_;
    for (;;) {
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            return statement;
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline || !pause())
            raise("Cannot prepare statement: ");
    }
}

bool ov_quarrox_threats_db_t::step(sqlite3_stmt* statement, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline || !pause())
            raise("Cannot execute sql statement: ");
    }
}

ov_threat_t ov_quarrox_threats_db_t::fetch(const request_t& request)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_limit_;
    auto bind = [&](sqlite3_stmt* statement, std::int64_t id) {
        if (sqlite3_bind_int64(statement, 1, id) != SQLITE_OK)
            raise("Cannot bind parameters to query: ");
    };

    std::int64_t threat_id = request.id;
    schema_rules::threat_row_t row;
    {
        sqlite3_stmt* statement = request.kind == by_threat_id ? threat_by_id_ : threat_by_history_;
        statement_use_t use{statement};
        bind(statement, request.id);
        if (!step(statement, deadline))
            throw std::runtime_error("No threat found by id " + std::to_string(request.id));
        if (request.kind == by_threat_id) {
            row = threat_row(statement, 0);
        } else {
            threat_id = required_integer(statement, 0);
            row = threat_row(statement, 1);
        }
    }

    std::vector<schema_rules::history_row_t> history;
    {
        statement_use_t use{history_by_threat_};
        bind(history_by_threat_, threat_id);
        while (step(history_by_threat_, deadline)) {
            schema_rules::history_row_t& event = history.emplace_back();
            // The rows come in history_id order; their position keeps it.
            event.history_id = static_cast<std::int64_t>(history.size());
            event.moment = required_integer(history_by_threat_, 0);
            event.origin = required_integer(history_by_threat_, 1);
            event.origin_pid = required_integer(history_by_threat_, 2);
            event.event = required_integer(history_by_threat_, 3);
            event.scanreport = optional_bytes(history_by_threat_, 4, SQLITE_BLOB);
            event.neutralized = optional_integer(history_by_threat_, 5);
            event.error_code = optional_integer(history_by_threat_, 6);
            event.error_what = optional_bytes(history_by_threat_, 7, SQLITE_TEXT);
        }
    }
    return ov_make_threat(schema_rules::threat_from_rows(row, std::move(history)));
}

void ov_quarrox_threats_db_t::run()
{
    std::exception_ptr open_error;
    try {
        open();
    } catch (const std::runtime_error&) {
        open_error = std::current_exception();
    }
    boost::asio::post(io_, [gone = gone_flag(), this, open_error] {
        if (!gone->load() && on_open_)
            on_open_(open_error);
    });
    if (open_error) {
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
        try {
            auto threat = std::make_shared<ov_threat_t>(fetch(request));
            boost::asio::post(io_, [gone = gone_flag(), callback, threat] {
                if (!gone->load())
                    (*callback)(nullptr, *threat);
            });
        } catch (const std::runtime_error&) {
            boost::asio::post(io_, [gone = gone_flag(), callback, error = std::current_exception()] {
                if (!gone->load())
                    (*callback)(error, ov_threat_t());
            });
        } catch (...) {
            // Anything else ends the event loop's run, as an uncaught error of the agent would.
            boost::asio::post(io_, [error = std::current_exception()] { std::rethrow_exception(error); });
        }
    }
}
