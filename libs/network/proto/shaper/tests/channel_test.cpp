// Shaper channels: the bucket parameters of a bandwidth, taking and giving back tokens, the
// emission timer and the schedule's choice of rate.
#include "shaper_fixture.hpp"

#include <network/proto/shaper/channel.hpp>

#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>

#include <gtest/gtest.h>

using namespace shaper_test;
using network::proto::shaper::channel_t;
using network::proto::shaper::rate_t;
using network::proto::shaper::unlimited_bandwidth;
using network::proto::shaper::week_map_t;

namespace {

constexpr std::uint64_t chunk = 7168;
constexpr std::uint32_t log_subsystem = runtime::logging::subsystems::text_protocol_shaper;

network::proto::shaper::sh_channel_t
make_channel(boost::asio::io_context& io, std::uint64_t bandwidth,
             std::vector<network::proto::shaper::scheduled_bandwidth_t> schedule = {})
{
    network::proto::shaper::bandwidths_t b;
    b.id = "test";
    b.bandwidth = bandwidth;
    b.schedule = std::move(schedule);
    return channel_t::make(executor_of(io), b, chunk, log_subsystem);
}

} // namespace

TEST(ShaperChannel, RatesForChunk7168)
{
    const struct {
        std::uint64_t bandwidth, interval, tokens_per_interval, capacity;
    } cases[] = {
        {1000000, 100, 100000, 1000000},
        {71680, 100, 7168, 71680},
        {71681, 100, 7168, 71680},
        {10000, 716, 7168, 14336},
        {7168, 1000, 7168, 14336},
        {14336, 500, 7168, 14336},
        {0, 0, 0, 0},
        {1, 7168000, 7168, 14336},
    };
    week_map_t map;
    map.set(3);
    for (const auto& c : cases) {
        const auto r = rate_t::make(c.bandwidth, chunk, map);
        EXPECT_EQ(r.bandwidth, c.bandwidth);
        EXPECT_EQ(r.interval, c.interval) << c.bandwidth;
        EXPECT_EQ(r.tokens_per_interval, c.tokens_per_interval) << c.bandwidth;
        EXPECT_EQ(r.capacity, c.capacity) << c.bandwidth;
        EXPECT_FALSE(r.unlimited);
        EXPECT_EQ(r.map, map);
    }
    EXPECT_TRUE(rate_t::make(unlimited_bandwidth, chunk, map).unlimited);

    // The default bandwidths come from the start-up's switches.
    const auto& defaults = network::proto::shaper::default_bandwidths();
    EXPECT_EQ(defaults->id, "");
    EXPECT_EQ(defaults->bandwidth, runtime::switches().shaper_default_bandwidth);
    EXPECT_EQ(defaults->queue_size, runtime::switches().shaper_default_queuesize);
    EXPECT_TRUE(defaults->schedule.empty());
}

TEST(ShaperChannel, ConsumeAnswers)
{
    boost::asio::io_context io;
    const auto unlimited = make_channel(io, unlimited_bandwidth);
    const auto closed = make_channel(io, 0);
    const auto limited = make_channel(io, 1000000);
    for (const std::uint64_t n : std::vector<std::uint64_t>{0, 1, chunk, std::uint64_t{1} << 40}) {
        const auto u = unlimited->consume(n);
        EXPECT_FALSE(u.must_wait);
        EXPECT_EQ(u.delay_ms, 0u);
        const auto z = closed->consume(n);
        EXPECT_TRUE(z.must_wait);
        EXPECT_EQ(z.delay_ms, 10000u);
    }
    // A new bucket is empty: the first take waits one interval.
    const auto first = limited->consume(chunk);
    EXPECT_TRUE(first.must_wait);
    EXPECT_EQ(first.delay_ms, 100u);

    ASSERT_TRUE(run_until(io, [&] { return limited->tokens() != 0; }));
    EXPECT_EQ(limited->tokens(), 100000u);
    EXPECT_EQ(closed->tokens(), 0u);
    const auto taken = limited->consume(90000);
    EXPECT_FALSE(taken.must_wait);
    EXPECT_EQ(taken.delay_ms, 0u);
    // Less than a chunk left: go on, but come back after an interval.
    const auto last = limited->consume(3000);
    EXPECT_FALSE(last.must_wait);
    EXPECT_EQ(last.delay_ms, 100u);
    EXPECT_EQ(limited->tokens(), 7000u);

    limited->give_back(5000);
    EXPECT_EQ(limited->tokens(), 12000u);
    limited->give_back(~0ULL);
    EXPECT_EQ(limited->tokens(), 1000000u);
}

TEST(ShaperChannel, AFullBucketRestartsItsEmitterOnce)
{
    boost::asio::io_context io;
    const auto channel = make_channel(io, 1000000);
    channel->give_back(1000000);
    // The next emission finds the bucket full and leaves the emitter idle.
    run_for(io, std::chrono::milliseconds(150));
    ASSERT_EQ(channel->tokens(), 1000000u);
    EXPECT_EQ(run_for(io, std::chrono::milliseconds(150)), 0u);

    EXPECT_FALSE(channel->consume(500000).must_wait); // restarts the emitter
    EXPECT_FALSE(channel->consume(100000).must_wait); // not full: no second wait
    ASSERT_TRUE(run_until(io, [&] { return channel->tokens() != 400000; }));
    run_for(io, std::chrono::milliseconds(20));
    EXPECT_EQ(channel->tokens(), 500000u);
}

TEST(ShaperChannel, TheScheduleChoosesTheRateAndClampsTheBucket)
{
    boost::asio::io_context io;
    // An item for a quarter hour that is not now, with a smaller bucket.
    const auto now = network::proto::shaper::week_point(runtime::localtime_t::now());
    const auto elsewhere = static_cast<std::uint32_t>((now + 300) % 672);
    network::proto::shaper::scheduled_bandwidth_t item;
    item.map.set(elsewhere);
    item.bandwidth = 10000;
    network::proto::shaper::scheduled_bandwidth_t unused = item;
    unused.bandwidth = 5;
    const auto channel = make_channel(io, 1000000, {item, unused});

    channel->give_back(~0ULL);
    EXPECT_EQ(channel->tokens(), 1000000u);
    {
        runtime::spinlock_guard_t guard(channel->lock());
        EXPECT_EQ(channel->current_at(static_cast<std::int32_t>(elsewhere)).bandwidth, 10000u);
    }
    EXPECT_EQ(channel->tokens(), 14336u);
    {
        runtime::spinlock_guard_t guard(channel->lock());
        EXPECT_EQ(channel->current_at(static_cast<std::int32_t>((elsewhere + 1) % 672)).bandwidth, 1000000u);
    }

    // New bandwidths while a schedule item is in force now: the cached choice (a copy of the old
    // item's rate, the list being replaced) stays until the week point changes, then the new item
    // applies.
    {
        network::proto::shaper::scheduled_bandwidth_t present;
        present.map.set(static_cast<std::uint32_t>(now));
        present.map.set(static_cast<std::uint32_t>((now + 1) % 672)); // in case a quarter hour begins
        present.bandwidth = 10000;
        const auto scheduled = make_channel(io, 1000000, {present});
        {
            runtime::spinlock_guard_t guard(scheduled->lock());
            EXPECT_EQ(scheduled->current().bandwidth, 10000u);
        }
        network::proto::shaper::bandwidths_t rescheduled;
        rescheduled.bandwidth = 1000000;
        present.bandwidth = 20000;
        rescheduled.schedule = {present};
        scheduled->set_bandwidths(rescheduled);
        runtime::spinlock_guard_t guard(scheduled->lock());
        EXPECT_EQ(scheduled->current().bandwidth, 10000u);
        EXPECT_EQ(scheduled->current_at(static_cast<std::int32_t>(elsewhere)).bandwidth, 1000000u);
        EXPECT_EQ(scheduled->current().bandwidth, 20000u);
    }

    // New bandwidths: the default changes at once, the id stays.
    network::proto::shaper::bandwidths_t replaced;
    replaced.id = "other";
    replaced.bandwidth = 71680;
    channel->set_bandwidths(replaced);
    EXPECT_EQ(channel->id(), "test");
    {
        runtime::spinlock_guard_t guard(channel->lock());
        EXPECT_EQ(channel->current().capacity, 71680u);
    }
    channel->set_chunk_size(1024);
    {
        runtime::spinlock_guard_t guard(channel->lock());
        EXPECT_EQ(channel->current().tokens_per_interval, 7168u);
        EXPECT_EQ(channel->current().interval, 100u);
    }
}
