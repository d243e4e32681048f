// The bandwidth shaper with fake clients on a real event loop: the instance split, the pacing of
// acknowledgements, the upload window and chunking, clients that go away or fail, stray
// acknowledgements and a zero bandwidth.
#include "shaper_fixture.hpp"

#include <network/proto/shaper/instance.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/env.hpp>
#include <runtime/sys/startup.hpp>
#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

using namespace shaper_test;
using network::proto::shaper::controller;
using network::proto::shaper::unlimited_bandwidth;

namespace {

// The expected chunk lengths in the tables below are worked out for this size.
constexpr std::uint64_t chunk = 7168;

// One reported instance, with the fields in the order of the for_each_instance callback's
// arguments.
struct instance_row_t {
    std::uint64_t number, queue_size, chunk_size, record_count;
};

std::vector<instance_row_t> instances_of(const controller& shaper)
{
    std::vector<instance_row_t> rows;
    shaper.for_each_instance(
        [&](std::uint64_t number, std::uint64_t queue_size, std::uint64_t chunk_size, std::uint64_t record_count) {
            rows.push_back({number, queue_size, chunk_size, record_count});
        });
    return rows;
}

// Sums the records over all instances, so a test need not know which instance a client was given.
// Zero means that nothing is queued any more.
std::uint64_t records_of(const controller& shaper)
{
    std::uint64_t n = 0;
    for (const auto& row : instances_of(shaper))
        n += row.record_count;
    return n;
}

} // namespace

TEST(ShaperController, InstancesSplitTheQueueSizeOverTheCpus)
{
    // The remainder goes to the first instances: 10 over 4 is 2 each with 2 left over, hence 3, 3,
    // 2, 2. A size below the CPU count makes fewer instances, none of size zero, so 3 over 4 gives
    // three. Size zero itself still gives one instance per CPU.
    const struct {
        std::uint64_t q;
        std::int64_t cpus;
        std::vector<std::uint64_t> sizes;
    } cases[] = {
        {0, 4, {0, 0, 0, 0}}, {10, 4, {3, 3, 2, 2}},
        {3, 4, {1, 1, 1}},    {4, 4, {1, 1, 1, 1}},
        {5, 1, {5}},          {0, 1, {0}},
        {7, 3, {3, 2, 2}},    {1, 8, {1}},
        {9, 2, {5, 4}},       {4294967295ULL, 2, {2147483648ULL, 2147483647ULL}},
    };
    for (const auto& c : cases) {
        const auto sizes = controller::instance_queue_sizes(c.q, c.cpus);
        EXPECT_EQ(sizes, c.sizes) << c.q << " over " << c.cpus;
        // Whatever the split, no part of the queue size may be lost or added.
        if (c.q != 0) {
            EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}), c.q);
        }
    }
    try {
        controller::instance_queue_sizes(1, 0);
        ADD_FAILURE() << "no error for 0 CPUs";
    } catch (const ::exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "assertion failed: instances");
    }

    // make follows the CPU count; the listing comes fewest records first, and clients take the
    // instances in turn.
    boost::asio::io_context io;
    const auto cpus = runtime::cpu_count();
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth, {}, 10), 0, chunk);
    // Read before any client exists, as the order of these rows is what the clients are compared
    // with below.
    const auto rows = instances_of(shaper);
    ASSERT_EQ(rows.size(), controller::instance_queue_sizes(10, cpus).size());
    std::vector<std::shared_ptr<fake_in_client>> clients;
    // Twice as many clients as instances, so the turn has to wrap around once.
    for (std::size_t i = 0; i < 2 * rows.size(); ++i)
        clients.push_back(std::make_shared<fake_in_client>(shaper));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->instance_number(), rows[i % rows.size()].number);
        EXPECT_EQ(rows[i % rows.size()].chunk_size, chunk);
    }
    // A zero bandwidth holds the record in the queue; an unlimited one would let it finish before
    // it could be counted.
    shaper.enqueue_down(clients[0], piece(1), 100, bandwidths(0, "closed"));
    ASSERT_TRUE(run_until(io, [&] { return records_of(shaper) == 1; }));
    // With one record in total, its instance has the most and must come last.
    EXPECT_EQ(instances_of(shaper).back().number, clients[0]->instance_number());
}

TEST(ShaperController, UnlimitedPiecesAreAcknowledgedOnceEach)
{
    boost::asio::io_context io;
    test_support::log_capture_t log("TextProtocol/Shaper:DEBUG2");
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, chunk);
    const auto client = std::make_shared<fake_in_client>(shaper, "station");
    // Twice the chunk size and above: the larger piece takes its tokens in chunk-sized steps.
    const std::uint64_t sizes[] = {1, chunk, 2 * chunk, 2 * chunk + 1, 100 * chunk};
    std::uint32_t sequence = 0;
    for (const auto size : sizes)
        shaper.enqueue_down(client, piece(++sequence), size, bandwidths(unlimited_bandwidth));
    // Sequence 1 again under another name: pieces are matched without the name, so this is a
    // duplicate. The loop has not run yet, so the first record is certain to be still queued.
    shaper.enqueue_down(client, piece(1, "other name, same piece"), 10, bandwidths(unlimited_bandwidth));
    // Five acknowledgements for six calls, because the duplicate adds no record.
    ASSERT_TRUE(run_until(io, [&] { return client->ack_count() == 5; }));
    // Runs on a little longer, so that a surplus acknowledgement would show up in the list.
    run_for(io, std::chrono::milliseconds(30));
    std::vector<std::uint32_t> acked;
    for (const auto& ack : client->acks())
        acked.push_back(ack.sequence);
    EXPECT_EQ(acked, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(log.contains("station: client is already queued for download of entity \"other name, same piece\""));
    EXPECT_FALSE(log.contains("Unable to execute shaper job"));
    EXPECT_EQ(records_of(shaper), 0u);
}

TEST(ShaperController, AcknowledgementsKeepToTheBandwidth)
{
    for (const std::uint64_t bandwidth : {100000ULL, 1000000ULL}) {
        boost::asio::io_context io;
        // The instance itself is unlimited, which leaves the channel named "limited" as the one
        // that sets the pace.
        const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, chunk);
        const auto client = std::make_shared<fake_in_client>(shaper);
        // About one second of traffic after the first acknowledgement.
        const std::uint32_t pieces = static_cast<std::uint32_t>(bandwidth * 11 / 10 / chunk);
        const auto limited = bandwidths(bandwidth, "limited");
        // At 100000 bytes per second this is 110000 / 7168, so 15 pieces; at 1000000 it is 153.
        for (std::uint32_t i = 1; i <= pieces; ++i)
            shaper.enqueue_down(client, piece(i), chunk, limited);
        ASSERT_TRUE(run_until(
            io, [&] { return client->ack_count() == pieces; }, std::chrono::seconds(5)));
        const auto acks = client->acks();
        const double seconds = std::chrono::duration<double>(acks.back().at - acks.front().at).count();
        // Measured from the first acknowledgement to the last, so the first piece does not count:
        // 14 pieces of 7168 are 100352 bytes, about one second at 100000. This also keeps the
        // initial wait for tokens out of the rate.
        const double rate = static_cast<double>(chunk * (pieces - 1)) / seconds;
        EXPECT_NEAR(rate, static_cast<double>(bandwidth), bandwidth * 0.1) << "over " << seconds << " s";
    }
}

TEST(ShaperController, TheSeventeenthChunkWaitsForAnAcknowledgement)
{
    // The counts of 16 and 17 below hold only for this window, so another value stops the test
    // here.
    ASSERT_EQ(network::proto::shaper::chunk_window(), 16u);
    boost::asio::io_context io;
    test_support::log_capture_t log("TextProtocol/Shaper:DEBUG2");
    const std::uint64_t small_chunk = 1024;
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, small_chunk);
    const auto client = std::make_shared<fake_out_client>(shaper, "up");
    // Two chunks more than the window, so one remains unsent even after the acknowledgement below.
    const std::string entity(18 * small_chunk, 'x');
    shaper.enqueue_up(client, piece(1), network::queue::make_cloned_request(entity.data(), entity.size()),
                      bandwidths(unlimited_bandwidth));
    ASSERT_TRUE(run_until(io, [&] { return client->sent_count() == 16; }));
    // Gives a seventeenth chunk the time to appear if the window failed to hold it back.
    run_for(io, std::chrono::milliseconds(50));
    EXPECT_EQ(client->sent_count(), 16u);
    EXPECT_EQ(client->in_flight.load(), 16u);
    EXPECT_TRUE(log.contains("up: upload bandwidth limit ID is \"\" (18 chunks of 1024 bytes)"));

    client->on_ack_range(1);
    // The acknowledgement frees one place and the next chunk takes it, so the count in flight is
    // back at 16.
    ASSERT_TRUE(run_until(io, [&] { return client->sent_count() == 17; }));
    EXPECT_EQ(client->in_flight.load(), 16u);
    const auto sent = client->sent();
    // Sixteen chunks of 1024 come before it, hence offset 16384 of 18432 in all.
    EXPECT_EQ(sent[16], "CHUNK 16384 1024 18432\r\n" + std::string(1024, 'x'));
}

TEST(ShaperController, ChunksNeverSpanTwoRequests)
{
    // Empty requests yield no chunk, and 16000 splits into 7168, 7168 and 1664. The logged number
    // follows the total size rounded up to whole chunks: 16003 bytes give 3, although the request
    // boundaries make 4.
    const struct {
        std::vector<std::uint64_t> requests;
        std::vector<std::uint64_t> chunks;
        const char* logged;
    } cases[] = {
        {{7169}, {7168, 1}, "(2 chunks of 7168 bytes)"},
        {{7168}, {7168}, "(1 chunk of 7168 bytes)"},
        {{5000, 5000}, {5000, 5000}, "(2 chunks of 7168 bytes)"},
        {{0, 3, 0, 16000}, {3, 7168, 7168, 1664}, "(3 chunks of 7168 bytes)"},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        test_support::log_capture_t log("TextProtocol/Shaper:DEBUG2");
        const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, chunk);
        const auto client = std::make_shared<fake_out_client>(shaper);
        network::request_queue data;
        std::string expected;
        char fill = 'a';
        for (const auto n : c.requests) {
            // Each request has its own letter, so bytes that are swapped or repeated show up in
            // the joined text.
            const std::string bytes(n, fill++);
            expected += bytes;
            data.append(network::queue::make_cloned_request(bytes.data(), bytes.size()));
        }
        shaper.enqueue_up(client, piece(1), std::move(data), bandwidths(unlimited_bandwidth));
        ASSERT_TRUE(run_until(io, [&] { return client->sent_count() == c.chunks.size(); }));
        // Leaves time for a surplus chunk, and for the step that finds no more data and ends the
        // record.
        run_for(io, std::chrono::milliseconds(20));
        const auto made = client->made();
        ASSERT_EQ(made.size(), c.chunks.size());
        std::string joined;
        std::uint64_t offset = 0;
        const auto sent = client->sent();
        for (std::size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i].length, c.chunks[i]);
            EXPECT_EQ(made[i].offset, offset);
            EXPECT_EQ(made[i].total, expected.size());
            offset += made[i].length;
            // The payload is letters only, so the first line end found is the header's.
            joined += sent[i].substr(sent[i].find("\r\n") + 2);
        }
        EXPECT_EQ(joined, expected);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        // The records are gone although nothing was acknowledged: an upload record ends once its
        // chunks are sent.
        EXPECT_EQ(records_of(shaper), 0u);
    }
}

TEST(ShaperController, FailedSendsGiveTheirPlaceBack)
{
    boost::asio::io_context io;
    test_support::log_capture_t log("TextProtocol/Shaper:ERROR");
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, 1024);
    std::vector<std::shared_ptr<fake_out_client>> clients;
    // Covers both ways a send can fail, an exception and a plain refusal; each has its own path in
    // the upload step.
    for (const auto mode : {fake_out_client::mode_t::raise, fake_out_client::mode_t::refuse}) {
        clients.push_back(std::make_shared<fake_out_client>(shaper, "failing"));
        clients.back()->mode = mode;
        const std::string entity(4096, 'y');
        shaper.enqueue_up(clients.back(), piece(1), network::queue::make_cloned_request(entity.data(), entity.size()),
                          bandwidths(unlimited_bandwidth));
    }
    ASSERT_TRUE(run_until(io, [&] { return clients[0]->send_calls >= 1 && clients[1]->send_calls >= 1; }));
    for (const auto& client : clients) {
        // Each failed attempt must have given its place back, or repeated failures would fill the
        // window.
        EXPECT_EQ(client->in_flight.load(), 0u);
        // The loop is not running at this point, so the mode cannot change in the middle of a
        // step.
        client->mode = fake_out_client::mode_t::accept;
    }
    EXPECT_TRUE(log.contains("failing: unable to send scheduled updates to client because of connection reset"));
    // The instance tries again on its next wake-up, with the same first chunk.
    for (const auto& client : clients) {
        // 4096 bytes in chunks of 1024 make four sends, so the failed attempts lost no chunk.
        ASSERT_TRUE(run_until(io, [&] { return client->sent_count() == 4; }));
        // Offset 0 shows that the chunk that failed is the one sent again. The 18 characters reach
        // up to the carriage return.
        EXPECT_EQ(client->sent()[0].substr(0, 18), "CHUNK 0 1024 4096\r");
        // Nothing has been acknowledged, so all four stay in flight.
        EXPECT_EQ(client->in_flight.load(), 4u);
    }
}

TEST(ShaperController, AStrayAcknowledgementRaisesAndChangesNothing)
{
    boost::asio::io_context io;
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, chunk);
    const auto client = std::make_shared<fake_in_client>(shaper);
    for (std::uint32_t i = 1; i <= 3; ++i)
        shaper.enqueue_down(client, piece(i), chunk, bandwidths(0, "closed"));
    ASSERT_TRUE(run_until(io, [&] { return records_of(shaper) == 3; }));
    try {
        client->on_ack_range(7);
        ADD_FAILURE() << "no error";
    } catch (const ::exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unexpected ACK_RANGE received (sequence number 7)");
    }
    // The count was zero before the call and must not be lowered below it.
    EXPECT_EQ(client->in_flight.load(), 0u);
    EXPECT_EQ(records_of(shaper), 3u);
    for (std::uint32_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(shaper.is_queued(*client, *piece(i)));
    // A piece that was never queued, to show that the answer depends on the piece and not on the
    // client alone.
    EXPECT_FALSE(shaper.is_queued(*client, *piece(4)));
}

TEST(ShaperController, AZeroBandwidthWaitsTenSecondsWithoutSpinning)
{
    boost::asio::io_context io;
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, chunk);
    const auto client = std::make_shared<fake_in_client>(shaper);
    shaper.enqueue_down(client, piece(1), 100, bandwidths(0, "closed"));
    // Each step asks the client once whether it is ready, so this count stands for the number of
    // steps.
    ASSERT_TRUE(run_until(io, [&] { return client->ready_calls == 1; }));
    // One step, then nothing until the instance's timer (10 s) or the channel's (1 s) expires.
    const auto handlers = run_for(io, std::chrono::milliseconds(300));
    EXPECT_EQ(client->ready_calls.load(), 1);
    // A shaper that kept polling would run many handlers in 300 ms; the bound leaves room for two
    // leftover ones.
    EXPECT_LE(handlers, 2u);
    EXPECT_EQ(client->ack_count(), 0u);
    EXPECT_TRUE(shaper.is_queued(*client, *piece(1)));
}

TEST(ShaperController, ClientsThatGoAwayOrAreNotReadyLoseTheirRecords)
{
    boost::asio::io_context io;
    test_support::log_capture_t log("TextProtocol/Shaper:DEBUG3");
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, chunk);
    auto leaving = std::make_shared<fake_in_client>(shaper, "leaving");
    const auto idle = std::make_shared<fake_in_client>(shaper, "idle");
    idle->ready = false;
    // Slow enough that pieces are still waiting when the first acknowledgement arrives, so the
    // client leaves with records queued.
    const auto limited = bandwidths(100000, "limited");
    for (std::uint32_t i = 1; i <= 5; ++i)
        shaper.enqueue_down(leaving, piece(i), chunk, limited);
    shaper.enqueue_down(idle, piece(1), chunk, limited);
    ASSERT_TRUE(run_until(io, [&] { return leaving->ack_count() == 1; }));
    EXPECT_TRUE(log.contains("idle: client is not in ready state"));
    // The record of a client that is not ready is dropped without an acknowledgement.
    EXPECT_EQ(idle->ack_count(), 0u);

    const std::weak_ptr<fake_in_client> gone = leaving;
    leaving.reset();
    // Proves that queued records do not own their client; otherwise it would still be alive here.
    ASSERT_TRUE(gone.expired());
    // No call removes the records: each goes when its next step finds the client gone, so the loop
    // needs some time.
    EXPECT_TRUE(run_until(
        io, [&] { return records_of(shaper) == 0; }, std::chrono::seconds(2)));
    // An expired client may be passed in; the call logs the size and does not raise.
    shaper.enqueue_down(gone, piece(9), 12345, limited);
    EXPECT_TRUE(log.contains("No client (down, 12'345 bytes queue)"));
}

TEST(ShaperController, ManyThreadsShareTheInstancesAndChannels)
{
    boost::asio::io_context io;
    // Keeps run from returning in the loop threads while no handler is pending.
    auto work = boost::asio::make_work_guard(io);
    const auto shaper = controller::make(executor_of(io), bandwidths(unlimited_bandwidth), 0, 1024);
    std::vector<std::thread> loop;
    for (int i = 0; i < 4; ++i)
        loop.emplace_back([&] { io.run(); });

    constexpr std::uint32_t per_client = 200;
    std::vector<std::shared_ptr<fake_in_client>> downs;
    std::vector<std::shared_ptr<fake_out_client>> ups;
    for (int i = 0; i < 6; ++i) {
        downs.push_back(std::make_shared<fake_in_client>(shaper));
        ups.push_back(std::make_shared<fake_out_client>(shaper));
    }
    // Shared by the downloads and uploads of all clients, so the threads contend for one bucket;
    // the rate is high enough to finish within the deadlines.
    const auto shared = bandwidths(50000000, "shared");
    std::vector<std::thread> producers;
    for (std::size_t i = 0; i < downs.size(); ++i)
        producers.emplace_back([&, i] {
            for (std::uint32_t s = 1; s <= per_client; ++s) {
                // Odd pieces go through the shared channel and even ones are unlimited, which
                // mixes both in one client's queue.
                shaper.enqueue_down(downs[i], piece(s), 512, s % 2 ? shared : bandwidths(unlimited_bandwidth));
                // The answer depends on timing and is ignored; the call is there to run alongside
                // the loop threads.
                if (s % 50 == 0)
                    shaper.is_queued(*downs[i], *piece(s));
            }
            // Forty chunks of 1024, more than the window of 16, so the upload can finish only if
            // acknowledgements keep coming.
            const std::string entity(40 * 1024, 'z');
            shaper.enqueue_up(ups[i], piece(1), network::queue::make_cloned_request(entity.data(), entity.size()),
                              shared);
            // Acknowledge the uploads as they arrive.
            std::size_t acked = 0;
            // With a deadline, a lost wake-up ends in a failed check below and not in a hang.
            const auto end = clock_t_::now() + std::chrono::seconds(10);
            while (acked < 40 && clock_t_::now() < end) {
                if (ups[i]->sent_count() > acked) {
                    // Chunks are acknowledged one at a time in sequence from 1 to 40, and only
                    // after they were sent.
                    ups[i]->on_ack_range(static_cast<std::uint32_t>(++acked));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    for (auto& t : producers)
        t.join();
    const auto end = clock_t_::now() + std::chrono::seconds(10);
    // Compares for equality, so a piece acknowledged twice fails the test just as a missing one
    // does.
    auto all_acked = [&] {
        for (const auto& d : downs)
            if (d->ack_count() != per_client)
                return false;
        return true;
    };
    while (!all_acked() && clock_t_::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Walks the instances while the loop threads are still running; only the traversal matters,
    // not the values.
    shaper.for_each_instance([](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {});
    work.reset();
    // The loop threads are stopped and joined before the results are read, so no handler can still
    // change them.
    io.stop();
    for (auto& t : loop)
        t.join();
    EXPECT_TRUE(all_acked());
    for (const auto& u : ups) {
        // All 40 chunks arrived once, and every acknowledgement gave its place back.
        EXPECT_EQ(u->sent_count(), 40u);
        EXPECT_EQ(u->in_flight.load(), 0u);
    }
}
