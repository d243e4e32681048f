// The transformation layer over the real stack on loopback: batches and their
// completions, filters joining after a unit was sent, the chains' order
// against python's zlib and openssl's GOST cipher, a rejected block as a
// violation, and the disconnection that is reported once and last.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "layers_test_support.hpp"
#include "network/layers/filters.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/queue/factories.hpp"
#include "raw_peer.hpp"
#include "test_support/eventually.hpp"
#include "test_support/runtime_log.hpp"
#include "wire_tools.hpp"

namespace {

using namespace std::chrono_literals;
using layers_test::sample;
using network::request_queue;

request_queue text_request(const std::string& text, network::queue::callback_t callback = {})
{
    return network::queue::make_cloned_request(text.data(), text.size(), std::move(callback));
}

// Every event as a line: "connected", "disconnected <r>", "violation <r>",
// "stat <plain>/<wire>", "handshake"; received bytes apart.
class events_log : public network::transformation_layer_events {
public:
    void on_connected(bool ok, const std::string& reason) override { push(ok ? "connected" : "failed " + reason); }
    void on_disconnected(const std::string& reason) override { push("disconnected " + reason); }
    void on_recv(request_queue& data) override
    {
        std::string text;
        data.copy_to(text);
        std::lock_guard<std::mutex> g(m_);
        received_ += text;
    }
    void on_handshake_done() override { push("handshake"); }
    void on_violation(const char* reason) override { push(std::string("violation ") + reason); }
    void on_recv_stat(std::uint64_t, std::uint64_t) override {}
    void on_send_stat(std::uint64_t plain, std::uint64_t wire) override
    {
        push("stat " + std::to_string(plain) + "/" + std::to_string(wire));
    }
    void on_output_drained() override
    {
        if (layer)
            drained_at = layer->unsent_output();
        ++drained;
    }

    // The layer whose unsent output on_output_drained notes, if set.
    std::shared_ptr<network::transformation_layer> layer;
    std::atomic<int> drained{0};
    std::atomic<std::uint64_t> drained_at{0};

    void push(const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }
    bool has(const std::string& line)
    {
        for (const auto& l : lines())
            if (l == line)
                return true;
        return false;
    }
    // Polls (bounded) until the condition holds.
    static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
    {
        return test_support::eventually(done, limit);
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    std::string received_;
};

class TransformationLayer : public ::testing::Test {
protected:
    // A layer without an idle timeout.
    std::shared_ptr<network::transformation_layer> make_layer(std::uint64_t block_size = 8192)
    {
        network::layer_common_t settings;
        settings.idle_timeout = std::numeric_limits<std::int64_t>::max();
        settings.block_size = block_size;
        return network::transformation_layer::create(loop_.executor(), settings);
    }
    std::shared_ptr<network::transformation_layer> connect(std::uint64_t block_size = 8192)
    {
        auto layer = make_layer(block_size);
        layer->set_subscriber(log_);
        layer->connect(peer_.endpoint());
        EXPECT_TRUE(events_log::eventually([&] { return log_->has("connected"); })) << peer_.endpoint();
        return layer;
    }
    // Runs fn as one job of the layer's strand, so no completion comes between its steps.
    void on_strand(const std::shared_ptr<network::transformation_layer>& layer, std::function<void()> fn)
    {
        std::promise<void> done;
        boost::asio::post(*layer->strand(), [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    layers_test::loop loop_;
    layers_test::raw_peer peer_;
    std::shared_ptr<events_log> log_ = std::make_shared<events_log>();
};

// 20000 bytes, then two units of 100 queued behind them: slices of the block
// size, the 100s joining the last slice, the big unit's callback after the
// third batch.  Without a block size every unit queued meanwhile is one batch.
TEST_F(TransformationLayer, BatchesAndCompletions)
{
    struct case_t {
        std::uint64_t block_size;
        std::vector<std::string> expected;
    };
    const std::vector<case_t> cases = {
        {8192, {"stat 8192/8192", "stat 8192/8192", "stat 3816/3816", "callback 1"}},
        {0, {"stat 20000/20000", "callback 1", "stat 200/200"}},
    };
    for (const auto& c : cases) {
        log_ = std::make_shared<events_log>();
        auto layer = connect(c.block_size);
        const std::string big = sample(20000);
        on_strand(layer, [&] {
            auto log = log_;
            layer->async_send(text_request(big, [log](bool ok) { log->push("callback " + std::to_string(ok)); }));
            layer->async_send(text_request(std::string(100, 'x')));
            layer->async_send(text_request(std::string(100, 'y')));
        });
        ASSERT_TRUE(peer_.wait_received(20200)) << c.block_size;
        ASSERT_TRUE(events_log::eventually([&] { return log_->lines().size() >= c.expected.size() + 1; }));
        std::vector<std::string> lines = log_->lines();
        lines.erase(lines.begin()); // "connected"
        EXPECT_EQ(lines, c.expected) << c.block_size;
        EXPECT_EQ(peer_.received(), big + std::string(100, 'x') + std::string(100, 'y'));
        layer->close();
        ASSERT_TRUE(events_log::eventually([&] { return log_->has("disconnected "); }));
        ASSERT_TRUE(peer_.wait_closed_by_peer());
    }
}

// Answers every byte of a delivery with a unit of ten of that byte.
class tenfold_answers : public events_log {
public:
    void on_recv(request_queue& data) override
    {
        std::string bytes;
        data.copy_to(bytes);
        if (auto target = layer.lock())
            for (char c : bytes)
                target->async_send(text_request(std::string(10, c)));
    }
    std::weak_ptr<network::transformation_layer> layer;
};

// The answers to one delivery go down as one batch once it is over, beyond a block when they are
// small, and the socket writes that batch at once; the answers to the next delivery likewise.
TEST_F(TransformationLayer, AnswersToOneDeliveryAreOneWrite)
{
    auto answers = std::make_shared<tenfold_answers>();
    log_ = answers;
    auto layer = connect();
    answers->layer = layer;
    std::string expected;
    for (const char c : {'a', 'b'}) {
        network::transport_stats_t before;
        layer->transport_statistics(before);
        // 1,000 answers of 10 bytes: 10,000 bytes, more than a block.
        on_strand(layer, [&] {
            request_queue commands = text_request(std::string(1000, c));
            layer->on_recv(commands);
        });
        expected += std::string(10000, c);
        ASSERT_TRUE(peer_.wait_received(expected.size())) << c;
        ASSERT_TRUE(events_log::eventually([&] {
            network::transport_stats_t after;
            layer->transport_statistics(after);
            return after.send_completions > before.send_completions;
        }));
        std::this_thread::sleep_for(20ms);
        network::transport_stats_t after;
        layer->transport_statistics(after);
        EXPECT_EQ(after.send_completions - before.send_completions, 1u) << c;
    }
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{"connected", "stat 10000/10000", "stat 10000/10000"}));
    EXPECT_EQ(peer_.received(), expected);
}

// Filters added by async_send_add_filter apply to everything queued after
// their unit: deflate, then encrypt.  The peer reads the first unit plain, the rest
// through openssl's GOST decryption and python's inflate; its answer, made by
// python's deflate and openssl's encryption, comes back through the incoming
// chain (inflate added first, decrypt second: deciphered, then inflated).
TEST_F(TransformationLayer, ChainsAgainstOpensslAndPython)
{
    layers_test::wire_tools tools;
    const std::string password = "session key";
    std::uint32_t slot[2] = {0x11223344, 0x55667788};
    std::string key, iv;
    tools.gost_parameters(password, slot, key, iv);
    ASSERT_FALSE(key.empty());
    ASSERT_FALSE(iv.empty());

    auto layer = connect();
    const std::string plain = "0 PLAIN\r\n";
    const std::string after = sample(30000, 9);
    // All queued at once: each filter must be in place before anything behind its unit goes down.
    on_strand(layer, [&] {
        layer->async_send_add_filter(text_request(plain), std::make_shared<network::zlib_deflate_filter>(8));
        layer->async_send_add_filter({}, std::make_shared<network::gost_encrypt_filter>(password, slot, false));
        layer->async_send(text_request(after.substr(0, 10000)));
        layer->async_send(text_request(after.substr(10000)));
    });
    ASSERT_TRUE(peer_.wait_received(plain));
    ASSERT_TRUE(events_log::eventually([&] {
        const std::string wire = peer_.received();
        return wire.size() > plain.size() &&
            tools.inflate(tools.gost(wire.substr(plain.size()), key, iv, true)) == after;
    })) << "received "
        << peer_.received().size() << " bytes";
    EXPECT_EQ(peer_.received().compare(0, plain.size(), plain), 0);

    layer->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
    layer->add_incoming_filter(std::make_shared<network::gost_decrypt_filter>(password, slot, false));
    const std::string answer = sample(25000, 10);
    peer_.send(tools.gost(tools.deflate(answer), key, iv, false));
    EXPECT_TRUE(events_log::eventually([&] { return log_->received() == answer; }))
        << log_->received().size() << " bytes delivered";
}

// Corrupt zlib under the inflate filter: one violation with zlib's reason, the
// connection closed, the filters gone; the next connection works.
TEST_F(TransformationLayer, RejectedBlockIsOneViolation)
{
    auto layer = connect();
    layer->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
    peer_.send("this is not a zlib stream");
    ASSERT_TRUE(events_log::eventually([&] { return log_->has("disconnected "); }));
    EXPECT_EQ(log_->lines(),
              (std::vector<std::string>{"connected", "violation incorrect header check", "disconnected "}));
    EXPECT_TRUE(peer_.wait_closed_by_peer());
    EXPECT_EQ(log_->received(), "");

    layer->reconnect(false);
    ASSERT_TRUE(events_log::eventually([&] { return log_->lines().size() == 4; }));
    EXPECT_EQ(log_->lines().back(), "connected");
    peer_.send("plain again");
    EXPECT_TRUE(events_log::eventually([&] { return log_->received() == "plain again"; }));
}

// A unit sent once the connection is gone (the subscriber has not heard of it yet, or sends from
// a callback the cleanup ran) finds no socket below: it is lost at once, its callback told so,
// and the next connection sends as the first did.
TEST_F(TransformationLayer, UnitSentWithoutAConnectionHoldsUpNothing)
{
    auto layer = connect();
    layer->close();
    ASSERT_TRUE(events_log::eventually([&] { return log_->has("disconnected "); }));
    ASSERT_TRUE(peer_.wait_closed_by_peer());
    auto log = log_;
    on_strand(layer, [&] {
        layer->async_send(text_request("lost\r\n", [log](bool ok) { log->push("lost " + std::to_string(ok)); }));
    });
    ASSERT_TRUE(events_log::eventually([&] { return log_->has("lost 0"); }));

    layer->reconnect(false);
    ASSERT_TRUE(events_log::eventually([&] { return log_->lines().back() == "connected"; }));
    on_strand(layer, [&] {
        layer->async_send(text_request("again\r\n", [log](bool ok) { log->push("again " + std::to_string(ok)); }));
    });
    EXPECT_TRUE(peer_.wait_received("again\r\n"));
    EXPECT_TRUE(events_log::eventually([&] { return log_->has("again 1"); }));
    EXPECT_EQ(peer_.received().find("lost"), std::string::npos);
}

// Answers a violation with a line, as the protocol's client does.
class answering_log : public events_log {
public:
    void on_violation(const char* reason) override
    {
        events_log::on_violation(reason);
        if (auto target = layer.lock())
            target->async_send(text_request(std::string("VIOLATION ") + reason + "\r\n"));
    }
    std::weak_ptr<network::transformation_layer> layer;
};

// Only the incoming chain is broken by a rejected block: the subscriber's answer goes out, then
// the connection closes; what the peer sends after the block is neither read nor delivered.
TEST_F(TransformationLayer, ViolationAnsweredBeforeTheClose)
{
    auto answering = std::make_shared<answering_log>();
    log_ = answering;
    auto layer = connect();
    answering->layer = layer;
    layer->add_outcoming_filter(std::make_shared<network::zlib_deflate_filter>(6));
    layer->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
    layers_test::wire_tools tools;
    peer_.send(tools.compress_finished("one\r\n") + "after the end");
    ASSERT_TRUE(events_log::eventually([&] { return log_->has("disconnected "); }));
    EXPECT_TRUE(peer_.wait_closed_by_peer());
    std::vector<std::string> lines = log_->lines();
    lines.erase(
        std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("stat ", 0) == 0; }),
        lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"connected", "violation data after the end of the compressed stream",
                                        "disconnected "}));
    EXPECT_EQ(log_->received().find("after"), std::string::npos);
    EXPECT_EQ(tools.inflate(peer_.received()), "VIOLATION data after the end of the compressed stream\r\n");
}

// Two disconnections from below give one, after what arrived before it; bytes
// that come after it are dropped.
TEST_F(TransformationLayer, DisconnectionReportedOnceAndLast)
{
    auto layer = connect();
    on_strand(layer, [&] {
        request_queue early = text_request("early");
        layer->on_recv(early);
        layer->on_disconnected("first");
        request_queue late = text_request("late");
        layer->on_recv(late);
        layer->on_disconnected("second");
    });
    ASSERT_TRUE(events_log::eventually([&] { return log_->has("disconnected first"); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log_->lines(), (std::vector<std::string>{"connected", "disconnected first"}));
    EXPECT_EQ(log_->received(), "early");
}

// Answers every delivery with twice its bytes, in units of 100 bytes: a peer that sends
// without reading what it is answered.
class doubling_echo : public events_log {
public:
    void on_recv(request_queue& data) override
    {
        const std::uint64_t units = data.size() * 2 / 100 + 1;
        if (auto target = layer.lock())
            for (std::uint64_t i = 0; i < units; ++i)
                target->async_send(text_request(std::string(100, 'a')));
        answered += units * 100;
    }
    std::weak_ptr<network::transformation_layer> layer;
    std::atomic<std::uint64_t> answered{0};
};

// A loopback listener whose accepted socket the test reads itself, when it chooses to.
struct loopback_listener {
    loopback_listener() { fd = layers_test::listen_on_loopback(1, port); }
    ~loopback_listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    int fd = -1;
    unsigned short port = 0;
};

// While the output for a peer that does not read passes the bound, the layer reads nothing more
// from it (the peer's sends stall in the kernel) and says so; once the peer reads, everything is
// answered and the layer reads on.
TEST_F(TransformationLayer, OutputBacklogStopsReading)
{
    test_support::log_capture_t log("Transformation:INFO");
    const loopback_listener listener;
    ASSERT_GE(listener.fd, 0);

    auto layer = make_layer();
    auto echo = std::make_shared<doubling_echo>();
    echo->layer = layer;
    layer->set_subscriber(echo);
    layer->connect(listener.endpoint());
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ::fcntl(peer, F_SETFL, O_NONBLOCK);

    // The peer sends up to 64 MiB without reading; it stalls once nothing is read any more.
    const std::string chunk(65536, 'p');
    std::uint64_t sent = 0, most_unsent = 0;
    auto stalled_since = std::chrono::steady_clock::now();
    while (sent < (64u << 20) && std::chrono::steady_clock::now() - stalled_since < 2s) {
        const ssize_t n = ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            stalled_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
        most_unsent = std::max(most_unsent, layer->unsent_output());
    }
    EXPECT_LT(sent, 64u << 20);
    EXPECT_LE(most_unsent, network::transformation_layer::max_unsent_output + (1u << 20));
    EXPECT_TRUE(log.contains("reading paused until they are sent"));

    // The peer reads what it was answered: the rest of its bytes are taken and answered too.
    std::uint64_t read = 0;
    std::vector<char> buffer(1u << 20);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
        if (n > 0)
            read += static_cast<std::uint64_t>(n);
        else
            std::this_thread::sleep_for(1ms);
        if (read >= sent * 2 && read == echo->answered.load() && layer->unsent_output() == 0)
            break;
    }
    EXPECT_GE(read, sent * 2);
    EXPECT_EQ(read, echo->answered.load());
    EXPECT_TRUE(log.contains("output drained, reading again"));
    layer->close();
    ::close(peer);
}

// Output the subscriber makes of its own for a peer that does not read: the layer says that it is
// over the bound, and once the peer has read enough of it, that it has drained, once.
TEST_F(TransformationLayer, OwnOutputPastTheBoundIsToldWhenItHasDrained)
{
    const loopback_listener listener;
    ASSERT_GE(listener.fd, 0);
    auto layer = make_layer();
    layer->set_subscriber(log_);
    layer->connect(listener.endpoint());
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(events_log::eventually([&] { return log_->has("connected"); }));
    log_->layer = layer;

    const std::uint64_t total = 3 * network::transformation_layer::max_unsent_output;
    on_strand(layer, [&] {
        for (std::uint64_t sent = 0; sent < total; sent += 32768)
            layer->async_send(text_request(std::string(32768, 'o')));
    });
    EXPECT_TRUE(events_log::eventually([&] { return layer->output_backlogged(); }, 2s));
    EXPECT_EQ(log_->drained.load(), 0);

    std::uint64_t read = 0;
    std::vector<char> buffer(1u << 20);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read < total && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
        if (n > 0)
            read += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(read, total);
    EXPECT_TRUE(events_log::eventually([&] { return layer->unsent_output() == 0; }));
    EXPECT_EQ(log_->drained.load(), 1);
    EXPECT_LE(log_->drained_at.load(), network::transformation_layer::max_unsent_output / 4);
    log_->layer.reset();
    layer->close();
    ::close(peer);
}

// Takes one byte at a time, each answered with 64 KiB of that byte, as long as the output is not
// backlogged; hands the rest of the delivery back then.
class one_at_a_time : public events_log {
public:
    static constexpr std::size_t answer = 64u << 10;
    void on_recv(request_queue& data) override
    {
        auto target = layer.lock();
        if (!target)
            return;
        std::string bytes;
        data.copy_to(bytes);
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            if (target->output_backlogged()) {
                ++holds;
                target->hold_input(text_request(bytes.substr(at)));
                return;
            }
            target->async_send(text_request(std::string(answer, bytes[at])));
            most_unsent = std::max(most_unsent.load(), target->unsent_output());
            ++taken;
        }
    }
    std::weak_ptr<network::transformation_layer> layer;
    std::atomic<std::uint64_t> most_unsent{0};
    std::atomic<unsigned> holds{0};
    std::atomic<unsigned> taken{0};
};

// Many commands in one delivery: the subscriber stops taking them while the output is over the
// bound, and what it gave back comes again, in order and whole, once the peer reads.
TEST_F(TransformationLayer, InputHeldWhileTheOutputDrains)
{
    const loopback_listener listener;
    ASSERT_GE(listener.fd, 0);

    auto layer = make_layer();
    auto taker = std::make_shared<one_at_a_time>();
    taker->layer = layer;
    layer->set_subscriber(taker);
    layer->connect(listener.endpoint());
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    // 256 commands of one byte each, 16 MiB of answers, sent at once and not read for a while.
    std::string commands;
    for (int i = 0; i < 256; ++i)
        commands.push_back(static_cast<char>(i));
    ASSERT_EQ(::send(peer, commands.data(), commands.size(), MSG_NOSIGNAL), 256);
    ASSERT_TRUE(events_log::eventually([&] { return taker->holds.load() != 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(taker->taken.load(), 256u);
    EXPECT_LE(taker->most_unsent.load(),
              network::transformation_layer::max_unsent_output + one_at_a_time::answer +
                  network::transformation_layer::unit_overhead);

    std::string read;
    std::vector<char> buffer(1u << 20);
    const std::size_t all = 256 * one_at_a_time::answer;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read.size() < all && std::chrono::steady_clock::now() < deadline) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        read.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ASSERT_EQ(read.size(), all);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(read.substr(static_cast<std::size_t>(i) * one_at_a_time::answer, one_at_a_time::answer),
                  std::string(one_at_a_time::answer, static_cast<char>(i)))
            << i;
    EXPECT_EQ(taker->taken.load(), 256u);
    EXPECT_GT(taker->holds.load(), 1u);
    layer->close();
    ::close(peer);
}

} // namespace
