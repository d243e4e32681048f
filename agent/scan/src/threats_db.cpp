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

using ov::sqlite::statement_t;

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

// The threat columns from the given first column on.
schema_rules::threat_row_t threat_row(const statement_t& statement, int first)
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
            db_->interrupt();
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    requests_.clear();
    threat_by_id_.reset();
    history_by_threat_.reset();
    threat_by_history_.reset();
    db_.reset();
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

bool ov_quarrox_threats_db_t::pause()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, busy_pause, [this] { return stop_; });
}

ov::sqlite::busy_retry_t ov_quarrox_threats_db_t::retry_until(std::chrono::steady_clock::time_point deadline)
{
    return [this, deadline] { return std::chrono::steady_clock::now() < deadline && pause(); };
}

void ov_quarrox_threats_db_t::open()
{
    auto db = std::make_unique<ov::sqlite::connection_t>();
    db->open(path_, SQLITE_OPEN_READONLY);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        db_ = std::move(db);
    }
    threat_by_id_ = prepare(threat_by_id_sql);
    history_by_threat_ = prepare(history_by_threat_sql);
    threat_by_history_ = prepare(threat_by_history_sql);
}

std::unique_ptr<ov::sqlite::select_statement_t> ov_quarrox_threats_db_t::prepare(const char* sql)
{
    auto statement = std::make_unique<ov::sqlite::select_statement_t>(*db_);
    statement->prepare(sql, retry_until(std::chrono::steady_clock::now() + busy_limit_));
    return statement;
}

bool ov_quarrox_threats_db_t::step(statement_t& statement, std::chrono::steady_clock::time_point deadline)
{
    const int rc = statement.step_raw(retry_until(deadline));
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_->raise("Cannot execute sql statement: ", rc);
}

ov_threat_t ov_quarrox_threats_db_t::fetch(const request_t& request)
{
    const auto deadline = std::chrono::steady_clock::now() + busy_limit_;

    std::int64_t threat_id = request.id;
    schema_rules::threat_row_t row;
    {
        auto statement = (request.kind == by_threat_id ? threat_by_id_ : threat_by_history_)->acquire();
        statement->bind(1, request.id);
        if (!step(*statement, deadline))
            throw std::runtime_error("No threat found by id " + std::to_string(request.id));
        if (request.kind == by_threat_id) {
            row = threat_row(*statement, 0);
        } else {
            threat_id = required_integer(*statement, 0);
            row = threat_row(*statement, 1);
        }
    }

    std::vector<schema_rules::history_row_t> history;
    {
        auto statement = history_by_threat_->acquire();
        statement->bind(1, threat_id);
        while (step(*statement, deadline)) {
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
            event.error_what = optional_bytes(*statement, 7, SQLITE_TEXT);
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
    // The worker keeps no share of a failure it hands over (here or below): the event loop, which
    // reads it, holds the last one and frees it.
    const bool failed = open_error != nullptr;
    boost::asio::post(io_, [gone = gone_flag(), this, open_error = std::move(open_error)] {
        if (!gone->load() && on_open_)
            on_open_(open_error);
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
            boost::asio::post(io_, [gone = gone_flag(), callback, threat] {
                if (!gone->load())
                    (*callback)(nullptr, *threat);
            });
        } catch (const std::runtime_error&) {
            failure = std::current_exception();
        } catch (...) {
            fatal = std::current_exception();
        }
        if (failure)
            boost::asio::post(io_, [gone = gone_flag(), callback, error = std::move(failure)] {
                if (!gone->load())
                    (*callback)(error, ov_threat_t());
            });
        if (fatal)
            // Anything else ends the event loop's run, as an uncaught error of the agent would.
            boost::asio::post(io_, [error = std::move(fatal)] { std::rethrow_exception(error); });
    }
}
