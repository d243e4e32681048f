// The SQLite layer of the agent's databases.
#include "ov/utils/sqlite.hpp"

#include <sqlite3.h>

namespace ov::sqlite {

sqlite_error_t::sqlite_error_t(const std::string& text, int code) : std::runtime_error(text), code_(code) {}

bool sqlite_error_t::is_corruption() const noexcept
{
    // The low byte of an extended code is its primary code: 779 (SQLITE_CORRUPT_INDEX) masks to
    // 11, SQLITE_CORRUPT.
    const int primary = code_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool sqlite_error_t::is_busy() const noexcept { return (code_ & 0xff) == SQLITE_BUSY; }

namespace {

// Busy results are retried busy_attempts times in all.
busy_retry_t bounded_retry()
{
    // Starts at 1 because one call has already been made when this is first asked: nine answers
    // are true, the tenth is false, ten calls in all. The count lives in the closure, so each
    // operation needs a new one.
    return [attempt = 1]() mutable { return attempt++ < busy_attempts; };
}

bool is_busy(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY; }

} // namespace

connection_t::~connection_t() { close(); }

void connection_t::open(const std::string& path)
{
    // A symbolic link anywhere in the path is refused rather than followed.
    open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
}

void connection_t::open(const std::string& path, int flags)
{
    close();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle comes back for most failures and carries the message; it must be closed.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        close();
        throw sqlite_error_t("Cannot open database connection: " + message, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

void connection_t::set_time_limit(std::chrono::steady_clock::duration limit) noexcept
{
    time_limit_ = limit;
    // Lifts the deadline of a use in progress; the new limit counts from the next start_clock. The
    // handler is installed for a zero limit too, since it also watches the cancel flag. It belongs
    // to the current handle, so a reopened connection needs this call again.
    deadline_ = std::chrono::steady_clock::time_point::max();
    if (db_)
        sqlite3_progress_handler(db_, 4096, &on_progress, this);
}

void connection_t::set_cancelled(bool cancelled) noexcept
{
    // The flag is set before the interrupt, so a statement that starts just after the interrupt is
    // still stopped by on_progress.
    cancelled_ = cancelled;
    if (cancelled)
        interrupt(); // a preparation is not watched by the progress handler
}

void connection_t::start_clock() noexcept
{
    // Without a limit the deadline stays at the maximum, which on_progress never reaches.
    if (time_limit_.count() > 0)
        deadline_ = std::chrono::steady_clock::now() + time_limit_;
}

int connection_t::on_progress(void* self) noexcept
{
    const auto* connection = static_cast<connection_t*>(self);
    return connection->cancelled_ || std::chrono::steady_clock::now() >= connection->deadline_ ? 1 : 0;
}

void connection_t::close() noexcept
{
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void connection_t::interrupt() noexcept
{
    if (db_)
        sqlite3_interrupt(db_);
}

std::string connection_t::error_message() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }

std::int64_t connection_t::changes() const noexcept { return db_ ? sqlite3_changes64(db_) : 0; }

// The text is the connection's latest error, so another SQLite call between the failure and this
// one could replace it.
void connection_t::raise(const char* prefix, int code) const { throw sqlite_error_t(prefix + error_message(), code); }

statement_t::scoped_t::~scoped_t()
{
    if (statement_)
        statement_->release();
}

statement_t::~statement_t()
{
    if (stmt_) {
        sqlite3_clear_bindings(stmt_);
        sqlite3_reset(stmt_);
        sqlite3_finalize(stmt_);
    }
}

void statement_t::prepare(const std::string& sql) { prepare(sql, bounded_retry()); }

void statement_t::prepare(const std::string& sql, const busy_retry_t& again)
{
    // Started once, before the loop, so the limit covers all busy retries together.
    connection_->start_clock();
    int rc = SQLITE_OK;
    do {
        if (stmt_) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
        // The length includes the terminating zero, which spares SQLite a copy of the text. A text
        // without any SQL gives no error and leaves stmt_ null.
        rc = sqlite3_prepare_v2(connection_->handle(), sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt_, nullptr);
    } while (is_busy(rc) && again());
    if (rc != SQLITE_OK) {
        if (stmt_) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
        connection_->raise("Cannot prepare statement: ", rc);
    }
}

void statement_t::bind(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK)
        connection_->raise("Cannot bind parameters to query: ", rc);
}

void statement_t::bind(int index, const std::string& text)
{
    // c_str() is not null even for an empty text, so that is bound as an empty string and not as
    // NULL.
    const int rc = sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        connection_->raise("Cannot bind parameters to query: ", rc);
}

std::int64_t statement_t::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

int statement_t::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::string statement_t::column_blob(int index) const
{
    const void* data = sqlite3_column_blob(stmt_, index);
    // Read after the blob pointer, because fetching the blob may convert the value; the length
    // then matches the converted bytes.
    const int bytes = sqlite3_column_bytes(stmt_, index);
    if (!data || bytes <= 0)
        return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(bytes));
}

std::string statement_t::column_text(int index) const
{
    // For a number SQLite converts to text first and counts that: the integer 42 gives 2 bytes.
    const int bytes = sqlite3_column_bytes(stmt_, index);
    if (bytes <= 0)
        return {};
    const unsigned char* text = sqlite3_column_text(stmt_, index);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

statement_t::scoped_t statement_t::acquire() noexcept
{
    connection_->start_clock();
    ++use_count_;
    return scoped_t(this);
}

void statement_t::release() noexcept
{
    // The count does not delay the reset: every release rewinds the statement, so uses of one
    // statement must not overlap. The reset also ends a query left half read, which could
    // otherwise keep its read lock.
    --use_count_;
    if (stmt_) {
        sqlite3_clear_bindings(stmt_);
        sqlite3_reset(stmt_);
    }
}

int statement_t::step_raw() { return step_raw(bounded_retry()); }

int statement_t::step_raw(const busy_retry_t& again)
{
    int rc = SQLITE_OK;
    do {
        rc = sqlite3_step(stmt_);
    } while (is_busy(rc) && again());
    return rc;
}

bool select_statement_t::step()
{
    const int rc = step_raw();
    if (rc == SQLITE_ROW)
        return false;
    if (rc == SQLITE_DONE)
        return true;
    // A passed time limit or a cancel arrives here as SQLITE_INTERRUPT and raises like other
    // errors.
    connection_->raise("Cannot execute select statement: ", rc);
}

bool update_statement_t::step()
{
    const int rc = step_raw();
    if (rc == SQLITE_DONE)
        return true;
    connection_->raise("Cannot execute statement: ", rc);
}

// The result points at a statement the cache owns, so it must be released before a later get can
// evict that entry or clear runs.
statement_t::scoped_t statement_cache_t::get(connection_t& connection, const std::string& sql)
{
    auto found = entries_.find(sql);
    if (found != entries_.end()) {
        // Splicing moves the list node without invalidating iterators, so the stored position
        // stays right.
        recency_.splice(recency_.begin(), recency_, found->second.position);
        return found->second.statement->acquire();
    }
    auto statement = std::make_unique<select_statement_t>(connection);
    // Prepared before anything is evicted or inserted, so an exception leaves both containers
    // untouched.
    statement->prepare(sql);
    if (entries_.size() >= capacity_ && !recency_.empty()) {
        // The map entry goes first, as its key is read from the list's last node. With capacity 2,
        // the requests A, B, A, C evict B.
        entries_.erase(recency_.back());
        recency_.pop_back();
    }
    recency_.push_front(sql);
    auto& entry = entries_[sql];
    entry.statement = std::move(statement);
    entry.position = recency_.begin();
    return entry.statement->acquire();
}

void statement_cache_t::clear() noexcept
{
    // Destroying the entries finalizes their statements, which has to happen before the connection
    // is closed.
    entries_.clear();
    recency_.clear();
}

} // namespace ov::sqlite
