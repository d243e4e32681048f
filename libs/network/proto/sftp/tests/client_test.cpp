// The client side: INIT on first use, deferred requests, ids after the flush, and the completions
// of requests that never get a reply.
#include "sftp_fixture.hpp"

#include <network/proto/sftp/client.hpp>
#include <network/queue/factories.hpp>

#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

using namespace sftp_test;
namespace sftp = network::proto::sftp;

namespace {

// Builds a client layer whose commands are kept in sent instead of going to a peer, with two VFS
// names on offer.
struct client_fixture : ::testing::Test {
    client_fixture()
        : layer(std::make_unique<sftp::client_layer_t>(
              [this](network::request_queue&& command) {
                  std::string text;
                  command.copy_to(text);
                  // The packet lies between the first CRLF, which ends the command line, and the
                  // closing CRLF. Searching from the front matters, because the packet's own bytes
                  // may hold a CRLF too.
                  const std::size_t body = text.find("\r\n") + 2;
                  sent.push_back(text.substr(body, text.size() - body - 2));
              },
              "peer"))
    {
        layer->set_vfs_list({"SYSINFO", "REAL"});
    }

    // Declared before layer, so it is still there for whatever the layer sends while being
    // destroyed.
    std::vector<std::string> sent;
    std::unique_ptr<sftp::client_layer_t> layer;
};

// Gives the message of the exception the call raises, or "no error", so that one comparison covers
// both outcomes.
std::string error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(PacketTypeNames, NamedAndUnknown)
{
    EXPECT_STREQ(sftp::packet_type_name(1), "SSH_FXP_INIT");
    EXPECT_STREQ(sftp::packet_type_name(201), "SSH_FXP_EXTENDED_REPLY");
    // Numbers below, between and above the named ranges.
    for (unsigned t : {0u, 21u, 100u, 255u})
        EXPECT_STREQ(sftp::packet_type_name(t), "SSH_FXP_UNKNOWN") << t;
}

TEST_F(client_fixture, InitOnFirstUseOnlyForOfferedNames)
{
    // The names were given as SYSINFO, REAL and come back sorted.
    EXPECT_EQ(layer->vfs_list(), (std::vector<std::string>{"REAL", "SYSINFO"}));
    // A name that was not offered gives null here and sends nothing, while make_body_writer raises
    // for it.
    EXPECT_EQ(layer->get_client("APPCTLDB"), nullptr);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(error_of([&] { layer->make_body_writer("APPCTLDB"); }), "unexpected VFS \"APPCTLDB\" requested");
    auto client = layer->get_client("REAL");
    ASSERT_NE(client, nullptr);
    // Length 5, type 1, version 3. The explicit size of 9 is needed because the text starts with a
    // zero byte.
    EXPECT_EQ(sent, (std::vector<std::string>{std::string("\0\0\0\5\1\0\0\0\3", 9)}));
    // The second call finds the same client and sends no second INIT.
    EXPECT_EQ(layer->get_client("REAL"), client);
    EXPECT_EQ(sent.size(), 1u);
    // No reply commands are registered: every reply packet is refused.
    auto writer = layer->make_body_writer("REAL");
    const std::string version("\0\0\0\5\2\0\0\0\3", 9);
    EXPECT_EQ(error_of([&] { writer->write(version.data(), version.size()); }), "unexpected packet type #2");
}

TEST_F(client_fixture, DeferredRequestsEndWithNoConnection)
{
    // Declared outside the block because the completions write to it during layer.reset().
    std::vector<std::string> outcomes;
    {
        auto client = layer->get_client("REAL");
        for (const char* path : {"/a", "/b", "/c"})
            client->stat(path, [&, path](sftp::attributes_t&& a, const sftp::error_t& e) {
                outcomes.push_back(std::string(path) + " " + std::to_string(e.code) + " " + e.message + " " +
                                   e.language + (a.size.present ? " size" : ""));
            });
        // No version reply has come, so the three requests wait in the client.
        EXPECT_EQ(sent.size(), 1u); // INIT only
    }
    // The local client pointer is gone by now, so this ends the client. Deferred requests complete
    // in the order they were made, with code 6 and empty attributes.
    layer.reset();
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"/a 6 no connection en", "/b 6 no connection en", "/c 6 no connection en"}));
}

TEST_F(client_fixture, FlushedRequestsAreNumberedAndLostAtTheEnd)
{
    test_support::log_capture_t capture("TextProtocol/SFTP:DEBUG1");
    std::vector<std::string> outcomes;
    {
        // flush_deferred and take_pending are reached through the implementation type.
        auto client = std::dynamic_pointer_cast<sftp::client_t::impl_t>(layer->get_client("REAL"));
        ASSERT_NE(client, nullptr);
        client->read("0123", 7, 100, [&](const runtime::lstr_t& data, const sftp::error_t& e) {
            outcomes.push_back("read " + std::to_string(e.code) + " " + e.message + " " + std::to_string(data.size()));
        });
        client->open("/x", runtime::file::read_write | runtime::file::create, {},
                     [&](std::string&& h, const sftp::error_t& e) {
                         outcomes.push_back("open " + std::to_string(e.code) + " " + h);
                     });
        // Called directly, so the waiting requests go out without a version reply. It may run only
        // once, as the next line shows.
        client->flush_deferred();
        EXPECT_EQ(error_of([&] { client->flush_deferred(); }), "assertion failed: deferred_");
        ASSERT_EQ(sent.size(), 3u);
        // Ids are given at the flush, in request order from 1; sent[0] is the INIT.
        EXPECT_EQ(sent[1], bytes_t().u32(1).str("0123").u64(7).u32(100).packet(5));
        // 0x0b is read (1), write (2) and create (8); the last zero means no attributes.
        EXPECT_EQ(sent[2], bytes_t().u32(2).str("/x").u32(0x0b).u32(0).packet(3));
        // The 24 bytes leave out length and type: id 4, handle 4 + 4, offset 8, count 4.
        EXPECT_TRUE(capture.contains("peer: snd SSH_FXP_READ (#5, 24 bytes)")) << capture.lines().size();
        EXPECT_EQ(error_of([&] { client->take_pending(9); }), "unknown command id #9");
        // After the flush a request goes at once, here with id 3, and a null completion is
        // accepted.
        client->write("0123", 0, network::queue::make_cloned_request("abc", 3), nullptr);
        EXPECT_EQ(sent[3], bytes_t().u32(3).str("0123").u64(0).str("abc").packet(6));
    }
    layer.reset();
    // Requests already sent end with code 7, not the 6 of deferred ones. The write had no
    // completion and so leaves no line.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"read 7 connection lost 0", "open 7 "}));
}

// A completion that throws is called once all the same: when the client ends with the request
// deferred or pending, and when the payload's completion throws before the request goes.
TEST_F(client_fixture, ACompletionThatThrowsIsCalledOnce)
{
    std::vector<std::string> outcomes;
    // Records the call before throwing, so a second call would show as an extra line.
    auto throwing = [&](const std::string& what) {
        return [&outcomes, what](sftp::attributes_t&&, const sftp::error_t& e) {
            outcomes.push_back(what + " " + std::to_string(e.code));
            throw std::runtime_error("completion failed");
        };
    };
    {
        // This client is never flushed, so its request is still deferred at the end; the SYSINFO
        // client below is flushed first, so its request is pending.
        layer->get_client("REAL")->stat("/deferred", throwing("deferred"));
        auto flushed = std::dynamic_pointer_cast<sftp::client_t::impl_t>(layer->get_client("SYSINFO"));
        ASSERT_NE(flushed, nullptr);
        flushed->flush_deferred();
        flushed->stat("/pending", throwing("pending"));
    }
    layer.reset();
    // Sorted so that the test does not depend on which client ends first.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"deferred 6", "pending 7"}));

    int calls = 0;
    {
        auto op = sftp::ops::opendir("/", [&](std::string&&, const sftp::error_t&) {
            ++calls;
            throw std::runtime_error("completion failed");
        });
        // The exception reaches the caller of on_handle, and destroying the operation afterwards
        // must not call the completion again.
        EXPECT_EQ(error_of([&] { op->on_handle("1"); }), "completion failed");
    }
    EXPECT_EQ(calls, 1);
}

// A body writer keeps its client: a reply still arriving after the layer went is read (and here
// refused, as no reply command is registered) by a client that is still there.
TEST_F(client_fixture, ABodyWriterOutlivesItsLayer)
{
    // A weak pointer, so that the test itself does not keep the client alive.
    std::weak_ptr<sftp::client_t> client = layer->get_client("REAL");
    auto writer = layer->make_body_writer("REAL");
    layer.reset();
    EXPECT_FALSE(client.expired());
    const std::string status = bytes_t().u32(1).u32(0).str("").str("en").packet(101);
    EXPECT_EQ(error_of([&] { writer->write(status.data(), status.size()); }), "unexpected packet type #101");
    // The writer was the last owner, so the client goes with it.
    writer.reset();
    EXPECT_TRUE(client.expired());
}

TEST(ClientOps, ADroppedRequestCompletesOnceWithConnectionLost)
{
    int calls = 0;
    sftp::error_t seen;
    {
        // Destroyed at the end of the block without an answer, which is what completes it.
        auto op = sftp::ops::read("h", 0, 1, [&](const runtime::lstr_t& data, const sftp::error_t& e) {
            ++calls;
            seen = e;
            EXPECT_TRUE(data.empty());
        });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.code, 7u);
    EXPECT_EQ(seen.message, "connection lost");
    // An answered request calls nothing more when it goes.
    {
        auto op = sftp::ops::opendir("/", [&](std::string&&, const sftp::error_t&) { ++calls; });
        op->on_handle("1");
    }
    // One call from the dropped read and one from the answered opendir.
    EXPECT_EQ(calls, 2);
    // Create alone names neither read nor write, and is refused while the request is being built.
    EXPECT_EQ(error_of([] { sftp::ops::open("/x", runtime::file::create, {}, nullptr); }),
              "invalid access mode in #1 flags");
}

} // namespace
