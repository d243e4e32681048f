// Data sockets with TLS: a client against OpenSSL's s_server (1.2 and 1.3,
// with a key update), a rejected certificate, a TLS listener for s_client,
// the upgrade of a plain connection against a python3 ssl server, and bad
// input (plain text, a reset in the handshake).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "network/stream/buffers.hpp"
#include "network/stream/factories.hpp"
#include "network/tls/context.hpp"
#include "socket_test_support.hpp"
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

namespace {

using namespace network::stream;
using namespace socket_test;
using tls_test::pki;

// Wires the recorder's three handlers into the socket's arguments, so a test waits on r for a
// connect, received bytes or an error. In every test here l and r are declared before the client
// socket, so the local handle to it is dropped first.
data_socket_args client_args(loop& l, recorder& r)
{
    return {l.executor(), r.connected(), r.receive(), r.disconnected(), subsystem, 1024, 8192};
}

// Polls read() every 10 ms until its text contains part, for output that only grows in a file or
// log and gives no signal. The text is checked before the deadline, so read() runs at least once,
// and text that arrives during the last sleep still counts.
bool wait_text(const std::function<std::string()>& read, const std::string& part,
               std::chrono::milliseconds timeout = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (read().find(part) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// openssl s_server on a loopback port, its standard input a FIFO the test
// writes to.
class s_server {
public:
    // The steps depend on each other: the FIFO has to exist before the child gets it as standard
    // input, and the child has to be started before the write end is opened.
    explicit s_server(const std::vector<std::string>& extra) : port_(free_port())
    {
        const std::string fifo = dir_.file("in");
        ::mkfifo(fifo.c_str(), 0600);
        // With -naccept 1 the server takes one connection and then ends, so each connection under
        // test needs an s_server of its own.
        std::vector<std::string> argv{"openssl",  "s_server",
                                      "-accept",  "127.0.0.1:" + std::to_string(port_),
                                      "-naccept", "1",
                                      "-cert",    pki::get().file("server.pem"),
                                      "-key",     pki::get().file("server.key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_.emplace(argv, dir_.file("out"), fifo);
        // Opening a FIFO for writing only blocks until a reader has it open. The descriptor then
        // stays open for the object's life, because closing it would give s_server the end of its
        // input; O_CLOEXEC keeps it out of programs started later.
        input_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // A constructor cannot use a fatal gtest assertion, so the result is kept for the test to
        // assert through ready().
        ready_ = wait_listening(port_, 5000ms);
    }
    ~s_server()
    {
        if (input_ >= 0)
            ::close(input_);
    }
    // Sends the text as it stands, so the caller supplies the newline. A short or failed write
    // fails the test without ending it.
    void type(const std::string& line) { EXPECT_EQ(::write(input_, line.data(), line.size()), ssize_t(line.size())); }
    std::string output() const { return test_support::read_file(dir_.file("out")); }
    unsigned short port() const { return port_; }
    bool ready() const { return ready_; }

private:
    // Declared before process_ and so destroyed after it: the FIFO and the output file live in
    // this directory. The constructor's body needs its paths too.
    test_support::temp_dir_t dir_{"s_server"};
    unsigned short port_;
    // Optional because the child can start only in the constructor's body, once the FIFO is there.
    std::optional<tls_test::child> process_;
    int input_ = -1;
    bool ready_ = false;
};

// For each version the data goes both ways: "ping" and "after" to the server, then "pong" back.
// With 1.3 a key update falls between "ping" and "after", so both directions are also tested once
// it was requested.
TEST(TlsSocket, ClientAgainstOpensslServer)
{
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        s_server server({version});
        ASSERT_TRUE(server.ready());
        loop l(2);
        recorder r;
        std::string description_at_connect;
        data_socket_args args = client_args(l, r);
        // The recorder's own handler is kept and called from the wrapper below; without that call
        // r.connects would stay 0 and the wait would run out.
        auto connected = r.connected();
        args.on_connected = [&](const sh_data_socket& s) {
            description_at_connect = s->ssl_description();
            return connected(s);
        };
        auto context = network::tls::create_client_context(0, runtime::lstr_t());
        auto s = create_data_socket("ssl://127.0.0.1:" + std::to_string(server.port()), 0, context, args);
        start_connect(s);
        // Waiting for either outcome lets a failed handshake end the test at once, with its error,
        // instead of at the timeout.
        ASSERT_TRUE(r.wait([&] { return r.connects == 1 || !r.errors.empty(); })) << server.output();
        ASSERT_EQ(r.connects, 1) << r.errors.front();
        // Index 6 of "-tls1_2" is the last digit, '2', which picks the expected prefix. rfind with
        // position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(description_at_connect.rfind(version[6] == '2' ? "TLSv1.2/" : "TLSv1.3/", 0), 0u)
            << "connected only after the handshake: " << description_at_connect;
        EXPECT_TRUE(s->is_secure(true));
        EXPECT_EQ(s->name(), "ssl://127.0.0.1:" + std::to_string(server.port()));
        s->send(make_string_buffer(std::string("ping\n")));
        EXPECT_TRUE(wait_text([&] { return server.output(); }, "ping"));
        if (version[6] == '3')
            server.type("K\n"); // a key update the client must answer
        // Gives the key update time to reach the client, so that "after" is sent on a connection
        // already asked to change its keys.
        std::this_thread::sleep_for(100ms);
        s->send(make_string_buffer(std::string("after\n")));
        EXPECT_TRUE(wait_text([&] { return server.output(); }, "after")) << server.output();

        server.type("pong\n");
        EXPECT_TRUE(r.wait([&] { return r.bytes.find("pong\n") != std::string::npos; })) << server.output();
        EXPECT_TRUE(r.locked([&] { return r.errors.empty(); }));
        s->close();
        if (version[6] == '3') {
            // s_server writes its own lines when it ends with the connection.
            EXPECT_TRUE(wait_text([&] { return server.output(); }, "SSL_do_handshake -> 1")) << server.output();
        }
    }
}

// The refusal has to show up in two places, once each: as the only error in the recorder and as
// one call of the certificate handler. A connect must not be reported at all.
TEST(TlsSocket, RejectedCertificateIsReportedOnce)
{
    s_server server({"-tls1_3"});
    ASSERT_TRUE(server.ready());
    loop l;
    recorder r;
    // Validating without a trusted certificate: the server's is refused.
    auto context = network::tls::update_client_context(nullptr, {}, 0, runtime::lstr_t());
    auto s = create_tls_data_socket("127.0.0.1:" + std::to_string(server.port()), 0, context, client_args(l, r));
    std::atomic<int> rejected{0};
    // Set before start_connect, so the handler is in place before any handshake can begin.
    s->set_on_invalid_certificate([&] { ++rejected; });
    start_connect(s);
    ASSERT_TRUE(r.wait([&] { return !r.errors.empty(); }));
    // Leaves time for a second report to arrive; without the pause the comparison could pass
    // before a duplicate came in.
    std::this_thread::sleep_for(100ms);
    r.locked([&] {
        EXPECT_EQ(r.errors, std::vector<std::string>{"invalid certificate"});
        EXPECT_EQ(r.connects, 0);
    });
    EXPECT_EQ(rejected.load(), 1);
    s->close();
}

TEST(TlsSocket, ListenerServesSClientAndSurvivesPlainText)
{
    loop l(2);
    // Guards accepted, got and description_at_connect, which the socket handlers write and the
    // test thread reads.
    std::mutex m;
    std::vector<sh_data_socket> accepted;
    std::string got;
    std::string description_at_connect;
    std::condition_variable cv;
    const unsigned short port = free_port();
    listen_socket_args args{l.executor(), l.executor(), tls_test::ec_server_context(), nullptr, subsystem, 1024, 8192};
    args.on_connected = [&](const sh_data_socket& s) {
        std::lock_guard<std::mutex> g(m);
        description_at_connect = s->ssl_description();
        accepted.push_back(s);
        // The callback holds its own socket weakly: a shared pointer kept in the socket's callback
        // would make the socket own itself. The strong references are the ones in accepted.
        s->set_on_recv_callback([&, weak = std::weak_ptr<data_socket>(s)](const shared_data& data) {
            std::string piece;
            data->content(piece, 0);
            // The echo is sent before m is taken, so the lock is not held across the call into the
            // socket.
            if (const auto me = weak.lock())
                me->send(make_string_buffer("echo:" + piece));
            std::lock_guard<std::mutex> g2(m);
            got += piece;
            cv.notify_all();
            return true;
        });
        return true;
    };
    // Capturing starts before the listener exists, so the error line of the failed handshake
    // cannot be missed.
    test_support::log_capture_t log("Socket:ERROR");
    auto listener = create_tcp_listen_socket("127.0.0.1:" + std::to_string(port), 0, args);

    // Plain text into the TLS listener: that connection fails, nothing else.
    test_support::temp_dir_t dir("stream-socket");
    test_support::write_file(dir.file("plain"), "GET / HTTP/1.0\r\n\r\n");
    {
        // With -u socat only copies from its input to the connection, so it ends by itself once
        // the file has been sent.
        tls_test::child plain({"socat", "-u", "STDIN", "TCP:127.0.0.1:" + std::to_string(port)}, dir.file("socat.log"),
                              dir.file("plain"));
        EXPECT_TRUE(plain.wait(3000ms));
    }
    // The failed connection is looked for in the log. The check for an empty list matters, since
    // back() on an empty vector is undefined.
    EXPECT_TRUE(wait_text([&] { return log.lines().empty() ? std::string() : log.lines().back(); }, "SSL"));

    const std::string fifo = dir.file("in");
    ::mkfifo(fifo.c_str(), 0600);
    // -quiet keeps the session details out of client.out and also stops s_client from ending the
    // connection at the end of its input.
    tls_test::child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet"},
                           dir.file("client.out"), fifo);
    const int input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::write(input, "hello\n", 6), 6);
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers data that arrived before the wait began. Comparing the whole of got
        // also shows that the plain-text connection delivered nothing to the callback.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got == "hello\n"; })) << got;
        EXPECT_EQ(description_at_connect.rfind("TLSv1.3/", 0), 0u) << description_at_connect;
    }
    EXPECT_TRUE(wait_text([&] { return test_support::read_file(dir.file("client.out")); }, "echo:hello"));
    ::close(input);
    listener->close();
    std::lock_guard<std::mutex> g(m);
    for (auto& s : accepted)
        s->close();
}

// Reads the plain line one byte at a time, because a larger recv could swallow the first TLS bytes
// that wrap_socket must find in the socket. The loop ends at total bytes, so the client need not
// close its side first.
const char* upgrade_server = R"(
import socket, ssl, sys
port, cert, key, out, total = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1)
listener.settimeout(10)
conn, _ = listener.accept()
conn.settimeout(10)
line = b""
while not line.endswith(b"\n"):
    line += conn.recv(1)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
tls = context.wrap_socket(conn, server_side=True)
data = b""
while len(data) < total:
    piece = tls.recv(65536)
    if not piece:
        break
    data += piece
# The file is whole before the client hears "done" and reads it.
with open(out, "wb") as f:
    f.write(b"plain:" + line + b"tls:" + data)
tls.sendall(b"done\n")
)";

TEST(TlsSocket, UpgradeAgainstPythonSsl)
{
    test_support::temp_dir_t dir("stream-socket");
    test_support::write_file(dir.file("server.py"), upgrade_server);
    const unsigned short port = free_port();
    // 8 + 20000 + 8 = 20016 bytes, more than the 16384 that one TLS record can carry. The
    // different marks at both ends make lost or reordered parts visible.
    const std::string later = "later-1|" + std::string(20000, 'x') + "|later-2";
    tls_test::child server({"python3", dir.file("server.py"), std::to_string(port), pki::get().file("server.pem"),
                            pki::get().file("server.key"), dir.file("out"), std::to_string(later.size())},
                           dir.file("server.log"));
    ASSERT_TRUE(wait_listening(port, 30000ms)) << test_support::read_file(dir.file("server.log"));
    loop l(2);
    recorder r;
    auto s = create_data_socket_from_endpoints(
        stream_endpoint(std::in_place_index<0>,
                        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)),
        network::tls::create_client_context(0, runtime::lstr_t()), false, client_args(l, r));
    std::atomic<int> done{0};
    std::string name_at_done;
    bool secure_at_done = false;
    // done is raised last and read first by the checks below, so a count of 1 means the name and
    // the secure flag are already written.
    s->set_on_handshake_done([&] {
        name_at_done = s->name();
        secure_at_done = s->is_secure(true);
        ++done;
    });
    start_connect(s);
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
    EXPECT_EQ(s->name().rfind("tcp://", 0), 0u);
    // On a connection that is still plain the two questions differ: is_secure(true) is false,
    // while is_secure(false) is already true.
    EXPECT_FALSE(s->is_secure(true));
    EXPECT_TRUE(s->is_secure(false));
    // The buffer given here must leave as plain text, ahead of the handshake; the file's "plain:"
    // part checks that.
    s->ssl_handshake(make_string_buffer(std::string("STARTTLS\n")));
    // Both sends follow at once, without waiting for the handshake, so they test that data sent
    // during the upgrade goes out encrypted and in order. The split is 8 bytes, "later-1|", and
    // then 20008.
    s->send(make_string_buffer(std::string(later.substr(0, 8))));
    s->send(make_string_buffer(later.substr(8)));
    ASSERT_TRUE(r.wait([&] { return r.bytes == "done\n"; }, 10000ms))
        << test_support::read_file(dir.file("server.log"));
    EXPECT_EQ(test_support::read_file(dir.file("out")), "plain:STARTTLS\ntls:" + later);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(name_at_done.rfind("ssl://127.0.0.1:", 0), 0u) << name_at_done;
    EXPECT_TRUE(secure_at_done);
    s->close();
    server.wait(3000ms);
}

TEST(TlsSocket, BadPeersEndInOneDisconnect)
{
    // listen_options is appended to socat's listen address and so brings its own leading comma.
    // reason is compared with the complete error text.
    struct row {
        const char* name;
        const char* listen_options;
        const char* peer;
        const char* reason;
    };
    // In the first row the sleep keeps the peer open after its text, so the error comes from the
    // text and not from a close. In the second, linger=0 turns the close into a TCP reset, and 104
    // is Linux's ECONNRESET.
    const row rows[] = {
        {"plain text answer", "", "SYSTEM:echo not a TLS record; sleep 1",
         "SSL handshake failed: wrong version number"},
        {"reset in the handshake", ",linger=0,shut-close", "SYSTEM:sleep 0.3", "connection reset by peer (code: 104)"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        loop l;
        recorder r;
        const unsigned short port = free_port();
        socat peer("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1" + c.listen_options, c.peer);
        ASSERT_TRUE(wait_listening(port));
        auto s =
            create_tls_data_socket("127.0.0.1", std::to_string(port), 0,
                                   network::tls::create_client_context(0, runtime::lstr_t()), 0, client_args(l, r));
        start_connect(s);
        ASSERT_TRUE(r.wait([&] { return !r.errors.empty(); }));
        std::this_thread::sleep_for(100ms);
        r.locked([&] {
            // Comparing the whole list checks the text and the count together: a second report
            // during the pause would fail it.
            EXPECT_EQ(r.errors, std::vector<std::string>{c.reason});
            EXPECT_EQ(r.connects, 0);
        });
        s->close();
    }
}

} // namespace
