#include <test_support/child_process.hpp>

#include <framework/ipc_link.hpp>

#include <application.pb.h>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace {

using boost::system::error_code;

constexpr std::size_t max_size = 67108864;

class test_link_t : public sx_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
public:
    test_link_t(boost::asio::io_context& io, int fd)
    {
        socket() = std::make_shared<sx_local_stream_socket_t>(io);
        socket()->assign(boost::asio::local::stream_protocol(), fd);
    }

    void close() { socket()->close(); }

    std::vector<std::string> messages;
    std::vector<error_code> errors;
    int before = 0;
    int after = 0;
    int drained = 0;
    bool close_when_drained = false;
    std::size_t close_after_messages = 0; // closes the link from the handler after this many
    std::size_t hold_after_messages = 0;  // holds reading from the handler after this many
    std::vector<bool> next_here;          // next_frame_here() seen by each message

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        std::string body;
        const void* data = nullptr;
        int size = 0;
        while (input.Next(&data, &size))
            body.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        messages.push_back(std::move(body));
        next_here.push_back(next_frame_here());
        if (messages.size() == close_after_messages)
            close();
        if (messages.size() == hold_after_messages)
            hold_reading();
    }
    void on_error(const error_code& ec) override
    {
        errors.push_back(ec);
        close();
    }
    std::shared_ptr<sx_ipc_link_t> shared_self() override { return shared_from_this(); }
    void before_write() override { ++before; }
    void after_write() override { ++after; }
    void on_drained() override
    {
        ++drained;
        if (close_when_drained)
            close();
    }
};

struct socket_pair_t {
    int ours = -1;
    int peer = -1;
    socket_pair_t()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        ours = fds[0];
        peer = fds[1];
    }
    ~socket_pair_t()
    {
        if (peer >= 0)
            ::close(peer);
    }
};

std::string md5_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

zl::Error error_message(zl::ErrorCode code, const std::string* what = nullptr)
{
    zl::Error message;
    message.set_code(code);
    if (what)
        message.set_what(*what);
    return message;
}

// A zl::Error whose serialised size is exactly the given number of bytes (above 2^21).
zl::Error error_of_size(std::size_t total)
{
    // code: 2 bytes; what: 1 tag byte, 4 length bytes, the text.
    const std::string what(total - 7, 'w');
    auto message = error_message(zl::EC_IO_ERROR, &what);
    EXPECT_EQ(message.ByteSizeLong(), total);
    return message;
}

test_support::env_t python_env() { return {{"PYTHONPATH", std::string(FRAMEWORK_SCHEMA_PYTHON_DIR)}}; }

const std::string peer_script = std::string(FRAMEWORK_PEERS_DIR) + "/ipc_frames.py";

std::size_t pending_bytes(int fd)
{
    char buf[1];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

TEST(IpcLink, SplitAndMergedFramesWrittenByPython)
{
    const auto encoded = test_support::run_program({FRAMEWORK_TEST_PYTHON, peer_script, "encode"}, python_env());
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::string& frames = encoded.out;
    const std::string long_what(1000, 'x');
    const std::string split_what = "split";
    const std::vector<std::string> expected = {
        error_message(zl::EC_BAD_MESSAGE_SIZE, &split_what).SerializeAsString(),
        error_message(zl::EC_OK).SerializeAsString(),
        error_message(zl::EC_UNEXPECTED_ERROR, &long_what).SerializeAsString(),
    };
    ASSERT_EQ(frames.size(), 12 + expected[0].size() + expected[1].size() + expected[2].size());

    // One byte per socket read: every frame is delivered whole, once.
    {
        boost::asio::io_context io;
        socket_pair_t pair;
        auto link = std::make_shared<test_link_t>(io, pair.ours);
        link->start_read();
        std::size_t delivered_at_first = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(::write(pair.peer, frames.data() + i, 1), 1);
            io.poll();
            if (i + 1 == 4 + expected[0].size() - 1)
                delivered_at_first = link->messages.size();
        }
        EXPECT_EQ(delivered_at_first, 0u);
        EXPECT_EQ(link->messages, expected);
        EXPECT_TRUE(link->errors.empty());
        link->close();
        io.poll();
    }
    // All three frames in one write: three messages in order.
    {
        boost::asio::io_context io;
        socket_pair_t pair;
        auto link = std::make_shared<test_link_t>(io, pair.ours);
        link->start_read();
        ASSERT_EQ(::write(pair.peer, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
        io.poll();
        EXPECT_EQ(link->messages, expected);
        zl::Error parsed;
        ASSERT_TRUE(parsed.ParseFromString(link->messages[0]));
        EXPECT_EQ(parsed.what(), "split");
        // The peer closes: one end-of-file error, and the read cycle stops.
        ::close(pair.peer);
        pair.peer = -1;
        io.poll();
        ASSERT_EQ(link->errors.size(), 1u);
        EXPECT_EQ(link->errors[0], boost::asio::error::eof);
    }
}

TEST(IpcLink, FramesReadByPythonUpToTheMaximumSize)
{
    boost::asio::io_context io;
    socket_pair_t pair;
    auto link = std::make_shared<test_link_t>(io, pair.ours);
    const std::string one = "one";
    std::vector<zl::Error> sent = {error_message(zl::EC_NOT_READY, &one), error_message(zl::EC_OK),
                                   error_of_size(max_size)};
    for (const auto& message : sent)
        link->async_send_message(message);
    // One byte over the maximum, and a message of no bytes, are refused and nothing is queued.
    for (const zl::Error& refused : {error_of_size(max_size + 1)}) {
        try {
            link->async_send_message(refused);
            ADD_FAILURE() << "oversized message accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), sx_make_error_code(zl::EC_BAD_MESSAGE_SIZE));
            EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size [zl.Error:7]");
        }
    }
    EXPECT_THROW(link->async_send_message(zl::AppExeInfo()), boost::system::system_error);
    link->async_send_message(error_message(zl::EC_CANCELED));
    sent.push_back(error_message(zl::EC_CANCELED));
    link->close_when_drained = true;

    std::thread loop([&] { io.run(); });
    const auto decoded = test_support::run_program({FRAMEWORK_TEST_PYTHON, peer_script, "decode", "error_pb2.Error"},
                                                   python_env(), pair.peer);
    loop.join();
    ASSERT_EQ(decoded.status, 0) << decoded.out << decoded.err;
    std::ostringstream expected;
    expected << "7 " << md5_hex(sent[0].SerializeAsString()) << " code: EC_NOT_READY what: \"one\"\n"
             << "2 " << md5_hex(sent[1].SerializeAsString()) << " code: EC_OK\n"
             << max_size << ' ' << md5_hex(sent[2].SerializeAsString()) << " -\n"
             << "2 " << md5_hex(sent[3].SerializeAsString()) << " code: EC_CANCELED\n";
    EXPECT_EQ(decoded.out, expected.str());
    EXPECT_TRUE(link->errors.empty());
}

TEST(IpcLink, LinkToLinkAtTheMaximumSize)
{
    boost::asio::io_context io;
    socket_pair_t pair;
    auto sender = std::make_shared<test_link_t>(io, pair.ours);
    auto receiver = std::make_shared<test_link_t>(io, pair.peer);
    pair.peer = -1;
    receiver->start_read();
    const auto big = error_of_size(max_size);
    sender->async_send_message(big);
    sender->async_send_message(error_message(zl::EC_OK));
    while (receiver->messages.size() < 2 && receiver->errors.empty())
        io.run_one();
    ASSERT_EQ(receiver->messages.size(), 2u);
    EXPECT_EQ(receiver->messages[0].size(), max_size);
    EXPECT_EQ(md5_hex(receiver->messages[0]), md5_hex(big.SerializeAsString()));
    // The storage of the large frame is given back; that of the small one is kept for reuse.
    EXPECT_LE(receiver->input_capacity(), sx_ipc_link_t::kept_input_capacity);
    EXPECT_GT(receiver->input_capacity(), 0u);
    // So is the sender's, once written.
    EXPECT_LE(sender->output_capacity(), 2 * sx_ipc_link_t::kept_output_capacity);
    sender->close();
    receiver->close();
    io.run();
}

TEST(IpcLink, IncomingLengthsOutOfRangeStopTheReadCycle)
{
    // The input limit a user sets holds for what comes in; sending keeps the maximum size.
    constexpr std::uint64_t input_limit = 100;
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {max_size, 0}, {max_size, static_cast<std::uint32_t>(max_size + 1)}, {input_limit, input_limit + 1}};
    for (const auto& [limit, length] : cases) {
        boost::asio::io_context io;
        socket_pair_t pair;
        auto link = std::make_shared<test_link_t>(io, pair.ours);
        link->set_max_input_size(limit);
        EXPECT_EQ(link->max_input_size(), limit);
        const std::string large(1000, 'x');
        EXPECT_NO_THROW(link->async_send_message(error_message(zl::EC_OK, &large)));
        link->start_read();
        std::string bytes(reinterpret_cast<const char*>(&length), 4);
        bytes += "body";
        ASSERT_EQ(::write(pair.peer, bytes.data(), bytes.size()), 8);
        io.run();
        ASSERT_EQ(link->errors.size(), 1u) << length;
        EXPECT_EQ(link->errors[0], sx_make_error_code(zl::EC_BAD_MESSAGE_SIZE));
        EXPECT_TRUE(link->messages.empty());
    }
}

// Several frames arrive in one read: what follows a close from the handler, or a bad length, is not
// handed on, and the frames before a bad length are.
TEST(IpcLink, OneReadStopsAtACloseOrABadLength)
{
    auto frame = [](const std::string& body) {
        const auto length = static_cast<std::uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&length), 4) + body;
    };
    const std::string a = "a", b = "b";
    const std::string first = error_message(zl::EC_OK, &a).SerializeAsString();
    const std::string second = error_message(zl::EC_OK, &b).SerializeAsString();
    const std::string bad_length(4, '\0');
    struct case_t {
        std::string bytes;
        std::size_t close_after;
        std::vector<std::string> messages;
        std::vector<error_code> errors;
    };
    const case_t cases[] = {
        {frame(first) + frame(second) + frame(first), 1, {first}, {}},
        {frame(first) + frame(second) + bad_length + frame(first),
         0,
         {first, second},
         {sx_make_error_code(zl::EC_BAD_MESSAGE_SIZE)}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        socket_pair_t pair;
        auto link = std::make_shared<test_link_t>(io, pair.ours);
        link->close_after_messages = c.close_after;
        link->start_read();
        ASSERT_EQ(::write(pair.peer, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        io.run();
        EXPECT_EQ(link->messages, c.messages);
        EXPECT_EQ(link->errors, c.errors);
    }
}

// Whether the next message is here whole, asked while a message is handled: from the bytes already
// read, from those still in the socket, or from both.
TEST(IpcLink, NextFrameHereCountsHeldAndWaitingBytes)
{
    auto frame = [](const zl::Error& message) {
        const std::string body = message.SerializeAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&length), 4) + body;
    };
    const std::string text = "small", long_text(sx_ipc_link_t::read_chunk, 'x');
    const std::string small = frame(error_message(zl::EC_OK, &text));
    // Larger than one read: its end is still in the socket while the frame before it is handled.
    const std::string large = frame(error_message(zl::EC_OK, &long_text));
    struct case_t {
        std::vector<std::string> writes; // each written once the link has read everything before
        std::vector<bool> next_here;
    };
    const case_t cases[] = {
        {{small + small + small}, {true, true, false}},
        {{small + small.substr(0, 2), small.substr(2)}, {false, false}},
        {{small + small.substr(0, 6), small.substr(6)}, {false, false}},
        {{small + large}, {true, false}},
        {{small + large.substr(0, 100), large.substr(100)}, {false, false}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        socket_pair_t pair;
        auto link = std::make_shared<test_link_t>(io, pair.ours);
        link->start_read();
        for (const auto& bytes : c.writes) {
            ASSERT_EQ(::write(pair.peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            io.poll();
        }
        EXPECT_EQ(link->next_here, c.next_here) << c.writes.size() << " writes, " << c.writes[0].size() << " bytes";
        EXPECT_TRUE(link->errors.empty());
        link->close();
        io.poll();
    }
}

// Reading held from a handler: the frames read behind it wait, the link keeps itself alive, and
// resuming hands them on and reads on; a link closed while held lets itself go when resumed.
TEST(IpcLink, HeldReadingWaitsForResume)
{
    auto frame = [](const std::string& text) {
        const std::string body = error_message(zl::EC_OK, &text).SerializeAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&length), 4) + body;
    };
    boost::asio::io_context io;
    socket_pair_t pair;
    auto link = std::make_shared<test_link_t>(io, pair.ours);
    link->hold_after_messages = 1;
    link->start_read();
    const std::string bytes = frame("a") + frame("b") + frame("c");
    ASSERT_EQ(::write(pair.peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    io.poll();
    EXPECT_EQ(link->messages.size(), 1u);
    EXPECT_TRUE(link->reading_held());
    EXPECT_EQ(link.use_count(), 2);
    // Resuming never hands on inside the caller.
    link->resume_reading();
    EXPECT_EQ(link->messages.size(), 1u);
    io.restart(); // the held link left the loop without work
    io.poll();
    EXPECT_EQ(link->messages.size(), 3u);
    // Reading goes on: a later frame comes through; then held again and closed.
    link->hold_after_messages = 4;
    const std::string later = frame("d") + frame("e");
    ASSERT_EQ(::write(pair.peer, later.data(), later.size()), static_cast<ssize_t>(later.size()));
    io.poll();
    EXPECT_EQ(link->messages.size(), 4u);
    link->close();
    link->resume_reading();
    io.restart();
    io.poll();
    EXPECT_EQ(link->messages.size(), 4u);
    EXPECT_TRUE(link->errors.empty());
    EXPECT_EQ(link.use_count(), 1);
}

TEST(IpcLink, QueuedFramesLeaveTogetherInOrder)
{
    boost::asio::io_context io;
    socket_pair_t pair;
    auto link = std::make_shared<test_link_t>(io, pair.ours);
    const std::string texts[] = {"a", "b", "c", "d"};
    std::string expected;
    for (const auto& text : texts) {
        const auto message = error_message(zl::EC_OK, &text);
        const std::string body = message.SerializeAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        expected.append(reinterpret_cast<const char*>(&length), 4);
        expected += body;
        link->async_send_message(message);
    }
    // The first frame is in flight; the other three wait for it and then go in one write.
    EXPECT_EQ(link->before, 1);
    io.run();
    EXPECT_EQ(link->before, 2);
    EXPECT_EQ(link->after, 2);
    EXPECT_EQ(link->drained, 1);
    std::string received(expected.size(), '\0');
    ASSERT_EQ(::recv(pair.peer, received.data(), received.size(), MSG_DONTWAIT), static_cast<ssize_t>(expected.size()));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(pending_bytes(pair.peer), 0u);
    EXPECT_TRUE(link->errors.empty());
}

TEST(IpcLink, ClosingTheLinkReportsNothing)
{
    boost::asio::io_context io;
    socket_pair_t pair;
    auto link = std::make_shared<test_link_t>(io, pair.ours);
    EXPECT_TRUE(link->is_open());
    link->start_read();
    io.poll();
    link->close();
    EXPECT_FALSE(link->is_open());
    io.run();
    EXPECT_TRUE(link->errors.empty());
    EXPECT_TRUE(link->messages.empty());
    // The link keeps itself alive only while operations run.
    EXPECT_EQ(link.use_count(), 1);
}

} // namespace
