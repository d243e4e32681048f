// The messages store: its file, its failures, retention and the administrator messages.
#include "messages_test_support.hpp"
#include <test_support/captured_log.hpp>

#include <test_support/temp_dir.hpp>

#include <ov/messages/server_messages_store.hpp>

#include <framework/error.hpp>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>

#include <unistd.h>

using messages_test::notification;
using messages_test::run_until;
using messages_test::sqlite3;
using test_support::temp_dir_t;
namespace fs = boost::filesystem;

namespace {

struct MessagesStore : ::testing::Test {
    std::shared_ptr<test_support::memory_log_t> log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    std::string var_lib = dir.path();
    std::uint64_t autoremove = 0;
    bool show = true;
    boost::asio::io_context io;
    std::unique_ptr<ov_server_messages_store_t> store = std::make_unique<ov_server_messages_store_t>(
        io,
        ov_server_messages_store_links_t{[this] { return var_lib; }, [this] { return autoremove; },
                                         [this] { return show; }});
    std::vector<std::string> events;
    std::vector<std::string> added;

    void SetUp() override
    {
        store->state_changed.connect([this](bool open) { events.push_back(open ? "open" : "closed"); });
        store->database_failed.connect(
            [this](const std::exception_ptr& e) { events.push_back("failed: " + sx_exception_ptr_text(e)); });
        store->notifications_added.connect([this](const auto& n) {
            for (const auto& x : n)
                added.push_back(x.uuid());
        });
        store->notifications_removed.connect([this](const auto& u) {
            for (const auto& x : u)
                events.push_back("removed " + x);
        });
    }

    void settle_store()
    {
        run_until(
            io, [] { return false; }, std::chrono::milliseconds(100));
    }

    void touch(const std::string& name) { std::ofstream(dir.file(name)) << ""; }

    // A load's answer: the error text (empty on success) and the uuids.
    std::pair<std::string, std::vector<std::string>> unread()
    {
        bool done = false;
        std::pair<std::string, std::vector<std::string>> result;
        store->load_unread_uuids([&](const std::exception_ptr& e, ov_server_messages_store_t::strings_t u) {
            result.first = e ? sx_exception_ptr_text(e) : "";
            result.second.assign(u.begin(), u.end());
            done = true;
        });
        EXPECT_FALSE(done); // never from inside the call
        EXPECT_TRUE(run_until(io, [&] { return done; }));
        return result;
    }

    void add(const std::vector<std::string>& uuids, std::uint64_t timestamp = 100)
    {
        const std::size_t before = added.size();
        for (const auto& u : uuids)
            store->add_server_message(notification(u, timestamp));
        EXPECT_TRUE(run_until(io, [&] { return added.size() >= before + uuids.size(); }));
    }
};

} // namespace

TEST_F(MessagesStore, PicksTheGreatestNumberedFile)
{
    for (const char* name : {"srv_messages.db", "srv_messages_2.db", "srv_messages_01.db", "srv_messages_3.db.bak"})
        touch(name);
    touch("x");
    fs::rename(dir.file("x"), dir.file("srv_messages_10.db"));
    fs::create_directory(dir.file("srv_messages_99.db")); // a folder does not count
    store->configure(true);
    EXPECT_EQ(store->database_path(), dir.file("srv_messages_10.db"));
    EXPECT_EQ(events, std::vector<std::string>{"open"});

    // Off and on again: the same file, without looking at the folder again.
    show = false;
    store->configure(false);
    touch("srv_messages_50.db");
    show = true;
    store->configure(false);
    EXPECT_EQ(store->database_path(), dir.file("srv_messages_10.db"));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "closed", "open"}));
}

TEST_F(MessagesStore, UnusableDirectoriesAndFiles)
{
    // No directory at all: the file in the working directory, with a warning; an empty text at
    // the first open is the directory the store starts with, so nothing is listed.
    {
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        touch("srv_messages_4.db");
        var_lib.clear();
        EXPECT_NO_THROW(store->configure(true));
        EXPECT_TRUE(store->is_open());
        EXPECT_EQ(store->database_path(), "srv_messages.db");
        EXPECT_TRUE(log->contains("Server messages store: var_lib_dir is not set")) << log->text();
        show = false;
        store->configure(false);
        show = true;
        EXPECT_EQ(::chdir(cwd), 0);
        EXPECT_EQ(sqlite3(dir.file("srv_messages.db"), "SELECT count(*) FROM messages;\n"), "0\n");
    }
    // A plain file where the directory should be.
    var_lib = dir.file("plain");
    touch("plain");
    try {
        store->configure(true);
        FAIL();
    } catch (const sx_proto_exception_t& e) {
        EXPECT_EQ(e.code, zl::EC_BAD_CONFIG);
    }
    // A missing directory is made (one level).
    var_lib = dir.file("made");
    store->configure(true);
    EXPECT_TRUE(fs::is_regular_file(dir.file("made/srv_messages.db")));
    // A file that is no database is skipped; the listing starts at the greatest number.
    show = false;
    store->configure(false);
    var_lib = dir.file("junk");
    fs::create_directory(var_lib);
    std::ofstream(var_lib + "/srv_messages.db") << std::string(4096, 'x');
    std::ofstream(var_lib + "/srv_messages_1.db") << std::string(4096, 'y');
    show = true;
    store->configure(false);
    EXPECT_EQ(store->database_path(), var_lib + "/srv_messages_2.db");
    EXPECT_EQ(log->count("Server messages store: database error: "), 1u);
    // A folder in the way of every name leaves the store closed, with a line saying so.
    show = false;
    store->configure(false);
    var_lib = dir.file("folders");
    fs::create_directory(var_lib);
    for (int i = 1; i <= ov_server_messages_store_t::max_open_attempts + 1; ++i)
        fs::create_directory(var_lib + "/srv_messages" + (i == 1 ? std::string() : "_" + std::to_string(i - 1)) +
                             ".db");
    show = true;
    store->configure(false);
    EXPECT_FALSE(store->is_open());
    EXPECT_TRUE(log->contains("no usable database file in " + var_lib));
}

// var_lib_dir reached through a link of root's in folders only root can write (a folder moved to
// a larger disk): the database opens there, where the link leads, and answers. The same link in
// a folder others may write is refused, and nothing is made where it leads.
TEST_F(MessagesStore, TheAdministratorsLinkOnTheWayIsFollowed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the administrator's folders are root's";
    const temp_dir_t disk{"messages-disk"};
    fs::create_symlink(disk.path(), dir.file("moved"));
    var_lib = dir.file("moved/state");
    store->configure(true);
    ASSERT_TRUE(store->is_open()) << log->text();
    add({"a"});
    const auto loaded = unread();
    EXPECT_EQ(loaded.first, "");
    EXPECT_EQ(loaded.second, std::vector<std::string>{"a"});
    EXPECT_EQ(sqlite3(disk.file("state/srv_messages.db"), "SELECT uuid FROM messages;\n"), "a\n");
    EXPECT_FALSE(log->contains("database error")) << log->text();

    show = false;
    store->configure(false);
    const temp_dir_t open_folder{"messages-open"};
    ASSERT_EQ(::chmod(open_folder.path().c_str(), 0777), 0);
    fs::create_symlink(disk.path(), open_folder.file("moved"));
    var_lib = open_folder.file("moved/other");
    show = true;
    try {
        store->configure(true);
        ADD_FAILURE() << "opened";
    } catch (const sx_proto_exception_t& e) {
        EXPECT_EQ(e.code, zl::EC_BAD_CONFIG);
    }
    EXPECT_FALSE(fs::exists(disk.file("other")));
}

TEST_F(MessagesStore, ClosedStoreAnswersLaterAndDropsMessages)
{
    store->add_server_message(notification("lost", 1));
    const auto [error, uuids] = unread();
    EXPECT_EQ(error.rfind("Invalid state", 0), 0u) << error;
    EXPECT_TRUE(uuids.empty());
    store->configure(true);
    EXPECT_EQ(unread().second, std::vector<std::string>{});
}

TEST_F(MessagesStore, CorruptionMovesToTheNextFile)
{
    // A file whose pages after the schema are damaged: the schema reads, the rows do not.
    {
        store->configure(true);
        add({"a", "b"});
        store.reset();
        ASSERT_EQ(sqlite3(dir.file("srv_messages.db"), "SELECT count(*) FROM messages;\n"), "2\n");
        const auto size = fs::file_size(dir.file("srv_messages.db"));
        std::fstream f(dir.file("srv_messages.db"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f << std::string(size - 4096, '\xff');
    }
    store = std::make_unique<ov_server_messages_store_t>(io,
                                                         ov_server_messages_store_links_t{[this] { return var_lib; },
                                                                                          [this] { return autoremove; },
                                                                                          [this] { return show; }});
    SetUp();
    events.clear();
    store->configure(true);
    const auto [error, uuids] = unread();
    EXPECT_NE(error.find("Cannot execute select statement: "), std::string::npos) << error;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "open");
    EXPECT_EQ(events[1].rfind("failed: Cannot execute select statement: ", 0), 0u) << events[1];
    EXPECT_EQ(events[2], "open");
    EXPECT_EQ(store->database_path(), dir.file("srv_messages_1.db"));
    EXPECT_TRUE(fs::exists(dir.file("srv_messages.db")));
    add({"c"});
    EXPECT_EQ(unread().second, std::vector<std::string>{"c"});
}

TEST_F(MessagesStore, LocksAndResentMessagesSwitchNothing)
{
    store->configure(true);
    add({"a"});
    // sqlite3 holds an exclusive lock: the request fails after its retries, the file stays.
    const std::string command = std::string(MESSAGES_TEST_SQLITE3) + " '" + dir.file("srv_messages.db") + "'";
    FILE* holder = ::popen(command.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // The holder waits for locks of the store itself rather than failing at once.
    std::fputs(".timeout 10000\nBEGIN EXCLUSIVE;\nSELECT 1;\n", holder);
    std::fflush(holder);
    // Wait until the lock is really held (the sqlite3 program may start slowly on a busy machine).
    bool locked = false;
    for (int i = 0; i < 1000 && !locked; ++i) {
        locked = sqlite3(dir.file("srv_messages.db"), "SELECT count(*) FROM messages;\n").find("locked") !=
            std::string::npos;
        if (!locked)
            run_until(
                io, [] { return false; }, std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(locked) << "sqlite3 never took its lock";
    const auto [error, uuids] = unread();
    EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
    std::fputs("COMMIT;\n", holder);
    ::pclose(holder);
    EXPECT_EQ(unread().second, std::vector<std::string>{"a"});
    // The same message again: ignored, not a failure.
    store->add_server_message(notification("a", 5));
    add({"b"});
    EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store->database_path(), dir.file("srv_messages.db"));
    EXPECT_EQ(events, std::vector<std::string>{"open"});
}

TEST_F(MessagesStore, RetentionRemovesOldMessages)
{
    store->set_retention_period(std::chrono::milliseconds(20));
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    struct case_t {
        std::uint64_t autoremove;
        bool removes;
    } cases[] = {{999, false}, {0, false}, {1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.autoremove);
        // A fresh file for each case.
        var_lib = dir.file(std::to_string(c.autoremove));
        show = true;
        store->configure(true);
        add({"old"}, now - 5);
        add({"new"}, now + 60);
        autoremove = c.autoremove;
        log->clear();
        events.clear();
        // A few passes of the timer.
        run_until(
            io, [] { return false; }, std::chrono::milliseconds(150));
        EXPECT_EQ(log->contains("removing messages generated before: "), c.removes);
        EXPECT_EQ(events, c.removes ? std::vector<std::string>{"removed old"} : std::vector<std::string>{});
        EXPECT_EQ(sqlite3(store->database_path(),
                          "SELECT group_concat(uuid) FROM (SELECT uuid FROM messages ORDER BY uuid);\n"),
                  c.removes ? "new\n" : "new,old\n");
        show = false;
        store->configure(false);
        added.clear();
    }
    // Closed: the timer lapses.
    log->clear();
    run_until(
        io, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(log->contains("removing messages"));
}

TEST_F(MessagesStore, KeepsTheLastFiveAdministratorMessages)
{
    int changes = 0;
    store->admin_messages_changed.connect([&] { ++changes; });
    for (int i = 1; i <= 6; ++i) {
        zl::Message m;
        m.set_acquisition_time(i);
        m.set_message("m" + std::to_string(i));
        store->add_admin_message(m);
    }
    EXPECT_EQ(changes, 6);
    ASSERT_EQ(store->admin_messages().size(), 5u);
    EXPECT_EQ(store->admin_messages().front().message(), "m2");
    EXPECT_EQ(store->admin_messages().back().message(), "m6");
}

// What the server sends is kept within bounds: texts cut on a character boundary, a uuid longer
// than a uuid dropped, and the earliest arrived removed past the count; each bound logs once a
// minute at most.
TEST_F(MessagesStore, ServerMessagesAreKeptWithinBounds)
{
    ov_server_messages_db_t::limits_t limits;
    limits.messages = 3;
    store->set_database_limits(limits);
    store->configure(true);
    ASSERT_TRUE(store->is_open());
    auto big = notification("big", 1);
    // A two-byte character straddles the cut.
    big.set_subject(std::string(ov_server_messages_store_t::max_text_size - 1, 's') + "\xc3\xa9" + "tail");
    big.set_body(std::string(3 * ov_server_messages_store_t::max_text_size, 'b'));
    store->add_server_message(big);
    store->add_server_message(notification(std::string(ov_server_messages_db_t::max_uuid_size + 1, 'u'), 1));
    store->add_server_message(notification("future", std::uint64_t{1} << 40));
    ASSERT_TRUE(run_until(io, [&] { return added.size() == 2; }));
    EXPECT_EQ(sqlite3(store->database_path(),
                      "SELECT uuid, length(CAST(subject AS BLOB)), length(CAST(body AS BLOB)) FROM messages "
                      "ORDER BY rowid;\n"),
              "big|" + std::to_string(ov_server_messages_store_t::max_text_size - 1) + "|" +
                  std::to_string(ov_server_messages_store_t::max_text_size) + "\nfuture|14|11\n");
    // The stamp stays as sent.
    EXPECT_EQ(sqlite3(store->database_path(), "SELECT timestamp FROM messages WHERE uuid = 'future';\n"),
              std::to_string(std::uint64_t{1} << 40) + "\n");
    EXPECT_EQ(log->count("3|Server messages store: 1 messages dropped, their uuid longer than a uuid; the last: uuu"),
              1u)
        << log->text();

    add({"m1", "m2"});
    add({"m3"});
    add({"m4"});
    settle_store();
    EXPECT_EQ(sqlite3(store->database_path(),
                      "SELECT group_concat(uuid) FROM (SELECT uuid FROM messages ORDER BY "
                      "rowid);\n"),
              "m2,m3,m4\n");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "removed big", "removed future", "removed m1"}));
    // The first removal is logged; the next ones within the minute are not.
    EXPECT_EQ(log->count("3|Server messages store: 1 earliest messages removed, the store keeps at most 3 messages "
                         "and 67108864 bytes"),
              1u)
        << log->text();
    EXPECT_EQ(log->count("earliest messages removed"), 1u);
}

// A message stamped in the future expires counting from its arrival; one stamped in the past by
// its stamp, as before.
TEST_F(MessagesStore, AFutureStampExpiresFromTheArrival)
{
    store->set_retention_period(std::chrono::milliseconds(50));
    store->configure(true);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    add({"future"}, std::uint64_t{2147483647});
    add({"recent"}, now + 3600);
    autoremove = 1000;
    ASSERT_TRUE(run_until(
        io, [&] { return events.size() >= 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "removed future", "removed recent"}));
    // A message that arrives later is kept until its own time is up.
    add({"later"}, std::uint64_t{2147483647});
    run_until(
        io, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(sqlite3(store->database_path(), "SELECT uuid FROM messages;\n"), "later\n");
}
