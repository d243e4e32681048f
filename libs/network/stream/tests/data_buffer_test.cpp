// Data buffers: the blocks each kind hands out, rewinding, what they release
// and when, and the TLS wrapper against a server engine.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <vector>

#include "crypto/crypto_test_support.hpp"
#include "network/queue/factories.hpp"
#include "network/stream/buffers.hpp"
#include "network/stream/file_buffer.hpp"
#include "network/stream/input_block.hpp"
#include "network/stream/tls_wrapper.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "runtime/sys/lock.hpp"
#include "tls_test_support.hpp"

namespace {

using namespace network::stream;
using network::request_queue;

// The lengths of the blocks until the first empty one, and their bytes.
struct walk {
    // One entry for each block with bytes; the empty block that ended the walk is not recorded.
    std::vector<std::uint64_t> lengths;
    std::string bytes;
};
// The limit ends the walk over a buffer that does not report its end. With the default, 1000
// blocks are taken at most, and the result does not tell that the walk was cut short. A null block
// ends it just as an empty one does.
walk take_all(data_buffer& buffer, int limit = 1000)
{
    walk w;
    for (int i = 0; i < limit; ++i) {
        shared_block block = buffer.next();
        if (!block || block->len == 0)
            break;
        w.lengths.push_back(block->len);
        w.bytes.append(block->ptr, block->size());
    }
    return w;
}

// An input block kept in a string, so that make_shbuffer_buffer can be tested without a socket.
// data() points into the string, so a resize can make an earlier pointer invalid.
class test_input final : public network::ip::detail::buffer_base {
public:
    explicit test_input(std::string bytes) : bytes_(std::move(bytes)) {}
    void resize(std::uint64_t length) override { bytes_.resize(length); }
    std::uint64_t length() const override { return bytes_.size(); }
    char* data() override { return bytes_.data(); }

private:
    std::string bytes_;
};

// Each kind has to give its bytes as a single block, then an empty one, and the same again after
// seek_start, which the second pass checks. The empty string goes straight to the empty block, so
// its walk has no lengths.
TEST(DataBuffer, SingleBlockKinds)
{
    struct row {
        const char* name;
        shared_data buffer;
        std::string bytes;
    };
    const std::string text = "some bytes";
    const row rows[] = {
        {"string&&", make_string_buffer(std::string(text)), text},
        {"lstr_t", make_string_buffer(runtime::lstr_t(text)), text},
        {"empty string", make_string_buffer(std::string()), ""},
        {"block", make_data_block_buffer(std::make_shared<basic_block>(text.data(), text.size())), text},
        {"input block", make_shbuffer_buffer(std::make_shared<test_input>(text)), text},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.buffer->size(), r.bytes.size()) << r.name;
        EXPECT_FALSE(r.buffer->is_signal()) << r.name;
        // content appends, so the leading "<" has to survive the call. A limit of 0 means the
        // whole content, while 4 cuts "some bytes" to "some".
        std::string out = "<";
        EXPECT_EQ(r.buffer->content(out, 0), "<" + r.bytes) << r.name;
        out.clear();
        EXPECT_EQ(r.buffer->content(out, 4), r.bytes.substr(0, 4)) << r.name;
        for (int pass = 0; pass < 2; ++pass) {
            const walk w = take_all(*r.buffer);
            EXPECT_EQ(w.bytes, r.bytes) << r.name;
            EXPECT_EQ(w.lengths.size(), r.bytes.empty() ? 0u : 1u) << r.name;
            // Asking again after the end has to give another empty block, not null: the next line
            // reads its length without a test.
            const shared_block after = r.buffer->next();
            EXPECT_EQ(after->len, 0u) << r.name;
            r.buffer->seek_start();
        }
    }
}

// A block shares ownership of the memory its bytes live in, so it can outlast the last outside
// reference to its buffer. The second half checks the tie from the other side as well: the buffer
// expires when the block is reset, and not earlier.
TEST(DataBuffer, BlocksKeepTheirOwnersAlive)
{
    shared_block block;
    {
        shared_data buffer = make_string_buffer(std::string("kept"));
        block = buffer->next();
    }
    EXPECT_EQ(std::string(block->ptr, block->size()), "kept");
    {
        std::weak_ptr<data_buffer> gone;
        {
            shared_data buffer = make_shbuffer_buffer(std::make_shared<test_input>("input"));
            gone = buffer;
            block = buffer->next();
        }
        EXPECT_FALSE(gone.expired());
        EXPECT_EQ(std::string(block->ptr, block->size()), "input");
        block.reset();
        EXPECT_TRUE(gone.expired());
    }
}

TEST(DataBuffer, FileInPiecesAgainAfterSeekStart)
{
    crypto_test::scratch_dir dir;
    const std::string path = dir.file("twenty-thousand");
    std::string data(20000, '\0');
    // The values run through all 256 bytes before they repeat, zero included, so reading has to go
    // by length and not stop at a terminator.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    crypto_test::write_all(path, data);

    shared_data buffer = make_file_buffer(path);
    EXPECT_EQ(buffer->size(), 20000u);
    std::string out;
    EXPECT_EQ(buffer->content(out, 0), "file://" + path);
    for (int pass = 0; pass < 2; ++pass) {
        const walk w = take_all(*buffer);
        EXPECT_EQ(w.lengths, (std::vector<std::uint64_t>{8192, 8192, 3616}));
        EXPECT_EQ(w.bytes, data);
        EXPECT_EQ(buffer->next()->len, 0u);
        buffer->seek_start();
    }
    // A file block is no buffer.
    const auto block = buffer->next();
    auto* piece = dynamic_cast<file_buffer::buffer*>(block.get());
    ASSERT_NE(piece, nullptr);
    bufstat<file_buffer::buffer>& stat = *piece;
    EXPECT_NE(crypto_test::reason_of([&] { stat.size(); }).find(" invalid method called"), std::string::npos);

    const std::string missing = dir.file("missing");
    // rfind at position 0 tests for a prefix, so the system's own reason after "because of" is
    // left open.
    EXPECT_EQ(crypto_test::reason_of([&] {
                  make_file_buffer(missing);
              }).rfind("unable to open file \"" + missing + "\" because of ", 0),
              0u);
}

// Requests whose callbacks note the sent flag they end with.
struct recorded_queue {
    // Shared with the callbacks, which may run after this struct is gone. A slot holds -1 until
    // its request ends, then 1 for sent or 0 for not sent.
    std::shared_ptr<std::vector<int>> ends = std::make_shared<std::vector<int>>();
    request_queue queue;
    void add(const std::string& bytes)
    {
        auto ends_ = ends;
        // Taken before the push_back, so it is the new slot's own index: the third request added
        // writes to slot 2.
        const int index = static_cast<int>(ends->size());
        ends->push_back(-1);
        queue.append(network::queue::make_cloned_request(bytes.data(), bytes.size(),
                                                         [ends_, index](bool sent) { (*ends_)[index] = sent; }));
    }
};

// Requests end when their buffer is released, not when their bytes are handed out. Those that next
// has passed end as sent, the others as not sent, and requests without bytes are passed over
// without a block of their own.
TEST(DataBuffer, RequestBuffersMarkWhatTheyHandOut)
{
    {
        recorded_queue q;
        for (const char* part : {"", "ab", "", "cde", ""})
            q.add(part);
        auto ends = q.ends;
        shared_data buffer = make_request_buffer(std::move(q.queue));
        EXPECT_EQ(buffer->size(), 5u);
        std::string out;
        // The limit cuts across requests: "ab" is taken whole and "cde" gives its first byte.
        EXPECT_EQ(buffer->content(out, 3), "abc");
        // next skips the empty request 0 and stops at request 1. Those two therefore end as sent
        // below, while 2, 3 and 4 do not, although 2 and 4 are empty.
        shared_block first = buffer->next();
        EXPECT_EQ(std::string(first->ptr, first->size()), "ab");
        buffer.reset();
        // Released with the buffer: the ones passed are sent, the rest not.
        EXPECT_EQ(*ends, (std::vector<int>{-1, -1, -1, -1, -1})); // the block still holds the buffer
        first.reset();
        EXPECT_EQ(*ends, (std::vector<int>{1, 1, 0, 0, 0}));
    }
    {
        // Requests without bytes only: the end at once, every one sent.
        recorded_queue q;
        for (int i = 0; i < 3; ++i)
            q.add("");
        auto ends = q.ends;
        shared_data buffer = make_request_buffer(std::move(q.queue));
        EXPECT_EQ(buffer->next()->len, 0u);
        buffer.reset();
        EXPECT_EQ(*ends, (std::vector<int>{1, 1, 1}));
    }
    {
        // The function runs when `next` first comes back empty, once.
        recorded_queue q;
        q.add("xy");
        int done = 0;
        shared_data buffer = make_request_buffer(std::move(q.queue), [&done] { ++done; });
        EXPECT_FALSE(buffer->is_signal());
        EXPECT_NE(dynamic_cast<request_buffer_and_callback*>(buffer.get()), nullptr);
        EXPECT_EQ(buffer->next()->len, 2u);
        EXPECT_EQ(done, 0);
        EXPECT_EQ(buffer->next()->len, 0u);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(buffer->next()->len, 0u);
        EXPECT_EQ(done, 1);
        // With an empty function the result is a request_buffer, and a queue without requests is
        // accepted.
        EXPECT_NE(dynamic_cast<request_buffer*>(make_request_buffer(request_queue(), std::function<void()>()).get()),
                  nullptr);
    }
}

// A signal buffer has no bytes and adds nothing to content. Its function runs on the first next
// after creation or after seek_start, and a buffer dropped unread does not run it.
TEST(DataBuffer, Markers)
{
    int fired = 0;
    {
        shared_data never = make_signal_buffer([&fired] { ++fired; });
        EXPECT_TRUE(never->is_signal());
        EXPECT_EQ(never->size(), 0u);
        std::string out = "unchanged";
        EXPECT_EQ(never->content(out, 0), "unchanged");
    }
    EXPECT_EQ(fired, 0);
    shared_data signal = make_signal_buffer([&fired] { ++fired; });
    EXPECT_EQ(signal->next()->len, 0u);
    EXPECT_EQ(signal->next()->len, 0u);
    EXPECT_EQ(fired, 1);
    signal->seek_start();
    signal->next();
    EXPECT_EQ(fired, 2);

    // A flush marker sets its event when dropped, reached or not.
    for (bool reached : {true, false}) {
        auto event = std::make_shared<runtime::event_t>();
        event->make(false, true);
        shared_data marker = make_flush_marker(event);
        EXPECT_TRUE(marker->is_signal());
        if (reached) {
            EXPECT_EQ(marker->next()->len, 0u);
        }
        // Reaching the marker is not enough to set the event; the release on the next line is what
        // does it.
        EXPECT_FALSE(event->try_wait());
        marker.reset();
        EXPECT_TRUE(event->try_wait()) << reached;
    }
}

// The handshake has to be finished beforehand, since the wrapper itself only encrypts. size()
// counts the plain bytes, 10 times 10240, and not the longer ciphertext.
TEST(DataBuffer, TlsWrapperEncryptsAsBlocksAreTaken)
{
    tls_test::engine_pair pair(network::tls::create_client_context(0, runtime::lstr_t()),
                               tls_test::ec_server_context());
    ASSERT_TRUE(pair.client->handshake_done());
    std::string data;
    recorded_queue q;
    for (int i = 0; i < 10; ++i) {
        const std::string part(10240, static_cast<char>('a' + i));
        q.add(part);
        data += part;
    }
    shared_data wrapper = make_tls_wrapper(pair.client, make_request_buffer(std::move(q.queue)));
    EXPECT_EQ(wrapper->size(), 102400u);
    EXPECT_FALSE(wrapper->is_signal());
    // The write BIO counts the ciphertext the client produced, which shows how much was encrypted
    // regardless of how much next has handed out.
    BIO* sink = SSL_get_wbio(pair.client->ssl());
    const std::uint64_t before = BIO_number_written(sink);
    shared_block first = wrapper->next();
    ASSERT_GT(first->len, 0u);
    // One source block was encrypted, not the whole buffer.
    const std::uint64_t after_first = BIO_number_written(sink) - before;
    // More than 10240, as TLS records add headers and tags; less than 12000, as a second source
    // block would take the count past 20480.
    EXPECT_GT(after_first, 10240u);
    EXPECT_LT(after_first, 12000u);

    // The first block was taken by hand and has to go in front of the rest, because TLS records
    // decrypt only in the order they were written.
    std::string cipher(first->ptr, first->size());
    const walk rest = take_all(*wrapper);
    cipher += rest.bytes;
    request_queue in = tls_test::queue_of(cipher), plain, out;
    pair.server->decrypt(in, plain, out);
    EXPECT_EQ(tls_test::take_text(plain), data);
}

// Pins the name and object size of each kind, and the order in which they are listed. A field
// added to a buffer class changes its size and fails here, so the table has to change with it. The
// sizes also depend on the standard library and the pointer width.
TEST(DataBuffer, KindsNamesAndSizes)
{
    std::vector<std::pair<std::string, std::size_t>> kinds;
    for_each_buffer_kind([&](const char* name, std::size_t size) { kinds.emplace_back(name, size); });
    const std::vector<std::pair<std::string, std::size_t>> expected{
        {"stream: flush", 48},
        {"stream: input", 24},
        {"stream: output string", 56},
        {"stream: output request", 64},
        {"stream: output request_cb", 112},
        {"stream: output sh_buffer", 56},
        {"stream: output file", 88},
        {"stream: output file::buf", 48},
        {"stream: output signal", 80},
        {"stream: output ssl", 88},
    };
    EXPECT_EQ(kinds, expected);

    shared_data buffer = make_string_buffer(std::string("x"));
    EXPECT_STREQ(type_name(*buffer).c_str(), typeid(string_buffer).name());
    // The prefix is cut for names in network::stream, while a name from another namespace comes
    // back whole.
    EXPECT_STREQ(short_type_name("network::stream::string_buffer"), "string_buffer");
    EXPECT_STREQ(short_type_name("other::name"), "other::name");
    // 1 + 2 + 0: the signal buffer adds nothing, even with an empty function.
    EXPECT_EQ(total_size({buffer, make_string_buffer(std::string("yz")), make_signal_buffer({})}), 3u);
}

} // namespace
