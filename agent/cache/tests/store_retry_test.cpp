// Writes of the state store that failed, tried again on the event loop while they are owed.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <ov/cache/store.hpp>

#include <test_support/captured_log.hpp>
#include <test_support/run_until.hpp>
#include <test_support/temp_dir.hpp>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using ov::cache::store_t;

namespace {

const std::string retried = "Cannot save the agent state, trying again in ";

// The pauses of the lines of failed retries, in order ("0.004 s" of "... trying again in 0.004 s: ...").
std::vector<std::string> pauses(test_support::memory_log_t& log)
{
    std::vector<std::string> out;
    for (const std::string& line : log.take()) {
        const auto at = line.find(retried);
        if (at == std::string::npos)
            continue;
        EXPECT_EQ(line.substr(0, 2), std::to_string(SX_LOG_WARNING) + "|") << line;
        const auto start = at + retried.size();
        out.push_back(line.substr(start, line.find(':', start) - start));
    }
    return out;
}

} // namespace

TEST(StoreRetry, PausesDoubleUpToTheLongest)
{
    std::vector<long> seconds;
    std::chrono::milliseconds pause = store_t::first_retry;
    for (int i = 0; i < 8; ++i) {
        seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
        pause = store_t::next_retry(pause, store_t::max_retry);
    }
    EXPECT_EQ(seconds, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(store_t::next_retry(1ms, 3ms), 2ms);
    EXPECT_EQ(store_t::next_retry(2ms, 3ms), 3ms);
}

// A write that fails (a directory stands where the temporary file goes) is tried again on a
// growing pause, one Warning each time, until the obstacle is gone; then one line tells, and no
// retry is left. A later failure starts again from the first pause; a component's own save that
// succeeds ends the retries as well.
TEST(StoreRetry, FailedWritesAreTriedAgainUntilOneSucceeds)
{
    auto log = test_support::capture_log();
    test_support::temp_dir_t dir{"state-retry"};
    const fs::path path(dir.path());
    const fs::path obstacle = path / ".store.tmp";
    boost::asio::io_context io;
    store_t store("store");
    store.retry_failed_writes(io);
    store.set_retry_pauses(1ms, 4ms);
    store.set_cache_directory(path);
    store.state()->mutable_newbie_id()->set_version(1);
    ASSERT_TRUE(store.save());
    EXPECT_FALSE(store.retry_pending());

    fs::create_directory(obstacle);
    store.state()->mutable_newbie_id()->set_id("kept");
    EXPECT_FALSE(store.save());
    EXPECT_TRUE(store.retry_pending());
    std::vector<std::string> seen;
    ASSERT_TRUE(test_support::run_until(io, [&] {
        for (const std::string& pause : pauses(*log))
            seen.push_back(pause);
        return seen.size() >= 4;
    }));
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"0.002 s", "0.004 s", "0.004 s", "0.004 s"}));
    EXPECT_TRUE(store.unsaved());

    log->clear();
    fs::remove(obstacle);
    ASSERT_TRUE(test_support::run_until(io, [&] { return !store.unsaved(); }));
    EXPECT_FALSE(store.retry_pending());
    EXPECT_EQ(log->count("Saved the agent state again after "), 1u) << log->text();
    store_t reread("store");
    reread.set_cache_directory(path);
    EXPECT_EQ(reread.state()->newbie_id().id(), "kept");
    // Nothing is owed: what the loop still holds (the cancelled wait) writes nothing.
    io.poll();
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(log->count("Writing cache file: "), 1u) << log->text();
    io.restart();

    // Full again: the retries start from the first pause; the next save that goes ends them.
    fs::create_directory(obstacle);
    EXPECT_FALSE(store.save());
    ASSERT_TRUE(test_support::run_until(io, [&] { return log->count(retried) != 0; }));
    EXPECT_EQ(pauses(*log), (std::vector<std::string>{"0.002 s"}));
    fs::remove(obstacle);
    EXPECT_TRUE(store.save());
    EXPECT_FALSE(store.retry_pending());
    EXPECT_EQ(log->count("Saved the agent state again after "), 1u);
}

// A retry due while saves are held leaves the write to the end of the hold.
TEST(StoreRetry, ARetryDuringAHoldLeavesTheWriteToItsEnd)
{
    auto log = test_support::capture_log();
    test_support::temp_dir_t dir{"state-retry"};
    const fs::path path(dir.path());
    boost::asio::io_context io;
    store_t store("store");
    store.retry_failed_writes(io);
    store.set_retry_pauses(1ms, 1ms);
    store.set_cache_directory(path);
    store.state()->mutable_newbie_id()->set_version(1);
    fs::create_directory(path / ".store.tmp");
    EXPECT_FALSE(store.save());
    fs::remove(path / ".store.tmp");
    store.hold_saves();
    log->clear();
    // Each retry that comes finds the hold and waits again, without a write.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(io.run_one(), 1u);
    EXPECT_EQ(log->count("Writing cache file: "), 0u) << log->text();
    EXPECT_TRUE(store.retry_pending());
    store.release_saves();
    EXPECT_FALSE(store.unsaved());
    EXPECT_FALSE(store.retry_pending());
    EXPECT_EQ(log->count("Saved the agent state again after failed writes: 1"), 1u) << log->text();
}
