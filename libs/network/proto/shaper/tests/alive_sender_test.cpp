// The keep-alive sender: its lines byte for byte, one ALIVE per interval while a command's body
// trickles in through the handler's progress reports, and none once the handler is gone.
#include "shaper_fixture.hpp"

#include <network/proto/cmd/handler.hpp>
#include <network/proto/shaper/alive_sender.hpp>

#include <runtime/time/time.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace shaper_test;
using network::proto::alive_sender;

namespace {

constexpr std::int64_t ms = runtime::ticks_per_millisecond;

struct sent_lines_t {
    std::vector<std::string> lines;
    alive_sender::send_fn sender()
    {
        return [this](network::request_queue& queue) {
            std::string line;
            queue.copy_to(line);
            lines.push_back(line);
        };
    }
};

// A command handler that takes its body slowly.
class slow_body_handler : public network::proto::cmd::handler::base_impl {
public:
    void execute() override {}
};

} // namespace

TEST(AliveSender, LinesByteForByte)
{
    boost::asio::io_context io;
    sent_lines_t sent;
    const auto sender = alive_sender::make(executor_of(io), "update", sent.sender(), 5 * ms);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> heard;
    sender->listeners.push_back([&](std::uint64_t count, std::uint64_t rate) { heard.emplace_back(count, rate); });

    const struct {
        std::uint64_t count, rate;
        const char* line;
    } cases[] = {
        {0, 0, "ALIVE 0 0 update\r\n"},
        {1048576, 52428, "ALIVE 1048576 52428 update\r\n"},
        {(1ULL << 32) + 7, 4294967295ULL, "ALIVE 7 4294967295 update\r\n"},
    };
    for (const auto& c : cases) {
        if (c.count != 0)
            sender->on_progress(c.count);
        if (c.rate != 0)
            sender->on_rate(c.rate);
        const auto before = sent.lines.size();
        ASSERT_TRUE(run_until(io, [&] { return sent.lines.size() > before; }));
        EXPECT_EQ(sent.lines.back(), c.line);
    }
    EXPECT_EQ(heard.front(), (std::pair<std::uint64_t, std::uint64_t>(1048576, 0)));
    EXPECT_EQ(heard.back(), (std::pair<std::uint64_t, std::uint64_t>((1ULL << 32) + 7, 4294967295ULL)));

    // A name that needs quoting is quoted.
    sent_lines_t quoted;
    const auto other = alive_sender::make(executor_of(io), "big update", quoted.sender(), 5 * ms);
    ASSERT_TRUE(run_until(io, [&] { return !quoted.lines.empty(); }));
    EXPECT_EQ(quoted.lines.front(), "ALIVE 0 0 big%Supdate\r\n");
}

TEST(AliveSender, OnePerIntervalWhileTheBodyTricklesInAndNoneAfterwards)
{
    boost::asio::io_context io;
    sent_lines_t sent;
    const std::int64_t interval = 40 * ms;
    // A command that ends before one interval sends nothing.
    {
        sent_lines_t none;
        auto quick = std::make_unique<slow_body_handler>();
        quick->add_watcher(alive_sender::make(executor_of(io), "update", none.sender(), interval));
        quick->on_body_progress(100, 100);
        quick.reset();
        run_for(io, std::chrono::milliseconds(60));
        EXPECT_TRUE(none.lines.empty());
    }

    auto handler = std::make_unique<slow_body_handler>();
    handler->add_watcher(alive_sender::make(executor_of(io), "update", sent.sender(), interval));

    // The body arrives 1000 bytes every 10 ms for about four intervals.
    const auto start = clock_t_::now();
    std::uint64_t received = 0;
    std::vector<std::uint64_t> counts_at_alive;
    while (clock_t_::now() - start < std::chrono::milliseconds(170)) {
        received += 1000;
        handler->on_body_progress(1000000, received);
        run_for(io, std::chrono::milliseconds(10));
    }
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_t_::now() - start).count();
    // One per whole interval elapsed (the period is the interval plus the time to handle a wake-up).
    EXPECT_GE(sent.lines.size(), 2u);
    EXPECT_LE(static_cast<std::int64_t>(sent.lines.size()), elapsed_ms / 40 + 1);
    for (const auto& line : sent.lines) {
        std::uint64_t count = 0, rate = 0;
        char name[16] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "ALIVE %lu %lu %15s", &count, &rate, name), 3) << line;
        EXPECT_GT(count, 0u);
        EXPECT_LE(count, received);
        EXPECT_STREQ(name, "update");
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        counts_at_alive.push_back(count);
    }
    EXPECT_TRUE(std::is_sorted(counts_at_alive.begin(), counts_at_alive.end()));

    const auto before = sent.lines.size();
    handler.reset();
    run_for(io, std::chrono::milliseconds(100));
    EXPECT_EQ(sent.lines.size(), before);
}
