// The strand: serialised jobs, weak posting, use as an executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "network/strand/strand.hpp"

namespace {

// Runs the event loop on several threads until its work is done.
void run_on_threads(boost::asio::io_context& io, unsigned n)
{
    std::vector<std::thread> threads;
    // run() returns once no work is left, so the jobs must be posted before this call.
    for (unsigned i = 0; i < n; ++i)
        threads.emplace_back([&io] { io.run(); });
    // After the joins the caller may read what the jobs wrote without a lock.
    for (auto& t : threads)
        t.join();
}

} // namespace

TEST(Strand, AnEmptyExecutorIsRefused)
{
    EXPECT_THROW(network::make_strand(boost::asio::any_io_executor()), boost::asio::bad_executor);
}

TEST(Strand, JobsRunOneAtATimeInPostingOrder)
{
    boost::asio::io_context io;
    const network::sh_strand s = network::make_strand(io.get_executor());
    // Counts the jobs currently running; fetch_add gives the previous value, so anything but 0
    // means two jobs overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order; // only touched on the strand
    for (int i = 0; i < 2000; ++i) {
        // The index is captured by value because the loop moves on before the job runs; the rest
        // outlives the jobs.
        network::strand_post(s, [&, i] {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
        // Some unrelated work on the same loop, which may run beside the strand.
        boost::asio::post(io, [] {});
    }
    run_on_threads(io, 4);
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(order.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Strand, PostingToAStrandThatIsGoneDropsTheJob)
{
    boost::asio::io_context io;
    std::weak_ptr<network::strand> gone;
    {
        const network::sh_strand s = network::make_strand(io.get_executor());
        // s is the only owner, so the strand dies with this block and the weak pointer expires.
        gone = s;
    }
    bool ran = false;
    network::strand_post(gone, [&] { ran = true; });
    io.run();
    EXPECT_FALSE(ran);
}

TEST(Strand, IsAnExecutor)
{
    boost::asio::io_context io;
    const network::sh_strand s = network::make_strand(io.get_executor());
    // The copy shares the strand's serialisation, so a job posted through it counts as running on
    // s.
    const boost::asio::any_io_executor as_executor = *s;
    bool on_strand = false;
    boost::asio::post(as_executor, [&] { on_strand = s->running_in_this_thread(); });
    io.run();
    EXPECT_TRUE(on_strand);
    // Compares addresses: the context found through the wrapped strand is the very loop it was
    // made on.
    EXPECT_TRUE(&boost::asio::query(as_executor, boost::asio::execution::context) == &io);
}
