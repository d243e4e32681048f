#pragma once
// A thin layer over the SQLite C interface: one connection, prepared statements of two kinds
// (queries and changes) and one exception type. Nothing here is shared between threads: the
// server messages database and the threats database reader each use it on a worker thread of
// their own; only interrupt may come from another thread.

#include <boost/core/noncopyable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace ov::sqlite {

// The one exception of this layer: a fixed context prefix followed by the connection's SQLite
// error message. code() is the SQLite result code of the failing call (extended where SQLite
// gives one).
class sqlite_error_t : public std::runtime_error {
public:
    sqlite_error_t(const std::string& text, int code);

    int code() const noexcept { return code_; }
    // The file itself is damaged or is no database: keeping it would fail every request.
    bool is_corruption() const noexcept;
    // Another connection held a lock longer than the retries allow.
    bool is_busy() const noexcept;

private:
    int code_;
};

// Busy results are retried this many times (each attempt waits up to the busy timeout inside
// SQLite) before they become a failure, so that a lock held elsewhere cannot stall the worker.
inline constexpr int busy_attempts = 10;
inline constexpr int busy_timeout_ms = 100;

// Asked after each busy result of a step or a preparation: true tries again, false makes the
// busy result final.
using busy_retry_t = std::function<bool()>;

class connection_t : private boost::noncopyable {
public:
    connection_t() = default;
    ~connection_t();

    // Opens or creates the file for reading and writing, refusing a symbolic link in the path;
    // busy timeout 100 ms. Raises sqlite_error_t "Cannot open database connection: ".
    void open(const std::string& path);
    // The same with the SQLite open flags given (SQLITE_OPEN_READONLY, say).
    void open(const std::string& path, int flags);
    // Makes a running statement of this connection end soon with SQLITE_INTERRUPT; any thread,
    // while the connection stays open.
    void interrupt() noexcept;
    // Bounds each use of a statement in time (zero, the default: no bound). A use runs from
    // acquire (or from a preparation) until its release; a use still running past the limit
    // ends with SQLITE_INTERRUPT ("interrupted"), checked every few thousand steps of SQLite's
    // virtual machine. The thread that uses the connection calls it, after open.
    void set_time_limit(std::chrono::steady_clock::duration limit) noexcept;
    // Starts the clock of one use (acquire and prepare call it).
    void start_clock() noexcept;
    // While set, every use of a statement ends soon with SQLITE_INTERRUPT: the one running now
    // wherever it stands (even between two statements, where an interrupt alone would be lost)
    // and every later one. Any thread; needs set_time_limit called once (with any limit).
    void set_cancelled(bool cancelled) noexcept;
    // Closes the connection; every statement must have been finalized.
    void close() noexcept;

    sqlite3* handle() const noexcept { return db_; }
    std::string error_message() const;
    // Rows changed by the last finished change statement.
    std::int64_t changes() const noexcept;

    // Raises sqlite_error_t with the prefix and the current error message.
    [[noreturn]] void raise(const char* prefix, int code) const;

private:
    static int on_progress(void* self) noexcept;

    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::duration time_limit_{};
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> cancelled_{false};
};

class statement_t : private boost::noncopyable {
public:
    // A use of a statement: on release, on every path, the statement is unbound and reset, so
    // the next user finds it at its start.
    class scoped_t {
    public:
        explicit scoped_t(statement_t* statement) noexcept : statement_(statement) {}
        scoped_t(scoped_t&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
        scoped_t& operator=(scoped_t&&) = delete;
        ~scoped_t();

        statement_t* operator->() const noexcept { return statement_; }
        statement_t& operator*() const noexcept { return *statement_; }

    private:
        statement_t* statement_;
    };

    virtual ~statement_t();

    // Compiles the text; busy is retried (bounded). Raises "Cannot prepare statement: ".
    void prepare(const std::string& sql);
    // The same, busy retried while again() says so.
    void prepare(const std::string& sql, const busy_retry_t& again);
    bool prepared() const noexcept { return stmt_ != nullptr; }

    // Parameters count from 1; texts are copied by SQLite at once. Raise "Cannot bind
    // parameters to query: ".
    void bind(int index, std::int64_t value);
    void bind(int index, const std::string& text);

    // Columns of the current row count from 0; a NULL or empty column is the empty text.
    std::int64_t column_int64(int index) const;
    std::string column_text(int index) const;
    std::string column_blob(int index) const;
    // The SQLite fundamental type of the column (SQLITE_INTEGER, SQLITE_NULL, ...).
    int column_type(int index) const;

    scoped_t acquire() noexcept;
    std::uint32_t use_count() const noexcept { return use_count_; }

    // One step; see the derived classes for what the result means.
    virtual bool step() = 0;

    // One SQLite step, busy retried (bounded); returns the final result code.
    int step_raw();
    // The same, busy retried while again() says so.
    int step_raw(const busy_retry_t& again);

protected:
    explicit statement_t(connection_t& connection) noexcept : connection_(&connection) {}

    connection_t* connection_;
    sqlite3_stmt* stmt_ = nullptr;
    std::uint32_t use_count_ = 0;

private:
    void release() noexcept;
};

// A query: step() is false while a row is ready and true once the query is done. Raises
// "Cannot execute select statement: ".
class select_statement_t : public statement_t {
public:
    explicit select_statement_t(connection_t& connection) noexcept : statement_t(connection) {}
    bool step() override;
};

// A statement without rows (changes, transactions, pragmas, schema): step() is true when done;
// anything else, a row included, raises "Cannot execute statement: ".
class update_statement_t : public statement_t {
public:
    explicit update_statement_t(connection_t& connection) noexcept : statement_t(connection) {}
    bool step() override;
};

// Prepared queries by their text, at most `capacity`, the least recently used evicted first.
class statement_cache_t : private boost::noncopyable {
public:
    explicit statement_cache_t(std::size_t capacity) : capacity_(capacity) {}

    // The cached statement for the text, prepared on a miss; a failed preparation leaves the
    // cache as it was and raises.
    statement_t::scoped_t get(connection_t& connection, const std::string& sql);

    std::size_t size() const noexcept { return entries_.size(); }
    bool contains(const std::string& sql) const { return entries_.count(sql) != 0; }
    // The texts, most recently used first.
    const std::list<std::string>& recency() const noexcept { return recency_; }
    void clear() noexcept;

private:
    struct entry_t {
        std::unique_ptr<select_statement_t> statement;
        std::list<std::string>::iterator position;
    };

    std::size_t capacity_;
    std::list<std::string> recency_;
    std::unordered_map<std::string, entry_t> entries_;
};

} // namespace ov::sqlite
