// Archive writer: number encoding, exact bytes of small archives, storage
// choices, data record splitting and the header digest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "compress_test_support.hpp"
#include "runtime/compress/archive.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

namespace {

using compress_test::bytes;
using compress_test::read_file;
using compress_test::run_shell;
using compress_test::write_file;
using runtime::zlvar::ar_t;

std::string sha1(const std::string& data)
{
    runtime::hash::sha1_t d;
    d.update(data.data(), data.size());
    d.finalize();
    return std::string(reinterpret_cast<const char*>(d.raw_digest()), d.digest_length());
}

// The 20 bytes every archive in these tests starts with. The trailer below is the same sequence in
// reverse order.
const std::string header = bytes({'J',  'O',  'X',  '5',  0x5A, 0xAC, 0xE3, 0xA3, 0x3B, 0x4E,
                                  0x42, 0x29, 0xA3, 0x21, 0x18, 0xBD, 0x4A, 0xB0, 0x5B, 0x0F});
const std::string trailer = bytes({0x0F, 0x5B, 0xB0, 0x4A, 0xBD, 0x18, 0x21, 0xA3, 0x29, 0x42,
                                   0x4E, 0x3B, 0xA3, 0xE3, 0xAC, 0x5A, '5',  'X',  'O',  'J'});

// Builds the expected last 106 bytes of an unsigned archive. The length 0x54 is 84, the 20-byte
// digest plus 64 zero bytes of signature space; the trailer is not counted in it. header_payloads
// is the joined payloads of the header records, without their length and type bytes.
std::string end_part(const std::string& header_payloads)
{
    return bytes({0x54, 0x00}) + sha1(header_payloads) + std::string(64, '\0') + trailer;
}

// Runs each test in its own directory, so that entry names are short relative paths.
class Archive : public compress_test::temp_dir_test {
protected:
    Archive() : temp_dir_test(true) {}
};

// Numbers are written in groups of 7 bits, highest group first, with the top bit set on each byte
// but the last. For example, 300 = 2 * 128 + 44 becomes 82 2C.
TEST(ArchiveNumbers, EncodingTable)
{
    struct {
        std::uint64_t value;
        std::string encoded;
    } cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x81, 0x00})},
        {300, bytes({0x82, 0x2C})},
        {16384, bytes({0x81, 0x80, 0x00})},
        {~0ull, bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
        {1ull << 63, bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00})},
    };
    for (const auto& c : cases) {
        unsigned char buf[runtime::zlvar::num_bufsize];
        const std::size_t n = runtime::zlvar::encode_number(c.value, buf);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), c.encoded) << c.value;
        // Starts at 1 so that the row for 0 shows that decode_number() really stores a result.
        std::uint64_t back = 1;
        EXPECT_EQ(runtime::zlvar::decode_number(back, buf, n), n);
        EXPECT_EQ(back, c.value);
    }
    std::uint64_t v = 5;
    // Empty input is not an error: zero bytes are consumed and the value is reset, here from 5 to
    // 0.
    EXPECT_EQ(runtime::zlvar::decode_number(v, nullptr, 0), 0u);
    EXPECT_EQ(v, 0u);
    const unsigned char open_ended[] = {0x81, 0x80};
    // Both bytes announce a successor, so the number never ends within the given length. This is
    // treated as misuse by the caller.
    EXPECT_THROW(runtime::zlvar::decode_number(v, open_ended, 2), exceptions_namespace::BUG_exception::shell);
    EXPECT_STREQ(runtime::zlvar::record_type_name(4), "backref");
    EXPECT_STREQ(runtime::zlvar::record_type_name(9), "unknown");
    EXPECT_STREQ(runtime::zlvar::reader_state_name(2), "ref_data_hash");
}

TEST_F(Archive, EmptyArchiveIsExactly126Bytes)
{
    {
        ar_t ar(runtime::lstr_t("out"));
        ASSERT_TRUE(ar.create());
        ar.close();
    }
    const std::string file = read_file("out.jox");
    // 20 bytes of header, then 2 + 20 + 64 + 20 for the end part.
    EXPECT_EQ(file.size(), 126u);
    // The digest is spelled out here rather than computed through end_part(), so this check does
    // not depend on the sha1 helper.
    EXPECT_EQ(file,
              header + bytes({0x54, 0x00, 0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B, 0x0D, 0x32,
                              0x55, 0xBF, 0xEF, 0x95, 0x60, 0x18, 0x90, 0xAF, 0xD8, 0x07, 0x09}) +
                  std::string(64, '\0') + trailer);
}

// A name without a dot gets .jox appended, and one that already has an extension is kept. The path
// is settled in the constructor, before create() is called.
TEST_F(Archive, ExtensionRule)
{
    ASSERT_EQ(::mkdir("out", 0755), 0);
    EXPECT_EQ(ar_t(runtime::lstr_t("out/data")).path(), "out/data.jox");
    EXPECT_EQ(ar_t(runtime::lstr_t("out/data.bin")).path(), "out/data.bin");
}

TEST_F(Archive, FirstEntryAndBackReferenceBytes)
{
    write_file("a", "abc");
    write_file("b", "abc");
    int storage = -1;
    {
        ar_t ar(runtime::lstr_t("t.jox"));
        ASSERT_TRUE(ar.create());
        // The result is the stored size as a percentage of the original: 100 for content stored as
        // it is, 0 for a back reference. The storage output tells them apart as 0 and 1.
        EXPECT_EQ(ar.add_file("a", 3, 9, 0, 1, false, true, true, &storage), 100);
        EXPECT_EQ(storage, 0);
        EXPECT_EQ(ar.add_file("b", 3, 9, 0, 1, false, true, true, &storage), 0);
        EXPECT_EQ(storage, 1);
        EXPECT_EQ(ar.ratio(), 100u);
    }
    // Entry a is a header (type 1), a compression record (type 5, mode 0), data (type 2) and a
    // hash (type 3). Entry b needs only a header and a type 4 record holding 0x19 = 25, the offset
    // of a's compression record: 20 bytes of file header plus 5 of entry header.
    const std::string entries =
        bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x01, 0x05, 0x00, 0x03, 0x02, 'a', 'b', 'c', 0x14, 0x03}) + sha1("abc") +
        bytes({0x03, 0x01, 0x01, 0x03, 'b', 0x01, 0x04, 0x19});
    EXPECT_EQ(read_file("t.jox"), header + entries + end_part(bytes({0x01, 0x03, 'a', 0x01, 0x03, 'b'})));

    // Without duplicate checks the content is stored again.
    {
        ar_t ar(runtime::lstr_t("u.jox"), true);
        ASSERT_TRUE(ar.create());
        ar.add_file("a", 3, 9, 0, 1, false, true, true, &storage);
        EXPECT_EQ(ar.add_file("b", 3, 9, 0, 1, false, true, true, &storage), 100);
        EXPECT_EQ(storage, 0);
    }
    const std::string file = read_file("u.jox");
    EXPECT_NE(file.find(bytes({0x03, 0x01, 0x01, 0x03, 'b', 0x01, 0x05, 0x00, 0x03, 0x02, 'a', 'b', 'c'})),
              std::string::npos);
}

TEST_F(Archive, DigestAgreesWithSha1sum)
{
    write_file("one", std::string(5000, 'x'));
    write_file("two", "second");
    {
        ar_t ar(runtime::lstr_t("d.jox"));
        ASSERT_TRUE(ar.create());
        ar.add_file("one", 5000, 9, 0, 1, false, true, true, nullptr);
        ar.add_file("two", 6, 9, 0, 1, false, true, true, nullptr);
        ar.add_file("dir/", 0, 9, 0, 0x10, false, true, true, nullptr);
    }
    // Header payloads: flags, size, name.
    write_file("payloads",
               bytes({0x01, 0xA7, 0x08}) + "one" + bytes({0x01, 0x06}) + "two" + bytes({0x10, 0x00}) + "dir/");
    const std::string file = read_file("d.jox");
    const std::string digest = file.substr(file.size() - 106 + 2, 20);
    std::string hex;
    char h[3];
    // The bytes must be unsigned: a negative char would be widened for %02x and print more than
    // two digits.
    for (unsigned char c : digest) {
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    EXPECT_EQ(run_shell("sha1sum payloads").substr(0, 40), hex);
}

TEST_F(Archive, StorageChoices)
{
    const std::string text = [] {
        std::string s;
        for (int i = 0; i < 2000; ++i)
            s += "compressible line " + std::to_string(i % 50) + "\n";
        return s;
    }();
    write_file("text", text);
    // 2621440 bytes are two and a half times 1 MiB, which forces two full data records and a
    // partial one.
    std::string raw(2621440, '\0');
    std::mt19937 rng(9);
    for (auto& c : raw)
        c = static_cast<char>(rng());
    write_file("random", raw);

    int storage = -1;
    {
        // Duplicate detection is off, so the same text can be added repeatedly and is stored anew
        // by each method.
        ar_t ar(runtime::lstr_t("s.jox"), true);
        ASSERT_TRUE(ar.create());
        // Brotli when the mode byte is set: no compression record.
        const int brotli_ratio = ar.add_file("text", text.size(), 9, 1, 1, false, true, true, &storage);
        EXPECT_EQ(storage, 2);
        EXPECT_LT(brotli_ratio, 20);
        // LZMA otherwise: the raw stream without its 13-byte header.
        const int lzma_ratio = ar.add_file("text", text.size(), 9, 0, 1, false, true, true, &storage);
        EXPECT_EQ(storage, 3);
        std::string packed;
        runtime::lzma::compress_buffer(text.data(), text.size(), packed);
        // Repeats the writer's integer division, so the result is rounded down in the same way.
        EXPECT_EQ(lzma_ratio, static_cast<int>((packed.size() - 13) * 100 / text.size()));
        // Neither allowed: stored in records of at most 1 MiB.
        EXPECT_EQ(ar.add_file("random", raw.size(), 9, 0, 1, false, false, false, &storage), 100);
        EXPECT_EQ(storage, 0);
        // Flags 0: the header alone.
        EXPECT_EQ(ar.add_file("text", text.size(), 9, 0, 0, false, true, true, &storage), 0);
    }
    const std::string file = read_file("s.jox");
    // Brotli entry: header record then directly a data record.
    unsigned char num[10];
    // encode_number() fills num while the arguments are evaluated, before the string constructor
    // copies from it.
    const std::string size_number(reinterpret_cast<char*>(num), runtime::zlvar::encode_number(text.size(), num));
    const std::string payload = bytes({0x01}) + size_number + "text";
    // Finds the first match, which is the Brotli entry because it was added first; the LZMA entry
    // has an identical header payload.
    const std::size_t at = file.find(payload);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(file[at - 1]), 0x01) << "header type";
    // The byte right after the payload is the length of the data record and the next one its type.
    // This offset holds only while the Brotli output stays below 128 bytes, so that its length
    // fits in one byte.
    EXPECT_EQ(static_cast<unsigned char>(file[at + payload.size() + 1]), 0x02) << "data record follows the header";
    // LZMA entry: compression record 3, then the raw stream.
    std::string packed;
    runtime::lzma::compress_buffer(text.data(), text.size(), packed);
    EXPECT_NE(file.find(bytes({0x01, 0x05, 0x03})), std::string::npos);
    EXPECT_NE(file.find(packed.substr(13, 40)), std::string::npos);
    EXPECT_EQ(file.find(packed.substr(0, 13)), std::string::npos);
    // Stored entry: records of 1048576, 1048576 and 524288 bytes.
    const std::size_t r = file.find(bytes({0x01, 0x05, 0x00}) + bytes({0xC0, 0x80, 0x00, 0x02}));
    ASSERT_NE(r, std::string::npos);
    EXPECT_EQ(file.substr(r + 7, 64), raw.substr(0, 64));
    const std::size_t second = r + 3 + 4 + 1048576;
    EXPECT_EQ(file.substr(second, 4), bytes({0xC0, 0x80, 0x00, 0x02}));
    const std::size_t third = second + 4 + 1048576;
    // A0 80 00 is 32 * 16384 = 524288, the remainder. The hash record comes once, after the last
    // piece, not after each one.
    EXPECT_EQ(file.substr(third, 4), bytes({0xA0, 0x80, 0x00, 0x02}));
    EXPECT_EQ(file.substr(third + 4 + 524288, 2), bytes({0x14, 0x03}));
    // Flags 0 entry: its header, then the end record.
    const std::string flags0 = bytes({0x00}) + size_number + "text";
    // The text has 41600 bytes, a three-byte number, so the payload is 1 + 3 + 4 = 8 bytes. The
    // slice starts 2 bytes earlier, at the record's length and type, and ends with the first byte
    // of the end record, which shows that no content was written in between.
    EXPECT_EQ(file.substr(file.size() - 106 - flags0.size() - 2, flags0.size() + 3),
              std::string(1, static_cast<char>(flags0.size())) + bytes({0x01}) + flags0 + bytes({0x54}));
}

// Only the recorded name is lowered. The source must still be opened as Dir/File.TXT, because on a
// case-sensitive file system the lowered path does not exist.
TEST_F(Archive, LowerCaseNamesKeepTheSourcePath)
{
    ASSERT_EQ(::mkdir("Dir", 0755), 0);
    write_file("Dir/File.TXT", "content");
    {
        ar_t ar(runtime::lstr_t("l.jox"));
        ASSERT_TRUE(ar.create());
        ar.add_file("Dir/File.TXT", 7, 9, 0, 1, true, false, false, nullptr);
    }
    const std::string file = read_file("l.jox");
    EXPECT_NE(file.find("dir/file.txt"), std::string::npos);
    EXPECT_EQ(file.find("Dir/File.TXT"), std::string::npos);
}

TEST_F(Archive, WriterErrorsAndMisuse)
{
    ar_t ar(runtime::lstr_t("e.jox"));
    // Adding before create() and creating twice are caller mistakes and raise the BUG exception. A
    // source file that cannot be read raises error_t with code 7, and a path that cannot be
    // created merely makes create() return false.
    EXPECT_THROW(ar.add_file("x", 1, 9, 0, 1, false, true, true, nullptr), exceptions_namespace::BUG_exception::shell);
    ASSERT_TRUE(ar.create());
    EXPECT_THROW(ar.create(), exceptions_namespace::BUG_exception::shell);
    try {
        ar.add_file("missing", 10, 9, 0, 1, false, true, true, nullptr);
        FAIL();
    } catch (const runtime::zlvar::error_t& e) {
        EXPECT_EQ(e.code(), 7u);
    }
    ar_t bad(runtime::lstr_t("no/such/dir/x.jox"));
    EXPECT_FALSE(bad.create());
    EXPECT_FALSE(bad.exists());
    EXPECT_TRUE(ar.exists());
    // The archive file's modification time in runtime ticks, to the nanosecond's tens.
    struct stat st {};
    ASSERT_EQ(::stat("e.jox", &st), 0);
    // Nanoseconds are divided by 10 with the remainder dropped, so 123456789 ns counts as 12345678
    // ticks. The seconds are shifted by unix_epoch_time, as ticks do not start at the Unix epoch.
    EXPECT_EQ(ar.mtime().ticks(),
              runtime::unix_epoch_time + st.st_mtim.tv_sec * runtime::ticks_per_second + st.st_mtim.tv_nsec / 10);
    EXPECT_EQ(runtime::to_unix_time(ar.mtime().ticks()), st.st_mtime);
    EXPECT_FALSE(ar_t::hash_name().empty());
}

} // namespace
