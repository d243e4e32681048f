// Brotli context: one-shot and streaming operations, size checks and
// interoperability with the brotli command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "compress_test_support.hpp"
#include "runtime/compress/brotli.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

// The generator has a fixed seed, so the same n gives the same text on each run, and a shorter
// sample is the beginning of a longer one. The last line added may overshoot n and is cut by the
// resize; n of 0 gives an empty string.
std::string sample(std::size_t n)
{
    std::mt19937 rng(5);
    std::string s;
    while (s.size() < n)
        s += "brotli context " + std::to_string(rng() % 1000) + "\n";
    s.resize(n);
    return s;
}

TEST(Brotli, RoundTripAndReuse)
{
    auto ctx = runtime::brotli::context_t::make(9, 0);
    // One context serves all four sizes, so anything left over from one round would spoil the
    // next. Size 0 still has to pack into something that unpacks to nothing.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(300000)}) {
        const std::string content = sample(n);
        std::string packed, back;
        ASSERT_TRUE(ctx->compress(content, packed));
        EXPECT_TRUE(ctx->decompress(packed, content.size(), back)) << n;
        EXPECT_EQ(back, content);
    }
}

TEST(Brotli, ExpectedSizeMustMatchExactly)
{
    auto ctx = runtime::brotli::context_t::make(5, 1);
    const std::string content = sample(5000);
    std::string packed, back;
    ASSERT_TRUE(ctx->compress(content, packed));
    // One byte too few: the output may be filled up to the given size but not past it, and the
    // call still fails because the stream has more to give.
    EXPECT_FALSE(ctx->decompress(packed, content.size() - 1, back));
    EXPECT_LE(back.size(), content.size() - 1);
    EXPECT_FALSE(ctx->decompress(packed, content.size() + 1, back));
    // A size far beyond the content costs nothing but the content.
    EXPECT_FALSE(ctx->decompress(packed, 1ull << 40, back));
    // After the failure, back holds what was really decoded, 5000 bytes here, and not a buffer of
    // the size asked for.
    EXPECT_EQ(back.size(), content.size());
    // The largest 64-bit value: adding anything to it would wrap around to a small number, so this
    // covers the size arithmetic as well as the allocation.
    EXPECT_FALSE(ctx->decompress(packed, ~0ull, back));
    EXPECT_EQ(back.size(), content.size());
    // Damaged and cut streams.
    EXPECT_FALSE(ctx->decompress(packed.substr(0, packed.size() / 2), content.size(), back));
    std::string bad = packed;
    bad[bad.size() / 2] ^= 0x55;
    // Brotli streams carry no checksum, so a changed byte may still decode to something. The test
    // therefore rules out only success together with the right content.
    EXPECT_FALSE(ctx->decompress(bad, content.size(), back) && back == content);
}

TEST(Brotli, StreamingMatchesOneShot)
{
    auto enc = runtime::brotli::context_t::make(6, 0);
    const std::string content = sample(100000);
    std::string packed;
    std::uint8_t buf[4096];
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(content.data());
    std::size_t avail_in = content.size();
    do {
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        // The call moves next_in and avail_in forward by itself, so they are set once before the
        // loop. The output pair is reset on each turn, and what was produced is sizeof buf minus
        // the avail_out left over.
        ASSERT_TRUE(enc->compress_stream(1, &avail_in, &next_in, &avail_out, &next_out));
        packed.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (!enc->is_finished());

    auto dec = runtime::brotli::context_t::make(6, 0);
    std::string back;
    next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
    avail_in = packed.size();
    // Output is collected in pieces of up to 4096 bytes until all 100000 are back, so the decoder
    // has to keep its state between calls.
    while (back.size() < content.size()) {
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        ASSERT_TRUE(dec->decompress_stream(&avail_in, &next_in, &avail_out, &next_out));
        back.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    EXPECT_EQ(back, content);
    EXPECT_EQ(dec->error_code(), 1); // BROTLI_DECODER_SUCCESS: not an error

    // A new context is needed, as the one above has already finished its stream.
    auto bad = runtime::brotli::context_t::make(6, 0);
    const std::string junk(100, '\xFF');
    next_in = reinterpret_cast<const std::uint8_t*>(junk.data());
    avail_in = junk.size();
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    EXPECT_FALSE(bad->decompress_stream(&avail_in, &next_in, &avail_out, &next_out));
    // The sign tells the outcomes apart: failures of the decoder are negative, while the finished
    // stream above gave 1.
    EXPECT_LT(bad->error_code(), 0);
    EXPECT_NE(runtime::brotli::error_text(bad->error_code()), "No error");
}

TEST(Brotli, SizeHintVersionAndNoDecoder)
{
    auto ctx = runtime::brotli::context_t::make(4, 0);
    // This is 2 to the power of 32, one more than a 32-bit value can hold; the hint must be taken
    // without an exception.
    EXPECT_NO_THROW(ctx->set_size_hint(4294967296ull));
    // Nothing was decoded with this context, so the code is 0 and not the 1 of a finished stream.
    EXPECT_EQ(ctx->error_code(), 0);
    EXPECT_GT(runtime::brotli::version(), 0u);
}

using BrotliFiles = compress_test::temp_dir_test;

TEST_F(BrotliFiles, InteroperatesWithCommandLine)
{
    const std::string content = sample(200000);
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the command reads it.
        std::ofstream(dir_ + "/plain", std::ios::binary) << content;
    }
    auto ctx = runtime::brotli::context_t::make(11, 0);
    std::string packed;
    ASSERT_TRUE(ctx->compress(content, packed));
    {
        std::ofstream(dir_ + "/ours.br", std::ios::binary) << packed;
    }
    EXPECT_EQ(compress_test::run_shell("brotli -dc '" + dir_ + "/ours.br'"), content);
    const std::string theirs = compress_test::run_shell("brotli -c -q 9 '" + dir_ + "/plain'");
    std::string back;
    // The command packed with quality 9 and the context was made with 11: decoding does not depend
    // on the quality.
    EXPECT_TRUE(ctx->decompress(theirs, content.size(), back));
    EXPECT_EQ(back, content);
}

} // namespace
