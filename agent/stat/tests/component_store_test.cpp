// The component store: starts and stops of the suite's components, the BEGIN and END of their
// runs while an engine is present, and the user-session forks.
#include <ov/stat/component_store.hpp>

#include <generic_appinfo.pb.h>
#include <lotus_appinfo.pb.h>
#include <session_appinfo.pb.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

using ov::stat::component_store_t;

namespace {

// Every call as one line; run identifiers as "run" (checked apart).
struct recorder_t : component_store_t::callback_t {
    void on_component_started(zl::Application app, std::uint32_t pid, const std::string& user) override
    {
        calls.push_back("started " + std::to_string(app) + " " + std::to_string(pid) + " " + user);
    }
    void on_begin(zl::Application app, std::uint32_t pid, const std::string& run_id, const std::string& user,
                  std::uint32_t version, std::uint32_t records) override
    {
        // Identifiers pile up over the whole test, since take() empties only the call lines; a
        // test can thus compare them across several steps.
        runs.push_back(run_id);
        calls.push_back("begin " + std::to_string(app) + " " + std::to_string(pid) + " " + user + " " +
                        std::to_string(version) + " " + std::to_string(records));
    }
    void on_end(zl::Application app, std::uint32_t pid, const std::string& run_id, std::uint32_t code) override
    {
        runs.push_back(run_id);
        calls.push_back("end " + std::to_string(app) + " " + std::to_string(pid) + " " + std::to_string(code));
    }
    void on_component_stopped(zl::Application app, std::uint32_t pid, std::uint32_t code) override
    {
        calls.push_back("stopped " + std::to_string(app) + " " + std::to_string(pid) + " " + std::to_string(code));
    }
    // Hands over the lines gathered since the last take, so each check sees only the calls of its
    // own step. The clear() is needed because a moved-from vector is not guaranteed to be empty.
    std::vector<std::string> take()
    {
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    std::vector<std::string> calls;
    std::vector<std::string> runs;
};

zl::AppInfo app_info(zl::Application app, int pid)
{
    zl::AppInfo info;
    info.set_app(app);
    info.set_pid(pid);
    return info;
}

// Works on its own copy of the description and returns it, so calls can be nested. The tests use
// uid 0, which the store shows as the user "root".
zl::AppInfo with_uid(zl::AppInfo info, std::uint32_t uid)
{
    auto* generic = info.MutableExtension(zl::generic_info);
    generic->set_exe_path("/bin/x");
    generic->set_uid(uid);
    return info;
}

// Sets both the exit time and the exit code, since the store takes a component as stopped only
// when it has the two together.
zl::AppInfo stopped(zl::Application app, int pid, std::uint64_t time, zl::ErrorCode code)
{
    zl::AppInfo info = app_info(app, pid);
    info.set_exit_time(time);
    info.set_exit_code(code);
    return info;
}

class ComponentStore : public ::testing::Test {
protected:
    // Runs the stop timer's turn.
    void run_turn()
    {
        // Once poll() has run out of work the io_context counts as stopped, and further polls
        // would run nothing until restart() is called.
        io.restart();
        // poll() runs what is ready and does not wait, so a test also sees when nothing was due.
        io.poll();
    }

    boost::asio::io_context io;
    recorder_t rec;
    // Declared last because it is built from the two members above; it is also destroyed before
    // them.
    component_store_t store{rec, io};
};

} // namespace

// Follows one component through its whole life while connected: start, engine arrival, repeated
// description, engine change, half-filled exit and real stop.
TEST_F(ComponentStore, StartsRunsAndStopsWhileConnected)
{
    store.on_connected();
    store.on_app_info(with_uid(app_info(zl::APP_LINUX_SKARN, 42), 0));
    EXPECT_EQ(rec.take(), std::vector<std::string>{"started 201 42 root"});
    // The engine arrives after the component, so this call itself must begin the run that is
    // already known.
    store.engine_info(1101, 5);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"begin 201 42 root 1101 5"});

    // A repeated description sends nothing and only refreshes the user text.
    zl::AppInfo lotus = app_info(zl::APP_LINUX_SKARN, 42);
    // The admin address becomes the user text and replaces "root", though nothing is sent until
    // the next BEGIN.
    lotus.MutableExtension(zl::lotus_info)->set_admin_url("https://admin.example");
    store.on_app_info(lotus);
    store.on_app_info(app_info(zl::APP_LATTOR, 52)); // the mesh daemon is the mesh manager's
    EXPECT_TRUE(rec.take().empty());
    EXPECT_EQ(store.lookup(zl::APP_LINUX_SKARN, 42)->user, "https://admin.example");
    EXPECT_EQ(store.running_count(), 1u);

    // A new engine description ends and begins every run again, without comparing values.
    store.engine_info(1101, 5);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"end 201 42 0", "begin 201 42 https://admin.example 1101 5"}));

    // One of exit_time and exit_code alone still means running.
    zl::AppInfo half = app_info(zl::APP_LINUX_SKARN, 42);
    half.set_exit_time(100);
    store.on_app_info(half);
    EXPECT_EQ(store.running_count(), 1u);

    // The code given here comes back as 107 in both the END and the stop.
    store.on_app_info(stopped(zl::APP_LINUX_SKARN, 42, 100, zl::EC_APP_TERMINATED));
    EXPECT_TRUE(rec.take().empty()); // on the next turn
    run_turn();
    // The END of the run comes before the stop of its component.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"end 201 42 107", "stopped 201 42 107"}));
    EXPECT_FALSE(store.lookup(zl::APP_LINUX_SKARN, 42));
    // One run identifier throughout.
    for (const auto& run : rec.runs)
        EXPECT_EQ(run, rec.runs.front());
    // 36 characters is the length of a UUID in its usual text form. The loop above has compared
    // four entries: two BEGINs and two ENDs.
    EXPECT_EQ(rec.runs.front().size(), 36u);

    // No component is left running, so losing the engine has no run to end.
    store.engine_lost();
    store.engine_lost(); // absent already: nothing
    EXPECT_TRUE(rec.take().empty());
}

// With the same application and pid stopped and started again within one turn, the store holds two
// records at once, one stopped and one running.
TEST_F(ComponentStore, RestartWithTheSamePidBeforeTheStopIsReported)
{
    store.on_connected();
    store.on_app_info(app_info(zl::APP_OVSCAN, 9));
    // Copied, because the record it comes from goes away once the stop has been reported.
    const std::string first = store.lookup(zl::APP_OVSCAN, 9)->run_id;
    store.on_app_info(stopped(zl::APP_OVSCAN, 9, 100, zl::EC_OK));
    store.on_app_info(app_info(zl::APP_OVSCAN, 9));
    EXPECT_EQ(store.running_count(), 1u);
    EXPECT_EQ(store.stopped_count(), 1u);
    // Reports of the stopped run still find it.
    EXPECT_EQ(store.lookup(zl::APP_OVSCAN, 9)->run_id, first);
    // Reporting the stop removes the old record, and from here on the lookup finds the new run.
    run_turn();
    EXPECT_NE(store.lookup(zl::APP_OVSCAN, 9)->run_id, first);
}

// What was learnt before the connection is kept and sent on connecting, first the start and then
// the BEGIN, and again at each reconnection.
TEST_F(ComponentStore, EngineBeforeConnectionAndReconnections)
{
    store.on_app_info(app_info(zl::APP_LINUX_SKARN, 42));
    store.engine_info(1102, 7);
    EXPECT_TRUE(rec.take().empty());
    for (int i = 0; i < 3; ++i) {
        store.on_connected();
        store.on_connected(); // already connected: nothing
        // The two blanks enclose an empty user text. The exact list also shows that the
        // disconnection of the round before sent nothing, as its calls would be found here.
        EXPECT_EQ(rec.take(), (std::vector<std::string>{"started 201 42 ", "begin 201 42  1102 7"}));
        store.on_disconnected();
    }
    EXPECT_EQ(store.running_count(), 1u);

    // A stop while disconnected is never reported.
    store.on_app_info(stopped(zl::APP_LINUX_SKARN, 42, 100, zl::EC_OK));
    run_turn();
    // Neither the turn while disconnected nor this connection brings the stop out, and the
    // component is not announced as started either.
    store.on_connected();
    run_turn();
    EXPECT_TRUE(rec.take().empty());
}

// Unlike a stop that happens while disconnected, one taken in while connected is still owed and
// survives the disconnection.
TEST_F(ComponentStore, StopsCaughtByADisconnectionAreReportedAfterTheNextConnection)
{
    store.on_connected();
    store.on_app_info(app_info(zl::APP_OVSCAN, 1));
    store.on_app_info(stopped(zl::APP_OVSCAN, 1, 100, zl::EC_OK));
    store.on_disconnected(); // the pending wait is cancelled
    run_turn();
    // Throws away everything up to here, so the last check covers only what the new connection
    // brings.
    rec.take();
    store.on_connected();
    run_turn();
    EXPECT_EQ(rec.take(), std::vector<std::string>{"stopped 400 1 0"});
}

TEST_F(ComponentStore, BatchesOfEqualStopTimes)
{
    store.on_connected();
    for (int pid : {1, 2, 3})
        store.on_app_info(app_info(zl::APP_OVSCAN, pid));
    rec.take();
    // Two stops share time 100 and the third has 101. One handler reports the whole group of equal
    // times, and the third waits for another turn.
    store.on_app_info(stopped(zl::APP_OVSCAN, 1, 100, zl::EC_OK));
    store.on_app_info(stopped(zl::APP_OVSCAN, 2, 100, zl::EC_OK));
    store.on_app_info(stopped(zl::APP_OVSCAN, 3, 101, zl::EC_OK));
    io.restart();
    // Runs exactly one handler, where poll() would go on and could mix the two groups.
    io.run_one();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"stopped 400 1 0", "stopped 400 2 0"}));
    run_turn();
    EXPECT_EQ(rec.take(), std::vector<std::string>{"stopped 400 3 0"});
}

// Components inside a session's forks are started and stopped by comparing each new session
// description with what is already known.
TEST_F(ComponentStore, SessionForks)
{
    store.on_connected();
    zl::AppInfo session = app_info(zl::APP_LINUX_SESSION, 206);
    auto* forks = session.MutableExtension(zl::session_info);
    auto* a = forks->add_fork();
    a->set_pid(1000);
    a->set_security_context("unconfined_u:unconfined_r");
    *a->add_appinfo() = with_uid(app_info(zl::APP_LINUX_GUI, 1001), 0);
    *a->add_appinfo() = app_info(zl::APP_LINUX_SKARN, 1002); // no generic_info: empty text
    // This fork has no security context, so its child's user text is plain "root"; under the first
    // fork the context follows after a colon.
    auto* b = forks->add_fork();
    b->set_pid(2000);
    *b->add_appinfo() = with_uid(app_info(zl::APP_LINUX_GUI, 2001), 0);
    store.on_app_info(session);
    EXPECT_EQ(rec.take(),
              (std::vector<std::string>{"started 206 206 ", "started 200 1001 root:unconfined_u:unconfined_r",
                                        "started 201 1002 ", "started 200 2001 root"}));

    // Fork 1000 is gone: its children stop with the session's code, or 107 without one.
    forks->mutable_fork()->DeleteSubrange(0, 1);
    store.on_app_info(session);
    run_turn();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"stopped 200 1001 107", "stopped 201 1002 107"}));

    // A new description without any forks, so fork 2000 has gone as well. Its child stops with the
    // session's code 0 instead of 107, and no stop is sent for 206 itself.
    zl::AppInfo ended = app_info(zl::APP_LINUX_SESSION, 206);
    ended.set_exit_code(zl::EC_OK); // without exit_time the session itself still runs
    store.on_app_info(ended);
    run_turn();
    EXPECT_EQ(rec.take(), std::vector<std::string>{"stopped 200 2001 0"});
}
