// The stream filters against the real other side: python3's zlib for the
// deflate and inflate filters, `openssl enc` with the GOST engine for the
// cipher filters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/layers/filters.hpp"
#include "network/queue/factories.hpp"
#include "wire_tools.hpp"
#include <runtime/log/exceptions.hpp>
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

namespace {

using layers_test::hex;
using layers_test::sample;
using network::request_queue;
using test_support::read_file;
using test_support::run_shell;
using test_support::temp_dir_t;
using test_support::write_file;

request_queue text_request(const std::string& text, network::queue::callback_t callback = {})
{
    return network::queue::make_cloned_request(text.data(), text.size(), std::move(callback));
}

request_queue queue_of(const std::vector<std::string>& pieces)
{
    request_queue q;
    for (const auto& piece : pieces)
        q.append(text_request(piece));
    return q;
}

std::string bytes_of(const request_queue& q)
{
    std::string text;
    q.copy_to(text);
    return text;
}

std::vector<std::size_t> lengths_of(const request_queue& q)
{
    std::vector<std::size_t> out;
    for (auto* r = q.front(); r; r = static_cast<network::queue::request*>(r->next_))
        out.push_back(r->length());
    return out;
}

// ---------------------------------------------------------------- zlib

// Batches as the transformation layer makes them (data without callbacks,
// then a flush) decode batch by batch with python's decompressobj: every
// batch ends on a flush point, so the peer gets all of it at once.
TEST(ZlibFilters, DeflateBatchesDecodeWithPython)
{
    temp_dir_t dir("zfilter");
    network::zlib_deflate_filter deflate(8);
    const std::vector<std::vector<std::string>> batches = {
        {"0 PROTOCOL 3.63\r\n"}, {sample(5000, 2), sample(20000, 3)}, {"x"}, {sample(70000, 4)}};
    for (std::size_t i = 0; i < batches.size(); ++i) {
        request_queue out = deflate.transform(queue_of(batches[i]));
        out.append(deflate.flush());
        for (auto n : lengths_of(out))
            EXPECT_LE(n, 8192u);
        write_file(dir.file("z" + std::to_string(i)), bytes_of(out));
    }
    const std::string script = "import zlib,sys\n"
                               "d = zlib.decompressobj()\n"
                               "for i in range(" +
        std::to_string(batches.size()) +
        "):\n"
        "    p = sys.argv[1] + '/z' + str(i)\n"
        "    open(p + '.out', 'wb').write(d.decompress(open(p, 'rb').read()))\n";
    write_file(dir.file("decode.py"), script);
    int status = -1;
    run_shell("/usr/bin/python3 " + dir.file("decode.py") + " " + dir.path(), &status);
    ASSERT_EQ(status, 0);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        std::string expected;
        for (const auto& piece : batches[i])
            expected += piece;
        EXPECT_EQ(read_file(dir.file("z" + std::to_string(i) + ".out")), expected) << "batch " << i;
    }
}

// A short request without a callback is held back; one with a callback ends
// in a flush and hands its callback to the last output request, or to an empty
// one when the flush gives nothing.
TEST(ZlibFilters, DeflateFlushesAndCallbacks)
{
    network::zlib_deflate_filter deflate(8);
    network::zlib_inflate_filter inflate;
    // The stream's first call gives its two header bytes, later ones nothing.
    request_queue held = deflate.transform(queue_of({"hel"}));
    EXPECT_EQ(held.size(), 2u);
    EXPECT_TRUE(deflate.transform(queue_of({"lo"})).empty());
    held.append(deflate.flush());
    EXPECT_GT(held.size(), 2u);
    EXPECT_EQ(bytes_of(inflate.transform(held)), "hello");

    std::vector<bool> calls;
    request_queue in = text_request("with callback", [&](bool ok) { calls.push_back(ok); });
    request_queue out = deflate.transform(in);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.back().has_callback());
    EXPECT_FALSE(in.front()->has_callback());
    EXPECT_EQ(bytes_of(inflate.transform(out)), "with callback");

    // Nothing new to flush: the callback rides on an empty request.
    request_queue again = deflate.transform(text_request("", [&](bool ok) { calls.push_back(ok); }));
    ASSERT_EQ(lengths_of(again), std::vector<std::size_t>{0});
    EXPECT_TRUE(again.back().has_callback());
    out.back().mark_sent();
    out.clear();
    again.clear();
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(deflate.flush().empty());
}

// python's compressobj(8, DEFLATED, 15, 7) with a sync flush: one input
// request of 20000 inflated bytes comes out as 8192, 8192 and 3616.
TEST(ZlibFilters, InflatesPythonStreamInBlocks)
{
    layers_test::wire_tools tools;
    const std::string plain = sample(20000, 5);
    const std::string z = tools.deflate(plain);
    ASSERT_FALSE(z.empty());

    network::zlib_inflate_filter inflate;
    request_queue in = text_request(z);
    request_queue out = inflate.transform(in);
    EXPECT_EQ(lengths_of(out), (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_EQ(bytes_of(out), plain);

    // The same stream cut anywhere gives the same bytes.
    network::zlib_inflate_filter pieces;
    std::string joined;
    for (std::size_t at = 0; at < z.size(); at += 7) {
        request_queue piece = text_request(z.substr(at, 7));
        joined += bytes_of(pieces.transform(piece));
    }
    EXPECT_EQ(joined, plain);
}

// Input zlib rejects is a filter error with zlib's message, and stays one.
TEST(ZlibFilters, CorruptInputRaisesZlibMessage)
{
    const std::string header = "\x78\xda";
    struct case_t {
        std::string input;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        {"hello, not zlib", "incorrect header check"},
        {header + "\xff\xff\xff\xff", "invalid block type"},
        {std::string("\x78\xbb\x00\x00\x00\x01", 6), "Need dictionary (zlib error code 2)"},
        {std::string("\x79\xda", 2), "incorrect header check"},
    };
    for (const auto& c : cases) {
        network::zlib_inflate_filter inflate;
        request_queue in = text_request(c.input);
        try {
            inflate.transform(in);
            ADD_FAILURE() << "no error for " << hex(c.input);
        } catch (const network::incoming_filter_error& e) {
            EXPECT_EQ(std::string(e.what()), c.reason) << hex(c.input);
        }
        request_queue more = text_request("more");
        EXPECT_THROW(inflate.transform(more), network::incoming_filter_error) << hex(c.input);
    }
}

// A stream the peer ended (python's zlib.compress) inflates; a byte after its end, in the same
// block or a later one, is refused, and so is every block after that.
TEST(ZlibFilters, DataAfterTheEndOfTheStreamIsRefused)
{
    layers_test::wire_tools tools;
    const std::string ended = tools.compress_finished("0 PING\r\n");
    ASSERT_FALSE(ended.empty());
    const std::string reason = "data after the end of the compressed stream";
    {
        network::zlib_inflate_filter inflate;
        request_queue in = text_request(ended);
        EXPECT_EQ(bytes_of(inflate.transform(in)), "0 PING\r\n");
        request_queue nothing;
        EXPECT_TRUE(inflate.transform(nothing).empty());
        request_queue more = text_request("1 PING\r\n");
        try {
            inflate.transform(more);
            ADD_FAILURE() << "no error for bytes after the end";
        } catch (const network::incoming_filter_error& e) {
            EXPECT_EQ(std::string(e.what()), reason);
        }
        request_queue again = text_request("x");
        EXPECT_THROW(inflate.transform(again), network::incoming_filter_error);
    }
    network::zlib_inflate_filter inflate;
    request_queue in = text_request(ended + "x");
    try {
        inflate.transform(in);
        ADD_FAILURE() << "no error for a byte behind the end";
    } catch (const network::incoming_filter_error& e) {
        EXPECT_EQ(std::string(e.what()), reason);
    }
}

TEST(StreamFilters, EmptyQueueGivesEmptyQueue)
{
    std::uint32_t slot[2] = {1, 2};
    network::zlib_deflate_filter deflate(8);
    network::zlib_inflate_filter inflate;
    network::gost_encrypt_filter encrypt("key", slot, false);
    network::gost_decrypt_filter decrypt("key", slot, false);
    request_queue empty;
    EXPECT_TRUE(deflate.transform(empty).empty());
    EXPECT_TRUE(inflate.transform(empty).empty());
    EXPECT_TRUE(encrypt.transform(empty).empty());
    EXPECT_TRUE(decrypt.transform(empty).empty());
    EXPECT_TRUE(encrypt.flush().empty());
    EXPECT_STREQ(deflate.name(), "ZLIB deflation filter");
    EXPECT_STREQ(inflate.name(), "ZLIB inflation filter");
    EXPECT_STREQ(encrypt.name(), "GOST encryption filter");
    EXPECT_STREQ(decrypt.name(), "GOST decryption filter");
}

// ---------------------------------------------------------------- GOST

// The encrypt filter equals `openssl enc -gost89` keyed by the GOST R 34.11-94
// digest of the key material, with the start value the slot enciphered by one
// raw block; the decrypt filter made from the same slot reads it back.
TEST(GostFilters, EqualOpensslAndReadBack)
{
    layers_test::wire_tools tools;
    const std::string password = "session password";
    std::uint32_t slot[2] = {0x04030201, 0x08070605};
    const std::vector<std::string> pieces = {"a", "bc", sample(3000, 6), "", sample(1500, 7)};
    std::string plain;
    for (const auto& p : pieces)
        plain += p;
    std::string key, iv;
    tools.gost_parameters(password, slot, key, iv);
    ASSERT_EQ(key.size(), 64u);
    ASSERT_EQ(iv.size(), 16u);
    const std::string theirs = tools.gost(plain, key, iv, false);
    ASSERT_EQ(theirs.size(), plain.size());

    network::gost_encrypt_filter encrypt(password, slot, false);
    std::string ours;
    for (const auto& p : pieces) {
        request_queue in = text_request(p);
        request_queue out = encrypt.transform(in);
        EXPECT_EQ(bytes_of(in), p); // the caller's bytes stay as they were
        ours += bytes_of(out);
    }
    EXPECT_EQ(hex(ours), hex(theirs));
    EXPECT_EQ(slot[0], 0x04030201u);
    EXPECT_EQ(slot[1], 0x08070605u);

    network::gost_decrypt_filter decrypt(password, slot, false);
    request_queue in = queue_of({ours.substr(0, 1000), ours.substr(1000)});
    EXPECT_EQ(bytes_of(decrypt.transform(in)), plain);
}

// Generate mode draws the slot's words; a decrypt filter made from the slot
// as sent reads the stream; "abc" at once or as "a" and "bc" is the same.
TEST(GostFilters, GeneratedSlotAndSplitRequests)
{
    std::uint32_t slot[2] = {0, 0};
    network::gost_encrypt_filter whole("k", slot, true);
    EXPECT_FALSE(slot[0] == 0 && slot[1] == 0);
    network::gost_encrypt_filter split("k", slot, false);
    const std::string once = bytes_of(whole.transform(queue_of({"abc"})));
    std::string twice = bytes_of(split.transform(queue_of({"a"})));
    twice += bytes_of(split.transform(queue_of({"bc"})));
    EXPECT_EQ(once.size(), 3u);
    EXPECT_EQ(once, twice);
    EXPECT_NE(once, "abc");

    network::gost_decrypt_filter decrypt("k", slot, false);
    request_queue in = queue_of({once});
    EXPECT_EQ(bytes_of(decrypt.transform(in)), "abc");
    // Another key reads something else.
    network::gost_decrypt_filter other("K", slot, false);
    request_queue again = queue_of({once});
    EXPECT_NE(bytes_of(other.transform(again)), "abc");

    // Generate mode is the sending side's: a decrypt filter made so fails at its first use.
    std::uint32_t drawn[2] = {0, 0};
    network::gost_decrypt_filter wrong("k", drawn, true);
    EXPECT_FALSE(drawn[0] == 0 && drawn[1] == 0);
    request_queue empty;
    EXPECT_TRUE(wrong.transform(empty).empty());
    request_queue data = queue_of({once});
    try {
        wrong.transform(data);
        ADD_FAILURE() << "deciphered in generate mode";
    } catch (const ::exceptions::impl::exception::shell& e) {
        EXPECT_STREQ(e.what(), "unable to change initialized direction");
    }
}

} // namespace
