// The UDP transport on loopback: names, both forms' refusals, datagrams of
// every size both ways, callbacks that fail, send failures and release.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "network/ip/endpoint_text.hpp"
#include "network/udp/socket.hpp"
#include "runtime/log/exceptions.hpp"
#include "test_support/runtime_log.hpp"
#include "udp_impl.hpp"

namespace {

using network::udp::endpoint;
using network::udp::sh_socket;
namespace asio = boost::asio;
constexpr auto channel = runtime::logging::subsystems::socket;

// Copies the text into a buffer of its own, so a temporary string may die before the asynchronous
// send completes. An empty string gives an empty buffer, which still goes out as a datagram of 0
// bytes.
network::ip::sh_buffer bytes_of(const std::string& text)
{
    return std::make_shared<network::udp::socket::output>(
        std::make_shared<network::ip::vbuffer>(text.begin(), text.end()));
}

// Built from pointer and length rather than as a C string, so zero bytes in a payload survive and
// an empty buffer gives an empty string.
std::string text_of(const network::ip::sh_buffer& b)
{
    return std::string(reinterpret_cast<const char*>(b->data()), static_cast<std::size_t>(b->size()));
}

// A copy of what a receive callback was given, so that a test can check it after the loop has
// returned and the buffer is gone.
struct datagram {
    std::string payload;
    endpoint from;
};

class udp_loopback : public ::testing::Test {
protected:
    // Runs the loop until the predicate holds (at most about two seconds).
    bool run_until(const std::function<bool()>& done)
    {
        // The predicate is tested before each 5 ms slice, so a condition that already holds runs
        // nothing; 400 slices of 5 ms give the limit of two seconds.
        for (int i = 0; i < 400 && !done(); ++i) {
            // An io_context that has run out of work stays stopped, and run_for would then return
            // at once without running handlers.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        // Asked once more, so that work done in the last slice still counts.
        return done();
    }

    // For checks that something does not happen: there is no event to wait for, so the loop simply
    // gets a fixed time.
    void run_for_ms(int n)
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(n));
    }

    // The callback keeps a reference to the vector, so the vector must outlive every run of the
    // loop that can still deliver to it; the tests declare it before the sockets.
    network::udp::data_callback collector(std::vector<datagram>& into)
    {
        return [&into](const network::ip::sh_buffer& b, const endpoint& from, const sh_socket&) {
            into.push_back({text_of(b), from});
        };
    }

    // Port 0 lets the system pick a free port, so no test depends on a fixed one. The server's
    // name keeps showing 0; use bound() for the real port.
    sh_socket loopback_server(const network::udp::data_callback& received)
    {
        return network::udp::create_server(io.get_executor(), endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                           received, channel, true);
    }

    // The cast is unchecked, so pass only sockets made by the library's create functions.
    static endpoint bound(const sh_socket& s) { return static_cast<network::udp::impl&>(*s).primary_endpoint(); }

    // Belongs to the fixture, so it outlives the sockets that are local to a test body. Handlers
    // run only inside run_until, run_for_ms or a direct run_for, never in the background, so the
    // tests' counters need no locking.
    asio::io_context io;
};

TEST_F(udp_loopback, NamesAndRefusalsOfBothForms)
{
    std::vector<datagram> got;
    // With true as the last argument the client has a bound port at once, which is why the bind
    // below is refused. The v6 client further down passes false, shows port 0 and still accepts a
    // bind.
    auto client =
        network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), collector(got), channel, true, true);
    const auto port = bound(client).port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(client->name(), "udp://0.0.0.0:" + std::to_string(port));
    EXPECT_EQ(client->group_endpoint(), endpoint(asio::ip::address_v4::any(), 0));
    try {
        // The refusal is thrown from the call itself, and its text names the endpoint asked for,
        // not the one the client already has.
        client->bind(endpoint(asio::ip::address_v4::loopback(), 0));
        ADD_FAILURE() << "bind accepted";
    } catch (const exceptions_namespace::network_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to re-bind server socket 127.0.0.1:0");
    }
    // Connecting a UDP socket only sets its peer and sends nothing, so nobody has to listen on
    // port 9.
    EXPECT_NO_THROW(client->connect(endpoint(asio::ip::address_v4::loopback(), 9)));

    auto v6 = network::udp::create_client(io.get_executor(), asio::ip::udp::v6(), collector(got), channel, true, false);
    EXPECT_EQ(v6->name(), "udp://[::]:0");
    EXPECT_NO_THROW(v6->bind(endpoint(asio::ip::address_v6::loopback(), 0)));

    auto server = loopback_server(collector(got));
    const auto server_port = bound(server).port();
    // The name shows the port asked for.
    EXPECT_NE(server_port, 0);
    EXPECT_EQ(server->name(), "udp://127.0.0.1:0");
    EXPECT_EQ(static_cast<network::udp::impl&>(*server).socket_count(), 1u);
    try {
        server->connect(endpoint(asio::ip::address_v4::loopback(), 9));
        ADD_FAILURE() << "connect accepted";
    } catch (const exceptions_namespace::network_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to connect server socket 127.0.0.1:9");
    }
    EXPECT_THROW(server->bind(endpoint(asio::ip::address_v4::loopback(), 0)),
                 exceptions_namespace::network_exception::shell);

    // Hop limits: 0..255 only, checked before any socket is touched.
    EXPECT_NO_THROW(client->set_multicast_hops(255));
    EXPECT_NO_THROW(client->set_multicast_hops(0));
    // The values just outside both ends of the range. Narrowed to a byte, 256 would become 0 and
    // -1 would become 255, both valid, so the check has to look at the full int.
    for (int bad : {256, -1}) {
        try {
            client->set_multicast_hops(bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "multicast hops value out of range");
        }
    }
    EXPECT_NO_THROW(client->set_ttl(16));
    EXPECT_NO_THROW(client->set_multicast_loop(false));
}

TEST_F(udp_loopback, BindingAnAddressInUseFails)
{
    std::vector<datagram> got;
    auto client =
        network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), collector(got), channel, true, false);
    // Constructing the socket with an endpoint opens and binds it; it stays alive to the end of
    // the test so that the port remains taken.
    asio::ip::udp::socket holder(io, endpoint(asio::ip::address_v4::loopback(), 0));
    try {
        client->bind(holder.local_endpoint());
        ADD_FAILURE() << "bind accepted";
    } catch (const exceptions_namespace::network_exception::shell& e) {
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with this text; whatever follows it is left open.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "unable to bind socket 127.0.0.1:" + std::to_string(holder.local_endpoint().port()) +
                          " because of address already in use",
                      0),
                  0u)
            << e.what();
    }
}

// Datagrams of 0, 1, 1400 and 65507 bytes reach the server whole, and the
// answers sent back from the server's socket reach the client.
TEST_F(udp_loopback, DatagramsBothWays)
{
    test_support::log_capture_t log("Socket:DEBUG3");
    std::vector<datagram> at_server, at_client;
    std::vector<std::string> sent_back;
    // The answer goes out through the socket object handed to the callback, so its source is the
    // server's bound address, which the client's records are compared with below. A datagram of
    // 1400 bytes is answered with "re:1400".
    auto server = loopback_server([&](const network::ip::sh_buffer& b, const endpoint& from, const sh_socket& self) {
        at_server.push_back({text_of(b), from});
        self->send(bytes_of("re:" + std::to_string(b->size())),
                   network::udp::data_callback([&](const network::ip::sh_buffer& s, const endpoint&, const sh_socket&) {
                       sent_back.push_back(text_of(s));
                   }),
                   from);
    });
    auto client =
        network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), collector(at_client), channel, false, true);
    const endpoint to = bound(server);
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header.
    const std::vector<std::size_t> sizes = {0, 1, 1400, 65507};
    for (auto size : sizes)
        client->send(bytes_of(std::string(size, 'x')), to);
    // The answers are the last step of each exchange, so waiting for them covers the server's
    // reads too. Both size checks are assertions because the loop below indexes the vectors.
    ASSERT_TRUE(run_until([&] { return at_client.size() == sizes.size(); }));
    ASSERT_EQ(at_server.size(), sizes.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(at_server[i].payload, std::string(sizes[i], 'x'));
        EXPECT_EQ(at_server[i].from.port(), bound(client).port());
        EXPECT_EQ(at_client[i].payload, "re:" + std::to_string(sizes[i]));
        EXPECT_EQ(at_client[i].from, to);
        total += sizes[i];
    }
    // The total is 0 + 1 + 1400 + 65507 = 66908; the answers are not part of it, as they count in
    // the other direction.
    EXPECT_EQ(server->bytes_received(), total);
    EXPECT_EQ(client->bytes_sent(), total);
    EXPECT_EQ(sent_back.size(), sizes.size());
    // The server's name in the pattern keeps out the client's own read lines. An empty datagram is
    // logged as data like any other, and a single byte takes the singular.
    EXPECT_EQ(log.count(server->name() + ": data of 0 bytes read on 127.0.0.1:"), 1u);
    EXPECT_EQ(log.count(server->name() + ": data of 1 byte read on"), 1u);
}

TEST_F(udp_loopback, FailingCallbacksCostOneLineEach)
{
    test_support::log_capture_t log("Socket:ERROR");
    int calls = 0;
    auto throwing = loopback_server([&](const network::ip::sh_buffer&, const endpoint&, const sh_socket&) {
        ++calls;
        throw std::runtime_error("callback failed");
    });
    // A server without a callback still reads its datagrams; each one is expected to cost the same
    // log line as a callback that throws.
    auto empty = loopback_server({});
    std::vector<datagram> unused;
    auto client =
        network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), collector(unused), channel, false, true);
    int any_calls = 0;
    const network::udp::any_callback any = [&](const boost::system::error_code& ec, const network::ip::sh_buffer&,
                                               const endpoint&, const sh_socket&) {
        EXPECT_FALSE(ec);
        ++any_calls;
        // Thrown after a successful send, so this covers a failing completion callback apart from
        // a failing receive callback.
        throw std::runtime_error("any failed");
    };
    for (int i = 0; i < 3; ++i) {
        client->send(bytes_of("a"), any, bound(throwing));
        client->send(bytes_of("b"), bound(empty));
    }
    // The empty server has no callback that could count, so its byte counter stands in: three
    // datagrams of one byte make 3.
    ASSERT_TRUE(run_until([&] { return calls == 3 && empty->bytes_received() == 3 && any_calls == 3; }));
    // Both servers are named udp://127.0.0.1:0; the error's text follows on
    // a line of its own.
    EXPECT_EQ(log.count("udp://127.0.0.1:0: unable to execute `receive' callback because of"), 6u);
    EXPECT_EQ(log.count("callback failed"), 3u);
    EXPECT_EQ(log.count(client->name() + ": unable to execute `any' callback because of"), 3u);
    EXPECT_EQ(log.count("any failed"), 3u);
}

// A datagram too large to send: the error is logged, the any callback gets
// it, the sent callback is not called, and the object keeps working.
TEST_F(udp_loopback, FailedSendIsReportedAndSurvived)
{
    test_support::log_capture_t log("Socket:ERROR");
    std::vector<datagram> got;
    auto server = loopback_server(collector(got));
    auto client =
        network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), collector(got), channel, false, true);
    boost::system::error_code result;
    int any_calls = 0, sent_calls = 0;
    // Above the 65507 byte limit, so the system refuses the send and the error arrives through the
    // callback, not as an exception from send.
    client->send(bytes_of(std::string(70000, 'y')),
                 network::udp::any_callback([&](const boost::system::error_code& ec, const network::ip::sh_buffer&,
                                                const endpoint&, const sh_socket&) {
                     result = ec;
                     ++any_calls;
                 }),
                 bound(server));
    // One byte longer than the first, so that the two failures can be told apart in the log.
    client->send(bytes_of(std::string(70001, 'y')),
                 network::udp::data_callback(
                     [&](const network::ip::sh_buffer&, const endpoint&, const sh_socket&) { ++sent_calls; }),
                 bound(server));
    client->send(bytes_of("fine"), bound(server));
    ASSERT_TRUE(run_until([&] { return any_calls == 1 && got.size() == 1; }));
    EXPECT_TRUE(result);
    EXPECT_EQ(sent_calls, 0);
    EXPECT_EQ(got[0].payload, "fine");
    const std::string to = network::ip::udp_endpoint_text(bound(server), false, false, true);
    EXPECT_EQ(log.count(client->name() + ": unable to send 70000 bytes data to " + to + " over "), 1u);
    EXPECT_EQ(log.count(client->name() + ": unable to send 70001 bytes data to " + to + " over "), 1u);
    // Only the 4 bytes of "fine" count; the two failed sends add nothing.
    EXPECT_EQ(client->bytes_sent(), 4u);
}

// Releasing the last owner with sends and waits outstanding calls nothing;
// a destroyed object refuses further sends when it had a group, and a
// second destroy does nothing.
TEST_F(udp_loopback, ReleaseAndDestroy)
{
    int calls = 0;
    // Serves as both receive and sent callback, so a count of 0 rules out both kinds of call.
    const auto count = [&calls](const network::ip::sh_buffer&, const endpoint&, const sh_socket&) { ++calls; };
    auto server = loopback_server(count);
    const endpoint to = bound(server);
    auto client = network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), count, channel, false, true);
    client->send(bytes_of("x"), network::udp::data_callback(count), to);
    // The loop has not run since the send, so its completion is still outstanding when the last
    // owner goes.
    client.reset();
    server.reset();
    io.restart();
    // Gives the completions left behind by the released sockets time to run; they must find their
    // way out without calling back.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 0);

    auto again = loopback_server(count);
    again->destroy();
    again->destroy();
    EXPECT_EQ(static_cast<network::udp::impl&>(*again).socket_count(), 0u);
}

} // namespace

namespace {

// A connected client whose peer port is closed: each datagram comes back as
// a refused read.  Five failures in a row re-arm, the sixth stops reading;
// a datagram received in between resets the count.
TEST_F(udp_loopback, ReadFailuresStopReadingAfterTheSixth)
{
    test_support::log_capture_t log("Socket:DEBUG3");
    std::vector<datagram> got;
    auto client =
        network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), collector(got), channel, false, false);
    unsigned short port;
    {
        // Binding to port 0 finds a free port; the end of the scope closes the socket, so that
        // nobody listens there when the client sends.
        asio::ip::udp::socket finder(io, endpoint(asio::ip::address_v4::loopback(), 0));
        port = finder.local_endpoint().port();
    }
    const endpoint peer(asio::ip::address_v4::loopback(), port);
    // A refusal for a UDP datagram is reliably reported back only to a connected socket, so
    // without this the reads would not fail.
    client->connect(peer);
    // n is the total number of failed reads in the log since the test began, not the length of the
    // current row.
    const auto refused = [&](std::size_t n) {
        return run_until([&] { return log.count(": unable to read data of ") >= n; });
    };
    // Each refusal is awaited before the next send, because a socket holds only one pending error
    // and quick sends could merge several refusals into one.
    for (std::size_t i = 1; i <= 5; ++i) {
        client->send(bytes_of("x"), peer);
        ASSERT_TRUE(refused(i)) << i;
    }
    // A datagram from the peer resets the count.
    {
        // Bound to the peer's own address and port, since a connected socket accepts datagrams
        // from its peer only.
        asio::ip::udp::socket back(io, peer);
        back.send_to(asio::buffer("ok", 2), static_cast<network::udp::impl&>(*client).primary_endpoint());
        ASSERT_TRUE(run_until([&] { return got.size() == 1; }));
    }
    // Failures 6 to 10 are the first five of a new row and 11 is the sixth. Had the count not been
    // reset, reading would have stopped at failure 6 and the wait for failure 7 would time out.
    for (std::size_t i = 6; i <= 11; ++i) {
        client->send(bytes_of("x"), peer);
        ASSERT_TRUE(refused(i)) << i;
    }
    // The 6 in the text is the length of the row, not the 11 failures in total, and the line
    // appears once.
    EXPECT_EQ(log.count("future read operations aborted because of too much read errors (6)"), 1u);
    // Reading has stopped: a further refusal is not read.
    client->send(bytes_of("x"), peer);
    run_for_ms(100);
    EXPECT_EQ(log.count(": unable to read data of "), 11u);
}

} // namespace
