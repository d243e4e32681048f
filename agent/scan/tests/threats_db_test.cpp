// The threats database reader against databases made by the sqlite3 program, with scan
// reports encoded by protoc, and compared with what sqlite3 itself reads.

#include "scan_test_support.hpp"

#include <ov/scan/threats_db.hpp>

#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <framework/error.hpp>
#include <runtime/text/format.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using test_support::run_shell;

class ThreatsDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = dir_holder_.path();
        db_ = dir_holder_.file("threats.db");
        ASSERT_TRUE(scan_test::sqlite(db_, scan_test::threats_schema));
    }

    // The hex digits of a scan report written in protobuf text form, encoded by protoc.
    static std::string encoded_report(const std::string& text)
    {
        const std::string schemas = SCAN_TEST_SCHEMAS;
        int status = -1;
        const std::string out = run_shell("printf '%s' '" + text + "' | protoc --encode=zl.ScanReport -I" + schemas +
                                              " scan_report.proto | od -An -tx1 | tr -d ' \\n'",
                                          &status);
        EXPECT_EQ(status, 0);
        return out;
    }

    std::unique_ptr<ov_quarrox_threats_db_t> open(std::chrono::milliseconds busy_limit = 30s)
    {
        opened_.reset();
        auto reader = std::make_unique<ov_quarrox_threats_db_t>(
            io_, db_, [this](std::exception_ptr e) { opened_ = e; }, busy_limit);
        run_until([&] { return opened_.has_value(); });
        return reader;
    }

    struct answer_t {
        std::exception_ptr error;
        ov_threat_t threat;
    };

    void fetch(ov_quarrox_threats_db_t& reader, std::int64_t history_id, std::optional<answer_t>& answer)
    {
        reader.post_request(ov_quarrox_threats_db_t::by_history_id, history_id,
                            [&answer](std::exception_ptr e, const ov_threat_t& t) {
                                answer = answer_t{e, t};
                            });
    }

    std::optional<answer_t> fetch_now(ov_quarrox_threats_db_t& reader, std::int64_t history_id)
    {
        std::optional<answer_t> answer;
        fetch(reader, history_id, answer);
        run_until([&] { return answer.has_value(); });
        return answer;
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io_.restart();
            io_.run_one_for(10ms);
        }
        return true;
    }

    static std::string error_text(const std::exception_ptr& e)
    {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            return x.what();
        }
    }

    boost::asio::io_context io_;
    test_support::temp_dir_t dir_holder_{"threats-db"};
    std::string dir_;
    std::string db_;
    std::optional<std::exception_ptr> opened_;
};

TEST_F(ThreatsDb, FetchedThreatMatchesSqlite)
{
    const std::string detect =
        encoded_report("object: \"/srv/x\" size: 7 virus { type: VR_KNOWN_VIRUS name: \"EICAR\" }");
    const std::string cure = encoded_report("object: \"/srv/x\" cured: true");
    ASSERT_FALSE(detect.empty());
    ASSERT_TRUE(scan_test::sqlite(
        db_,
        "INSERT INTO threat VALUES (4, 1700000000123, X'00ff10', 1000, 'alice', '2001:db8::7', 'bob', 'LAB', "
        "X'abcd');"
        "INSERT INTO history VALUES (9, 4, 30, 3, 300, 2, NULL, 1, 22, 'disk full');"
        "INSERT INTO history VALUES (5, 4, 10, 3, 100, 1, X'" +
            detect +
            "', 0, NULL, NULL);"
            "INSERT INTO history VALUES (7, 4, 20, 400, 200, 2, X'" +
            cure +
            "', 1, 0, NULL);"
            "INSERT INTO threat VALUES (5, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
            "INSERT INTO history VALUES (11, 5, 1, 3, 1, 1, NULL, NULL, NULL, NULL);"));
    auto reader = open();
    ASSERT_FALSE(*opened_);

    // By the id of the middle event: the whole history in history_id order.
    const auto answer = fetch_now(*reader, 7);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->error) << error_text(answer->error);
    const ov_threat_t& t = answer->threat;

    const auto threat_json = nlohmann::json::parse(
        run_shell("sqlite3 -json '" + db_ +
                  "' 'SELECT t.threat_id, t.moment, t.owner_uid, t.owner_user, t.remote_ip, t.remote_user, "
                  "t.remote_domain FROM threat t, history h WHERE h.history_id = 7 AND t.threat_id = h.threat_id ;'"));
    ASSERT_EQ(threat_json.size(), 1u);
    const auto& row = threat_json[0];
    EXPECT_EQ(t.moment, row["moment"].get<std::int64_t>());
    EXPECT_EQ(t.owner_uid, row["owner_uid"].get<std::uint32_t>());
    EXPECT_EQ(t.owner_user, row["owner_user"].get<std::string>());
    ASSERT_TRUE(t.remote_ip);
    EXPECT_EQ(t.remote_ip->to_string(), row["remote_ip"].get<std::string>());
    EXPECT_EQ(t.remote_user, row["remote_user"].get<std::string>());
    EXPECT_EQ(t.remote_domain, row["remote_domain"].get<std::string>());
    EXPECT_EQ(t.sha1, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(t.sha256, std::string("\xab\xcd", 2));

    const auto history_json = nlohmann::json::parse(
        run_shell("sqlite3 -json '" + db_ +
                  "' 'SELECT moment, origin, origin_pid, event, neutralized, error_code, error_what FROM history "
                  "WHERE threat_id = 4 ORDER BY history_id ;'"));
    ASSERT_EQ(t.history.size(), 3u);
    ASSERT_EQ(history_json.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& h = history_json[i];
        const auto& e = t.history[i];
        EXPECT_EQ(e.moment, h["moment"].get<std::int64_t>());
        EXPECT_EQ(e.origin, h["origin"].get<std::uint32_t>());
        EXPECT_EQ(e.origin_pid, h["origin_pid"].get<std::uint32_t>());
        EXPECT_EQ(e.event, h["event"].get<std::uint32_t>());
        EXPECT_EQ(e.neutralized, h["neutralized"].get<int>() != 0);
        if (h["error_code"].is_null()) {
            EXPECT_FALSE(e.error);
        } else {
            EXPECT_EQ(e.error, sx_make_error_code(static_cast<zl::ErrorCode>(h["error_code"].get<int>())));
        }
        EXPECT_EQ(e.error_what, h["error_what"].is_null() ? "" : h["error_what"].get<std::string>());
    }
    ASSERT_TRUE(t.history[0].report);
    EXPECT_EQ(t.history[0].report->virus(0).name(), "EICAR");
    EXPECT_EQ(t.history[0].report->size(), 7u);
    ASSERT_TRUE(t.history[1].report);
    EXPECT_TRUE(t.history[1].report->cured());
    EXPECT_FALSE(t.history[2].report);

    // NULL columns are absent.
    const auto bare = fetch_now(*reader, 11);
    ASSERT_TRUE(bare && !bare->error);
    EXPECT_FALSE(bare->threat.owner_uid);
    EXPECT_FALSE(bare->threat.remote_ip);
    EXPECT_FALSE(bare->threat.sha1);
    EXPECT_FALSE(bare->threat.history[0].neutralized);
}

// A scan report of `object` zero bytes as SQL: protobuf's field 1 header, then the bytes.
std::string zero_report_sql(std::size_t object)
{
    std::string header = "\x0a";
    for (std::size_t n = object;; n >>= 7) {
        header += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
        if (n <= 0x7f)
            break;
    }
    return "CAST(X'" + runtime::to_hex(header.data(), header.size(), false) + "' || zeroblob(" +
        std::to_string(object) + ") AS BLOB)";
}

// n times 'x' as SQL.
std::string text_sql(std::size_t n) { return "replace(hex(zeroblob(" + std::to_string(n / 2) + ")), '0', 'x')"; }

TEST_F(ThreatsDb, OneThreatIsReadWithinItsBounds)
{
    auto log = test_support::capture_log(SX_LOG_DEBUG);
    constexpr std::size_t MiB = 1 << 20;
    const std::string detect = encoded_report("object: \"/srv/x\" virus { type: VR_KNOWN_VIRUS name: \"EICAR\" }");
    auto event = [](int id, int threat, const std::string& report, const std::string& error_what = "NULL") {
        return "INSERT INTO history VALUES (" + std::to_string(id) + ", " + std::to_string(threat) + ", " +
            std::to_string(id) + ", 3, 100, 1, " + report + ", 0, NULL, " + error_what + ");";
    };
    // Threat 1, oldest first: six reports of 3 MiB (only five fit in the total, the newest),
    // one of 5 MiB (past the size of one), and the last detection with a cut error text.
    std::string sql = "INSERT INTO threat VALUES (1, 5, NULL, 0, " + text_sql(2000) + ", NULL, NULL, NULL, NULL);";
    for (int id = 1; id <= 6; ++id)
        sql += event(id, 1, zero_report_sql(3 * MiB));
    sql += event(7, 1, zero_report_sql(5 * MiB));
    sql += event(8, 1, "X'" + detect + "'", text_sql(5000));
    // Threat 2: more events than are read; threat 3: a text too long to load.
    sql += "INSERT INTO threat VALUES (2, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 4100) "
           "INSERT INTO history SELECT 100 + i, 2, i, 3, 100, 1, NULL, NULL, NULL, NULL FROM c;"
           "INSERT INTO threat VALUES (3, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);" +
        event(9000, 3, "NULL", text_sql(5 * MiB));
    ASSERT_TRUE(scan_test::sqlite(db_, sql));
    ASSERT_EQ(
        run_shell("sqlite3 '" + db_ + "' 'SELECT count(*), sum(length(scanreport)) FROM history WHERE threat_id = 1;'"),
        "8|" + std::to_string(6 * (3 * MiB + 5) + 5 * MiB + 5 + detect.size() / 2) + "\n");
    auto reader = open();

    const auto one = fetch_now(*reader, 8);
    ASSERT_TRUE(one);
    ASSERT_FALSE(one->error) << error_text(one->error);
    const ov_threat_t& t = one->threat;
    ASSERT_EQ(t.history.size(), 8u);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < t.history.size(); ++i) {
        SCOPED_TRACE(i);
        // Reports 2 to 6 and the detection; the oldest did not fit, the 5 MiB one is too large.
        EXPECT_EQ(t.history[i].report.has_value(), i >= 1 && i != 6);
        if (t.history[i].report)
            bytes += t.history[i].report->ByteSizeLong();
    }
    EXPECT_LE(bytes, ov_quarrox_threats_db_t::max_history_report_bytes);
    ASSERT_TRUE(t.history[7].report);
    EXPECT_EQ(t.history[7].report->virus(0).name(), "EICAR");
    EXPECT_EQ(t.history[7].error_what, std::string(1024, 'x'));
    EXPECT_EQ(t.owner_user, std::string(1024, 'x'));
    EXPECT_EQ(log->count("Threat read in part"), 1u) << log->text();
    EXPECT_TRUE(log->contains("(history id 8: 0 older events and 2 scan reports left out, 2 texts cut)"))
        << log->text();

    // The newest events of a long history.
    const auto two = fetch_now(*reader, 4200);
    ASSERT_TRUE(two && !two->error);
    ASSERT_EQ(two->threat.history.size(), ov_quarrox_threats_db_t::max_events);
    EXPECT_EQ(two->threat.history.front().moment, 5);
    EXPECT_EQ(two->threat.history.back().moment, 4100);
    // Counted, not logged again.
    EXPECT_EQ(log->count("Threat read in part"), 1u);

    // A text past what SQLite may load fails the fetch; the reader goes on.
    const auto three = fetch_now(*reader, 9000);
    ASSERT_TRUE(three && three->error);
    EXPECT_EQ(error_text(three->error), "Cannot execute sql statement: string or blob too big");
    const auto again = fetch_now(*reader, 8);
    ASSERT_TRUE(again && !again->error);
}

TEST_F(ThreatsDb, BadRowsFailTheFetch)
{
    ASSERT_TRUE(
        scan_test::sqlite(db_,
                          "INSERT INTO threat VALUES (1, '1700000000', NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
                          "INSERT INTO history VALUES (1, 1, 1, 3, 1, 1, NULL, NULL, NULL, NULL);"
                          "INSERT INTO threat VALUES (2, 5, NULL, NULL, NULL, 'not-an-address', NULL, NULL, NULL);"
                          "INSERT INTO history VALUES (2, 2, 1, 3, 1, 1, NULL, NULL, NULL, NULL);"
                          "INSERT INTO threat VALUES (3, 5, 'text sha1', NULL, NULL, NULL, NULL, NULL, NULL);"
                          "INSERT INTO history VALUES (3, 3, 1, 3, 1, 1, NULL, NULL, NULL, NULL);"
                          "INSERT INTO threat VALUES (4, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
                          "INSERT INTO history VALUES (4, 4, NULL, 3, 1, 1, NULL, NULL, NULL, NULL);"));
    auto reader = open();
    struct case_t {
        std::int64_t history_id;
        std::string text; // empty: any failure
    };
    for (const case_t& c : std::vector<case_t>{{1, "Invalid column type"},
                                               {2, ""},
                                               {3, "Invalid column type"},
                                               {4, "Invalid column type"},
                                               {77, "No threat found by id 77"}}) {
        SCOPED_TRACE(c.history_id);
        const auto answer = fetch_now(*reader, c.history_id);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->error);
        if (!c.text.empty()) {
            EXPECT_EQ(error_text(answer->error), c.text);
        }
    }
}

TEST_F(ThreatsDb, OpenFailureIsReported)
{
    db_ = dir_ + "/missing/threats.db";
    auto reader = open();
    ASSERT_TRUE(opened_ && *opened_);
    EXPECT_EQ(error_text(*opened_), "Cannot open database connection: unable to open database file");
}

TEST_F(ThreatsDb, LockedDatabaseDelaysTheAnswerOnly)
{
    ASSERT_TRUE(scan_test::sqlite(db_,
                                  "INSERT INTO threat VALUES (1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
                                  "INSERT INTO history VALUES (1, 1, 1, 3, 1, 1, NULL, NULL, NULL, NULL);"));
    auto reader = open();
    // The daemon holds the database for a moment, as it does while it writes. The holder waits
    // for a lock that a read (ours, or the probe's) may hold at that moment.
    auto hold = [&](const char* seconds) {
        return ::popen(("(echo '.timeout 10000'; echo 'BEGIN EXCLUSIVE;'; echo 'INSERT INTO history VALUES (NULL, 1, "
                        "1, 3, 1, 1, NULL, "
                        "NULL, NULL, NULL);'; sleep " +
                        std::string(seconds) + "; echo 'COMMIT;') | sqlite3 '" + db_ + "'")
                           .c_str(),
                       "r");
    };
    auto wait_locked = [&] {
        return run_until([&] { return !scan_test::sqlite(db_, "SELECT count(*) FROM history;"); }, 5s);
    };
    FILE* holder = hold("1");
    ASSERT_TRUE(wait_locked());
    std::optional<answer_t> answer;
    fetch(*reader, 1, answer);
    // The event loop goes on while the worker waits.
    int turns = 0;
    boost::asio::steady_timer tick(io_);
    std::function<void()> arm = [&] {
        tick.expires_after(20ms);
        tick.async_wait([&](const boost::system::error_code&) {
            ++turns;
            if (!answer)
                arm();
        });
    };
    arm();
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    ::pclose(holder);
    ASSERT_FALSE(answer->error) << error_text(answer->error);
    EXPECT_EQ(answer->threat.history.size(), 2u); // the event written under the lock
    EXPECT_GT(turns, 5);

    // A wait longer than the limit fails the request.
    auto impatient = open(300ms);
    holder = hold("1");
    ASSERT_TRUE(wait_locked());
    const auto late = fetch_now(*impatient, 1);
    ASSERT_TRUE(late && late->error);
    EXPECT_EQ(error_text(late->error), "Cannot execute sql statement: database is locked");

    // Destroying a reader that waits returns at once, and its callback never runs.
    std::optional<answer_t> dropped;
    fetch(*reader, 1, dropped);
    io_.run_for(150ms);
    const auto before = std::chrono::steady_clock::now();
    reader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    io_.restart();
    io_.run_for(50ms);
    EXPECT_FALSE(dropped);
    ::pclose(holder);
}

// The threads of this process that wait in the open of a FIFO nobody writes to.
std::size_t threads_in_fifo_open()
{
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        count += where == "wait_for_partner";
    }
    return count;
}

// A FIFO swapped in where SQLite looks for the journal holds the worker in its open, where no
// interruption reaches. It is left behind once; while it runs, a new reader waits for it before it
// opens anything (one Warning), stops at once when dropped, and fails its opening past its busy
// limit; once the FIFO lets it go, the reader that waits opens and serves.
TEST_F(ThreatsDb, OneWorkerAtMostIsStuckOnAFifo)
{
    const char* const threat = "INSERT INTO threat VALUES (1, 5, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
                               "INSERT INTO history VALUES (1, 1, 1, 3, 1, 1, NULL, NULL, NULL, NULL);";
    ASSERT_TRUE(scan_test::sqlite(db_, threat));
    const std::string other = dir_holder_.file("other.db");
    ASSERT_TRUE(scan_test::sqlite(other, std::string(scan_test::threats_schema) + threat));
    auto log = test_support::capture_log();
    auto stuck = open();
    ASSERT_TRUE(opened_ && !*opened_);
    const std::string fifo = db_ + "-journal";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<answer_t> never;
    fetch(*stuck, 1, never);
    ASSERT_TRUE(run_until([] { return threads_in_fifo_open() == 1; }, 10s));
    stuck.reset();
    const std::string left = "reader does not stop: left behind to end on its own";
    EXPECT_EQ(log->count(left), 1u);

    struct reader_t {
        std::optional<std::exception_ptr> opened;
        std::unique_ptr<ov_quarrox_threats_db_t> db;
    };
    auto start = [&](reader_t& r, std::chrono::milliseconds busy_limit) {
        r.db = std::make_unique<ov_quarrox_threats_db_t>(
            io_, other, [&r](std::exception_ptr e) { r.opened = e; }, busy_limit);
    };
    const std::string waits = "waits for the reader left behind to end before it is opened";
    reader_t dropped, waiting, impatient;
    start(dropped, 30s);
    ASSERT_TRUE(run_until([&] { return log->count(waits) == 1; }));
    // Its worker ends at once: it is not left behind (which the line below would count).
    dropped.db.reset();
    start(waiting, 30s);
    start(impatient, 50ms);
    ASSERT_TRUE(run_until([&] { return impatient.opened.has_value(); }));
    ASSERT_TRUE(*impatient.opened);
    EXPECT_EQ(error_text(*impatient.opened), "the reader left behind has not ended");
    EXPECT_FALSE(dropped.opened || waiting.opened);
    EXPECT_EQ(log->count(left), 1u);
    EXPECT_EQ(log->count("3|Quarrox threats database at "), 1u);
    EXPECT_EQ(log->count(waits), 3u);
    EXPECT_EQ(threads_in_fifo_open(), 1u);

    // A writer lets the open go; the FIFO is then gone and the worker left behind ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ::unlink(fifo.c_str());
    ::close(writer);
    ASSERT_TRUE(run_until([&] { return waiting.opened.has_value(); }));
    ASSERT_FALSE(*waiting.opened) << error_text(*waiting.opened);
    const auto answer = fetch_now(*waiting.db, 1);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->error) << error_text(answer->error);
    EXPECT_EQ(answer->threat.history.size(), 1u);
    EXPECT_EQ(threads_in_fifo_open(), 0u);
    EXPECT_FALSE(never);
}

} // namespace
