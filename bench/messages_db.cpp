// The server messages database on 100k rows, each beside the same SQL through the SQLite C
// interface in the same run: a page of 50 (newest first, continued from the middle), a burst
// of 10k inserted messages, the retention deletion, and the filter-statement cache (a hit
// against a miss). The ratios are printed at the end, and sqlite3's own `.timer on` figure for
// the page query.
#include <ov/messages/server_messages_db.hpp>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

namespace fs = boost::filesystem;

namespace {

constexpr int rows = 100000;
constexpr int burst = 10000;
// insert_rows gives the refill the timestamps 0 to (expired - 1) / 3, here 0 to 333. They must
// stay below the cut-off 1000 of the retention passes, so this can grow to 3000 at the most: row
// 2999 gets 999, but row 3000 would get 1000 and survive the pass.
constexpr int expired = 1000; // rows older than the cut-off in each retention pass

// Owns the temporary directory that holds every database file of the run. The random part of the
// name keeps parallel runs apart.
struct bench_dir_t {
    fs::path path = fs::temp_directory_path() / fs::unique_path("messages-bench-%%%%-%%%%");
    bench_dir_t() { fs::create_directories(path); }
    ~bench_dir_t()
    {
        // The error code overload keeps a failed removal from throwing out of a destructor, which
        // would end the program.
        boost::system::error_code ec;
        fs::remove_all(path, ec);
    }
};

bench_dir_t& dir()
{
    // Made at the first call and destroyed after main returns, so the files stay usable for the
    // whole run, print_sqlite3_timer included.
    static bench_dir_t d;
    return d;
}

// For statements that return no rows of interest. A failure ends the process, since timings from a
// half-built database would mean nothing.
void exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::cerr << "sqlite: " << (error ? error : "?") << "\n";
        sqlite3_free(error);
        std::abort();
    }
}

// OR IGNORE drops a row that breaks a uniqueness constraint without reporting it, so callers
// choose prefixes that keep uuids distinct within one file.
const char* insert_sql = "INSERT OR IGNORE INTO messages (uuid, server, subject, body, type, timestamp, station_id, "
                         "station_name, station_ip, is_read) VALUES (?,?,?,?,?,?,?,?,?,?);";

// Writes rows first to first + count - 1 through one prepared statement in one transaction, so
// there is one commit for all of them instead of one per row. The messages table must exist
// already.
void insert_rows(sqlite3* db, const std::string& prefix, int first, int count, int timestamp_base)
{
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, insert_sql, -1, &s, nullptr);
    exec(db, "BEGIN;");
    for (int i = first; i < first + count; ++i) {
        // The offset of 1000000 keeps the number at seven digits, so uuids with the same prefix
        // sort as text in the order of i: u1000009 comes before u1000010.
        const std::string uuid = prefix + std::to_string(1000000 + i);
        // SQLite takes its own copy here because uuid dies at the end of the pass while still
        // bound. The literals below live for the whole program and need no copy.
        sqlite3_bind_text(s, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, "server.example", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, "Station is waiting for approval", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 4, "GEN.StationID=abc\nGEN.StationName=alpha", -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 5, 4);
        // Three neighbours share a timestamp, so the time alone does not order the rows and paging
        // needs the uuid to break ties. For the full file, with base 1000, the values run from
        // 1000 to 34333.
        sqlite3_bind_int64(s, 6, timestamp_base + i / 3);
        sqlite3_bind_text(s, 7, "abc", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 8, "alpha", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 9, "192.0.2.1", -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 10, i % 2);
        sqlite3_step(s);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(s);
    }
    exec(db, "COMMIT;");
    sqlite3_finalize(s);
}

// A file with the table and 100k rows, made once.
std::string full_file()
{
    // The first caller pays for building the file. The benchmarks call this before their timed
    // loops, so the cost stays out of the results.
    static std::string path = [] {
        const std::string p = (dir().path / "full.db").string();
        sqlite3* db = nullptr;
        sqlite3_open(p.c_str(), &db);
        exec(db, ov_server_messages_db_t::create_table_sql);
        insert_rows(db, "u", 0, rows, 1000);
        sqlite3_close(db);
        return p;
    }();
    return path;
}

// Turns the database's notifications into counts that the benchmarks wait on. The counts are plain
// ints, so the callbacks have to run on the thread that drives the io_context.
struct counter_t : ov_server_messages_db_t::delegate_t {
    int inserted = 0, removed = 0, errors = 0;
    void on_inserted(const ov_server_messages_db_t::notifications_t& n) override { inserted += n.size(); }
    void on_removed(const ov_server_messages_db_t::strings_t& u) override { removed += u.size(); }
    void on_marked_as_read(const ov_server_messages_db_t::strings_t&) override {}
    void on_removed_all() override {}
    void on_marked_as_read_all() override {}
    void on_database_error(const std::exception_ptr&) override { ++errors; }
    void on_trimmed(const ov_server_messages_db_t::strings_t& u, std::size_t dropped) override
    {
        // Rows counted in dropped are added to those listed by uuid, so the total covers both: 50
        // uuids with dropped at 950 add 1000.
        removed += u.size() + static_cast<int>(dropped);
    }
};

// One definition of the order for the worker, the C interface and the sqlite3 shell, so that all
// three run the same page query.
ov_server_messages_db_t::sorting_t newest_first()
{
    ov_server_messages_db_t::sorting_t sorting;
    auto* k = sorting.Add();
    k->set_field(ov::NotificationSorting::SORT_TIMESTAMP);
    k->set_order(ov::NotificationSorting::SORT_DESCENDING);
    return sorting;
}

// The message after which the page continues. Its uuid and timestamp must match what insert_rows
// stored for i = 50000: u1050000 and 1000 + 50000 / 3 = 17666. Changing either formula means
// changing both places. The burst benchmark also uses it as a template.
ov::Notification middle_row()
{
    ov::Notification n;
    n.set_uuid("u" + std::to_string(1000000 + rows / 2));
    n.set_server("server.example");
    n.set_subject("s");
    n.set_body("b");
    n.set_type(ov::OV_ALERT_AWAITING_APPROVAL);
    n.set_timestamp(1000 + rows / 2 / 3);
    n.set_station_id("abc");
    n.set_station_name("alpha");
    n.set_station_ip("192.0.2.1");
    n.set_is_read(false);
    return n;
}

void BM_PageThroughWorker(benchmark::State& state)
{
    boost::asio::io_context io;
    counter_t owner;
    ov_server_messages_db_t db(io, owner, full_file());
    const auto sorting = newest_first();
    const ov::Notification after = middle_row();
    for (auto _ : state) {
        // -1 means that no answer has come yet, since 0 is a possible page size. The callback
        // writes to this local by reference, so the pass must not end before it has run.
        int got = -1;
        db.load_notifications(
            {}, 50, sorting, after,
            [&](const std::exception_ptr&, ov_server_messages_db_t::notifications_t n) { got = n.size(); });
        while (got < 0) {
            // An io_context that runs out of work stops, and run_one then returns at once until
            // restart is called. Restarting on each turn lets the loop pick up a handler posted
            // later.
            io.restart();
            io.run_one();
        }
        if (got != 50)
            state.SkipWithError("short page");
    }
}

void BM_PageThroughCApi(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open(full_file().c_str(), &db);
    const auto sorting = newest_first();
    const ov::Notification after = middle_row();
    // The last argument asks for the form that continues after a given row. It takes three
    // parameters: the timestamp twice, then the uuid.
    const std::string sql = ov_server_messages_db_t::build_filter_query("*", {}, 50, &sorting, true);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    for (auto _ : state) {
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(after.timestamp()));
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(after.timestamp()));
        sqlite3_bind_text(s, 3, after.uuid().c_str(), -1, SQLITE_TRANSIENT);
        // The rows are copied into messages so that this side also pays for building the result,
        // as the delegate interface hands over notifications. The columns are read by position, so
        // the order in create_table_sql must match the indexes 0 to 9.
        google::protobuf::RepeatedPtrField<ov::Notification> page;
        while (sqlite3_step(s) == SQLITE_ROW) {
            ov::Notification* n = page.Add();
            n->set_uuid(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            n->set_server(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
            n->set_subject(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
            n->set_body(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
            n->set_type(static_cast<ov::NotificationType>(sqlite3_column_int64(s, 4)));
            n->set_timestamp(static_cast<std::uint64_t>(sqlite3_column_int64(s, 5)));
            n->set_station_id(reinterpret_cast<const char*>(sqlite3_column_text(s, 6)));
            n->set_station_name(reinterpret_cast<const char*>(sqlite3_column_text(s, 7)));
            n->set_station_ip(reinterpret_cast<const char*>(sqlite3_column_text(s, 8)));
            n->set_is_read(sqlite3_column_int64(s, 9) != 0);
        }
        sqlite3_reset(s);
        if (page.size() != 50)
            state.SkipWithError("short page");
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
}

std::string fresh_file(const char* name)
{
    const fs::path p = dir().path / name;
    fs::remove(p);
    // A rollback journal left beside a new database of the same name could be taken for its own
    // and replayed into it. Removing a file that is not there is no error.
    fs::remove(p.string() + "-journal");
    return p.string();
}

void BM_BurstThroughWorker(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        boost::asio::io_context io;
        // Declared before db, as io is, because the database refers to both and has to go first.
        counter_t owner;
        auto db = std::make_unique<ov_server_messages_db_t>(io, owner, fresh_file("burst.db"));
        ov::Notification n = middle_row();
        state.ResumeTiming();
        for (int i = 0; i < burst; ++i) {
            // Each message needs its own uuid, as the loop below waits until 10000 insertions have
            // been reported.
            n.set_uuid("b" + std::to_string(i));
            db->insert(n);
        }
        while (owner.inserted < burst) {
            io.restart();
            io.run_one();
        }
        state.PauseTiming();
        // Closes the database outside the timed part, and before the next pass deletes its file.
        db.reset();
        state.ResumeTiming();
    }
}

void BM_BurstThroughCApi(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3* db = nullptr;
        sqlite3_open(fresh_file("burst-c.db").c_str(), &db);
        exec(db, ov_server_messages_db_t::create_table_sql);
        state.ResumeTiming();
        // The timed part covers preparing the statement, the transaction and its commit.
        insert_rows(db, "b", 0, burst, 0);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

// A copy of the full file per benchmark, so the deletions do not touch the shared one.
std::string copy_of_full(const char* name)
{
    const fs::path p = dir().path / name;
    fs::copy_file(full_file(), p, fs::copy_options::overwrite_existing);
    return p.string();
}

// Puts back the rows that the pass removed: the oldest ones get fresh old timestamps.
void refill_expired(const std::string& path, int round)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The round number in the prefix makes the uuids new in each pass. Base 0 gives timestamps 0
    // to 333, while the rows of the full file start at 1000, so a cut-off of 1000 separates the
    // two groups exactly.
    insert_rows(db, "r" + std::to_string(round) + "-", 0, expired, 0);
    sqlite3_close(db);
}

void BM_RetentionThroughWorker(benchmark::State& state)
{
    const std::string path = copy_of_full("retention.db");
    boost::asio::io_context io;
    counter_t owner;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        refill_expired(path, ++round);
        auto db = std::make_unique<ov_server_messages_db_t>(io, owner, path);
        // The count must start from zero before the deletion is asked for, or the rows of the
        // previous round would end the wait at once.
        owner.removed = 0;
        state.ResumeTiming();
        db->remove_before(1000);
        while (owner.removed < expired) {
            io.restart();
            io.run_one();
        }
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}

void BM_RetentionThroughCApi(benchmark::State& state)
{
    const std::string path = copy_of_full("retention-c.db");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        refill_expired(path, ++round);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* select = nullptr;
        sqlite3_stmt* remove = nullptr;
        sqlite3_prepare_v2(db, "SELECT uuid FROM messages WHERE timestamp < ?;", -1, &select, nullptr);
        sqlite3_prepare_v2(db, "DELETE FROM messages WHERE timestamp < ?;", -1, &remove, nullptr);
        state.ResumeTiming();
        // Reading the uuids and deleting share one transaction, so no other connection can change
        // the rows in between and the list names exactly what is deleted.
        exec(db, "BEGIN TRANSACTION;");
        sqlite3_bind_int64(select, 1, 1000);
        google::protobuf::RepeatedPtrField<std::string> uuids;
        while (sqlite3_step(select) == SQLITE_ROW)
            uuids.Add(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        sqlite3_bind_int64(remove, 1, 1000);
        sqlite3_step(remove);
        exec(db, "COMMIT TRANSACTION;");
        state.PauseTiming();
        if (uuids.size() != expired)
            state.SkipWithError("wrong count");
        // Both statements must be finalized first, as sqlite3_close refuses to close a connection
        // that still has some.
        sqlite3_finalize(select);
        sqlite3_finalize(remove);
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

// The cache on a filtered query that stops after 50 rows, so that preparing shows: the same
// text (a hit), or a text not seen among the last 64 (a miss, prepared again).
void cache_round(benchmark::State& state, bool hit)
{
    ov::sqlite::connection_t connection;
    connection.open(full_file());
    ov::sqlite::statement_cache_t cache(ov_server_messages_db_t::filter_cache_capacity);
    int n = 0;
    for (auto _ : state) {
        ov::NotificationFilter filter;
        // A miss cycles through 0 to 999, so a text returns only after 999 others, far more than
        // the cache keeps. Each of these bounds lies below the smallest stored timestamp, 1000, so
        // no row is excluded and both variants read 50 rows; what differs is the preparing.
        filter.set_from_timestamp(hit ? 0 : static_cast<std::uint64_t>(n++ % 1000));
        auto use = cache.get(connection, ov_server_messages_db_t::build_filter_query("*", filter, 50, nullptr, false));
        int count = 0;
        // step returns true once the rows are used up, so the loop counts the rows before that.
        while (!use->step())
            ++count;
        benchmark::DoNotOptimize(count);
    }
}

void BM_FilterCacheHit(benchmark::State& state) { cache_round(state, true); }
void BM_FilterCacheMiss(benchmark::State& state) { cache_round(state, false); }

BENCHMARK(BM_PageThroughWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageThroughCApi)->Unit(benchmark::kMicrosecond);
// A fixed count keeps the library from repeating these slow runs to find its own. It also becomes
// part of the reported name, as in "/iterations:5", which the pairs in main must spell the same
// way or their ratio is not printed.
BENCHMARK(BM_BurstThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BurstThroughCApi)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RetentionThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RetentionThroughCApi)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FilterCacheHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterCacheMiss)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration for the ratios.
class ratio_reporter_t : public benchmark::ConsoleReporter {
public:
    // Aggregates and failed runs are left out, and a repeated run replaces the earlier one. Real
    // time also covers work done off the calling thread. The value is scaled to the benchmark's
    // own unit, so both sides of a ratio must be registered with the same unit.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void print_sqlite3_timer()
{
    const auto sorting = newest_first();
    const ov::Notification after = middle_row();
    const std::string sql = ov_server_messages_db_t::build_filter_query("*", {}, 50, &sorting, true);
    // Feeds the shell one line per printf argument. The uuid keeps its single quotes inside double
    // ones, so that sqlite3 reads it as a text literal. The SQL itself stands in single quotes and
    // must therefore contain none.
    const std::string command = "printf '%s\\n' '.timer on' '.parameter set ?1 " + std::to_string(after.timestamp()) +
        "' '.parameter set ?2 " + std::to_string(after.timestamp()) + "' \".parameter set ?3 \\\"'" + after.uuid() +
        "'\\\"\" '" + sql + "' | sqlite3 -batch '" + full_file() + "' | grep '^Run Time'";
    // Flushed because the child process writes to the same output directly, and its line could
    // otherwise come before this label.
    std::cout << "sqlite3 .timer on, the same page query: " << std::flush;
    // The status of a pipeline is that of its last command, so grep finding no "Run Time" line
    // counts as failure, which covers a missing sqlite3.
    if (std::system(command.c_str()) != 0)
        std::cout << "(sqlite3 not available)\n";
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    ratio_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_PageThroughWorker", "BM_PageThroughCApi"},
        {"BM_BurstThroughWorker/iterations:5", "BM_BurstThroughCApi/iterations:5"},
        {"BM_RetentionThroughWorker/iterations:10", "BM_RetentionThroughCApi/iterations:10"},
        {"BM_FilterCacheMiss", "BM_FilterCacheHit"},
    };
    // The second name is the divisor: 300 against 100 prints 3.00. A pair is skipped when a filter
    // or an error left either side without a time.
    for (const auto& [ours, base] : pairs) {
        const auto a = reporter.times.find(ours);
        const auto b = reporter.times.find(base);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("ratio %s / %s: %.2f\n", ours, base, a->second / b->second);
    }
    print_sqlite3_timer();
    benchmark::Shutdown();
    return 0;
}
