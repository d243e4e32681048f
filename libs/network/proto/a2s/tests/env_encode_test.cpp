// Category hashes and bodies: varints, the string table, the empty category, compression checked
// with xz and md5sum.
#include <crypto/crypto_test_support.hpp>
#include <test_support/run_command.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

#include <network/proto/a2s/env_collection.hpp>
#include <network/proto/a2s/env_encode.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace network::proto::a2s;

namespace {

// Writes each byte as two uppercase digits with a blank between pairs, so the bytes 0x82 0x2C give
// "82 2C" and an empty string gives an empty string.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char shifted right would index before the digit table
    // for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reads a body back: the varints and strings in order.
struct reader_t {
    // A reference, not a copy, so the body must outlive the reader.
    const std::string& bytes;
    std::size_t at = 0;

    // Seven bits per byte, highest group first, with the top bit set on all but the last byte. For
    // 82 2C the value becomes 2, then 2 * 128 + 44 = 300. A body cut inside a number makes at()
    // throw instead of reading past the end.
    std::uint64_t varint()
    {
        std::uint64_t value = 0;
        for (;;) {
            const auto c = static_cast<unsigned char>(bytes.at(at++));
            value = (value << 7) | (c & 0x7F);
            if (!(c & 0x80))
                return value;
        }
    }
    // substr shortens the result at the end of the body, but the position still moves by the full
    // n, so a later read after a cut string throws.
    std::string text(std::size_t n)
    {
        const std::string out = bytes.substr(at, n);
        at += n;
        return out;
    }
};

// Gets a digest independent of the library by running md5sum on a file holding the bytes. Cutting
// to 32 characters also drops the line end of the command's output.
std::string md5sum_of(const std::string& bytes)
{
    test_support::temp_dir_t dir("env-md5");
    test_support::write_file(dir.file("data"), bytes);
    return test_support::run_command("md5sum < '" + dir.file("data") + "' | cut -c1-32").out.substr(0, 32);
}

} // namespace

TEST(EnvEncode, Varints)
{
    // The values sit on both sides of the points where the encoding grows by a byte: 127 fits in
    // one, while 128 is 1 * 128 + 0 and needs "81 00". The largest 64-bit value takes ten bytes,
    // because nine groups hold 63 bits and the first byte carries the one left over.
    const struct {
        std::uint64_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "81 00"},
        {300, "82 2C"},
        {16383, "FF 7F"},
        {16384, "81 80 00"},
        {0xFFFFFFFFull, "8F FF FF FF 7F"},
        {~0ull, "81 FF FF FF FF FF FF FF FF 7F"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_varint(out, c.value);
        EXPECT_EQ(hex(out), c.bytes) << c.value;
    }
}

TEST(EnvEncode, EmptyCategoryIsTwentyBytesNeverCompressed)
{
    const std::string empty_md5 = test_support::run_command("printf '' | md5sum | cut -c1-32").out.substr(0, 32);
    EXPECT_EQ(empty_md5, "d41d8cd98f00b204e9800998ecf8427e");
    hw_collection_t hw;
    sw_collection_t sw;
    kb_collection_t kb;
    kb.collect();
    // Flag 00, digest length 10 (16 in decimal), sixteen digest bytes, then zero strings and zero
    // records: 1 + 1 + 16 + 1 + 1 = 20 bytes.
    const std::string expected = "00 10 D4 1D 8C D9 8F 00 B2 04 E9 80 09 98 EC F8 42 7E 00 00";
    // Compression is asked for in all three cases, and the flag byte must still be 00.
    for (const auto& [hash, body] : {std::pair{hw.hash(), hw.encode(true)}, std::pair{sw.hash(), sw.encode(true)},
                                     std::pair{kb.hash(), kb.encode(true)}}) {
        EXPECT_EQ(hash, empty_md5);
        EXPECT_EQ(hex(body), expected);
    }
}

TEST(EnvEncode, HardwareBodyTableAndHash)
{
    hw_collection_t hw;
    // Added out of order on purpose: the digest and the body both list the motherboard, the
    // network card, Disk A and then Disk B.
    hw.add({"Disk B", " ACME ", 1, 20, 0, hw_disk});
    hw.add({"Disk A", "ACME", 0, 40, 0, hw_disk});
    hw.add({"Disk A", "ACME", 0, 99, 9, hw_disk}); // same record: the first stays
    hw.add({"", "", 0, 64, 0, hw_motherboard});
    hw.add({"eth0", "", 0, 1000, 0, hw_nic});
    // Five additions leave four records, since the third differs from the second just in 99 and 9,
    // which take no part in the comparison.
    ASSERT_EQ(hw.records().size(), 4u);

    // The digest covers the untrimmed fields, decimal numbers, nothing between them.
    const std::string hashed = std::string("") + "" + "0" + "64" + "0" + "0" + "eth0" + "" + "0" + "1000" + "0" + "2" +
        "Disk A" + "ACME" + "0" + "40" + "0" + "3" + "Disk B" + " ACME " + "1" + "20" + "0" + "3";
    EXPECT_EQ(hw.hash(), md5sum_of(hashed));

    const std::string body = hw.encode(false);
    reader_t in{body};
    EXPECT_EQ(in.text(1), std::string(1, '\0'));
    ASSERT_EQ(in.varint(), 16u);
    // hex() gives uppercase pairs with blanks, while hash() is plain lowercase, so the text is
    // brought to the same form first.
    std::string digest = hex(in.text(16));
    std::erase(digest, ' ');
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(digest, hw.hash());
    // The vendor that two records carry, once trimmed, is one string.
    ASSERT_EQ(in.varint(), 4u);
    std::vector<std::string> strings;
    for (int i = 0; i < 4; ++i)
        strings.push_back(in.text(in.varint()));
    // Strings are numbered from 1 in order of first use over the sorted records; index 0 means the
    // empty string and is not stored.
    EXPECT_EQ(strings, (std::vector<std::string>{"eth0", "Disk A", "ACME", "Disk B"}));
    ASSERT_EQ(in.varint(), 4u);
    std::vector<std::uint64_t> numbers;
    // Reading to the end of the body makes surplus bytes show up as extra numbers.
    while (in.at < body.size())
        numbers.push_back(in.varint());
    // Six numbers per record: name index, vendor index, the three numeric fields and the type. The
    // last one, 4 3 1 20 0 3, is "Disk B" by "ACME" with 1, 20 and 0, type 3.
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 0, 0, 64, 0, 0, 1, 0, 0, 1000, 0, 2,
                                                   2, 3, 0, 40, 0, 3, 4, 3, 1, 20,   0, 3}));
}

TEST(EnvEncode, CompressedBodyDecodesWithXz)
{
    sw_collection_t sw;
    for (int i = 0; i < 200; ++i)
        sw.add({"package-" + std::to_string(i), "1." + std::to_string(i) + "-1", "", 0});
    const std::string plain = sw.encode(false);
    const std::string packed = sw.encode(true);
    ASSERT_EQ(plain[0], '\x00');
    ASSERT_EQ(packed[0], '\x01');
    EXPECT_LT(packed.size(), plain.size());

    test_support::temp_dir_t dir("env-lzma");
    // The flag byte is not part of the compressed stream and has to be removed before xz reads the
    // rest.
    test_support::write_file(dir.file("body.lzma"), packed.substr(1));
    const auto unpacked = test_support::run_command("xz --format=lzma -dc < '" + dir.file("body.lzma") + "'");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.out, plain.substr(1));
}

TEST(EnvEncode, CompressionOnlyWhenLongEnoughAndShorter)
{
    // 127 bytes are never offered; 128 bytes of noise do not shrink and stay as they are.
    for (const std::size_t size : {std::size_t{127}, std::size_t{128}}) {
        std::string body(1, '\0');
        // A generator with a fixed start gives the same noise on each run; its top byte is used
        // because the low bits of such a generator repeat quickly.
        std::uint32_t x = 12345;
        // The flag byte is already in the body, so the size limit counts it too.
        while (body.size() < size) {
            x = x * 1103515245u + 12345u;
            body.push_back(static_cast<char>(x >> 24));
        }
        const std::string before = body;
        env_offer_compression(body);
        EXPECT_EQ(body, before) << size;
    }
    std::string zeros(128, '\0');
    env_offer_compression(zeros);
    EXPECT_EQ(zeros[0], '\x01');
}

TEST(EnvEncode, StringTableLookups)
{
    env_string_table_t table;
    table.add("  b ");
    table.add("a");
    table.add("b");
    table.add(" \t\r\n");
    // Four additions make two entries: "  b " and "b" are equal once trimmed, and the blank string
    // maps to index 0 without being counted.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.index_of("b"), 1u);
    EXPECT_EQ(table.index_of(" a\n"), 2u);
    EXPECT_EQ(table.index_of(""), 0u);
    EXPECT_EQ(crypto_test::reason_of([&] { table.index_of(" missing "); }), "string \"missing\" is out of bounds");
}

namespace {

// Run with ZLVSRD_ENVIRONMENT_DEBUG and A2S_SUMMARY_PROBE set (the switch is read once at start-up):
// prints the summary lines of three small collections and ends before the tests run.
const bool summary_probe = [] {
    if (!std::getenv("A2S_SUMMARY_PROBE"))
        return false;
    {
        test_support::log_capture_t log("Environ:DEBUG3");
        hw_collection_t hw;
        hw.add({"Sample CPU", "SampleVendor", 0, 4, 2800, hw_cpu});
        hw.add({"", "", 0, 64, 0, hw_motherboard});
        // Type 9 has no name of its own and takes the fallback word in the summary.
        hw.add({"odd", "", 0, 1, 2, 9});
        hw.log_summary();
        sw_collection_t sw;
        sw.add({"bash", "5.1-2", "", 1234567});
        sw.log_summary();
        kb_collection_t kb;
        kb.log_summary();
        for (const auto& line : log.lines())
            std::printf("%s\n", line.c_str());
    }
    // _Exit does not flush stdio buffers, so without this the printed lines could be lost when
    // stdout is a pipe.
    std::fflush(stdout);
    std::_Exit(0);
}();

} // namespace

TEST(EnvEncode, DebugSummaryLines)
{
    ASSERT_FALSE(summary_probe);
    // readlink adds no terminating zero; the zeroed buffer and the size less one provide it.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs this same program again with the switches in its environment, since setting them here
    // would come after start-up. Its stderr is dropped to keep the comparison to the summary.
    const auto probe = test_support::run_command(std::string("A2S_SUMMARY_PROBE=1 ZLVSRD_ENVIRONMENT_DEBUG=1 '") +
                                                 self + "' 2>/dev/null");
    // The same records as in the probe, built again to obtain the hashes that its output must
    // show.
    hw_collection_t hw;
    hw.add({"Sample CPU", "SampleVendor", 0, 4, 2800, hw_cpu});
    hw.add({"", "", 0, 64, 0, hw_motherboard});
    hw.add({"odd", "", 0, 1, 2, 9});
    sw_collection_t sw;
    sw.add({"bash", "5.1-2", "", 1234567});
    EXPECT_EQ(probe.out,
              "Total 3 hardware records found (" + hw.hash() +
                  ":)\n"
                  "  motherboard \"\" by \"\" with 64 and 0\n"
                  "  cpu \"Sample CPU\" by \"SampleVendor\" with 4 and 2800\n"
                  "  unknovn \"odd\" by \"\" with 1 and 2\n"
                  "Total 1 software product installed (" +
                  sw.hash() +
                  ":)\n"
                  "  \"bash\" version \"5.1-2\" by \"\" of 1'234'567 MB\n"
                  "Total 0 updates installed (d41d8cd98f00b204e9800998ecf8427e:)\n");
}
