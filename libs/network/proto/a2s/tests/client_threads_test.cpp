// Sends from a second thread while the command machine writes: a command queued while another
// thread's pass owns the queues is written by that pass before it returns, and concurrent senders
// lose nothing and keep their own order. (Run under the thread sanitizer too.)
#include "test_commands.hpp"
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/commands.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ClientThreads, SendDuringAnotherThreadsPass)
{
    a2s_test::endings_t endings;
    a2s_test::client_fixture_t f;
    f.session->raise_connected();
    f.session->clear_lines();
    auto& client = *f.client;
    f.client->send(a2s_test::make_cmd("R", endings, {.reply = true}));
    // Written by the pass that R's answer starts; its completion runs inside that pass.
    f.client->send(a2s_test::make_cmd("A", endings, {.on_end = [&](bool) {
                                          std::thread other(
                                              [&] { client.send(network::proto::a2s::commands::offline_done("X")); });
                                          other.join();
                                      }}));
    f.client->got_reply(0, true);
    EXPECT_EQ(f.session->lines(), (std::vector<std::string>{"R\r\n", "A\r\n", "OFFLINEDONE X\r\n"}));
}

TEST(ClientThreads, ConcurrentSendersLoseNothing)
{
    constexpr int count = 500;
    a2s_test::client_fixture_t f;
    f.session->raise_connected();
    f.session->clear_lines();
    auto sender = [&](char tag) {
        for (int i = 0; i < count; ++i)
            f.client->send(network::proto::a2s::commands::offline_done(tag + std::to_string(i)));
    };
    std::thread other(sender, 'T');
    sender('M');
    other.join();
    const auto lines = f.session->lines();
    ASSERT_EQ(lines.size(), 2u * count);
    int next[2] = {0, 0};
    for (const auto& line : lines) {
        const int who = line[12] == 'T' ? 0 : 1;
        EXPECT_EQ(line, std::string("OFFLINEDONE ") + line[12] + std::to_string(next[who]) + "\r\n");
        ++next[who];
    }
}

} // namespace
