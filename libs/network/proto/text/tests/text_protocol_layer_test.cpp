// The text protocol layer over the real stack on loopback: numbering both ways and its restart,
// the send traces, TLS started after plain lines with a python ssl peer, injected commands, and
// bad input that ends parsing with one violation while the next connection works.
#include <network/layers/filters.hpp>
#include <network/proto/text/text_protocol_layer.hpp>
#include <network/queue/factories.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/excerpt.hpp>

#include <test_support/eventually.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

#include <layers_test_support.hpp>
#include <raw_peer.hpp>
#include <wire_tools.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using network::request_queue;
using network::proto::text_protocol_layer;

request_queue text_request(const std::string& text)
{
    return network::queue::make_cloned_request(text.data(), text.size());
}

// Lines of what happened, in order: "connected", "disconnected <r>", "violation <r>", "handshake",
// and "cmd <sequence> <keyword> <params>" for every complete command. A command named BOOM throws
// from its completion (with its parameters in the text); WRAP hands its parameters to `wrap`, BIG
// to `big`.
class journal_t : public text_protocol_layer::events_t, public network::proto::text_proto_cmd_parser_events_t {
public:
    void on_connected(bool ok, const std::string& reason) override { push(ok ? "connected" : "failed " + reason); }
    void on_disconnected(const std::string& reason) override { push("disconnected " + reason); }
    void on_violation(const std::string& reason) override { push("violation " + reason); }
    void on_handshake_done() override { push("handshake"); }

    bool on_cmd_name(runtime::lstr_t keyword) override
    {
        keyword_ = keyword.str();
        return false;
    }
    void on_cmd_header(std::uint32_t, std::optional<std::uint64_t>, runtime::lstr_t) override {}
    void on_cmd_complete(std::uint32_t sequence, std::optional<std::uint64_t>, runtime::lstr_t params,
                         network::proto::body_bytes_t&) override
    {
        if (keyword_ == "BOOM")
            throw std::runtime_error(params.empty() ? std::string("boom") : "boom " + params.str());
        if (keyword_ == "WRAP" && wrap) {
            wrap(params.str());
            return;
        }
        if (keyword_ == "BIG" && big)
            big(params.str());
        push("cmd " + std::to_string(sequence) + " " + keyword_ + " <" + params.str() + ">");
    }
    void on_cmd_body_progress(std::uint64_t, std::uint64_t) override {}

    std::function<void(const std::string&)> wrap;
    std::function<void(const std::string&)> big;

    void push(const std::string& line)
    {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(m_);
        return std::exchange(lines_, {});
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    std::size_t count(const std::string& prefix)
    {
        std::size_t n = 0;
        for (const auto& l : lines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // Polls (bounded) until a line starts with the prefix.
    bool wait(const std::string& prefix, std::chrono::milliseconds limit = 10s)
    {
        return test_support::eventually([&] { return count(prefix) != 0; }, limit);
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    std::string keyword_;
};

class TextProtocolLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        network::layer_common_t settings;
        settings.idle_timeout = std::numeric_limits<std::int64_t>::max();
        layer_ = text_protocol_layer::make(loop_.executor(), settings);
        layer_->add_subscriber(journal_);
        layer_->set_parser_events_receiver(journal_);
    }
    void TearDown() override
    {
        layer_->close();
        layer_.reset();
    }
    // Connects and drops the "connected" line (what came right behind it stays).
    void connect_to(const std::string& endpoint)
    {
        layer_->connect(endpoint);
        ASSERT_TRUE(journal_->wait("connected")) << endpoint;
        for (const auto& line : journal_->take())
            if (line != "connected")
                journal_->push(line);
    }
    // The same towards the raw peer, once it has taken the connection.
    void connect(layers_test::raw_peer& peer)
    {
        const std::size_t before = peer.accepted();
        connect_to(peer.endpoint());
        ASSERT_TRUE(peer.wait([&] { return peer.accepted() > before; }));
    }
    void disconnect()
    {
        layer_->close();
        ASSERT_TRUE(journal_->wait("disconnected"));
        journal_->take();
    }

    layers_test::loop loop_;
    std::shared_ptr<journal_t> journal_ = std::make_shared<journal_t>();
    std::shared_ptr<text_protocol_layer> layer_;
};

// Both directions start at 0 on every connection; the traces tag lines without CR LF and show LOGIN
// without its parameters.
TEST_F(TextProtocolLayer, NumbersBothWaysAndRestartsAtZero)
{
    test_support::log_capture_t capture("TextProtocol:TRACE3");
    layers_test::raw_peer peer;
    connect(peer);
    EXPECT_EQ(layer_->send(text_request("PING\r\n")), 0u);
    EXPECT_EQ(layer_->send(text_request("LOGIN station s3cret\r\n")), 1u);
    request_queue split = text_request("NO");
    split.append(text_request("LF\rX\r\n"));
    EXPECT_EQ(layer_->send(std::move(split)), 2u);
    EXPECT_EQ(layer_->send(text_request("NOCR")), 3u);
    ASSERT_TRUE(peer.wait_received("3 NOCR"));
    EXPECT_EQ(peer.received(), "0 PING\r\n1 LOGIN station s3cret\r\n2 NOLF\rX\r\n3 NOCR");
    const std::string name = layer_->connection_name();
    EXPECT_TRUE(capture.contains(name + ": snd <0 PING>"));
    EXPECT_TRUE(capture.contains(name + ": snd <1 LOGIN>"));
    EXPECT_TRUE(capture.contains(name + ": snd/NOLF <2 NOLF>"));
    EXPECT_TRUE(capture.contains(name + ": snd/NOCRLF <3 NOCR>"));
    EXPECT_FALSE(capture.contains("s3cret"));

    peer.send("0 HELLO a b\r\n1 WORLD\r\n");
    ASSERT_TRUE(journal_->wait("cmd 1"));
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"cmd 0 HELLO <a b>", "cmd 1 WORLD <>"}));

    peer.close_connection();
    ASSERT_TRUE(journal_->wait("disconnected"));
    journal_->take();
    layer_->reconnect(false);
    ASSERT_TRUE(journal_->wait("connected"));
    EXPECT_EQ(layer_->send(text_request("PING\r\n")), 0u);
    ASSERT_TRUE(peer.wait_received("0 PING\r\n"));
    peer.send("0 AGAIN\r\n");
    EXPECT_TRUE(journal_->wait("cmd 0 AGAIN"));
    // TLS started without a command takes no number.
    layer_->start_tls({});
    EXPECT_EQ(layer_->send(text_request("NEXT\r\n")), 1u);
}

// What the peer sends and what the agent sends of it (a path, a name) reach the traces as one line
// of a bounded size: a line feed and an ESC escaped, 100 KB cut with its length.
TEST_F(TextProtocolLayer, TracedLinesAreOneBoundedLine)
{
    test_support::log_capture_t capture("TextProtocol:TRACE3");
    layers_test::raw_peer peer;
    connect(peer);
    const std::string value = "a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    layer_->send(text_request("ECHO " + value + "\r\n"));
    ASSERT_TRUE(peer.wait_received(value.size()));
    peer.send("0 ECHO " + value + "\r\n");
    ASSERT_TRUE(journal_->wait("cmd 0 ECHO"));
    const std::string name = layer_->connection_name();
    const struct {
        const char* start;
        std::size_t length;
    } cases[] = {
        {": snd <0 ECHO a\\x0AERROR forged\\x1B[2Jxxx", 7 + value.size()},
        // The received line's number is shown apart from the line.
        {": rcv <0 ECHO a\\x0AERROR forged\\x1B[2Jxxx", 5 + value.size()},
    };
    for (const auto& c : cases) {
        std::string found;
        for (const auto& line : capture.lines())
            if (line.rfind(name + c.start, 0) == 0)
                found = line;
        ASSERT_FALSE(found.empty()) << c.start;
        EXPECT_EQ(found.find_first_of("\n\r\x1b"), std::string::npos) << c.start;
        EXPECT_LE(found.size(), name.size() + runtime::trace_excerpt_limit + 64) << c.start;
        EXPECT_NE(found.find("... (" + std::to_string(c.length) + " bytes)>"), std::string::npos)
            << found.substr(0, 80);
    }
}

// After plain lines the client starts TLS; the peer finds a ClientHello right behind the STARTTLS
// line, wraps its socket, and the numbered lines go on inside TLS.
TEST_F(TextProtocolLayer, StartTlsAfterPlainLinesWithPythonSsl)
{
    test_support::temp_dir_t dir("text-tls");
    int status = -1;
    test_support::run_shell("cd '" + dir.path() +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-keyout key.pem -out cert.pem -subj /CN=server -days 2 2>/dev/null",
                            &status);
    ASSERT_EQ(status, 0);
    layers_test::peer peer(dir.file("peer.out"));
    std::string why;
    ASSERT_TRUE(peer.start(
        {"/usr/bin/python3", AGENT_TEXT_TLS_PEER, "--cert", dir.file("cert.pem"), "--key", dir.file("key.pem")}, why))
        << why;
    const unsigned short port = peer.port();
    ASSERT_NE(port, 0);
    connect_to("tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(journal_->wait("cmd 0 READY"));
    layer_->send(text_request("HELLO\r\n"));
    layer_->start_tls(text_request("STARTTLS\r\n"));
    ASSERT_TRUE(journal_->wait("handshake")) << peer.output();
    ASSERT_TRUE(journal_->wait("cmd 1 SECURE")) << peer.output();
    layer_->send(text_request("BYE\r\n"));
    ASSERT_TRUE(peer.wait_output("tls 2 BYE")) << peer.output();
    const std::string out = peer.output();
    EXPECT_NE(out.find("plain 0 HELLO\nplain 1 STARTTLS\nafter 1603"), std::string::npos) << out;
    // The sixth byte is the handshake message type: 1, ClientHello.
    const auto after = out.find("after ");
    ASSERT_NE(after, std::string::npos);
    EXPECT_EQ(out.substr(after + 6 + 10, 2), "01") << out;
    peer.stop();
}

// An injected line runs through the parser events without a sequence number; a failing one leaves
// no inject parser behind.
TEST_F(TextProtocolLayer, InjectedCommands)
{
    layer_->inject_cmd("NOOP x");
    EXPECT_THROW(layer_->inject_cmd("BOOM"), std::runtime_error);
    layer_->inject_cmd("OFFLINE y");
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"cmd 4294967295 NOOP <x>", "cmd 4294967295 OFFLINE <y>"}));
}

// Each kind of bad input gives one violation, stops the parsing of what follows, leaves the process
// running; a connection made afterwards parses again.
TEST_F(TextProtocolLayer, BadInputIsOneViolation)
{
    std::string noise;
    for (std::uint32_t i = 0, x = 7; i < 4096; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    std::uint32_t slot[2] = {5, 6};
    struct case_t {
        const char* name;
        std::string bytes;
        std::function<void()> filters;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        {"wrong first number", "5 PING 1\r\n", {}, "invalid sequence number 5, must be 0"},
        {"bare CR", "0 PING\rX\r\n", {}, "unable to find \\n symbol after \\r"},
        {"header of 4 MiB + 1",
         "0 " + std::string((4u << 20) + 1, 'A'),
         {},
         "command header exceed maximum header size"},
        {"handler failure", "0 BOOM\r\n", {}, "boom"},
        {"peer text in a failure",
         "0 BOOM a\nError:\tFORGED\x1b[2J\xff\r\n",
         {},
         "violation boom a\\x0AError:\\x09FORGED\\x1B[2J\\xFF"},
        {"sequence number of a million zeros",
         std::string(1u << 20, '0') + "1 PING\r\n",
         {},
         std::string(256, '0') + "... (1048577 bytes), must be 0"},
        {"corrupt zlib", "not a zlib stream",
         [&] { layer_->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>()); },
         "incorrect header check"},
        {"noise under GOST", noise,
         [&] { layer_->add_incoming_filter(std::make_shared<network::gost_decrypt_filter>("k", slot, false)); }, ""},
    };
    test_support::log_capture_t log("TextProtocol:ERROR");
    layers_test::raw_peer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect(peer);
        if (c.filters)
            c.filters();
        peer.send(c.bytes);
        ASSERT_TRUE(journal_->wait("violation"));
        // What follows is not parsed.
        peer.send("\r\n1 PING\r\n");
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(journal_->count("violation"), 1u);
        EXPECT_EQ(journal_->count("cmd"), 0u);
        EXPECT_NE(journal_->lines().front().find(c.reason), std::string::npos) << journal_->lines().front();
        EXPECT_LT(journal_->lines().front().size(), 2048u);
        disconnect();
        ASSERT_TRUE(peer.wait_closed_by_peer());
    }
    connect(peer);
    peer.send("0 PING\r\n");
    EXPECT_TRUE(journal_->wait("cmd 0 PING"));
    // The log line of the failure shows the peer's bytes escaped: no line of its own.
    EXPECT_TRUE(log.contains("Unable to process data block because of boom a\\x0AError:\\x09FORGED"));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// A received command may wrap one command line (the offline wrapper); a wrapped line that wraps
// again is refused as a violation that names it, and nothing of it runs.
TEST_F(TextProtocolLayer, WrappedCommandsNestOneDeep)
{
    journal_->wrap = [this](const std::string& line) { layer_->inject_cmd(line); };
    layers_test::raw_peer peer;
    connect(peer);
    peer.send("0 WRAP NOOP x\r\n");
    ASSERT_TRUE(journal_->wait("cmd 0 NOOP <x>"));
    std::string nested = "NOOP y";
    for (int depth = 0; depth < 200; ++depth)
        nested = "WRAP " + nested;
    peer.send("1 " + nested + "\r\n");
    ASSERT_TRUE(journal_->wait("violation"));
    EXPECT_NE(journal_->lines().back().find("injected command \"WRAP\" wraps another command"), std::string::npos)
        << journal_->lines().back();
    EXPECT_EQ(journal_->count("cmd 1 NOOP <y>"), 0u);
    disconnect();
}

// Commands whose answers the peer does not read: while the output is over the transformation
// layer's bound no further command of the block runs (the layer stops reading too); once the peer
// reads, every command runs, in order, and every answer comes.
TEST_F(TextProtocolLayer, CommandsWaitWhileTheirAnswersAreNotRead)
{
    constexpr std::size_t answer = 256u << 10;
    constexpr int commands = 64;
    journal_->big = [this](const std::string& params) {
        layer_->send(text_request(std::string(answer - 2, params[0]) + "\r\n"));
    };
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    connect_to("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    // 16 MiB of answers asked for in one block, then a PING.
    std::string block;
    for (int i = 0; i < commands; ++i)
        block += std::to_string(i) + " BIG " + static_cast<char>('A' + i % 26) + "\r\n";
    block += std::to_string(commands) + " PING\r\n";
    ASSERT_EQ(::send(peer, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
    ASSERT_TRUE(journal_->wait("cmd 0 BIG"));
    std::this_thread::sleep_for(500ms);
    // The bound (4 MiB) and what the kernel holds for the socket, far below the 16 MiB asked for.
    EXPECT_LT(journal_->count("cmd "), 40u);
    EXPECT_EQ(journal_->count("cmd 64 PING"), 0u);

    // Each answer numbered, in the order of the commands.
    std::string expected;
    for (int i = 0; i < commands; ++i)
        expected += std::to_string(i) + " " + std::string(answer - 2, static_cast<char>('A' + i % 26)) + "\r\n";
    std::string read;
    std::vector<char> buffer(1u << 20);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        read.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ASSERT_EQ(read.size(), expected.size());
    EXPECT_TRUE(read == expected);
    ASSERT_TRUE(journal_->wait("cmd 64 PING"));
    EXPECT_EQ(journal_->count("cmd "), static_cast<std::size_t>(commands + 1));
    disconnect();
    ::close(peer);
    ::close(listener);
}

} // namespace
