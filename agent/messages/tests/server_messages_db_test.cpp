// The messages database: its SQL against the sqlite3 program, the query builder, the statement
// cache and the worker's requests.
#include "messages_test_support.hpp"

#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <ov/messages/server_messages_db.hpp>

#include <framework/error.hpp>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

using messages_test::notification;
using messages_test::run_until;
using messages_test::sqlite3;
using test_support::temp_dir_t;
namespace fs = boost::filesystem;

namespace {

using strings_t = ov_server_messages_db_t::strings_t;
using notifications_t = ov_server_messages_db_t::notifications_t;

std::vector<std::string> list(const strings_t& s) { return {s.begin(), s.end()}; }

std::vector<std::string> uuids_of(const notifications_t& n)
{
    std::vector<std::string> out;
    for (const auto& x : n)
        out.push_back(x.uuid());
    return out;
}

// Records what the worker reports to its owner.
struct recorder_t : ov_server_messages_db_t::delegate_t {
    std::vector<std::vector<std::string>> inserted, removed, marked;
    int removed_all = 0, marked_all = 0;
    std::vector<std::string> errors;
    std::vector<std::string> trimmed;
    std::size_t dropped = 0;

    void on_inserted(const notifications_t& n) override { inserted.push_back(uuids_of(n)); }
    void on_removed(const strings_t& u) override { removed.push_back(list(u)); }
    void on_marked_as_read(const strings_t& u) override { marked.push_back(list(u)); }
    void on_removed_all() override { ++removed_all; }
    void on_marked_as_read_all() override { ++marked_all; }
    void on_trimmed(const strings_t& u, std::size_t d) override
    {
        trimmed.insert(trimmed.end(), u.begin(), u.end());
        dropped += d;
    }
    void on_database_error(const std::exception_ptr& e) override
    {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            errors.push_back(x.what());
        }
    }
};

struct MessagesDb : ::testing::Test {
    temp_dir_t dir{"messages"};
    std::string file = dir.file("srv_messages.db");
    boost::asio::io_context io;
    recorder_t owner;
    std::unique_ptr<ov_server_messages_db_t> db = std::make_unique<ov_server_messages_db_t>(io, owner, file);

    // Loads on the worker and waits for the answer.
    strings_t load(void (ov_server_messages_db_t::*what)(ov_server_messages_db_t::strings_callback_t,
                                                         ov_server_messages_db_t::lane_t))
    {
        bool done = false;
        strings_t result;
        (db.get()->*what)(
            [&](const std::exception_ptr&, strings_t r) {
                result = std::move(r);
                done = true;
            },
            ov_server_messages_db_t::own_lane);
        EXPECT_TRUE(run_until(io, [&] { return done; }));
        return result;
    }

    notifications_t page(const ov_server_messages_db_t::sorting_t& sorting, std::uint64_t limit,
                         std::optional<ov::Notification> after, std::exception_ptr* error = nullptr)
    {
        bool done = false;
        notifications_t result;
        db->load_notifications({}, limit, sorting, std::move(after),
                               [&](const std::exception_ptr& e, notifications_t r) {
                                   if (error)
                                       *error = e;
                                   result = std::move(r);
                                   done = true;
                               });
        EXPECT_TRUE(run_until(io, [&] { return done; }));
        return result;
    }

    void settle()
    {
        run_until(
            io, [] { return false; }, std::chrono::milliseconds(100));
    }
};

ov::NotificationSorting key(ov::NotificationSorting::Field field, ov::NotificationSorting::Order order)
{
    ov::NotificationSorting k;
    k.set_field(field);
    k.set_order(order);
    return k;
}

} // namespace

TEST(MessagesQuery, BuilderTexts)
{
    using S = ov::NotificationSorting;
    ov_server_messages_db_t::sorting_t none, ts_desc, server_ts;
    *ts_desc.Add() = key(S::SORT_TIMESTAMP, S::SORT_DESCENDING);
    *server_ts.Add() = key(S::SORT_SERVER, S::SORT_ASCENDING);
    *server_ts.Add() = key(S::SORT_TIMESTAMP, S::SORT_DESCENDING);
    ov::NotificationFilter empty, three, full;
    for (const char* s : {"a", "b", "c"})
        three.add_servers(s);
    full.add_servers("a");
    full.add_stations("x");
    full.add_stations("y");
    full.add_types(ov::OV_ALERT_INFECTION);
    full.set_from_timestamp(10);
    full.set_to_timestamp(20);
    struct case_t {
        const char* columns;
        const ov::NotificationFilter* filter;
        std::uint64_t limit;
        const ov_server_messages_db_t::sorting_t* sorting;
        bool after;
        std::string sql;
    } cases[] = {
        {"uuid", &empty, 0, nullptr, false, "SELECT uuid FROM messages ;"},
        {"uuid", &three, 0, nullptr, false, "SELECT uuid FROM messages WHERE server in (?, ?, ?) ;"},
        {"*", &empty, 20, &ts_desc, true,
         "SELECT * FROM messages WHERE ( ( timestamp < ? ) OR ( timestamp = ? AND uuid > ? )) ORDER BY timestamp "
         "DESC , uuid ASC LIMIT 20 ;"},
        {"*", &empty, 0, &none, true, "SELECT * FROM messages WHERE ( ( uuid > ? )) ORDER BY uuid ASC ;"},
        {"*", &empty, 0, &none, false, "SELECT * FROM messages ORDER BY uuid ASC ;"},
        {"*", &empty, 0, &server_ts, true,
         "SELECT * FROM messages WHERE ( ( server > ? ) OR ( server = ? AND timestamp < ? ) OR ( server = ? AND "
         "timestamp = ? AND uuid > ? )) ORDER BY server ASC , timestamp DESC , uuid ASC ;"},
        {"*", &full, 5, &none, false,
         "SELECT * FROM messages WHERE server in (?) AND station_name in (?, ?) AND type in (?) AND timestamp >= 10 "
         "AND timestamp <= 20 ORDER BY uuid ASC LIMIT 5 ;"},
        // A limit beyond the signed range would be a real number to SQLite.
        {"*", &empty, ~std::uint64_t{0}, &none, false,
         "SELECT * FROM messages ORDER BY uuid ASC LIMIT 9223372036854775807 ;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ov_server_messages_db_t::build_filter_query(c.columns, *c.filter, c.limit, c.sorting, c.after),
                  c.sql);
}

TEST(MessagesStatementCache, EvictsTheLeastRecentlyUsed)
{
    ov::sqlite::connection_t connection;
    connection.open(":memory:");
    ov::sqlite::statement_cache_t cache(64);
    auto sql = [](int i) { return "SELECT " + std::to_string(i) + ";"; };
    for (int i = 0; i < 64; ++i)
        cache.get(connection, sql(i));
    cache.get(connection, sql(0)); // 1 is now the least recently used
    {
        auto use = cache.get(connection, sql(64));
        EXPECT_FALSE(use->step());
        EXPECT_EQ(use->column_int64(0), 64);
    }
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.contains(sql(0)));
    EXPECT_FALSE(cache.contains(sql(1)));
    EXPECT_EQ(cache.recency().front(), sql(64));
    // A text that does not compile leaves the cache as it was.
    EXPECT_THROW(cache.get(connection, "SELECT FROM;"), ov::sqlite::sqlite_error_t);
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(cache.contains(sql(2)));
}

TEST_F(MessagesDb, SchemaAndRowsWrittenElsewhere)
{
    // The table as sqlite3 sees it, and rows that sqlite3 writes read back field by field.
    const std::string schema = sqlite3(file, ".schema\n");
    // SQLite keeps the text as given, less the IF NOT EXISTS.
    std::string expected = ov_server_messages_db_t::create_table_sql;
    expected.erase(expected.find(" IF NOT EXISTS"), std::string(" IF NOT EXISTS").size());
    EXPECT_EQ(schema, expected + "\n");
    sqlite3(file,
            "INSERT INTO messages VALUES ('u1','s','subj','',99,5,NULL,'n','ip',7);\n"
            "INSERT INTO messages VALUES ('u2','s2','x','b',7,6,'i','n','ip',0);\n");
    auto rows = page({}, 0, std::nullopt);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].ShortDebugString(),
              "uuid: \"u1\" server: \"s\" subject: \"subj\" body: \"\" type: OV_ALERT_TYPE_NONE timestamp: 5 "
              "station_id: \"\" station_name: \"n\" station_ip: \"ip\" is_read: true");
    EXPECT_EQ(rows[1].type(), ov::OV_ALERT_INFECTION);
    EXPECT_FALSE(rows[1].is_read());
    EXPECT_EQ(list(load(&ov_server_messages_db_t::load_unread_uuids)), std::vector<std::string>{"u2"});
    // A reopened file keeps its rows.
    db.reset();
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file);
    EXPECT_EQ(page({}, 0, std::nullopt).size(), 2);
}

TEST_F(MessagesDb, KeysetPagingMatchesTheSqlite3Program)
{
    // 120 rows with timestamps in ties of three, inserted by sqlite3 in a scrambled order.
    std::ostringstream insert;
    insert << "BEGIN;";
    for (int i = 0; i < 120; ++i) {
        const int k = (i * 37) % 120;
        insert << "INSERT INTO messages VALUES ('u" << (1000 + k) << "','srv','s','b',35," << (k / 3)
               << ",'i','n','a',0);";
    }
    insert << "COMMIT;\n";
    sqlite3(file, insert.str());

    using S = ov::NotificationSorting;
    ov_server_messages_db_t::sorting_t sorting;
    *sorting.Add() = key(S::SORT_TIMESTAMP, S::SORT_DESCENDING);
    std::vector<std::string> ours, theirs;
    std::optional<ov::Notification> after;
    for (int pages = 0; pages < 5; ++pages) {
        // The same text and parameters through the sqlite3 program.
        const std::string sql = ov_server_messages_db_t::build_filter_query("*", {}, 50, &sorting, after.has_value());
        std::string cli = ".mode list\n";
        if (after) {
            cli += ".parameter set ?1 " + std::to_string(after->timestamp()) + "\n";
            cli += ".parameter set ?2 " + std::to_string(after->timestamp()) + "\n";
            cli += ".parameter set ?3 \"'" + after->uuid() + "'\"\n";
        }
        std::istringstream rows(sqlite3(file, cli + sql + "\n"));
        for (std::string line; std::getline(rows, line);)
            theirs.push_back(line.substr(0, line.find('|')));

        const auto got = page(sorting, 50, after);
        for (const auto& n : got)
            ours.push_back(n.uuid());
        if (got.empty())
            break;
        after = got[got.size() - 1];
    }
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(ours.size(), 120u);
    // Newest first; ties by uuid ascending.
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.begin() + 4),
              (std::vector<std::string>{"u1117", "u1118", "u1119", "u1114"}));
}

TEST_F(MessagesDb, InsertBatchesAndResentUuids)
{
    db->insert(notification("a", 1));
    db->insert(notification("b", 2));
    db->insert(notification("c", 3));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    settle();
    // One batch in arrival order when the worker was not faster; every one written once.
    std::vector<std::string> all;
    for (const auto& batch : owner.inserted)
        all.insert(all.end(), batch.begin(), batch.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c"}));
    // A resent uuid keeps its first row and is not reported again.
    owner.inserted.clear();
    ov::Notification again = notification("b", 99);
    again.set_subject("changed");
    db->insert(again);
    db->insert(notification("d", 4));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    EXPECT_EQ(owner.inserted, (std::vector<std::vector<std::string>>{{"d"}}));
    EXPECT_EQ(sqlite3(file, "SELECT subject, timestamp FROM messages WHERE uuid='b';\n"), "subject b|2\n");
    EXPECT_TRUE(owner.errors.empty());
}

TEST_F(MessagesDb, ChangesReportWhatTheyWereGiven)
{
    for (const char* u : {"a", "b", "c"})
        db->insert(notification(u, u[0] == 'a' ? 100 : 200));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    strings_t empty, ab, unknown;
    ab.Add("a");
    ab.Add("b");
    unknown.Add("zz");
    db->remove(empty);
    db->mark_as_read(empty);
    db->mark_as_read(ab);
    db->remove(unknown);
    db->remove_before(100); // nothing older: no report
    db->remove_before(150);
    db->mark_as_read_all();
    db->remove_all();
    ASSERT_TRUE(run_until(io, [&] { return owner.removed_all == 1; }));
    EXPECT_EQ(owner.marked, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(owner.removed, (std::vector<std::vector<std::string>>{{"zz"}, {"a"}}));
    EXPECT_EQ(owner.marked_all, 1);
    EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM messages;\n"), "0\n");
    EXPECT_LE(boost::filesystem::file_size(file), 3 * 4096u); // compacted
}

TEST_F(MessagesDb, FailureInTheMiddleRollsBack)
{
    for (const char* u : {"a", "b", "c"})
        db->insert(notification(u, 1));
    ASSERT_TRUE(run_until(io, [&] {
        std::size_t rows = 0;
        for (const auto& batch : owner.inserted)
            rows += batch.size();
        return rows == 3;
    }));
    // The worker may hold the file's lock a moment past its report: the shell waits for it.
    ASSERT_EQ(sqlite3(file,
                      ".timeout 5000\n"
                      "CREATE TRIGGER keep_b BEFORE DELETE ON messages WHEN old.uuid = 'b' "
                      "BEGIN SELECT RAISE(ABORT, 'kept'); END;\n"),
              "");
    strings_t abc;
    for (const char* u : {"a", "b", "c"})
        abc.Add(u);
    db->remove(abc);
    ASSERT_TRUE(run_until(io, [&] { return !owner.errors.empty(); }));
    EXPECT_EQ(owner.errors, std::vector<std::string>{"Cannot execute statement: kept"});
    EXPECT_TRUE(owner.removed.empty());
    EXPECT_EQ(sqlite3(file, "SELECT group_concat(uuid) FROM messages;\n"), "a,b,c\n");
}

TEST_F(MessagesDb, DestructionDropsQueuedRequestsButWritesPendingInserts)
{
    // Whether or not the worker took the batch before the reset, the row is written and the
    // gone owner hears nothing of it.
    for (int i = 0; i < 200; ++i)
        db->insert(notification("n" + std::to_string(i), 1));
    db->remove_all();
    db.reset();
    settle();
    EXPECT_TRUE(owner.inserted.empty());
    EXPECT_EQ(owner.removed_all, 0);
    EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM messages;\n"), "200\n");
}

namespace {

// A trigger that keeps SQLite busy for hours whenever the row `slow` is removed or marked.
const char* const slow_trigger =
    "CREATE TRIGGER slow_delete BEFORE DELETE ON messages WHEN old.uuid = 'slow' BEGIN SELECT count(*) FROM "
    "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT x FROM c); "
    "END;\n";

// Inserts the row `slow` and starts its removal, which holds the worker until it is interrupted.
void start_slow_removal(MessagesDb& t, std::uint64_t timestamp = 1)
{
    const std::size_t inserted = t.owner.inserted.size();
    t.db->insert(notification("slow", timestamp));
    ASSERT_TRUE(run_until(t.io, [&] { return t.owner.inserted.size() > inserted; }));
    sqlite3(t.file, slow_trigger);
    strings_t slow;
    slow.Add("slow");
    t.db->remove(slow);
}

std::string error_text(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

strings_t many(std::size_t count, std::size_t size = 1)
{
    strings_t uuids;
    for (std::size_t i = 0; i < count; ++i)
        uuids.Add(std::string(size, 'u'));
    return uuids;
}

} // namespace

// Shapes no table can need are refused before any text is built or anything is queued: loads
// answer EC_INVALID_ARGUMENT (later, on the loop), changes raise it.
TEST_F(MessagesDb, ShapesPastTheTableAreRefused)
{
    using S = ov::NotificationSorting;
    db->insert(notification("a", 1));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    auto keys = [](int count, bool twice) {
        ov_server_messages_db_t::sorting_t sorting;
        for (int i = 0; i < count; ++i)
            *sorting.Add() = key(S::Field(twice ? S::SORT_SERVER : 1 + i % 9), S::SORT_ASCENDING);
        return sorting;
    };
    struct case_t {
        ov_server_messages_db_t::sorting_t sorting;
        std::string error; // empty: served
    } cases[] = {
        {keys(9, false), ""},
        {keys(10, false), "A sort list longer than the fields it can name"},
        {keys(20000, false), "A sort list longer than the fields it can name"},
        {keys(2, true), "A sort list naming one field twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sorting.size());
        std::exception_ptr error;
        const auto rows = page(c.sorting, 10, notification("0", 0), &error);
        EXPECT_EQ(error ? error_text(error) : "", c.error);
        EXPECT_EQ(rows.size(), c.error.empty() ? 1 : 0);
        if (c.sorting.size() > ov_server_messages_db_t::max_sort_keys) {
            EXPECT_THROW(ov_server_messages_db_t::build_filter_query("*", {}, 10, &c.sorting, true),
                         std::invalid_argument);
        }
    }
    ov::NotificationFilter wide;
    for (int i = 0; i <= ov_server_messages_db_t::max_filter_values; ++i)
        wide.add_servers("s");
    std::exception_ptr error;
    bool done = false;
    db->load_notification_uuids(wide, [&](const std::exception_ptr& e, strings_t) {
        error = e;
        done = true;
    });
    EXPECT_FALSE(done);
    ASSERT_TRUE(run_until(io, [&] { return done; }));
    EXPECT_EQ(error_text(error), "A filter lists more values than a load may name");
    EXPECT_EQ(db->queued_requests(), 0u);

    for (const auto& uuids : {many(10001), many(1, ov_server_messages_db_t::max_uuid_size + 1)}) {
        EXPECT_THROW(db->remove(uuids), sx_proto_exception_t);
        EXPECT_THROW(db->mark_as_read(uuids), sx_proto_exception_t);
    }
    EXPECT_EQ(db->queued_requests(), 0u);
    EXPECT_TRUE(owner.errors.empty());
}

// A statement past its time ends as interrupted and frees the worker for the next request.
TEST_F(MessagesDb, AStatementPastItsTimeIsInterrupted)
{
    db.reset();
    ov_server_messages_db_t::limits_t limits;
    limits.statement_time = std::chrono::milliseconds(100);
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file, limits);
    ASSERT_NO_FATAL_FAILURE(start_slow_removal(*this));
    ASSERT_TRUE(run_until(
        io, [&] { return !owner.errors.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(owner.errors, std::vector<std::string>{"Cannot execute statement: interrupted"});
    EXPECT_EQ(list(load(&ov_server_messages_db_t::load_unread_uuids)), std::vector<std::string>{"slow"});
}

// Stopping the worker interrupts a client's request at once and still writes the messages
// received; the queued requests are dropped.
TEST_F(MessagesDb, StopInterruptsAClientsRequestAndKeepsWhatWasReceived)
{
    ASSERT_NO_FATAL_FAILURE(start_slow_removal(*this));
    db->remove_all();
    for (const char* u : {"r1", "r2", "r3"})
        db->insert(notification(u, 2));
    // The default statement time is far longer than this test may take.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopped = std::async(std::launch::async, [&] { db.reset(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop waits for SQL";
    EXPECT_EQ(sqlite3(file, "SELECT group_concat(uuid) FROM (SELECT uuid FROM messages ORDER BY uuid);\n"),
              "r1,r2,r3,slow\n");
}

// The table keeps the latest arrived within its count and bytes, the earliest going first.
TEST_F(MessagesDb, KeepsTheLatestArrivedWithinTheBounds)
{
    db.reset();
    ov_server_messages_db_t::limits_t limits;
    limits.messages = 5;
    limits.store_bytes = 400 * 1024;
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file, limits);
    // Arrival order differs from the stamps.
    for (int i = 0; i < 8; ++i) {
        db->insert(notification("m" + std::to_string(i), 100 - i));
        ASSERT_TRUE(run_until(io, [&] { return owner.inserted.size() == std::size_t(i) + 1; }));
    }
    ASSERT_TRUE(run_until(io, [&] { return owner.trimmed.size() == 3; }));
    EXPECT_EQ(owner.trimmed, (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(sqlite3(file, "SELECT group_concat(uuid) FROM (SELECT uuid FROM messages ORDER BY uuid);\n"),
              "m3,m4,m5,m6,m7\n");
    // A burst faster than the worker: what waits for it is bounded the same way.
    for (int i = 0; i < 8; ++i)
        db->insert(notification("p" + std::to_string(i), 1));
    ASSERT_TRUE(run_until(io, [&] { return owner.trimmed.size() + owner.dropped == 3 + 8; }));
    EXPECT_EQ(sqlite3(file, "SELECT group_concat(uuid) FROM (SELECT uuid FROM messages ORDER BY uuid);\n"),
              "p3,p4,p5,p6,p7\n");
    // Large ones: the pages in use stay near the byte bound.
    // Each is written (and reported) before the next, and before sqlite3 reads the file.
    for (int i = 0; i < 12; ++i) {
        auto n = notification("big" + std::to_string(i), 1);
        n.set_body(std::string(64 * 1024, 'b'));
        const std::size_t written = owner.inserted.size();
        db->insert(n);
        ASSERT_TRUE(run_until(io, [&] { return owner.inserted.size() == written + 1; }));
    }
    const std::string used = sqlite3(file,
                                     "SELECT (page_count - freelist_count) * page_size, count(*) FROM "
                                     "pragma_page_count, pragma_freelist_count, pragma_page_size, messages;\n");
    EXPECT_LE(std::stoll(used), 400 * 1024 + 2 * 70 * 1024) << used;
    EXPECT_EQ(sqlite3(file, "SELECT uuid FROM messages ORDER BY rowid DESC LIMIT 1;\n"), "big11\n");
    EXPECT_TRUE(owner.errors.empty());
}

// A burst of remove-all compacts the file once; mark-all leaves rows already read alone. The file
// is not written at all by the repeats.
TEST_F(MessagesDb, RepeatedAllChangesWriteNothing)
{
    for (const char* u : {"a", "b"})
        db->insert(notification(u, 1));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    auto modified = [&] {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    db->mark_as_read_all();
    ASSERT_TRUE(run_until(io, [&] { return owner.marked_all == 1; }));
    std::string before = modified();
    for (int i = 0; i < 20; ++i)
        db->mark_as_read_all();
    ASSERT_TRUE(run_until(io, [&] { return owner.marked_all == 21; }));
    EXPECT_EQ(modified(), before);
    db->remove_all();
    ASSERT_TRUE(run_until(io, [&] { return owner.removed_all == 1; }));
    before = modified();
    for (int i = 0; i < 20; ++i)
        db->remove_all();
    ASSERT_TRUE(run_until(io, [&] { return owner.removed_all == 21; }));
    EXPECT_EQ(modified(), before);
    EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM messages;\n"), "0\n");
}

// The worker's queue is bounded in count and bytes: a load past it is answered
// EC_LIMIT_REACHED, a change past it raises; a flush of received messages always finds room.
TEST_F(MessagesDb, TheQueueIsBounded)
{
    db.reset();
    ov_server_messages_db_t::limits_t limits;
    limits.queued_requests = 3;
    limits.queued_bytes = 64 * 1024;
    limits.statement_time = std::chrono::minutes(10); // the slow request holds the worker throughout
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file, limits);
    ASSERT_NO_FATAL_FAILURE(start_slow_removal(*this));
    ASSERT_TRUE(run_until(io, [&] { return db->queued_requests() == 0; })); // the worker holds it
    const ov_server_messages_db_t::lane_t user = 60001;
    db->mark_as_read_all({}, user);
    EXPECT_THROW(db->remove(many(2000, 40), {}, user), sx_proto_exception_t); // past the bytes
    db->mark_as_read_all({}, user);
    db->mark_as_read_all({}, user);
    EXPECT_THROW(db->mark_as_read_all({}, user), sx_proto_exception_t); // past the count
    std::exception_ptr error;
    bool done = false;
    db->load_servers(
        [&](const std::exception_ptr& e, strings_t) {
            error = e;
            done = true;
        },
        user);
    db->insert(notification("received", 2));
    EXPECT_EQ(db->queued_requests(), 4u);
    ASSERT_TRUE(run_until(io, [&] { return done; }));
    EXPECT_EQ(error_text(error), "The messages database has too many requests waiting");
    db.reset();
    EXPECT_EQ(sqlite3(file, "SELECT count(*) FROM messages WHERE uuid = 'received';\n"), "1\n");
}

// The worker serves the lanes in turn: a lane's backlog adds one request to another lane's wait;
// root's lane has room when the others fill the shared bounds, and takes every other turn.
TEST_F(MessagesDb, LanesAreServedInTurn)
{
    db.reset();
    ov_server_messages_db_t::limits_t limits;
    limits.queued_requests = 6;
    limits.lane_requests = 5;
    limits.statement_time = std::chrono::seconds(1); // the slow request holds the worker a while
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file, limits);
    ASSERT_NO_FATAL_FAILURE(start_slow_removal(*this));
    ASSERT_TRUE(run_until(io, [&] { return db->queued_requests() == 0; })); // the worker holds it
    std::vector<std::string> answered;
    auto ask = [&](const std::string& who, ov_server_messages_db_t::lane_t lane) {
        db->load_servers([&answered, who](const std::exception_ptr& e,
                                          strings_t) { answered.push_back(e ? who + " refused" : who); },
                         lane);
    };
    for (int i = 0; i < 5; ++i)
        ask("a", 60001);
    ask("a", 60001); // past its lane
    ask("b", 60002);
    ask("b", 60002); // past the lanes of all but root
    ask("root", 0);
    ask("root", 0);
    ASSERT_TRUE(run_until(
        io, [&] { return answered.size() == 10; }, std::chrono::seconds(30)));
    EXPECT_EQ(answered,
              (std::vector<std::string>{"a refused", "b refused", "root", "a", "root", "b", "a", "a", "a", "a"}));
}

// The agent's own lane (the server's inserts, retention passes) has a bound of its own, as
// root's has: users that fill the bound they share hold back neither, and are served in turn
// with them.
TEST_F(MessagesDb, TheAgentsOwnLaneHasABoundOfItsOwn)
{
    db.reset();
    ov_server_messages_db_t::limits_t limits;
    limits.queued_requests = 2;
    limits.lane_requests = 3;
    limits.statement_time = std::chrono::seconds(1); // the slow request holds the worker a while
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file, limits);
    db->insert(notification("expired", 1));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    ASSERT_NO_FATAL_FAILURE(start_slow_removal(*this, 1000));
    ASSERT_TRUE(run_until(io, [&] { return db->queued_requests() == 0; })); // the worker holds it
    db->mark_as_read_all({}, 60001);
    db->mark_as_read_all({}, 60002);
    EXPECT_THROW(db->mark_as_read_all({}, 60003), sx_proto_exception_t); // the users' bound is full
    db->remove_before(500);
    db->insert(notification("received", 2000));
    db->mark_as_read_all();
    EXPECT_EQ(db->queued_requests(), 5u);
    EXPECT_THROW(db->mark_as_read_all(), sx_proto_exception_t); // past the lane's own bound
    ASSERT_TRUE(run_until(io, [&] { return owner.marked_all == 3 && owner.inserted.size() == 3; }));
    EXPECT_EQ(owner.removed, std::vector<std::vector<std::string>>{{"expired"}});
    EXPECT_EQ(owner.inserted.back(), std::vector<std::string>{"received"});
    EXPECT_EQ(sqlite3(file, "SELECT group_concat(uuid) FROM (SELECT uuid FROM messages ORDER BY uuid);\n"),
              "received,slow\n");
}

// A change that fails is done all the same: its completion comes after the failure.
TEST_F(MessagesDb, AFailedChangeIsDoneToo)
{
    db->insert(notification("kept", 1));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    sqlite3(file,
            "CREATE TRIGGER no_change BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;\n"
            "CREATE TRIGGER no_delete BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;\n");
    strings_t kept;
    kept.Add("kept");
    int done = 0;
    db->remove(kept, [&] { ++done; });
    db->mark_as_read(kept, [&] { ++done; });
    db->remove_all([&] { ++done; });
    db->mark_as_read_all([&] { ++done; });
    ASSERT_TRUE(run_until(io, [&] { return done == 4; })) << done;
    EXPECT_EQ(owner.errors.size(), 4u);
    EXPECT_TRUE(owner.removed.empty());
    EXPECT_EQ(sqlite3(file, "SELECT uuid, is_read FROM messages;\n"), "kept|0\n");
}

// A load stops once its answer would pass what a client may hold, and answers EC_LIMIT_REACHED;
// below that it is served whole.
TEST_F(MessagesDb, AnswersAreBoundedInBytes)
{
    db.reset();
    ov_server_messages_db_t::limits_t limits;
    limits.answer_bytes = 64 * 1024;
    db = std::make_unique<ov_server_messages_db_t>(io, owner, file, limits);
    for (int i = 0; i < 100; ++i) {
        auto n = notification("n" + std::to_string(i), 1);
        n.set_body(std::string(1000, 'b'));
        n.set_station_name(std::string(1000, 's') + std::to_string(i));
        db->insert(n);
    }
    ASSERT_TRUE(run_until(io, [&] {
        std::size_t rows = 0;
        for (const auto& batch : owner.inserted)
            rows += batch.size();
        return rows == 100;
    }));
    std::exception_ptr error;
    EXPECT_EQ(page({}, 20, std::nullopt, &error).size(), 20);
    EXPECT_FALSE(error);
    EXPECT_TRUE(page({}, 0, std::nullopt, &error).empty());
    EXPECT_EQ(error_text(error), ov_server_messages_db_t::answer_too_large);
    bool done = false;
    db->load_stations([&](const std::exception_ptr& e, strings_t) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(run_until(io, [&] { return done; }));
    EXPECT_EQ(error_text(error), ov_server_messages_db_t::answer_too_large);
}

// A stamp from the future counts from the arrival, which the insert notes: the first retention
// pass after the retention has passed removes it.
TEST_F(MessagesDb, AFutureStampCountsFromItsInsert)
{
    const auto now = [] { return static_cast<std::uint64_t>(std::time(nullptr)); };
    db->insert(notification("future", 2114380800));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    db->insert(notification("newer", 2114380800));
    ASSERT_TRUE(run_until(io, [&] { return owner.inserted.size() == 2; }));
    db->remove_before(now() - 1, now());
    ASSERT_TRUE(run_until(io, [&] { return !owner.removed.empty(); }));
    EXPECT_EQ(owner.removed, std::vector<std::vector<std::string>>{{"future"}});
}

// Commits are durable on their own: SQLite syncs the folder after it unlinks the journal (seen
// with strace on one commit of this program).
TEST_F(MessagesDb, DISABLED_OneCommit)
{
    db->insert(notification("durable", 1));
    ASSERT_TRUE(run_until(io, [&] { return !owner.inserted.empty(); }));
}

TEST(MessagesDurability, TheFolderIsSyncedAfterTheJournalIsRemoved)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"strace"}), "strace is not installed");
    temp_dir_t out{"strace"};
    const std::string trace = out.file("trace");
    const std::string command = "strace -f -qq " + test_support::strace_child_options() +
        "-e trace=openat,unlink,fsync,fdatasync -o '" + trace + "' " + fs::read_symlink("/proc/self/exe").string() +
        " --gtest_also_run_disabled_tests --gtest_filter=MessagesDb.DISABLED_OneCommit > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    // The journal of the commit goes, then the folder that held it is opened and synced.
    auto unlinked = std::find_if(calls.begin(), calls.end(), [](const std::string& l) {
        return l.find("unlink(\"") != std::string::npos && l.find("srv_messages.db-journal\"") != std::string::npos;
    });
    ASSERT_NE(unlinked, calls.end());
    auto folder = std::find_if(unlinked, calls.end(), [](const std::string& l) {
        return l.find("openat(") != std::string::npos && l.find("O_RDONLY") != std::string::npos &&
            l.find("srv_messages") == std::string::npos;
    });
    ASSERT_NE(folder, calls.end()) << "no folder opened after the unlink";
    const std::string fd = folder->substr(folder->rfind('=') + 2);
    EXPECT_TRUE(std::any_of(folder, calls.end(), [&](const std::string& l) {
        return l.find("sync(" + fd + ")") != std::string::npos;
    })) << "the folder is not synced";
}
