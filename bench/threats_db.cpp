// The threats database reader fetching a threat by the id of one of its history events, on a
// database of 1 M history rows (250k threats of four events each), beside the same statements
// stepped straight through the SQLite C interface on the calling thread. The reader's figure
// includes its worker-thread hand-over and the post back to the event loop, so the ratio uses
// wall time.
//
// The fixture indexes history by threat, as any database of this size needs: without the index
// both sides scan the whole table for every fetch and the ratio says nothing about the reader.
#include "ratio.hpp"

#include <ov/scan/threats_db.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Both benchmarks draw history ids from 1 to history_rows and expect events_per_threat rows back
// for each fetch, so the fixture must fill the tables to exactly these counts: 250000 threats
// times 4 events gives 1000000 history rows.
constexpr std::int64_t threats = 250000;
constexpr std::int64_t events_per_threat = 4;
constexpr std::int64_t history_rows = threats * events_per_threat;

// Aborts with a message on any result but OK, DONE or ROW; the last two are what a successful
// sqlite3_step returns, so steps and plain calls can share this check. With a null handle the text
// comes from the result code alone.
void check(int rc, sqlite3* db, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        std::abort();
    }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

// Builds the database once in a directory of its own and removes it again on destruction. Members
// are initialised in declaration order, so dir has to stay ahead of path, which is made from it.
struct fixture_t {
    fs::path dir = fs::temp_directory_path() / fs::unique_path("threats-bench-%%%%-%%%%");
    std::string path = (dir / "threats.db").string();

    fixture_t()
    {
        fs::create_directories(dir);
        sqlite3* db = nullptr;
        check(sqlite3_open(path.c_str(), &db), db, "open");
        exec(db, "PRAGMA journal_mode=WAL;");
        exec(db,
             "CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, "
             "remote_ip, remote_user, remote_domain, sha256);"
             "CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, "
             "origin_pid, event, scanreport, neutralized, error_code, error_what);");
        // One transaction spans all the inserts; without it each of the 1.25 million rows would be
        // committed on its own.
        exec(db, "BEGIN;");
        sqlite3_stmt* threat = nullptr;
        sqlite3_stmt* history = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO threat VALUES (?, ?, ?, 1000, 'user', '192.0.2.7', NULL, NULL, ?);",
                                 -1, &threat, nullptr),
              db, "prepare threat");
        check(sqlite3_prepare_v2(db, "INSERT INTO history VALUES (NULL, ?, ?, 1, 4242, ?, NULL, 0, NULL, NULL);", -1,
                                 &history, nullptr),
              db, "prepare history");
        // Bound with SQLITE_STATIC, so SQLite keeps only the pointers: both strings must stay
        // alive and unchanged while the insert statement is stepped.
        const std::string sha1(20, '\xa1'); // digests are stored as blobs
        const std::string sha256(32, '\xb2');
        // A reset keeps the bindings but makes the statement ready to be bound and stepped again;
        // binding without it would be refused.
        for (std::int64_t id = 1; id <= threats; ++id) {
            sqlite3_bind_int64(threat, 1, id);
            sqlite3_bind_int64(threat, 2, 1700000000 + id);
            sqlite3_bind_blob(threat, 3, sha1.data(), static_cast<int>(sha1.size()), SQLITE_STATIC);
            sqlite3_bind_blob(threat, 4, sha256.data(), static_cast<int>(sha256.size()), SQLITE_STATIC);
            check(sqlite3_step(threat), db, "insert threat");
            sqlite3_reset(threat);
        }
        // Events of different threats interleave, as they arrive over time.
        for (std::int64_t event = 0; event < events_per_threat; ++event)
            for (std::int64_t id = 1; id <= threats; ++id) {
                // history_id is inserted as NULL, so SQLite numbers the rows from 1 in insertion
                // order, without gaps. Threat 5 in the third round (event 2) becomes row 2 *
                // 250000 + 5 = 500005, with moment 1700000007 and event 3. A random id within the
                // range therefore finds a row every time.
                sqlite3_bind_int64(history, 1, id);
                sqlite3_bind_int64(history, 2, 1700000000 + id + event);
                sqlite3_bind_int64(history, 3, event + 1);
                check(sqlite3_step(history), db, "insert history");
                sqlite3_reset(history);
            }
        sqlite3_finalize(threat);
        sqlite3_finalize(history);
        exec(db, "COMMIT;");
        // Created after the rows are in, so the index is built in one pass instead of being
        // updated by each insert.
        exec(db, "CREATE INDEX history_threat ON history (threat_id);");
        sqlite3_close(db);
    }
    // Removes the whole directory, which also takes any journal files SQLite left beside the
    // database. The error_code overload reports failure without throwing out of the destructor.
    ~fixture_t()
    {
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and shared by both benchmarks, so they read the same file and the
// filling happens ahead of their timed loops. It is destroyed at program exit.
fixture_t& fixture()
{
    static fixture_t f;
    return f;
}

void BM_ReaderByHistoryId(benchmark::State& state)
{
    const std::string& path = fixture().path;
    boost::asio::io_context io;
    // The reader's answers are posted from its worker: keep the loop waiting for them.
    auto work = boost::asio::make_work_guard(io);
    // Declared before the reader because its callback writes here by reference; run_one is
    // repeated until the callback has run, as a handler that ran need not be this one.
    bool opened = false;
    ov_quarrox_threats_db_t reader(io, path, [&](std::exception_ptr error) {
        if (error)
            std::abort();
        opened = true;
    });
    while (!opened)
        io.run_one();
    // The same fixed seed as in the SQLite benchmark, so both sides fetch the same sequence of
    // ids.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> pick(1, history_rows);
    std::size_t events = 0;
    for (auto _ : state) {
        // One request is in flight at a time. The callback refers to this local, so the iteration
        // must not end before it has run.
        bool done = false;
        reader.post_request(ov_quarrox_threats_db_t::by_history_id, pick(random),
                            [&](std::exception_ptr error, const ov_threat_t& threat) {
                                if (error)
                                    std::abort();
                                events += threat.history.size();
                                done = true;
                            });
        while (!done)
            io.run_one();
    }
    if (events != static_cast<std::size_t>(state.iterations() * events_per_threat))
        state.SkipWithError("a threat came back without its four events");
}

// The same statements on one read-only connection, stepped on this thread, columns read alike.
void BM_SqliteByHistoryId(benchmark::State& state)
{
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(fixture().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    sqlite3_stmt* by_history = nullptr;
    sqlite3_stmt* history = nullptr;
    sqlite3_stmt* by_id = nullptr;
    // Both tables are matched on their primary keys, so an event id yields at most one row and a
    // single step is enough.
    check(sqlite3_prepare_v2(db,
                             "SELECT t.threat_id, t.moment, t.sha1, t.owner_uid, t.owner_user, t.remote_ip, "
                             "t.remote_user, t.remote_domain, t.sha256 FROM threat t, history h WHERE h.history_id "
                             "= ? AND t.threat_id = h.threat_id ;",
                             -1, &by_history, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "SELECT moment, origin, origin_pid, event, scanreport, neutralized, error_code, "
                             "error_what FROM history WHERE threat_id = ? ORDER BY history_id ;",
                             -1, &history, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "SELECT moment, sha1, owner_uid, owner_user, remote_ip, remote_user, remote_domain, "
                             "sha256 FROM threat WHERE threat_id = ? ;",
                             -1, &by_id, nullptr),
          db, "prepare");
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> pick(1, history_rows);
    std::size_t events = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(by_history, 1, pick(random));
        if (sqlite3_step(by_history) != SQLITE_ROW)
            std::abort();
        // Taken before the reset below, after which the row's columns can no longer be read.
        const std::int64_t threat_id = sqlite3_column_int64(by_history, 0);
        for (int column = 1; column < 9; ++column)
            benchmark::DoNotOptimize(sqlite3_column_blob(by_history, column));
        sqlite3_reset(by_history);
        sqlite3_bind_int64(history, 1, threat_id);
        // Four rows are expected per threat; an error ends the loop just as the last row does, and
        // then shows up as a wrong total in the check after the timing loop.
        while (sqlite3_step(history) == SQLITE_ROW) {
            for (int column = 0; column < 8; ++column)
                benchmark::DoNotOptimize(sqlite3_column_blob(history, column));
            ++events;
        }
        sqlite3_reset(history);
    }
    // Statements go before the connection, since sqlite3_close refuses to close one that still has
    // unfinalized statements.
    sqlite3_finalize(by_history);
    sqlite3_finalize(history);
    sqlite3_finalize(by_id);
    sqlite3_close(db);
    if (events != static_cast<std::size_t>(state.iterations() * events_per_threat))
        state.SkipWithError("a threat came back without its four events");
}

} // namespace

// Real time, because the reader works on its own thread, whose work the CPU time of the calling
// thread would leave out.
BENCHMARK(BM_ReaderByHistoryId)->UseRealTime();
BENCHMARK(BM_SqliteByHistoryId)->UseRealTime();
BENCH_RATIO_WALL(BM_ReaderByHistoryId, BM_SqliteByHistoryId);
BENCH_RATIO_MAIN()
