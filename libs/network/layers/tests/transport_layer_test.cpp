// The transport layer against python3 peers on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "layers_test_support.hpp"
#include "network/queue/factories.hpp"
#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>

#include <atomic>

namespace {

using namespace layers_test;
using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;

// One millisecond is 1,000,000 ns, so 100,000 ticks of 10 ns. 300 * ms is therefore 30,000,000
// ticks, and is a plain integer unlike the chrono literal 50ms used for the sleeps.
constexpr std::int64_t ms = 100'000; // 10-ns ticks

// Index 0 selects the TCP alternative of the endpoint.
network::stream::stream_endpoint loopback(unsigned short port)
{
    return network::stream::stream_endpoint(std::in_place_index<0>, tcp::endpoint(make_address("127.0.0.1"), port));
}

// The length is passed explicitly, so "" yields a request of zero bytes, which the handshake test
// keeps apart from a default-constructed request_queue.
network::request_queue text_request(const std::string& text)
{
    return network::queue::make_cloned_request(text.data(), text.size());
}

// The transports run on the executor of loop_, while the test body waits on the recorder from its
// own thread. make() reads settings_ and events_ at the moment of the call, so a test that changes
// the idle timeout or wants a fresh recorder must do so before calling it.
class TransportLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The maximum means never, so a peer that stays silent is not dropped unless a test sets a
        // shorter timeout.
        settings_.idle_timeout = INT64_MAX;
        events_ = std::make_shared<recorder>();
    }
    std::shared_ptr<network::transport_layer> make()
    {
        auto made = network::transport_layer::create(loop_.executor(), settings_);
        // Subscribing before the caller can connect or attach ensures that the first event is
        // recorded.
        made->subscribe(events_);
        return made;
    }
    // A python3 peer in the mode; its port.
    unsigned short start_peer(peer& p, const std::string& mode, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv{"/usr/bin/python3", stream_peer_script(), "--mode", mode};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string why;
        // A fatal ASSERT cannot be used in a function that returns a value. The failure is
        // recorded here and the port still returned, which is why callers stop on port 0
        // themselves.
        if (!p.start(argv, why))
            ADD_FAILURE() << why;
        return p.port();
    }

    test_support::temp_dir_t dir_{"transport"};
    // Supplies an executor for the test's own end of the socket pair. It is never run, since that
    // end uses synchronous writes alone.
    boost::asio::io_context io_;
    loop loop_;
    network::layer_common_t settings_;
    std::shared_ptr<recorder> events_;
};

TEST_F(TransportLayer, RefusedConnectIsAFailedConnectWithTheSocketsReason)
{
    auto transport = make();
    transport->connect(loopback(refusing_port()));
    ASSERT_TRUE(events_->wait_events(1));
    const auto events = events_->events();
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 can match at the start alone, so this is a prefix test. The next check
    // then demands some text after the prefix, without fixing the system's wording.
    EXPECT_EQ(events[0].rfind("failed ", 0), 0u);
    EXPECT_GT(events[0].size(), std::string("failed ").size());
    // The failed socket is gone: a disconnect now reports nothing.
    transport->disconnect("again");
    // An unwanted second event would arrive asynchronously, so it gets time to show up before the
    // count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events_->events().size(), 1u);
}

TEST_F(TransportLayer, DisconnectWhileConnectingGivesTheAbortedTextOrTheReason)
{
    // The peer listens but the connect report has not run yet when the
    // disconnect comes from the strand's owner.
    peer p(dir_.path() + "/peer.log");
    const unsigned short port = start_peer(p, "silent");
    ASSERT_NE(port, 0);
    for (const std::string reason : {"", "given up"}) {
        auto transport = make();
        // Both calls sit in one handler on the strand, so the connect's completion cannot run
        // between them. Posting them separately would let "connected" slip in first.
        boost::asio::post(*transport->strand(), [transport, port, reason] {
            transport->connect(loopback(port));
            transport->disconnect(reason);
        });
        // Both passes share one recorder, so the expected count is cumulative: the first pass
        // waits for one event, the second for two, and back() is the newest.
        ASSERT_TRUE(events_->wait_events(reason.empty() ? 1 : 2));
        const std::string last = events_->events().back();
        if (reason.empty())
            EXPECT_EQ(
                last,
                "failed " +
                    network::error_text(boost::system::error_code(ECONNABORTED, boost::system::system_category())));
        else
            EXPECT_EQ(last, "failed given up");
    }
    // Event 0 comes from the pass with the empty reason; 103 is ECONNABORTED on Linux.
    EXPECT_NE(events_->events()[0].find("(code: 103)"), std::string::npos);
}

TEST_F(TransportLayer, ReceivesCountsAndReportsOneDisconnect)
{
    peer p(dir_.path() + "/peer.log");
    const unsigned short port = start_peer(p, "hello");
    ASSERT_NE(port, 0);
    auto transport = make();
    EXPECT_EQ(transport->name(), "<unbound>");
    transport->connect(loopback(port));
    ASSERT_TRUE(events_->wait_events(1));
    EXPECT_EQ(events_->events()[0], "connected");
    EXPECT_NE(transport->connected_since(), 0);
    ASSERT_TRUE(events_->wait_received("hello\n"));

    bool sent = false;
    transport->async_send(text_request("ping\n"), [&] { sent = true; });
    network::transport_stats_t stats;
    // The counter is updated on the loop's side, so it is polled, for at most 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && stats.send_completions == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        transport->statistics(stats);
    }
    // A stream may deliver the six bytes of "hello\n" in more than one read, so the read count has
    // just a lower bound, while the byte totals are exact: 6 in and 5 out for "ping\n".
    EXPECT_GE(stats.receive_events, 1u);
    EXPECT_EQ(stats.send_completions, 1u);
    EXPECT_EQ(stats.bytes_received, 6u);
    EXPECT_EQ(stats.bytes_sent, 5u);

    // Taken before the disconnect, because afterwards the name carries the "/dead" suffix.
    const std::string name = transport->name();
    transport->disconnect("bye");
    // The second call must neither add an event nor replace the reason "bye".
    transport->disconnect("bye again");
    ASSERT_TRUE(events_->wait_events(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events_->events(), (std::vector<std::string>{"connected", "disconnected bye"}));
    EXPECT_EQ(transport->name(), name + "/dead");
    // The closed socket's totals stay in the counters.
    transport->statistics(stats);
    EXPECT_EQ(stats.bytes_received, 6u);
    EXPECT_EQ(stats.bytes_sent, 5u);
    transport->reset_name();
    EXPECT_EQ(transport->name(), "<unbound>");
}

TEST_F(TransportLayer, IdlePeerIsDroppedWhileWeKeepSending)
{
    peer p(dir_.path() + "/peer.log");
    const unsigned short port = start_peer(p, "silent");
    ASSERT_NE(port, 0);
    // Must precede make(), which hands the settings to the transport.
    settings_.idle_timeout = 300 * ms;
    auto transport = make();
    transport->connect(loopback(port));
    ASSERT_TRUE(events_->wait_events(1));
    ASSERT_EQ(events_->events()[0], "connected");
    const std::string name = transport->name();
    // Sending does not restart the timer: the drop comes while data leaves.
    for (int i = 0; i < 100 && events_->events().size() < 2; ++i) {
        transport->async_send(text_request("x"), {});
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(events_->events().size(), 2u);
    EXPECT_EQ(events_->events()[1], "disconnected nothing received for 300 ms");
    EXPECT_EQ(transport->name(), name + "/dead");
}

TEST_F(TransportLayer, NeverMeansNoTimerUntilATimeOutIsSet)
{
    peer p(dir_.path() + "/peer.log");
    const unsigned short port = start_peer(p, "silent");
    ASSERT_NE(port, 0);
    auto transport = make();
    transport->connect(loopback(port));
    ASSERT_TRUE(events_->wait_events(1));
    // From never with no wait pending the new value waits for the next start.
    transport->set_idle_timeout(100 * ms);
    // Four times the new timeout: had setting it started a timer, the disconnect would already be
    // recorded.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events_->events().size(), 1u);
    // This starts the wait with the new value, so the drop follows about 100 ms later.
    transport->restart_idle_timer();
    ASSERT_TRUE(events_->wait_events(2));
    EXPECT_EQ(events_->events()[1], "disconnected nothing received for 100 ms");
}

// TLS started on an open plain connection, the peer wrapping its socket
// after one plain line: the line travels in the handshake call, or before it
// (the call then carrying no request, or one without bytes).  The call's
// completion runs in every case.
TEST_F(TransportLayer, HandshakeOnAnOpenPlainConnection)
{
    const std::string cert = dir_.file("cert.pem");
    const std::string key = dir_.file("key.pem");
    // Makes a throwaway self-signed certificate and an unencrypted key, which the peer can load
    // without a passphrase.
    ASSERT_EQ(test_support::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                        "-subj /CN=localhost -days 1 -keyout " +
                                        key + " -out " + cert + " 2>&1")
                  .status,
              0);
    peer p(dir_.file("peer.log"));
    const unsigned short port = start_peer(p, "tls", {"--cert", cert, "--key", key});
    ASSERT_NE(port, 0);
    const struct {
        const char* name;
        const char* before;  // sent plain before the call, or none
        const char* in_call; // the call's request, or none
    } cases[] = {
        {"line in the handshake call", nullptr, "hi\n"},
        {"line sent before", "hi\n", nullptr},
        {"line sent before, a request without bytes in the call", "hi\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks index events from 0 and compare the whole received text, so a recorder shared
        // between cases would carry over earlier results. It is replaced before make() subscribes
        // it.
        events_ = std::make_shared<recorder>();
        auto transport = make();
        transport->connect(loopback(port));
        ASSERT_TRUE(events_->wait_events(1));
        ASSERT_EQ(events_->events()[0], "connected");
        // Atomic because the completion sets it from the loop while the test thread reads it.
        std::atomic<bool> done{false};
        if (c.before != nullptr)
            transport->async_send(text_request(c.before), {});
        // A null in_call gives an empty queue with no request at all, whereas "" gives a request
        // that holds no bytes. Both must still run the completion.
        transport->ssl_handshake(c.in_call != nullptr ? text_request(c.in_call) : network::request_queue(),
                                 [&] { done = true; });
        // Sent while the handshake runs: held, then encrypted.
        transport->async_send(text_request("secret\n"), {});
        ASSERT_TRUE(events_->wait_events(2));
        EXPECT_EQ(events_->events()[1], "handshake");
        // The same text is expected in the three cases, which shows that the first line left
        // unencrypted and the second one encrypted, in that order.
        ASSERT_TRUE(events_->wait_received("plain hi\ntls secret\n")) << events_->received();
        EXPECT_TRUE(done);
        transport->disconnect("");
    }
    const std::string log = p.output();
    // The first and last occurrence differ when the log holds at least two handshakes. With none,
    // both searches return npos and the check fails as well.
    EXPECT_NE(log.find("handshake done"), log.rfind("handshake done")) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

// An adopted socket (one end of a Unix-domain pair, the test holding the
// other) reports no connect, delivers data, and its end is one disconnect;
// once the subscriber is gone, reads and counters go on silently.
TEST_F(TransportLayer, AttachedSocketReportsOnlyItsEnd)
{
    using local = boost::asio::local::stream_protocol;
    for (const bool subscriber_gone : {false, true}) {
        SCOPED_TRACE(subscriber_gone ? "subscriber gone" : "subscriber present");
        events_ = std::make_shared<recorder>();
        auto ours = std::make_shared<network::stream::unix_stream>(loop_.executor());
        local::socket theirs(io_);
        boost::asio::local::connect_pair(*ours, theirs);
        auto transport = make();
        // Index 2 selects the Unix-domain alternative. The socket is already connected, so the
        // name and connection time are set right after this call, with no event.
        transport->attach(network::stream::stream_socket_ptrs(std::in_place_index<2>, ours));
        EXPECT_NE(transport->name(), "<unbound>");
        EXPECT_NE(transport->connected_since(), 0);
        // Drops the test's own reference to the recorder. From here events_ is null in this pass
        // and must not be used.
        if (subscriber_gone)
            events_.reset();
        boost::asio::write(theirs, boost::asio::buffer(std::string("data\n")));
        // The socket counts the bytes before the layer counts the read it hands over.
        network::transport_stats_t stats;
        // Both counters are awaited, since a snapshot may show the 5 bytes while the read is still
        // uncounted. The wait is limited to 5 s.
        for (int i = 0; i < 500 && (stats.bytes_received < 5 || stats.receive_events < 1); ++i) {
            std::this_thread::sleep_for(10ms);
            transport->statistics(stats);
        }
        EXPECT_EQ(stats.bytes_received, 5u);
        EXPECT_GE(stats.receive_events, 1u);
        // Has to come before the checks below, which dereference events_.
        if (subscriber_gone)
            continue;
        EXPECT_TRUE(events_->wait_received("data\n"));
        // Closing the far end is what ends the attached connection; the transport itself is never
        // told to disconnect.
        theirs.close();
        ASSERT_TRUE(events_->wait_events(1));
        std::this_thread::sleep_for(50ms);
        const auto events = events_->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("disconnected", 0), 0u) << events[0];
    }
}

TEST_F(TransportLayer, WithoutSocketSendingAndHandshakeDoNothing)
{
    auto transport = make();
    bool called = false;
    // Neither completion may run without a socket, so the flag must still be false after the pause
    // below.
    transport->async_send(text_request("x"), [&] { called = true; });
    transport->ssl_handshake(text_request("x"), [&] { called = true; });
    transport->disconnect("none");
    // The two overloads differ without a socket: this one yields the placeholder, the one taking
    // an interface list yields an empty text.
    EXPECT_EQ(transport->socket_text(true, false, true), "<unbound>");
    EXPECT_EQ(transport->socket_text(network::utils::interface_list{}), "");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(called);
    EXPECT_TRUE(events_->events().empty());
}

} // namespace
