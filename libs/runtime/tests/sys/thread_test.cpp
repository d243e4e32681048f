// Runtime threads: names in groups, joins with time-outs, the registry and
// its report, the collector.
#include "runtime/sys/thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "runtime/log/exceptions.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/sys/process_stats.hpp"
#include "runtime/time/time.hpp"

namespace {

namespace lg = runtime::logging;

// Starts real threads through runtime::lwp::make, in a group or under a bare name, and checks
// their names, joins, reports and clean-up. Groups are found by tag across the process and number
// their threads, so tests use tags of their own or compare with counts taken beforehand. Where a
// thread has to be running during a check, it waits on a promise that the test fulfils afterwards,
// before the final join. Log targets and the exit hook are shared by the whole process too, so a
// test that changes them puts them back.
runtime::lwp::group_t group_of(const char* tag)
{
    return runtime::lwp::group_t(runtime::lstr_t(tag), runtime::lstr_t("test"));
}

TEST(Threads, GroupThreadsAreNumberedNames)
{
    auto group = group_of("numbered");
    const auto before = group.statistics().total; // numbers are never reused within a group
    // If the group has had no threads yet, the names are numbered:1, numbered:2 and so on; after
    // three earlier ones they start at numbered:4.
    const auto expected = [before](unsigned n) { return "numbered:" + std::to_string(before + n); };
    // Sized in advance, so each thread writes an element of its own without a lock; the names are
    // read only after both joins.
    std::vector<std::string> names(2);
    auto first = runtime::lwp::make(group, [&names] { names[0] = runtime::runnable_t::self_name(); });
    auto second = runtime::lwp::make(group, [&names] { names[1] = runtime::runnable_t::self_name(); });
    ASSERT_TRUE(first->join(INT64_MAX));
    ASSERT_TRUE(second->join(INT64_MAX));
    EXPECT_EQ(names[0], expected(1));
    EXPECT_EQ(names[1], expected(2));
    EXPECT_EQ(first->name, expected(1));
    EXPECT_STREQ(first->kind(), "thr");
    // Linux keeps at most 15 characters of a thread name. "numbered:" takes 9, which leaves room
    // for six digits.
    char kernel_name[32] = {};
    auto third = runtime::lwp::make(
        group, [&kernel_name] { pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name); });
    ASSERT_TRUE(third->join(INT64_MAX));
    EXPECT_EQ(kernel_name, expected(3));
    const auto stats = group.statistics();
    EXPECT_EQ(stats.total, before + 3);
    EXPECT_EQ(stats.running, 0u);
}

TEST(Threads, JoinRules)
{
    auto group = group_of("joins");
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto running = runtime::lwp::make(
        group, [gate] { gate.wait(); }, [] { return "custom"; });
    EXPECT_STREQ(running->kind(), "custom");
    // A time-out of 0 only asks. A join that runs out of time changes nothing, so the later one
    // can still succeed.
    EXPECT_FALSE(running->join(0)); // still running
    EXPECT_FALSE(running->join(runtime::ticks_per_millisecond));
    release.set_value();
    EXPECT_TRUE(running->join(INT64_MAX));
    EXPECT_TRUE(running->join(0)); // joined before

    std::promise<void> done;
    // A thread made with a bare name belongs to no group and is detached: join fails at once with
    // EINVAL, however long the time-out. Clearing errno first shows that the value comes from
    // join.
    auto detached = runtime::lwp::make("detached one", [&done] { done.set_value(); });
    done.get_future().wait();
    errno = 0;
    EXPECT_FALSE(detached->join(INT64_MAX));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(detached->kind(), "lwp");

    std::promise<std::string> self_join;
    std::shared_ptr<runtime::lwp_t> me;
    std::promise<void> ready;
    // The thread starts before make returns its handle, so it has to wait here until me is
    // assigned.
    auto ready_future = ready.get_future().share();
    me = runtime::lwp::make(group, [&me, &self_join, ready_future] {
        ready_future.wait();
        try {
            me->join(INT64_MAX);
            self_join.set_value("no error");
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
            self_join.set_value(e.what());
        }
    });
    ready.set_value();
    EXPECT_EQ(self_join.get_future().get(), "joining self");
    // The refused self-join leaves the thread joinable from outside.
    EXPECT_TRUE(me->join(INT64_MAX));
    EXPECT_THROW(runtime::lwp::make(static_cast<const char*>(nullptr), [] {}), std::logic_error);
}

TEST(Threads, LongNamesStayWholeInTheRuntime)
{
    // This name has 22 characters, more than the kernel keeps, so it has to come from the
    // runtime's own record.
    std::promise<std::string> seen;
    runtime::lwp::make("a-name-of-twenty-bytes", [&seen] { seen.set_value(runtime::runnable_t::self_name()); });
    EXPECT_EQ(seen.get_future().get(), "a-name-of-twenty-bytes");
    // The main thread was not made by the runtime, so it has no thread object and gets the default
    // name.
    EXPECT_EQ(runtime::runnable_t::self_name(), "noname");
    EXPECT_EQ(runtime::runnable_t::self(), nullptr);
}

TEST(Threads, GroupKeepsItsFirstDescriptionAndJoinsOnLastHandle)
{
    lg::startup(); // makes the "log" group
    auto first = runtime::lwp::group_t(runtime::lstr_t("described"), runtime::lstr_t("first"));
    // The same tag leads to the existing group, and the second description is ignored.
    auto second = runtime::lwp::group_t(runtime::lstr_t("described"), runtime::lstr_t("second"));
    EXPECT_EQ(second.description(), "first");
    std::atomic<bool> finished{false};
    {
        auto group = runtime::lwp::group_t(runtime::lstr_t("dropped"), runtime::lstr_t("joins at drop"));
        runtime::lwp::make(group, [&finished] {
            // The pause makes it likely that the thread is still running when the scope ends, so
            // the check fails if dropping the group does not wait.
            runtime::sleep_for(5 * runtime::ticks_per_millisecond);
            finished = true;
        });
    } // the last handle goes: its thread is joined here
    EXPECT_TRUE(finished.load());
    std::vector<std::string> tags;
    runtime::lwp::group_t::for_each([&tags](const runtime::lwp::group_t& g) { tags.push_back(g.tag()); });
    EXPECT_NE(std::find(tags.begin(), tags.end(), "described"), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), "log"), tags.end());
}

TEST(Threads, ExitHookRunsLast)
{
    std::atomic<int> calls{0};
    runtime::set_thread_exit_hook([&calls] { ++calls; });
    auto group = group_of("hooked");
    auto thread = runtime::lwp::make(group, [] {});
    ASSERT_TRUE(thread->join(INT64_MAX));
    // The hook refers to the local counter, so it has to be removed before the test returns.
    runtime::set_thread_exit_hook(nullptr);
    EXPECT_EQ(calls.load(), 1);
}

// A log target that keeps the texts in memory. Messages may arrive from several threads, hence the
// mutex; the tests read the lines after removing the target.
class capture_t : public lg::logger {
public:
    capture_t() : logger("ALL", false) {}
    void message(param& record) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(record.text.str());
    }
    std::string name() override { return "capture://"; }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(Threads, RunningListAndReport)
{
    lg::startup();
    auto group = group_of("listed");
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::vector<std::shared_ptr<runtime::lwp_t>> threads;
    for (int i = 0; i < 6; ++i)
        threads.push_back(runtime::lwp::make(group, [gate] { gate.wait(); }));
    std::vector<std::string> list;
    runtime::running_list(list);
    bool found = false;
    // An entry is the thread's kind, two six-digit numbers and its name, as in "thr#001234/001240
    // listed:1".
    for (const auto& entry : list)
        found = found || std::regex_match(entry, std::regex(R"(thr#\d{6}/\d{6} listed:\d+)"));
    EXPECT_TRUE(found);

    auto capture = std::make_shared<capture_t>();
    lg::remove_all_targets();
    lg::add_logger(capture);
    runtime::log_running_threads(lg::make_key(lg::subsystems::process, lg::levels::info));
    // Standard error is made the target again before the first ASSERT, which would leave the
    // function on failure.
    lg::remove_all_targets();
    lg::add_fd_logger(nullptr, 2, true, true);
    release.set_value();
    for (auto& t : threads)
        t->join(INT64_MAX);
    ASSERT_GE(capture->lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(capture->lines[0], std::regex(R"(There are \d+ running threads \(\d+ system\))")))
        << capture->lines[0];
    for (std::size_t i = 1; i < capture->lines.size(); ++i) {
        EXPECT_EQ(capture->lines[i].rfind("Threads: ", 0), 0u);
        // "Threads: " is 9 characters long, and the limit comes to 113. Six entries like those in
        // the list take at least 6 * 26 = 156, so a report of them has to be spread over several
        // lines.
        EXPECT_LT(capture->lines[i].size(), 9u + 64u + 40u) << capture->lines[i];
    }
}

TEST(Threads, GroupDroppedByItsOwnThreadLogsJoiningSelf)
{
    lg::startup();
    auto capture = std::make_shared<capture_t>();
    lg::remove_all_targets();
    lg::add_logger(capture);
    // Allocated with new so that the thread itself can destroy the last handle, which makes the
    // group try to join the very thread it is running on.
    auto* last_handle = new runtime::lwp::group_t(runtime::lstr_t("selfjoin"), runtime::lstr_t("own thread"));
    std::promise<void> done;
    auto thread = runtime::lwp::make(*last_handle, [last_handle, &done] {
        delete last_handle; // the group's last handle goes inside the group's own thread
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(thread->join(INT64_MAX));
    lg::remove_all_targets();
    lg::add_fd_logger(nullptr, 2, true, true);
    ASSERT_FALSE(capture->lines.empty());
    // The failure is logged rather than thrown, with the reason on a continuation line that starts
    // with a backslash.
    EXPECT_EQ(capture->lines[0], "Unable to join thread group selfjoin (own thread) because of ");
    EXPECT_EQ(capture->lines[1], "\\ joining self");
}

TEST(Threads, CollectorJoinsFinishedThreads)
{
    runtime::lwp::gc_start();
    // The count covers the whole process, so only its growth is checked.
    const auto before = runtime::lwp::collected_count();
    auto group = group_of("collected");
    runtime::lwp::make(group, [] {}); // nobody keeps a handle
    // Wait until the thread has handed itself to the collector.
    for (int i = 0; i < 5000 && group.statistics().running != 0; ++i)
        runtime::sleep_for(runtime::ticks_per_millisecond);
    // The wait above ends after 5000 pauses of a millisecond, so a thread that hangs fails here
    // instead of blocking the test.
    ASSERT_EQ(group.statistics().running, 0u);
    runtime::lwp::gc_stop(); // the collector's last pass joins it
    EXPECT_GT(runtime::lwp::collected_count(), before);
}

} // namespace
