// The local client link: the listening socket and the sessions, through real Unix sockets.
#include "client_test_support.hpp"
#include "messages_test_support.hpp"

#include <test_support/temp_dir.hpp>

#include <ov/messages/client_acceptor.hpp>
#include <ov/messages/client_tie.hpp>
#include <ov/messages/server_messages_store.hpp>

#include <test_support/captured_log.hpp>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using messages_test::client_t;
using messages_test::notification;
using test_support::temp_dir_t;
namespace fs = boost::filesystem;

namespace {

std::string frame(const std::string& body)
{
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

struct ClientLink : ::testing::Test {
    std::shared_ptr<test_support::memory_log_t> log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    std::string socket_path = dir.file("client.sock");
    boost::asio::io_context io;
    bool show = true;
    ov_server_messages_store_t store{io, {[this] { return dir.path(); }, [] { return 0; }, [this] { return show; }}};
    std::shared_ptr<ov_client_acceptor_t> acceptor = std::make_shared<ov_client_acceptor_t>(
        io,
        ov_client_acceptor_links_t{[this] { return socket_path; },
                                   [this]() -> ov_server_messages_store_t& { return store; }});
    std::thread loop;

    void SetUp() override
    {
        store.configure(true);
        acceptor->configure(true);
        loop = std::thread([this] {
            auto work = boost::asio::make_work_guard(io);
            io.run();
        });
    }

    void TearDown() override
    {
        on_loop([this] { acceptor.reset(); });
        io.stop();
        loop.join();
    }

    // Runs fn on the event loop and waits for it.
    template <class Fn> void on_loop(Fn fn)
    {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The name of the n-th session made in this test ("Client 0x..").
    std::string session_name(std::size_t n)
    {
        std::vector<std::string> names;
        std::istringstream lines(log->text());
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 10 && line.compare(line.size() - 9, 9, ": Created") == 0)
                names.push_back(line.substr(2, line.size() - 11));
        return n < names.size() ? names[n] : "?";
    }

    // Makes the store busy for two seconds with the removal of one message, and returns a burst
    // that asks that removal and then 30 more requests: a session made after this call is limited
    // to two open requests and holds its reading after the first of them.
    std::string busy_store_burst()
    {
        on_loop([&] {
            show = false;
            store.configure(false);
            ov_server_messages_db_t::limits_t limits;
            limits.statement_time = std::chrono::seconds(2);
            store.set_database_limits(limits);
            show = true;
            store.configure(true);
            acceptor->set_session_limits({256 * 1024, 2, std::chrono::seconds(10)});
            store.add_server_message(notification("slow", 10));
        });
        for (int i = 0;
             i < 500 && messages_test::sqlite3(store.database_path(), "SELECT uuid FROM messages;\n") != "slow\n"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Removing `slow` keeps SQLite busy until the statement's time is up.
        messages_test::sqlite3(
            store.database_path(),
            "CREATE TRIGGER slow_delete BEFORE DELETE ON messages WHEN old.uuid = 'slow' BEGIN SELECT count(*) FROM "
            "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT x FROM "
            "c); END;\n");
        ov::ClientMessage remove;
        remove.set_tag(ov::ClientMessage::REMOVE_NOTIFICATIONS);
        remove.add_uuids("slow");
        ov::ClientMessage mark_all;
        mark_all.set_tag(ov::ClientMessage::MARK_AS_READ_NOTIFICATIONS_ALL);
        std::string burst = frame(remove.SerializeAsString());
        for (int i = 0; i < 30; ++i)
            burst += frame(mark_all.SerializeAsString());
        return burst;
    }

    // Waits up to five seconds for a log line.
    bool logged(const std::string& text, std::size_t count = 1)
    {
        for (int i = 0; i < 500 && log->count(text) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log->count(text) >= count;
    }
};

} // namespace

TEST_F(ClientLink, SubscribeAnswersAtOnceWithTheState)
{
    {
        client_t client(socket_path);
        ASSERT_TRUE(client.connected());
        // The bytes a client sees, as `socat` shows them.
        client.send_raw(std::string("\x02\x00\x00\x00\x08\x01", 6));
        const auto message = client.receive();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->SerializeAsString(), std::string("\x08\x01\x50\x01", 4));
    }
    // Sessions are numbered in the process; this one is the first of its test.
    ASSERT_TRUE(logged(": Destroyed"));
    const std::string name = session_name(0);
    EXPECT_EQ(log->count(name + ": "), 6u) << log->text();
    for (const char* line : {"0|%: Created", "0|%: --> SUBSCRIBE_TO_SHOW_NOTIFICATIONS",
                             "0|%: <-- SHOW_NOTIFICATIONS_INFO", "0|%: Disconnected", "0|%: Destroyed"})
        EXPECT_TRUE(log->contains(std::string(line).replace(2, 1, name))) << line;
    EXPECT_TRUE(log->contains("0|" + name + ": Connected by uid " + std::to_string(::getuid()) + ", pid " +
                              std::to_string(::getpid())));
}

TEST_F(ClientLink, BadInputEndsOnlyThatSession)
{
    client_t bystander(socket_path);
    bystander.send(ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
    ASSERT_TRUE(bystander.receive());

    ov::ClientMessage no_limit;
    no_limit.set_tag(ov::ClientMessage::LOAD_NOTIFICATIONS);
    no_limit.set_serial(1);
    no_limit.mutable_filter();
    const std::uint32_t too_long = ov_client_tie_t::max_request_size + 1;
    struct case_t {
        std::string bytes;
        std::string warning;
    } cases[] = {
        {frame("\xff\xff\xff"), "Invalid IPC message format"},
        {frame(std::string("\x08\x63", 2)), "Invalid IPC message format"}, // tag 99: no such request
        {std::string(reinterpret_cast<const char*>(&too_long), 4), "Invalid IPC message size"},
        {frame(no_limit.SerializeAsString()), "Protocol violation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        client_t client(socket_path);
        client.send_raw(c.bytes);
        EXPECT_TRUE(client.closed());
        EXPECT_TRUE(logged("3|Client 0x")) << log->text();
        EXPECT_TRUE(log->contains(": " + c.warning));
        log->clear();
    }
    // The other session is still served.
    zl::Message m;
    m.set_acquisition_time(1);
    m.set_message("still here");
    on_loop([&] { store.add_admin_message(m); });
    const auto push = bystander.receive();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->tag(), ov::ServerMessage::ADMIN_MESSAGES);
    ASSERT_EQ(push->admin_messages_size(), 1);
    EXPECT_EQ(push->admin_messages(0).message(), "still here");
}

TEST_F(ClientLink, PushesReachTheSubscribedSessions)
{
    client_t a(socket_path), b(socket_path), quiet(socket_path);
    for (client_t* c : {&a, &b}) {
        c->send(ov::ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS);
        ASSERT_TRUE(c->receive());
        c->send(ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
        ASSERT_TRUE(c->receive());
    }
    on_loop([&] {
        store.add_server_message(notification("n1", 10));
        store.add_server_message(notification("n2", 20));
    });
    for (client_t* c : {&a, &b}) {
        std::vector<std::string> added;
        while (added.size() < 2) {
            const auto m = c->receive();
            ASSERT_TRUE(m);
            ASSERT_EQ(m->tag(), ov::ServerMessage::NOTIFICATIONS_ADDED);
            for (const auto& n : m->notifications())
                added.push_back(n.uuid());
        }
        EXPECT_EQ(added, (std::vector<std::string>{"n1", "n2"}));
    }
    // An unsubscribed session removes: both subscribers hear of it; the remover gets nothing.
    ov::ClientMessage remove;
    remove.set_tag(ov::ClientMessage::REMOVE_NOTIFICATIONS);
    remove.add_uuids("n1");
    quiet.send(remove);
    for (client_t* c : {&a, &b}) {
        const auto m = c->receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->tag(), ov::ServerMessage::NOTIFICATIONS_REMOVED);
        EXPECT_EQ(m->uuids(0), "n1");
    }
    // Loads answer with the request's serial.
    ov::ClientMessage load;
    load.set_tag(ov::ClientMessage::LOAD_NOTIFICATIONS);
    load.set_serial(77);
    load.mutable_filter();
    load.set_limit(10);
    quiet.send(load);
    const auto loaded = quiet.receive();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->tag(), ov::ServerMessage::NOTIFICATIONS_LOADED);
    EXPECT_EQ(loaded->serial(), 77u);
    ASSERT_EQ(loaded->notifications_size(), 1);
    EXPECT_EQ(loaded->notifications(0).uuid(), "n2");

    // A failed database: the alarm, then no more notification pushes until subscribed again;
    // administrator messages go on.
    on_loop([&] {
        store.database_failed(std::make_exception_ptr(ov::sqlite::sqlite_error_t("Cannot execute statement: x", 11)));
        store.add_server_message(notification("n3", 30));
    });
    const auto alarm = a.receive();
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->tag(), ov::ServerMessage::NOTIFICATIONS_ALARM);
    EXPECT_EQ(alarm->error().what(), "Cannot execute statement: x");
    zl::Message m;
    m.set_acquisition_time(1);
    m.set_message("admin");
    on_loop([&] { store.add_admin_message(m); });
    const auto next = a.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->tag(), ov::ServerMessage::ADMIN_MESSAGES);
}

TEST_F(ClientLink, ClosedStoreAndTooManySessions)
{
    on_loop([&] {
        show = false;
        store.configure(false);
    });
    client_t client(socket_path);
    ov::ClientMessage servers;
    servers.set_tag(ov::ClientMessage::GET_SERVERS_REQUEST);
    servers.set_serial(5);
    client.send(servers);
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->serial(), 5u);
    EXPECT_EQ(answer->error().code(), zl::EC_INVALID_STATE);
    EXPECT_EQ(answer->servers_size(), 0);

    std::vector<std::unique_ptr<client_t>> crowd;
    for (std::size_t i = 1; i < ov_client_acceptor_t::max_sessions_per_uid; ++i)
        crowd.push_back(std::make_unique<client_t>(socket_path));
    ASSERT_TRUE(logged(": Created", ov_client_acceptor_t::max_sessions_per_uid));
    client_t extra(socket_path);
    EXPECT_TRUE(extra.closed());
    EXPECT_TRUE(log->contains("3|Server on \"" + socket_path + "\": too many clients of uid " +
                              std::to_string(::getuid()) + ", connection of pid " + std::to_string(::getpid()) +
                              " closed"));
}

// Idle sessions count against their own uid, and against the cap of all users but root.
TEST_F(ClientLink, EachUserHasItsOwnCap)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connects as uid 65534: root only";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0); // the other user reaches the socket
    on_loop([&] { acceptor->set_session_caps(3, 2); });
    // A refused connection may be closed before the request goes out.
    auto served = [](client_t& c) {
        c.send_what_fits(std::string("\x02\x00\x00\x00\x08\x01", 6));
        return c.receive().has_value();
    };
    std::vector<std::unique_ptr<client_t>> held;
    struct step_t {
        bool root;
        bool served;
        std::string refusal;
    } const steps[] = {
        {false, true, ""},
        {false, true, ""},
        {false, false, "too many clients, connection closed"}, // the users but root hold 2
        {true, true, ""},
        {true, true, ""},
        {true, true, ""}, // root is beyond the cap of all
        {true, false, "too many clients of uid 0, connection of pid "},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(held.size());
        log->clear();
        auto c = step.root ? std::make_unique<client_t>(socket_path) : client_t::other_user(socket_path);
        ASSERT_TRUE(c->connected());
        EXPECT_EQ(served(*c), step.served);
        if (step.served)
            held.push_back(std::move(c));
        else
            EXPECT_TRUE(log->contains("3|Server on \"" + socket_path + "\": " + step.refusal)) << log->text();
    }
    // A session that ends makes room for its user.
    held.erase(held.begin());
    ASSERT_TRUE(logged(": Destroyed"));
    auto again = client_t::other_user(socket_path);
    EXPECT_TRUE(served(*again));
}

// Connections make no line at Info; refusals of a uid are logged once a minute at most.
TEST_F(ClientLink, ConnectionsAddNoLinesAtInfo)
{
    // Sessions not yet gone are not refused here.
    on_loop([&] { acceptor->set_session_caps(100, 100); });
    sx_log_threshold = SX_LOG_INFO;
    log->clear();
    for (int i = 0; i < 50; ++i) {
        client_t c(socket_path);
        ASSERT_TRUE(c.connected());
        if (i % 2 == 0) {
            c.send(ov::ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS);
            ASSERT_TRUE(c.receive());
        }
    }
    auto none_left = [&] {
        for (int i = 0; i < 500; ++i) {
            std::size_t live = 1;
            on_loop([&] { live = ov_client_tie_t::live_sessions(); });
            if (live == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(none_left());
    EXPECT_EQ(log->text(), "");

    on_loop([&] { acceptor->set_session_caps(1, ov_client_acceptor_t::max_sessions); });
    client_t held(socket_path);
    held.send(ov::ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS);
    ASSERT_TRUE(held.receive());
    for (int i = 0; i < 20; ++i) {
        client_t refused(socket_path);
        EXPECT_TRUE(refused.closed());
    }
    EXPECT_EQ(log->count("too many clients of uid " + std::to_string(::getuid())), 1u) << log->text();
    EXPECT_EQ(log->take().size(), 1u);
}

// Eight users holding all the sessions they may do not keep a ninth user out.
TEST_F(ClientLink, AUserWithNoSessionIsServedWhileEightHoldTheirMost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connects as other users: root only";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0); // the other users reach the socket
    auto served = [](client_t& c) {
        c.send_what_fits(std::string("\x02\x00\x00\x00\x08\x01", 6));
        return c.receive().has_value();
    };
    const uid_t first_uid = 65534 - 8;
    std::vector<std::unique_ptr<client_t>> held;
    for (uid_t uid = first_uid; uid < first_uid + 8; ++uid)
        for (std::size_t i = 0; i < ov_client_acceptor_t::max_sessions_per_uid; ++i) {
            held.push_back(client_t::other_user(socket_path, uid));
            ASSERT_TRUE(served(*held.back())) << uid << " " << i;
        }
    ASSERT_EQ(held.size(), ov_client_acceptor_t::max_sessions);

    struct step_t {
        uid_t uid;
        bool served;
        std::string refusal;
    } const steps[] = {
        {first_uid + 8, true, ""}, // the ninth user's first session
        {first_uid + 8, false, "too many clients, connection closed"},
        {first_uid, false, "too many clients of uid " + std::to_string(first_uid)},
        {0, true, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.uid);
        log->clear();
        auto c = step.uid == 0 ? std::make_unique<client_t>(socket_path) : client_t::other_user(socket_path, step.uid);
        ASSERT_TRUE(c->connected());
        EXPECT_EQ(served(*c), step.served);
        if (step.served)
            held.push_back(std::move(c));
        else
            EXPECT_TRUE(log->contains("3|Server on \"" + socket_path + "\": " + step.refusal)) << log->text();
    }
}

// Answers a client does not take stop the reading of its requests; one that takes nothing for
// the stall limit is given up. A client that reads gets every answer, however many it asks at once.
TEST_F(ClientLink, UnreadAnswersHoldTheSessionAndEndIt)
{
    on_loop([&] {
        acceptor->set_session_limits({4096, 2, std::chrono::milliseconds(300)});
        for (int i = 0; i < 10; ++i) {
            auto n = notification("n" + std::to_string(i), 10 + i);
            n.set_body(std::string(1000, 'b'));
            store.add_server_message(n);
        }
    });
    ov::ClientMessage load;
    load.set_tag(ov::ClientMessage::LOAD_NOTIFICATIONS);
    load.mutable_filter();
    load.set_limit(10);
    auto burst = [&](std::uint64_t first, std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) {
            load.set_serial(first + i);
            bytes += frame(load.SerializeAsString());
        }
        return bytes;
    };
    {
        client_t reader(socket_path);
        reader.send_raw(burst(1, 200));
        for (std::uint64_t serial = 1; serial <= 200; ++serial) {
            const auto answer = reader.receive();
            ASSERT_TRUE(answer) << serial;
            EXPECT_EQ(answer->serial(), serial);
        }
    }
    log->clear();
    client_t hog(socket_path);
    const std::size_t sent = hog.send_what_fits(burst(1000, 20000));
    ASSERT_TRUE(logged(" bytes of answers left unread for 0.3 s, closing the connection of uid " +
                       std::to_string(::getuid()) + ", pid " + std::to_string(::getpid())))
        << log->text().substr(0, 2000);
    // Only what the socket could take besides the bound was answered.
    const std::size_t handled = log->count("--> LOAD_NOTIFICATIONS");
    EXPECT_LT(handled * 20, sent / load.ByteSizeLong()) << handled << " handled, " << sent << " bytes sent";
}

// Pushes come whether a subscriber reads or not: one that takes none of them is closed once
// its unsent bytes would pass their bound, long before the stall limit, with one warning.
TEST_F(ClientLink, PushesToASubscriberThatDoesNotReadAreBoundedInBytes)
{
    client_t deaf(socket_path);
    deaf.send(ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
    ASSERT_TRUE(deaf.receive());
    const ov_client_tie_t::limits_t limits;
    // Each push carries the five messages kept, 1 MB each.
    zl::Message big;
    big.set_acquisition_time(1);
    big.set_message(std::string(1000000, 'm'));
    const std::size_t pushes = 2 * limits.max_unsent_bytes / (5 * big.ByteSizeLong()) + 5;
    on_loop([&] {
        for (std::size_t i = 0; i < pushes; ++i)
            store.add_admin_message(big);
    });
    ASSERT_TRUE(logged(" bytes of answers left unread, more would pass " + std::to_string(limits.max_unsent_bytes) +
                       ", closing the connection of uid " + std::to_string(::getuid())))
        << log->text().substr(0, 2000);
    on_loop([&] {
        for (std::size_t i = 0; i < pushes; ++i)
            store.add_admin_message(big);
    });
    EXPECT_EQ(log->count("more would pass"), 1u);
    std::size_t live = 1;
    for (int i = 0; i < 500 && live != 0; ++i) {
        on_loop([&] { live = ov_client_tie_t::live_sessions(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live, 0u);
}

// What the sessions of one uid hold unsent is bounded together: answers past the bound are
// refused with their serial and EC_LIMIT_REACHED, the answers that fit come whole.
TEST_F(ClientLink, AnswersPastWhatTheUidMayHoldAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connects as other uids: root only";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0); // the other users reach the socket
    ov_client_tie_t::limits_t limits;
    limits.uid_unsent_bytes = 3 * 1000 * 1000;
    on_loop([&] {
        acceptor->set_session_limits(limits);
        for (int i = 0; i < 60; ++i) {
            auto n = notification("n" + std::to_string(i), 10 + i);
            n.set_body(std::string(60000, 'b'));
            store.add_server_message(n);
        }
    });
    for (int i = 0;
         i < 500 && messages_test::sqlite3(store.database_path(), "SELECT count(*) FROM messages;\n") != "60\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Two sessions of one uid ask for about 1.2 MB each twice and read nothing yet.
    auto a = client_t::other_user(socket_path, 60001);
    auto b = client_t::other_user(socket_path, 60001);
    ov::ClientMessage load;
    load.set_tag(ov::ClientMessage::LOAD_NOTIFICATIONS);
    load.mutable_filter();
    load.set_limit(20);
    std::string burst;
    for (const std::uint64_t serial : {1, 2}) {
        load.set_serial(serial);
        burst += frame(load.SerializeAsString());
    }
    a->send_raw(burst);
    b->send_raw(burst);
    ASSERT_TRUE(logged(" bytes refused: ", 2)) << log->text().substr(0, 3000);
    std::size_t held = 0;
    on_loop([&] { held = ov_client_tie_t::unsent_bytes(60001); });
    EXPECT_LE(held, limits.uid_unsent_bytes);
    int whole = 0, refused = 0;
    for (auto* client : {a.get(), b.get()})
        for (int i = 0; i < 2; ++i) {
            const auto answer = client->receive();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->tag(), ov::ServerMessage::NOTIFICATIONS_LOADED);
            if (answer->has_error()) {
                ++refused;
                EXPECT_EQ(answer->error().code(), zl::EC_LIMIT_REACHED);
                EXPECT_EQ(answer->error().what(), ov_client_tie_t::answer_refused);
                EXPECT_EQ(answer->notifications_size(), 0);
            } else {
                ++whole;
                EXPECT_EQ(answer->notifications_size(), 20);
            }
        }
    EXPECT_EQ(whole, 2);
    EXPECT_EQ(refused, 2);
    // Read, they leave room again.
    load.set_serial(3);
    a->send(load);
    const auto answer = a->receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->serial(), 3u);
    EXPECT_EQ(answer->notifications_size(), 20);
}

// Pushes to subscribers that never read are bounded per uid and for all users but root: past the
// bound of a uid its sessions are closed, past that of all users those of the uid that holds the
// most, each with one warning; the figures never pass their bounds, and root's session goes on.
TEST_F(ClientLink, PushesPastWhatTheUsersMayHoldCloseTheLargestHolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "connects as other uids: root only";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0); // the other users reach the socket
    zl::Message big;
    big.set_acquisition_time(1);
    big.set_message(std::string(1000000, 'm'));
    struct case_t {
        std::size_t uid_bound, users_bound;
        std::string first_closing;
    } const cases[] = {
        {16000000, 64000000,
         " bytes of answers left unread by the sessions of uid 60001, more would pass 16000000, closing the 3 "
         "connections of uid 60001"},
        {30000000, 16000000,
         " bytes of answers left unread by the sessions of all users, more would pass 16000000; uid 60001 holds "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid_bound);
        ov_client_tie_t::limits_t limits;
        limits.uid_unsent_bytes = c.uid_bound;
        limits.users_unsent_bytes = c.users_bound;
        on_loop([&] { acceptor->set_session_limits(limits); });
        std::vector<std::unique_ptr<client_t>> deaf;
        for (const uid_t uid : {60001, 60001, 60001, 60002}) {
            deaf.push_back(client_t::other_user(socket_path, uid));
            deaf.back()->send(ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
            ASSERT_TRUE(deaf.back()->receive());
        }
        client_t root(socket_path);
        log->clear();
        std::size_t most_users = 0, most_uid = 0;
        for (int i = 0; i < 12; ++i)
            on_loop([&] {
                store.add_admin_message(big);
                most_users = std::max(most_users, ov_client_tie_t::users_unsent_bytes());
                for (const uid_t uid : {60001, 60002})
                    most_uid = std::max(most_uid, ov_client_tie_t::unsent_bytes(uid));
            });
        EXPECT_LE(most_users, limits.users_unsent_bytes);
        EXPECT_LE(most_uid, limits.uid_unsent_bytes);
        EXPECT_EQ(log->count(c.first_closing), 1u) << log->text().substr(0, 3000);
        EXPECT_EQ(log->count("closing the 3 connections of uid 60001"), 1u) << log->text().substr(0, 3000);
        root.send(ov::ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS);
        const auto answer = root.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->tag(), ov::ServerMessage::SHOW_NOTIFICATIONS_INFO);
    }
}

// What a user causes by sending reaches the log a few lines a period per uid, whatever it sends
// and however many sessions it opens; the next line let through after the period says how many
// were left out.
TEST_F(ClientLink, LinesAUserCausesAreBudgetedPerUid)
{
    on_loop([&] {
        acceptor->set_session_caps(100, 100);
        acceptor->set_log_limits(ov_client_acceptor_t::refusal_log_limits, {3, std::chrono::hours(1), 1024});
    });
    sx_log_threshold = SX_LOG_INFO;
    log->clear();
    {
        client_t client(socket_path);
        ov::ClientMessage remove;
        remove.set_tag(ov::ClientMessage::REMOVE_NOTIFICATIONS);
        remove.add_uuids("n1");
        std::string burst;
        for (int i = 0; i < 100; ++i)
            burst += frame(remove.SerializeAsString());
        for (const auto tag :
             {ov::ClientMessage::REMOVE_NOTIFICATIONS_ALL, ov::ClientMessage::MARK_AS_READ_NOTIFICATIONS_ALL}) {
            ov::ClientMessage m;
            m.set_tag(tag);
            for (int i = 0; i < 100; ++i)
                burst += frame(m.SerializeAsString());
        }
        client.send_raw(burst);
        ov::ClientMessage servers;
        servers.set_tag(ov::ClientMessage::GET_SERVERS_REQUEST);
        servers.set_serial(1);
        client.send(servers);
        ASSERT_TRUE(client.receive());
    }
    for (int i = 0; i < 50; ++i) {
        client_t junk(socket_path);
        junk.send_raw(frame("\xff\xff\xff"));
        EXPECT_TRUE(junk.closed());
    }
    // Each level has its own budget: a burst of Info lines does not hide the warnings.
    EXPECT_EQ(log->count("1|Client 0x"), 3u) << log->text().substr(0, 2000);
    EXPECT_EQ(log->count("3|Client 0x"), 3u) << log->text().substr(0, 2000);
    EXPECT_EQ(log->count(": Invalid IPC message format"), 3u) << log->text().substr(0, 2000);
    EXPECT_EQ(log->count("Client 0x"), 6u) << log->text().substr(0, 2000);

    // Once the period is over, the count left out comes before the next line.
    on_loop([&] {
        acceptor->set_log_limits(ov_client_acceptor_t::refusal_log_limits, {1, std::chrono::milliseconds(300), 1024});
    });
    client_t client(socket_path);
    auto remove_all = [&] {
        client.send(ov::ClientMessage::REMOVE_NOTIFICATIONS_ALL);
        client.send(ov::ClientMessage::REMOVE_NOTIFICATIONS_ALL);
        client.send(ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
        ASSERT_TRUE(client.receive());
    };
    log->clear();
    remove_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    remove_all();
    const std::string uid = std::to_string(::getuid());
    EXPECT_EQ(log->count("1|Client 0x"), 3u) << log->text();
    EXPECT_EQ(log->count("Removing all messages for uid " + uid), 2u) << log->text();
    EXPECT_EQ(log->count(": Lines of the sessions of uid " + uid + " left out: 1"), 1u) << log->text();
}

TEST_F(ClientLink, OutOfDescriptorsPausesAccepting)
{
    on_loop([&] { acceptor->set_accept_pause(std::chrono::milliseconds(50)); });
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Every descriptor number below the new limit is taken once the client has its socket, so
    // the agent's accept finds none.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    auto client = std::make_unique<client_t>(socket_path);
    const bool paused = logged("4|Server on \"" + socket_path + "\": accept: Too many open files");
    for (const int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(client->connected());
    EXPECT_TRUE(paused) << log->text();
    // Accepting resumes: the waiting connection gets its session.
    client->send(ov::ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS);
    const auto answer = client->receive();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->show_notification());
}

// Requests without an answer count against the session's backlog like the others: while the
// store has not run them, the session reads no more than its open requests allow.
TEST_F(ClientLink, RequestsWithoutAnswerHoldTheSessionToo)
{
    const std::string burst = busy_store_burst();
    client_t client(socket_path);
    client.send_raw(burst);
    ASSERT_TRUE(logged("--> MARK_AS_READ_NOTIFICATIONS_ALL"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The removal runs and one more waits: the rest stays unread.
    EXPECT_EQ(log->count("--> MARK_AS_READ_NOTIFICATIONS_ALL"), 1u);
    // Once the removal is given up, the session reads on.
    EXPECT_TRUE(logged("--> MARK_AS_READ_NOTIFICATIONS_ALL", 30)) << log->text().substr(0, 2000);
    EXPECT_TRUE(logged("Server messages store: database error: Cannot execute statement: interrupted"));
}

// A session whose reading waits for the store goes with the server, as the agent stops: nothing
// else would let it go once the store drops what it has queued.
TEST_F(ClientLink, AHeldSessionGoesWithTheServer)
{
    const std::string burst = busy_store_burst();
    client_t client(socket_path);
    client.send_raw(burst);
    ASSERT_TRUE(logged("--> MARK_AS_READ_NOTIFICATIONS_ALL"));
    std::size_t live = 0;
    on_loop([&] {
        acceptor.reset();
        live = ov_client_tie_t::live_sessions();
    });
    EXPECT_EQ(live, 1u);
    EXPECT_TRUE(logged(": Destroyed")) << log->text().substr(0, 2000);
    on_loop([&] { live = ov_client_tie_t::live_sessions(); });
    EXPECT_EQ(live, 0u);
}

// Shapes no store needs are refused: a sort list past the fields with an error answer (the session
// goes on), a uuid list past the store or a uuid longer than a uuid by closing the session.
TEST_F(ClientLink, RefusedShapes)
{
    client_t client(socket_path);
    ov::ClientMessage load;
    load.set_tag(ov::ClientMessage::LOAD_NOTIFICATIONS);
    load.set_serial(41);
    load.mutable_filter();
    load.set_limit(10);
    for (int i = 0; i < 20000; ++i) {
        auto* key = load.add_sorting();
        key->set_field(ov::NotificationSorting::SORT_TIMESTAMP);
        key->set_order(ov::NotificationSorting::SORT_DESCENDING);
    }
    *load.mutable_notification_gt() = notification("x", 1);
    client.send(load);
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->tag(), ov::ServerMessage::NOTIFICATIONS_LOADED);
    EXPECT_EQ(answer->serial(), 41u);
    EXPECT_EQ(answer->error().code(), zl::EC_INVALID_ARGUMENT);
    EXPECT_EQ(answer->error().what(), "A sort list longer than the fields it can name");
    client.send(ov::ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES);
    ASSERT_TRUE(client.receive());

    ov::ClientMessage many, long_uuid;
    many.set_tag(ov::ClientMessage::MARK_AS_READ_NOTIFICATIONS);
    for (int i = 0; i < 500000; ++i)
        many.add_uuids("");
    long_uuid.set_tag(ov::ClientMessage::REMOVE_NOTIFICATIONS);
    long_uuid.add_uuids(std::string(ov_server_messages_db_t::max_uuid_size + 1, 'u'));
    // Half a million empty uuids would take 32 times their frame once parsed: refused before.
    const std::pair<const ov::ClientMessage*, const char*> refusals[] = {{&many, ": Resource limit reached"},
                                                                         {&long_uuid, ": Invalid argument"}};
    for (const auto& [request, line] : refusals) {
        log->clear();
        client_t refused(socket_path);
        refused.send(*request);
        EXPECT_TRUE(refused.closed());
        EXPECT_TRUE(logged(line)) << log->text();
    }
}
