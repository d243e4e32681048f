// Listening sockets and the socket factories: socat clients reach the
// handler, refusals, close and restart of the accept loop, the texts of the
// listening specifications, bad input, the socket pair and adopted sockets.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>

#include "network/stream/buffers.hpp"
#include "network/stream/factories.hpp"
#include "runtime/log/exceptions.hpp"
#include "socket_test_support.hpp"
#include <test_support/child_process.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

namespace {

using namespace network::stream;
using namespace socket_test;

// Accepted sockets as the owner sees them: each one's bytes and reports.
struct acceptor_owner {
    // One recorder serves every accepted socket, so bytes, connects and errors of several
    // connections add up in it. It has its own lock, separate from `m`.
    recorder r;
    // Guards `accepted`, which the handler fills on the loop's threads while a test may be closing
    // from its own.
    std::mutex m;
    // In the order the handler ran. Refused sockets are stored too, so they take up an index.
    std::vector<sh_data_socket> accepted;
    // Gets the number of sockets stored so far, this one included, so the first connection passes
    // 1. The result is what the handler returns; false refuses the connection.
    std::function<bool(int)> decide = [](int) { return true; };

    on_connected_t handler()
    {
        return [this](const sh_data_socket& s) {
            // Taken under the lock, so two handlers running at once get different numbers.
            // `decide` then runs with the lock released.
            int n;
            {
                std::lock_guard<std::mutex> g(m);
                accepted.push_back(s);
                n = static_cast<int>(accepted.size());
            }
            // The listener's arguments carry only this handler, so an accepted socket gets its
            // receive and disconnect callbacks here, before the handler returns.
            s->set_on_recv_callback(r.receive());
            s->set_on_disconnected(r.disconnected());
            // Called only for its counting: its result is dropped and `decide` gives the verdict.
            // A refused connection therefore counts in `connects` as well.
            r.connected()(s);
            return decide(n);
        };
    }
    void close_all()
    {
        // The sockets stay in the vector after this, and a refused one gets a `close` here too.
        std::lock_guard<std::mutex> g(m);
        for (auto& s : accepted)
            s->close();
    }
};

listen_socket_args listen_args(loop& l, acceptor_owner& owner)
{
    // Both executors come from the same loop, so with `loop l(2)` the callbacks of different
    // connections can run on two threads.
    return listen_socket_args{l.executor(), l.executor(), nullptr, owner.handler(), subsystem, 1024, 8192};
}

// A blocking client that bypasses the library. The caller owns the returned descriptor; -1 means
// the connect failed, which the first test reads as "nobody listens any more".
int connect_tcp_raw(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or the time is up; the bytes.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 3000ms)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms. A timeout (0) and an interrupted poll (-1) both go back to the
        // deadline check, so a silent peer holds the caller only about 50 ms past the limit.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is the peer's orderly close and -1 an error such as a reset; both end the reading, and
        // the bytes gathered so far are kept.
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(ListenSocket, SocatClientsReachTheHandler)
{
    for (const bool unix_domain : {false, true}) {
        SCOPED_TRACE(unix_domain ? "unix" : "tcp");
        // Loop, owner and directory are new in each round, so the expected totals start from zero
        // for TCP and again for the Unix domain.
        loop l(2);
        acceptor_owner owner;
        test_support::temp_dir_t dir("stream-socket");
        const std::string path = dir.file("listen.sock");
        const unsigned short port = free_port();
        // The client's standard input: with `-u` socat copies it one way to the socket and ends
        // the connection at the end of the file.
        test_support::write_file(dir.file("hello"), "hello\n");
        // A text that begins with a slash is enough for a Unix-domain listener. The TCP text has a
        // scheme, which `name()` does not repeat.
        auto listener = unix_domain
            ? create_listen_socket(path, 0, listen_args(l, owner))
            : create_listen_socket("tcp://127.0.0.1:" + std::to_string(port), 0, listen_args(l, owner));
        if (unix_domain) {
            EXPECT_EQ(test_support::run_shell("stat -c %a '" + path + "'"), "700\n");
            EXPECT_EQ(listener->name(), path);
        } else {
            EXPECT_EQ(listener->name(), "127.0.0.1:" + std::to_string(port));
        }
        for (int i = 0; i < 2; ++i) {
            tls_test::child client({"socat", "-u", "STDIN",
                                    unix_domain ? "UNIX-CONNECT:" + path : "TCP:127.0.0.1:" + std::to_string(port)},
                                   dir.file("client.log"), dir.file("hello"));
            ASSERT_TRUE(client.wait(3000ms));
        }
        // The disconnect reports are the last events expected of each connection, so the totals
        // are read only after both have come.
        ASSERT_TRUE(owner.r.wait([&] { return owner.r.errors.size() == 2; })) << owner.r.errors.size();
        owner.r.locked([&] {
            EXPECT_EQ(owner.r.connects, 2);
            // Both clients send the same text, so the result does not depend on which connection
            // is read first.
            EXPECT_EQ(owner.r.bytes, "hello\nhello\n");
            EXPECT_EQ(owner.r.errors, (std::vector<std::string>{"connection aborted", "connection aborted"}));
        });
        listener->close();
        owner.close_all();
        // The effects of `close` may come after it returns, so both branches poll for up to 3
        // seconds before they judge.
        const auto end = std::chrono::steady_clock::now() + 3s;
        if (unix_domain) {
            while (::access(path.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
            EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file goes with the listener";
        } else {
            int fd;
            // The connect stands first in the condition, so `fd` is set even when the time is up.
            // Each successful probe is a real connection and is closed before the next one.
            while ((fd = connect_tcp_raw(port)) >= 0 && std::chrono::steady_clock::now() < end) {
                ::close(fd);
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_LT(fd, 0) << "nothing listens after close";
        }
    }
}

TEST(ListenSocket, RefusingHandlerClosesOnlyItsConnection)
{
    loop l(2);
    acceptor_owner owner;
    // False for n = 1 only: the first connection is refused and later ones are kept.
    owner.decide = [](int n) { return n != 1; };
    const unsigned short port = free_port();
    auto listener = create_tcp_listen_socket("127.0.0.1:" + std::to_string(port), 0, listen_args(l, owner));
    // This succeeds although the handler will refuse: the kernel completes the connection on its
    // own, and the refusal shows only as a close afterwards.
    const int refused = connect_tcp_raw(port);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(read_to_end(refused), "") << "the refused connection is closed";
    // A second connection on the same listener shows that a refusal does not end the accept loop.
    const int kept = connect_tcp_raw(port);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(::send(kept, "abc", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(owner.r.wait([&] { return owner.r.bytes == "abc"; }));
    // Index 1 because the refused socket holds index 0. The handler stored this socket before its
    // bytes could be recorded, so after the wait above the entry exists.
    owner.accepted[1]->send(make_string_buffer(std::string("back")));
    // Zeroed and larger than the four expected bytes, so the text is terminated for the string
    // comparison.
    char buffer[8] = {};
    EXPECT_EQ(::recv(kept, buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "back");
    ::close(refused);
    ::close(kept);
    listener->close();
    owner.close_all();
}

TEST(ListenSocket, CloseDuringPendingAcceptArmsNothingMore)
{
    // Capturing starts before the listener exists, so the line counted at the end cannot be
    // missed.
    test_support::log_capture_t log("Socket:TRACE3");
    loop l;
    acceptor_owner owner;
    test_support::temp_dir_t dir("stream-socket");
    const std::string path = dir.file("l.sock");
    auto listener = create_listen_socket("unx://" + path, 0, listen_args(l, owner));
    std::this_thread::sleep_for(50ms); // the accept is pending
    listener->close();
    // A repeated close must change nothing; the count of exactly one finish line below checks
    // that.
    listener->close();
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (::access(path.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(log.count(path + ": listening socket has finished operations"), 1u);
}

// A listener closed while its accept is pending removes its socket file only if it is still
// its own: a newer listener bound at the same path meanwhile keeps its file.
TEST(ListenSocket, ClosedListenerLeavesANewerListenersFile)
{
    test_support::log_capture_t log("Socket:TRACE3");
    loop l;
    acceptor_owner owner;
    test_support::temp_dir_t dir("stream-socket");
    const std::string path = dir.file("l.sock");
    auto first = create_listen_socket("unx://" + path, 0, listen_args(l, owner));
    std::this_thread::sleep_for(50ms); // the accept is pending
    first->close();
    // Binds the path again while the first listener may still be finishing, which is the overlap
    // under test.
    auto second = create_listen_socket("unx://" + path, 0, listen_args(l, owner));
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Until the first listener has finished, finding the file would prove nothing, since its
    // removal could still be to come.
    while (log.count(path + ": listening socket has finished operations") == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    // Both listeners log under the same path, so a count of 2 would mean that the second had
    // finished as well.
    ASSERT_EQ(log.count(path + ": listening socket has finished operations"), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the newer listener's file is gone";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    second->close();
}

// A failed accept (no descriptor left) restarts the loop after the delay,
// which takes the waiting connection; a listener closed meanwhile arms
// nothing when its restart time comes.
TEST(ListenSocket, RestartsAfterAFailedAccept)
{
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer (built with AddressSanitizer here) checks a
    // virtual call's object by writing its memory into a pipe; with no
    // descriptor left it reports every virtual call as a bad object.
    GTEST_SKIP() << "the sanitizer's type check needs the descriptors this test takes away";
#endif
    detail::listen_restart_delay = 20'000'000; // 200 ms
    for (const bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "closed before the restart" : "restart");
        // At this level the failed accept should be the only line, which the line count further
        // down relies on.
        test_support::log_capture_t log("Socket:ERROR");
        loop l;
        acceptor_owner owner;
        const unsigned short port = free_port();
        auto listener = create_tcp_listen_socket("127.0.0.1:" + std::to_string(port), 0, listen_args(l, owner));
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // The client's descriptor first; then none is left for the accepted
        // connection.  The limit is on descriptor numbers: the lowest free one
        // becomes it.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        // `dup` returns the lowest free number, and closing it frees that number again. If it is
        // 12, a limit of 12 permits 0 to 11, so the accepted connection, which needs 12, fails.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        // Copied so that the hard limit stays as it was; lowering only the soft limit lets the
        // process raise it again without privileges.
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &low);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Works without a free descriptor: the client has its own already, and the kernel queues
        // the connection until it is accepted.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const auto end = std::chrono::steady_clock::now() + 3s;
        // The limit may be raised only after the failure is logged; otherwise the accept could
        // find a descriptor and succeed.
        while (!log.contains("too many open files") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        if (close_first)
            listener->close();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // Code 24 is EMFILE on Linux. A single line also shows that the loop waits for its delay
        // instead of failing over and over.
        EXPECT_EQ(log.count("127.0.0.1:" + std::to_string(port) +
                            ": unable to complete accept connection operation because of too many open files "
                            "(code: 24) (error 24)"),
                  1u);
        if (close_first) {
            // Longer than the 200 ms restart delay, so a restart that was still armed would have
            // shown itself by now.
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(owner.r.locked([&] { return owner.r.connects; }), 0);
            EXPECT_EQ(log.lines().size(), 1u) << "nothing armed, nothing failed again";
        } else {
            // No new client is needed: the one from before the failure is still in the kernel's
            // queue.
            ASSERT_TRUE(owner.r.wait([&] { return owner.r.connects == 1; }));
        }
        ::close(client);
        listener->close();
        owner.close_all();
    }
}

TEST(ListenSocket, Names)
{
    loop l;
    acceptor_owner owner;
    const unsigned short port = free_port();
    // An empty host stands for the IPv4 wildcard, and the port comes from the text, not from the 0
    // passed after it.
    auto listener = create_listen_socket("tcp://:" + std::to_string(port), 0, listen_args(l, owner));
    EXPECT_EQ(listener->listen_text(), "0.0.0.0:" + std::to_string(port)) << "the configured wildcard";
    EXPECT_EQ(listener->name(), listener->listen_text());
    // With numeric texts off, `name()` changes from the configured text to the local endpoint's
    // text, which has a scheme. Turning them on again restores the first form.
    listener->set_numeric_texts(false);
    EXPECT_EQ(listener->name(), listener->local_endpoint_text());
    EXPECT_EQ(listener->name().rfind("tcp://", 0), 0u);
    listener->set_numeric_texts(true);
    EXPECT_EQ(listener->name(), "0.0.0.0:" + std::to_string(port));
    listener->close();

    const unsigned short v6_port = free_port();
    // Empty brackets stand for the IPv6 wildcard. The text has no port, so the separate argument
    // supplies it.
    auto v6 = create_listen_socket("tcp://[]", v6_port, listen_args(l, owner));
    EXPECT_EQ(v6->listen_text(), "[::]:" + std::to_string(v6_port));
    v6->close();

    // A port in use: the bind text names the configured endpoint.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned short busy = free_port();
    a.sin_port = htons(busy);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The holder now listens on the address, so the library's own bind to it must fail.
    ASSERT_EQ(::listen(holder, 1), 0);
    try {
        create_listen_socket("127.0.0.1:" + std::to_string(busy), 0, listen_args(l, owner));
        ADD_FAILURE() << "bound twice";
    } catch (const exceptions_namespace::network_exception::shell& e) {
        // The whole text is compared; 98 is EADDRINUSE on Linux.
        EXPECT_EQ(std::string(e.what()),
                  "unable to bind socket to \"127.0.0.1:" + std::to_string(busy) +
                      "\" because of address already in use (code: 98)");
    }
    ::close(holder);
}

TEST(Factories, BadInput)
{
    loop l;
    recorder r;
    const data_socket_args args{l.executor(), r.connected(), r.receive(), r.disconnected(), subsystem, 1024, 8192};
    struct row {
        std::string spec;
        const char* error;
    };
    const row rows[] = {
        {"", "empty specification"},
        {"unx://", "empty path"},
        {"ussl/", "empty path"},
        {"tcp://", "empty specification"},
        {"ssl://127.0.0.1:1", "assertion failed: _ssl_ctx"},
        {"ssl://nothing.invalid:1", "unable to parse IP address \"nothing.invalid:1\" because of"},
        {"udp://127.0.0.1:1", "udp"},
        {"unx:///" + std::string(120, 'p'), "File name too long"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.spec);
        try {
            create_data_socket(c.spec, 2193, nullptr, args);
            ADD_FAILURE() << "made";
        } catch (const std::exception& e) {
            // The exception types may differ from row to row, so only the text is checked.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // Listening: "unx://" alone is the control socket; a relative path is a host.
    EXPECT_EQ(control_socket_spec(),
              "unx:///tmp/zlvsr-" + std::to_string(runtime::utilities::sysids::pid()) + "-commands");
    acceptor_owner owner;
    auto control = create_listen_socket("unx://", 0, listen_args(l, owner));
    EXPECT_EQ(control->name(), control_socket_spec().substr(6));
    control->close();
    // Without a leading slash the text is not taken as a path, and as a host it does not parse.
    EXPECT_THROW(create_listen_socket("relative/path", 1, listen_args(l, owner)),
                 exceptions_namespace::spec_parse_error::shell);
}

TEST(Factories, ConnectThroughTextsToOurOwnListeners)
{
    loop l(2);
    acceptor_owner owner;
    test_support::temp_dir_t dir("stream-socket");
    const unsigned short port = free_port();
    auto tcp_listener = create_listen_socket("127.0.0.1:" + std::to_string(port), 0, listen_args(l, owner));
    auto unix_listener = create_listen_socket(dir.file("s"), 0, listen_args(l, owner));
    // The first two texts have no port and take the one passed to `create_data_socket`; the third
    // reaches the Unix-domain listener.
    for (const std::string& spec : std::vector<std::string>{"tcp://127.0.0.1", "127.0.0.1", "unx://" + dir.file("s")}) {
        SCOPED_TRACE(spec);
        recorder r;
        auto s = create_data_socket(
            spec, port, nullptr, {l.executor(), r.connected(), r.receive(), r.disconnected(), subsystem, 1024, 8192});
        start_connect(s);
        ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
        // The text itself is the payload, so each round expects different bytes.
        s->send(make_string_buffer(spec));
        ASSERT_TRUE(owner.r.wait([&] { return owner.r.bytes == spec; }));
        // Both listeners feed the same recorder, and the next round compares its whole content, so
        // it has to be emptied first.
        owner.r.locked([&] { owner.r.bytes.clear(); });
        s->close();
    }
    tcp_listener->close();
    unix_listener->close();
    owner.close_all();
}

TEST(Factories, SocketPairAndAdoptedSockets)
{
    loop l(2);
    recorder first, second, both;
    // Each end has its own receive callback, but both report disconnects to one recorder. There is
    // no connect callback, as a pair is connected from the start.
    auto [a, b] = create_data_socket_pair(first.receive(), second.receive(),
                                          {l.executor(), nullptr, nullptr, both.disconnected(), subsystem, 1024, 8192});
    a->send(make_string_buffer(std::string("to b")));
    b->send(make_string_buffer(std::string("to a")));
    // The data must cross over: what `a` sends arrives at the second callback, and the other way
    // round.
    ASSERT_TRUE(second.wait([&] { return second.bytes == "to b"; }));
    ASSERT_TRUE(first.wait([&] { return first.bytes == "to a"; }));
    a->close();
    ASSERT_TRUE(both.wait([&] { return both.errors.size() == 1; }));
    EXPECT_EQ(both.locked([&] { return both.errors.front(); }), "connection aborted");
    b->close();

    // A TCP socket connected elsewhere, taken over.
    acceptor_owner owner;
    const unsigned short port = free_port();
    auto listener = create_listen_socket("127.0.0.1:" + std::to_string(port), 0, listen_args(l, owner));
    auto raw = std::make_shared<tcp_stream>(l.executor());
    // A synchronous connect, which throws on failure, so the stream is connected before it is
    // handed over.
    raw->connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    recorder r;
    // Index 0 selects the plain TCP alternative of the variant. The connect callback is null,
    // since the connection already exists.
    auto adopted =
        create_data_socket_from_socket(stream_socket_ptrs(std::in_place_index<0>, raw), nullptr, false,
                                       {l.executor(), nullptr, r.receive(), r.disconnected(), subsystem, 1024, 8192});
    // An adopted socket is named after the peer it is connected to, here the listener's address,
    // with the scheme in front.
    EXPECT_EQ(adopted->name(), "tcp://127.0.0.1:" + std::to_string(port));
    // The handler stores the socket before it counts the connect, so `accepted[0]` can be used
    // after this wait.
    ASSERT_TRUE(owner.r.wait([&] { return owner.r.connects == 1; }));
    owner.accepted[0]->send(make_string_buffer(std::string("hi")));
    ASSERT_TRUE(r.wait([&] { return r.bytes == "hi"; }));
    adopted->close();
    listener->close();
    owner.close_all();
}

} // namespace
