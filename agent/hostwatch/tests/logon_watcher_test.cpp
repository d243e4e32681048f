// The logon watcher on user accounting files made by utmpdump -r: the logons and logoffs of
// each change, in order, while connected.
#include <ov/hostwatch/logon_watcher.hpp>

#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <utmpx.h>

namespace {

// utmpdump's text form, one entry a line, each field padded to the width utmpdump writes
// (its reader needs them): type, pid, id, user, line, host, address, time.
std::string entry(int type, int pid, const std::string& user, const std::string& line, const std::string& host,
                  const std::string& time)
{
    char text[256];
    std::snprintf(text, sizeof(text), "[%d] [%05d] [%-4s] [%-8s] [%-12s] [%-20s] [%-15s] [%s]\n", type, pid,
                  line.substr(line.size() - 2).c_str(), user.c_str(), line.c_str(), host.c_str(), "0.0.0.0",
                  time.c_str());
    return text;
}

const std::string alice_time = "2024-01-02T03:04:05,000000+00:00"; // 1704164645
const std::string bob_time = "2024-01-02T04:00:00,000000+00:00";   // 1704168000

std::string ticks(std::int64_t unix_seconds) { return std::to_string(unix_seconds * 100000000 + 6213559680000000000); }

class LogonWatcher : public ::testing::Test {
protected:
    void SetUp() override { log = test_support::capture_log(SX_LOG_DEBUG); }
    void TearDown() override { utmpxname(_PATH_UTMPX); }

    // Makes the database from the text with utmpdump -r and points the C library at it.
    void database(const std::string& text)
    {
        test_support::write_file(dir.file("utmp.txt"), text);
        int status = -1;
        test_support::run_shell("utmpdump -r < '" + dir.file("utmp.txt") + "' > '" + dir.file("utmp") + "' 2> '" +
                                    dir.file("utmpdump.err") + "'",
                                &status);
        ASSERT_EQ(status, 0) << test_support::read_file(dir.file("utmpdump.err"));
        ASSERT_EQ(utmpxname(dir.file("utmp").c_str()), 0);
    }

    std::vector<std::string> take()
    {
        auto out = std::move(sent);
        sent.clear();
        return out;
    }

    std::shared_ptr<test_support::memory_log_t> log;
    test_support::temp_dir_t dir{"logon"};
    boost::asio::io_context io;
    std::vector<std::string> sent;
    ov_logon_watcher_t watcher{io, std::chrono::seconds(5), [this](const ov_user_logon_t& u, bool on) {
                                   sent.push_back(std::string(on ? "on " : "off ") + u.name + " " +
                                                  std::to_string(u.pid) + " " + std::to_string(u.logon_time) + " " +
                                                  std::to_string(u.kind) + " [" + u.host + "]");
                               }};
};

} // namespace

TEST_F(LogonWatcher, LogonsAndLogoffsOfEachChangeInOrder)
{
    const std::string boot = entry(2, 0, "reboot", "~~", "6.1.0", "2024-01-02T03:00:00,000000+00:00");
    const std::string getty = entry(6, 500, "LOGIN", "tty1", "", "2024-01-02T03:00:01,000000+00:00");
    const std::string bob = entry(7, 2000, "bob", "pts/1", "ws.example", bob_time);
    const std::string alice = entry(7, 1000, "alice", "pts/0", "", alice_time);
    database(boot + getty + bob + alice);

    // Connected: two users, one of them remote, in the order of the records.
    watcher.on_connected();
    EXPECT_EQ(take(),
              (std::vector<std::string>{"on alice 1000 " + ticks(1704164645) + " 0 []",
                                        "on bob 2000 " + ticks(1704168000) + " 2 [ws.example]"}));

    // A change of the login prompt only: nothing to report.
    database(boot + entry(6, 501, "LOGIN", "tty1", "", "2024-01-02T03:00:02,000000+00:00") + bob + alice);
    watcher.poll();
    EXPECT_TRUE(take().empty());

    // Bob logs out (his entry becomes a dead process): one logoff.
    database(boot + getty + entry(8, 2000, "", "pts/1", "", "2024-01-02T05:00:00,000000+00:00") + alice);
    watcher.poll();
    EXPECT_EQ(take(), std::vector<std::string>{"off bob 2000 " + ticks(1704168000) + " 2 [ws.example]"});

    // While disconnected alice opens a second terminal and logs out of the first; the
    // difference is reported once the connection is back, logons before logoffs.
    watcher.on_disconnected();
    database(boot + entry(7, 1100, "alice", "pts/2", "", bob_time));
    watcher.on_connected();
    EXPECT_EQ(take(),
              (std::vector<std::string>{"on alice 1100 " + ticks(1704168000) + " 0 []",
                                        "off alice 1000 " + ticks(1704164645) + " 0 []"}));

    watcher.report_all_logged_off();
    EXPECT_EQ(take(), std::vector<std::string>{"off alice 1100 " + ticks(1704168000) + " 0 []"});
    watcher.report_all_logged_off();
    EXPECT_TRUE(take().empty());
}

TEST_F(LogonWatcher, UnreadableDatabaseIsLoggedAndChangesNothing)
{
    database(entry(7, 1000, "alice", "pts/0", "", alice_time));
    watcher.on_connected();
    EXPECT_EQ(take().size(), 1u);
    // A handler that fails: logged; the users stay as they were.
    watcher.set_callback([](const ov_logon_watcher_t::snapshot_t&) { throw std::runtime_error("handler failed"); });
    database(entry(7, 1001, "carol", "pts/1", "", alice_time));
    watcher.poll();
    EXPECT_TRUE(log->contains("[OV LOGON WATCHER] handler failed"));
    ASSERT_EQ(watcher.users().size(), 1u);
    EXPECT_EQ(watcher.users()[0].name, "alice");
}
