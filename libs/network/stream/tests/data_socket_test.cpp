// Data sockets over TCP and Unix-domain sockets without TLS: connect, echo
// through socat, the disconnect reasons, read limits, partial writes, flush,
// the delayed close of the descriptor and the socket wrappers' edge cases.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>

#include <boost/asio/post.hpp>

#include "network/stream/buffers.hpp"
#include "network/stream/factories.hpp"
#include "network/stream/plain_socket.hpp"
#include "network/stream/socket_impl.hpp"
#include "runtime/log/exceptions.hpp"
#include "socket_test_support.hpp"
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

namespace {

using namespace network::stream;
using namespace socket_test;
using boost::asio::ip::tcp;
using local_endpoint = boost::asio::local::stream_protocol::endpoint;

// Checks data sockets and their wrappers on real descriptors. The peer is a socat process for
// sockets that connect, and the other end of a socket pair for adopted ones. Callbacks run on the
// event loop's threads and note what happens in a recorder, and the test thread waits for
// conditions on that recorder before it compares. The connect helpers set the callbacks before
// start_connect, so that even an immediate failure is recorded.
plain_socket::sh_plain_socket connect_tcp(loop& l, unsigned short port, recorder& r, std::uint64_t max_read = 1024,
                                          std::uint64_t chunk = 8192)
{
    const tcp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), port);
    auto s =
        std::make_shared<tcpip_socket>(l.executor(), nullptr, false, subsystem, true, max_read, chunk, true, target);
    plain_socket::connect(s, r.connected(), r.receive(), r.disconnected(), {});
    s->set_on_sent_callback(r.sent());
    s->start_connect();
    return s;
}

// Takes the same steps as connect_tcp with a path as the target, but with the read limit fixed at
// 1024 and the chunk at 8192.
plain_socket::sh_plain_socket connect_unix(loop& l, const std::string& path, recorder& r)
{
    auto s = std::make_shared<unixds_socket>(l.executor(), nullptr, false, subsystem, true, 1024, 8192, true,
                                             local_endpoint(path));
    plain_socket::connect(s, r.connected(), r.receive(), r.disconnected(), {});
    s->set_on_sent_callback(r.sent());
    s->start_connect();
    return s;
}

// A data socket over one end of a connected Unix socket pair; the other
// end is returned.
plain_socket::sh_plain_socket adopt_pair(loop& l, recorder& r, int& other, std::uint64_t max_read = 1024,
                                         std::uint64_t chunk = 8192)
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The caller owns this end and has to close it. The first descriptor passes to the stream,
    // which closes it.
    other = fds[1];
    auto strand = network::make_strand(l.executor());
    // The stream runs on the same strand as the socket, so its completions do not overlap with the
    // socket's other work.
    auto stream = std::make_shared<unix_stream>(boost::asio::any_io_executor(*strand),
                                                boost::asio::local::stream_protocol(), fds[0]);
    auto s = std::make_shared<unixds_socket>(strand, std::make_shared<unix_socket_impl>(subsystem, stream), nullptr,
                                             false, subsystem, true, max_read, chunk, true);
    s->set_on_sent_callback(r.sent());
    // The pair is connected from the start, so there is no connect step and no connected callback
    // to pass.
    return plain_socket::use_ready(s, r.receive(), r.disconnected());
}

// The i / 251 term shifts the letters after each 251 bytes, so that lost or misplaced pieces are
// likely to show in a comparison. Index 0 gives 'a' and 1 gives 'h'; index 251 gives (1757 + 1) %
// 26 = 16, which is 'q', where the plain step of 7 would give 'p'.
std::string pattern(std::size_t n)
{
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// The peer runs cat, so what is sent comes back and both byte counters have to reach the same
// total, 6 + 7 + 200000 = 200013. The same steps run over TCP and over a Unix-domain socket.
TEST(DataSocket, EchoThroughSocat)
{
    for (const bool unix_domain : {false, true}) {
        SCOPED_TRACE(unix_domain ? "unix" : "tcp");
        loop l(2);
        recorder r;
        const unsigned short port = free_port();
        test_support::temp_dir_t dir("stream-socket");
        const std::string path = dir.file("echo.sock");
        socat peer(unix_domain ? "UNIX-LISTEN:" + path : "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1",
                   "EXEC:cat");
        // socat needs a moment to start, and a connect before it listens would be refused.
        ASSERT_TRUE(unix_domain ? wait_unix_listening(path) : wait_listening(port));
        auto s = unix_domain ? connect_unix(l, path, r) : connect_tcp(l, port, r);
        // Either outcome ends the wait, so a failed connect is shown with its reason on the next
        // line instead of as a timeout.
        ASSERT_TRUE(r.wait([&] { return r.connects == 1 || !r.errors.empty(); })) << s->error();
        ASSERT_TRUE(r.locked([&] { return r.errors.empty(); })) << r.errors[0];
        EXPECT_EQ(s->name().rfind(unix_domain ? "unx://" : "tcp://127.0.0.1:", 0), 0u) << s->name();
        EXPECT_TRUE(s->is_opened());
        // Far above the chunk of 8192 bytes, so this buffer takes many writes, while the two short
        // ones before it test that the order of the sends is kept.
        const std::string big = pattern(200000);
        s->send(make_string_buffer(std::string("first ")));
        s->send(make_string_buffer(std::string("second ")));
        s->send(make_string_buffer(std::string(big)));
        const std::string expected = "first second " + big;
        ASSERT_TRUE(r.wait([&] { return r.bytes.size() >= expected.size(); }));
        EXPECT_EQ(r.locked([&] { return r.bytes; }), expected);
        EXPECT_EQ(s->bytes_sent(), expected.size());
        EXPECT_EQ(s->bytes_received(), expected.size());
        s->close();
        // A repeated close has to be accepted. The pause below gives a late report time to arrive
        // before the test that there is none.
        s->close();
        EXPECT_FALSE(s->is_opened());
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(r.locked([&] { return r.errors.empty(); })) << "no report after the owner's close";
    }
}

// Each row names a way for the connection to end and the exact reason its owner has to get, once.
// Failures of the system carry their code in the text, while a peer that ends the stream in an
// orderly way gives "connection aborted" without one. connects stays 0 where the connection never
// came up.
TEST(DataSocket, DisconnectReasons)
{
    struct row {
        const char* name;
        bool unix_domain;
        const char* listen_options; // empty: nobody listens
        const char* peer;
        const char* reason;
        int connects;
    };
    // A linger time of 0 makes TCP close with a reset instead of an orderly end, hence code 104 in
    // the second row and not the text of the silent close.
    const row rows[] = {
        {"closed port", false, nullptr, "", "connection refused (code: 111)", 0},
        {"reset with linger=0", false, ",linger=0,shut-close", "SYSTEM:sleep 0.2",
         "connection reset by peer (code: 104)", 1},
        {"silent close", false, "", "SYSTEM:true", "connection aborted", 1},
        {"unix silent close", true, "", "SYSTEM:true", "connection aborted", 1},
        {"unix nobody there", true, nullptr, "", "no such file or directory (code: 2)", 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        loop l;
        recorder r;
        const unsigned short port = free_port();
        test_support::temp_dir_t dir("stream-socket");
        const std::string path = dir.file("peer.sock");
        std::optional<socat> peer;
        // Null is what leaves the peer out. The silent close rows pass an empty string, which
        // starts a socat without further options.
        if (c.listen_options) {
            peer.emplace(c.unix_domain ? "UNIX-LISTEN:" + path
                                       : "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1" + c.listen_options,
                         c.peer);
            if (c.unix_domain)
                ASSERT_TRUE(wait_unix_listening(path));
            else
                ASSERT_TRUE(wait_listening(port));
        }
        auto s = c.unix_domain ? connect_unix(l, path, r) : connect_tcp(l, port, r);
        ASSERT_TRUE(r.wait([&] { return !r.errors.empty(); }));
        // Leaves time for a second report, which the count of exactly one below would catch.
        std::this_thread::sleep_for(100ms);
        r.locked([&] {
            EXPECT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors.front(), c.reason);
            EXPECT_EQ(r.connects, c.connects);
        });
        // The socket keeps the same text that its callback received.
        EXPECT_EQ(s->error(), c.reason);
        s->close();
    }
}

// The 3000 bytes are written before the socket exists, so they are all waiting at the first read
// and the pieces follow from the limit alone: 1024, 1024 and the remaining 952.
TEST(DataSocket, ReadsFollowTheLimit)
{
    loop l;
    recorder r;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string data = pattern(3000);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), 3000);
    auto strand = network::make_strand(l.executor());
    auto stream = std::make_shared<unix_stream>(boost::asio::any_io_executor(*strand),
                                                boost::asio::local::stream_protocol(), fds[0]);
    auto s = std::make_shared<unixds_socket>(strand, std::make_shared<unix_socket_impl>(subsystem, stream), nullptr,
                                             false, subsystem, true, 1024, 8192, true);
    plain_socket::use_ready(s, r.receive(), r.disconnected());
    ASSERT_TRUE(r.wait([&] { return r.bytes.size() == 3000; }));
    r.locked([&] {
        EXPECT_EQ(r.pieces, (std::vector<std::size_t>{1024, 1024, 952}));
        EXPECT_EQ(r.bytes, data);
    });
    ::close(fds[1]);
    // Closing the other end is an orderly end of the stream and gives the same reason as a silent
    // socat peer.
    ASSERT_TRUE(r.wait([&] { return !r.errors.empty(); }));
    EXPECT_EQ(r.locked([&] { return r.errors.front(); }), "connection aborted");
    s->close();
}

// The 40 buffers grow from 10000 to 48883 bytes, 1177660 in all, and are queued without waiting.
// With a chunk of 4096 and a reader that takes 3000 bytes at most per call, the writes fall behind
// and have to go on from the right offset, in the order of the sends.
TEST(DataSocket, PartialWritesResumeInOrder)
{
    loop l(2);
    recorder r;
    int other = -1;
    auto s = adopt_pair(l, r, other, 1024, 4096);
    const int small = 4096;
    ::setsockopt(other, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string piece = pattern(10000 + i * 997);
        expected += piece;
        s->send(make_string_buffer(std::move(piece)));
    }
    // A slow reader: the writes complete in parts and resume.
    std::string got;
    char buffer[3000];
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::recv(other, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
        // Pauses when the total happens to be a multiple of 7, which holds the reader back at
        // irregular points.
        if (got.size() % 7 == 0)
            std::this_thread::sleep_for(1ms);
    }
    // Compared inside EXPECT_TRUE so that a failure prints two lengths and not two texts of over a
    // megabyte.
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
    // The peer can hold the last bytes before the sent callback for them has run, so the count
    // needs a wait of its own.
    ASSERT_TRUE(r.wait([&] { return r.sent_bytes == expected.size(); }));
    EXPECT_EQ(s->bytes_sent(), expected.size());
    s->close();
    ::close(other);
}

// Covers three outcomes of flush: true once the queued data is written, an exception on the loop's
// own thread, and false on a socket that has failed.
TEST(DataSocket, Flush)
{
    loop l;
    recorder r;
    int other = -1;
    auto s = adopt_pair(l, r, other);
    // A mebibyte is more than a socket pair buffers by default, so the flush can finish only while
    // the reader thread takes bytes out.
    const std::string data = pattern(1 << 20);
    std::thread reader([&] {
        std::string got;
        char buffer[65536];
        while (got.size() < data.size()) {
            const ssize_t n = ::recv(other, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    s->send(make_string_buffer(std::string(data)));
    // The timeout counts in steps of 10 ns: 500'000'000 of them make 5 s.
    EXPECT_TRUE(s->flush(500'000'000)); // 5 s
    EXPECT_EQ(s->bytes_sent(), data.size());
    reader.join();

    // On the event loop's own thread flush refuses.
    std::promise<std::string> refused;
    // Waiting here would block a thread that the writes themselves need. The promise carries the
    // outcome to the test thread, and it is set on both paths because get() below waits without a
    // limit.
    boost::asio::post(l.io(), [&] {
        try {
            s->flush(100);
            refused.set_value("no error");
        } catch (const std::exception& e) {
            refused.set_value(e.what());
        }
    });
    EXPECT_EQ(refused.get_future().get(), "dont call this function in socket executor thread");

    // A failed socket drops the marker: false, at once.
    ::close(other);
    ASSERT_TRUE(r.wait([&] { return !r.errors.empty(); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->flush(500'000'000));
    // Far below the 5 s allowed, which shows that the result comes from the failed socket and not
    // from the timeout running out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    s->close();
}

// Both ways to refuse data have to stop the reading with a single report whose reason is empty.
// The row with an empty function also expects a line in the log.
TEST(DataSocket, ReceiveRefusals)
{
    struct row {
        const char* name;
        bool refuse;
        bool empty_function;
        const char* logged;
    };
    const row rows[] = {
        {"callback returns false", true, false, nullptr},
        {"empty function", false, true, "unable to execute application receive handler"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        test_support::log_capture_t log("Socket:ERROR");
        loop l;
        recorder r;
        r.keep_reading = !c.refuse;
        int other = -1;
        auto s = adopt_pair(l, r, other);
        // Replaced before the first byte is written, so that byte already meets the empty
        // function.
        if (c.empty_function)
            s->set_on_recv_callback(on_recv_callback());
        ASSERT_EQ(::write(other, "x", 1), 1);
        ASSERT_TRUE(r.wait([&] { return !r.errors.empty(); }));
        // Sent after the report to show that reading has stopped: another read would lead to a
        // second entry in errors.
        ASSERT_EQ(::write(other, "y", 1), 1);
        std::this_thread::sleep_for(100ms);
        // One entry with empty text, which differs from no entry at all.
        r.locked([&] { EXPECT_EQ(r.errors, std::vector<std::string>{""}); });
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        s->close();
        ::close(other);
    }
}

TEST(DataSocket, DroppedMidReadClosesItsDescriptorAfterItsLastHandler)
{
    loop l;
    recorder r;
    int other = -1;
    auto s = adopt_pair(l, r, other);
    std::this_thread::sleep_for(50ms); // the read is pending
    // Counted with both ends open, so exactly one descriptor has to disappear: from 12 the count
    // must fall to 11.
    const int with_socket = open_descriptors();
    // Drops the test's reference without calling close. Handlers on the loop may still have to run
    // before the descriptor goes, hence the polling for up to 3 s instead of a single check.
    s.reset();
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (open_descriptors() > with_socket - 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open_descriptors(), with_socket - 1);
    char c;
    EXPECT_EQ(::recv(other, &c, 1, 0), 0) << "the peer sees the end of the stream";
    ::close(other);
    EXPECT_TRUE(r.locked([&] { return r.errors.empty(); }));
}

// Uses the socket wrappers directly, without a data socket around them, for states that a normal
// connection hardly shows: opened but not connected, opened twice, and built over a descriptor of
// another sort.
TEST(SocketIface, WrapperEdges)
{
    loop l;
    auto impl = std::make_shared<tcp_socket_impl>(subsystem, l.executor(),
                                                  tcp::endpoint(boost::asio::ip::make_address("::1"), 9));
    boost::system::error_code ec;
    impl->open(ec);
    ASSERT_FALSE(ec);
    // open takes the address family from the target, so "::1" has to give an IPv6 socket.
    EXPECT_EQ(impl->socket().local_endpoint().protocol(), tcp::v6());
    const int fd = impl->socket().native_handle();
    // A second open has to fail and leave the first descriptor in place. Comparing the number
    // shows that no new socket was put in its stead.
    impl->open(ec);
    EXPECT_EQ(ec, boost::asio::error::already_open);
    EXPECT_EQ(impl->socket().native_handle(), fd);
    // A read of no bytes gives 0 even though the socket is not connected and the pointer is null.
    EXPECT_EQ(impl->read_some(nullptr, 0, ec), 0u);
    EXPECT_EQ(impl->spec_prefix(false), "tcp://");
    EXPECT_EQ(impl->spec_prefix(true), "ssl://");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(impl->target_text(), "[::1]:9");
    EXPECT_EQ(impl->remote_endpoint_text(false), "<not_connected>");

    // available on a descriptor that is no socket: not_socket, not ENOTTY.
    auto devnull = std::make_shared<unix_stream>(l.executor(), boost::asio::local::stream_protocol(),
                                                 ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    unix_socket_impl odd(subsystem, devnull);
    ec.clear();
    EXPECT_EQ(odd.available(ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::not_socket);

    // A Unix wrapper ignores the TCP options and logs nothing for them.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto pair_end = std::make_shared<unix_stream>(l.executor(), boost::asio::local::stream_protocol(), fds[0]);
    unix_socket_impl u(subsystem, pair_end);
    {
        // Captured down to DEBUG3, so that a message at a low level would show up too and not just
        // warnings.
        test_support::log_capture_t log("Socket:DEBUG3");
        u.set_linger("u", 1, 1);
        u.set_syn_count("u", 2);
        u.set_ttl("u", 3);
        u.set_no_delay("u", true);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(u.spec_prefix(true), "ussl://");
    EXPECT_EQ(u.spec_prefix(true).size(), 7u);
    EXPECT_EQ(u.local_mac_address({}), "");
    const std::string text = u.remote_endpoint_text(false);
    EXPECT_EQ(text.rfind(":0x", 0), 0u) << text; // an unnamed pair end has no path
    // ":0x" takes 3 characters, and the number after it is written in 16 digits, the full width of
    // 64 bits.
    EXPECT_EQ(text.size(), 3u + 16u);
    ::close(fds[1]);
}

// Four of the errors have fixed texts without a code, and end of file shares its text with ENOENT.
// A reset stands for the general form, which adds the system's message and the error number. The
// comparison with a list of one also requires that each call writes exactly one line.
TEST(SocketIface, OperationResultTexts)
{
    struct row {
        boost::system::error_code ec;
        const char* text;
    };
    const row rows[] = {
        {boost::system::error_code(ECONNABORTED, boost::system::system_category()),
         "s: connection aborted, read operation cancelled"},
        {boost::asio::error::operation_aborted, "s: read operation aborted"},
        {boost::asio::error::eof, "s: connection rejected, read operation cancelled"},
        {boost::system::error_code(ENOENT, boost::system::system_category()),
         "s: connection rejected, read operation cancelled"},
        {boost::system::error_code(ECONNRESET, boost::system::system_category()),
         "s: unable to complete read operation because of connection reset by peer (code: 104) (error 104)"},
    };
    for (const row& c : rows) {
        test_support::log_capture_t log("Socket:ERROR");
        log_operation_result(subsystem, runtime::logging::levels::error, "read", "s", c.ec);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.text});
    }
    test_support::log_capture_t quiet("Socket:ERROR");
    // The level passed in decides: at debug3 the same kind of result stays out of a log captured
    // at ERROR.
    log_operation_result(subsystem, runtime::logging::levels::debug3, "read", "s", boost::asio::error::eof);
    EXPECT_TRUE(quiet.lines().empty());
}

// The option setters on real sockets: the values reach the descriptor, and
// a failure is a WARNING with the socket's label, never an exception.
TEST(SocketOptions, OnRealSockets)
{
    loop l;
    recorder r;
    const unsigned short port = free_port();
    socat peer("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1", "EXEC:cat");
    ASSERT_TRUE(wait_listening(port));
    auto s = connect_tcp(l, port, r);
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
    auto impl = std::dynamic_pointer_cast<tcp_socket_impl>(s->socket_interface());
    const int fd = impl->socket().native_handle();
    auto option = [fd](int level, int name) {
        // Starts at -1, so that a failing getsockopt shows as a mismatch and cannot pass for an
        // option that is switched off.
        int value = -1;
        socklen_t n = sizeof value;
        ::getsockopt(fd, level, name, &value, &n);
        return value;
    };
    // Nothing in the test has set the option yet, so the value comes from the connect path.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1) << "set when connected";
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The setters run on the loop, where the socket's handlers run too. The checks below rely on
    // run_on_loop returning after they are through.
    l.run_on_loop([&] {
        s->set_no_delay(false);
        s->set_syn_count(3);
        s->set_ttl(7);
        s->set_linger(true, 5);
    });
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_SYNCNT), 3);
    EXPECT_EQ(option(IPPROTO_IP, IP_TTL), 7);
    linger lg{};
    socklen_t n = sizeof lg;
    ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &n);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    s->close();

    // Never opened, so it has no valid descriptor and the system answers with code 9 each time.
    // The five calls have to leave five warnings in the order of the calls, each with the label
    // passed in, and none may throw.
    tcp_socket_impl closed(subsystem, l.executor(), tcp::endpoint());
    test_support::log_capture_t log("Socket:WARNING");
    closed.set_syn_count("label", 3);
    closed.set_ttl("label", 3);
    closed.set_linger("label", 1, 3);
    closed.set_no_delay("label", true);
    closed.set_non_blocking("label");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "label: unable to set TCP_SYNCNT option because of bad file descriptor (code: 9)",
                  "label: unable to set IP_TTL option because of bad file descriptor (code: 9)",
                  "label: unable to enable linger option because of bad file descriptor (code: 9)",
                  "label: unable to set TCP_NODELAY socket mode because of bad file descriptor (code: 9)",
                  "label: unable to set O_NONBLOCK handle flag because of bad file descriptor (code: 9)",
              }));
}

} // namespace

namespace {

// Four event-loop threads; sends, callback changes, flushes and closes from
// other threads.  What is not closed arrives whole; nothing crashes (run it
// under ThreadSanitizer too).
TEST(DataSocket, SendAndCloseFromOtherThreads)
{
    loop l(4);
    // Makes 18 sender threads, to which the odd pairs add three that close.
    constexpr int pairs = 6, senders = 3, rounds = 150;
    struct link {
        // Declared before the sockets, so the recorders are destroyed after them and are still
        // there for callbacks that the sockets hold.
        recorder near, far;
        sh_data_socket a, b;
    };
    // Held by pointer because the callbacks belong to recorders inside the links: when the vector
    // grows, the pointers move and the links stay where they are.
    std::vector<std::unique_ptr<link>> links;
    for (int i = 0; i < pairs; ++i) {
        auto k = std::make_unique<link>();
        auto [a, b] =
            create_data_socket_pair(k->near.receive(), k->far.receive(),
                                    {l.executor(), nullptr, nullptr, k->far.disconnected(), subsystem, 512, 1024});
        k->a = a;
        k->b = b;
        links.push_back(std::move(k));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < pairs; ++i) {
        for (int t = 0; t < senders; ++t)
            threads.emplace_back([&, i, t] {
                for (int n = 0; n < rounds; ++n) {
                    // Sender t uses buffers of 100 + t bytes with a letter of its own. The senders
                    // of a pair interleave freely, so the check at the end goes by the total and
                    // not by the order.
                    links[i]->a->send(make_string_buffer(std::string(100 + t, 'a' + static_cast<char>(t))));
                    // Rounds 0, 50 and 100 replace the sent callback while other threads send,
                    // then flush for up to 1 s. The result is left out of the checks, because an
                    // odd pair may be closed by then.
                    if (n % 50 == 0) {
                        links[i]->a->set_on_sent_callback(links[i]->near.sent());
                        links[i]->a->flush(100'000'000);
                    }
                }
            });
        // Pairs 1, 3 and 5 are closed after as many milliseconds, when their senders may still be
        // at work. Later sends and flushes then meet a closed socket and have to return without a
        // crash.
        if (i % 2 == 1)
            threads.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(i));
                links[i]->a->close();
                links[i]->b->close();
            });
    }
    // Joined before the checks, so that no send is outstanding when the expected size is compared.
    for (auto& t : threads)
        t.join();
    // For each pair, 150 * (100 + 101 + 102) = 45450 bytes.
    std::size_t expected = 0;
    for (int t = 0; t < senders; ++t)
        expected += static_cast<std::size_t>(rounds) * (100 + t);
    // Goes through pairs 0, 2 and 4 alone. The others were closed on the way and may have lost
    // data, so nothing is asserted about their size.
    for (int i = 0; i < pairs; i += 2) {
        link& k = *links[i];
        // flush speaks for the writing side only. The far end reads at its own pace, so the total
        // there needs the separate wait.
        EXPECT_TRUE(k.a->flush(500'000'000));
        ASSERT_TRUE(k.far.wait([&] { return k.far.bytes.size() == expected; })) << k.far.bytes.size();
    }
    for (auto& k : links) {
        k->a->close();
        k->b->close();
    }
}

} // namespace
