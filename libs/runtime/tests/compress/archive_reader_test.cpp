// Archive reader: enumeration, content delivery, verification, extraction,
// appending, signatures, and refusal of damaged archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compress_test_support.hpp"
#include "runtime/compress/archive.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using compress_test::bytes;
using compress_test::read_file;
using compress_test::run_shell;
using compress_test::write_file;
using runtime::zlvar::ar_t;
using runtime::zlvar::error_t;

// Returns the raw digest bytes, not hex text, so the result can be compared directly with the hash
// the reader hands over and spliced into hand-built records. finalize() has to run before
// raw_digest() is read.
std::string sha1(const std::string& data)
{
    runtime::hash::sha1_t d;
    d.update(data.data(), data.size());
    d.finalize();
    return std::string(reinterpret_cast<const char*>(d.raw_digest()), d.digest_length());
}

// One enumeration callback flattened into a value. Field order matters twice: collect() and the
// expected tables fill it by position, and the defaulted comparison covers each field.
struct entry_t {
    std::string name;
    std::uint32_t flags;
    // length is what the entry occupies in the archive, size is the unpacked size. For a back
    // reference to "abc" they are 1 and 3, because the stored payload is a single position byte.
    std::uint64_t length, size;
    std::string hash;
    // Offset of the record where the content starts; extract() takes it as its position argument.
    // A back reference reports the offset of the content it points to, so several entries may
    // share one value.
    std::uint64_t position;
    std::uint32_t mode;
    bool operator==(const entry_t&) const = default;
};

// Lets gtest print readable values when a comparison fails. The hash is binary, so its length is
// shown instead of its bytes, and the stream is put back to decimal after the flags.
std::ostream& operator<<(std::ostream& os, const entry_t& e)
{
    return os << "(" << e.name << ", " << std::hex << e.flags << std::dec << ", " << e.length << ", " << e.size << ", "
              << e.hash.size() << "B, " << e.position << ", " << e.mode << ")";
}

// The returned function keeps a reference to out, so the vector must outlive the read() call it is
// passed to. The hash is copied with its explicit length, since it may contain zero bytes.
ar_t::enum_func_t collect(std::vector<entry_t>& out)
{
    return [&out](const std::string& name, std::uint32_t flags, std::uint64_t length, std::uint64_t size,
                  const unsigned char* hash, std::uint64_t hash_length, std::uint64_t position, std::uint32_t mode) {
        out.push_back(
            {name, flags, length, size, std::string(reinterpret_cast<const char*>(hash), hash_length), position, mode});
    };
}

// Turns a thrown error_t into its message and code so that both can be checked with plain
// comparisons. Other exception types pass through and fail the test, and a call that does not
// throw gives "no error" with code 0.
template <class F> std::pair<std::string, std::uint32_t> error_of(F f)
{
    try {
        f();
    } catch (const error_t& e) {
        return {e.what(), e.code()};
    }
    return {"no error", 0};
}

class ArchiveReader : public compress_test::temp_dir_test {
protected:
    ArchiveReader() : temp_dir_test(true) {}
    void SetUp() override
    {
        // The base set-up comes first because the two source files are written under relative
        // names and should land in the test's own directory.
        temp_dir_test::SetUp();
        write_file("a", "abc");
        write_file("b", "abc");
    }
    // The two-entry archive: a (abc), then b with the same content.
    void make_pair_archive(const char* name = "p.jox")
    {
        ar_t ar{runtime::lstr_t(name)};
        ASSERT_TRUE(ar.create());
        ar.add_file("a", 3, 9, 0, 1, false, true, true, nullptr);
        ar.add_file("b", 3, 9, 0, 1, false, true, true, nullptr);
    }
};

TEST_F(ArchiveReader, EnumeratesTheTwoEntryArchive)
{
    make_pair_archive();
    ar_t ar(runtime::lstr_t("p.jox"));
    ASSERT_TRUE(ar.open(true));
    std::vector<entry_t> got;
    EXPECT_TRUE(ar.read(collect(got), false, nullptr, nullptr));
    // The file header takes 20 bytes and the header record of a another 5 (length, type, flags,
    // size, name), so its content starts at 20 + 5 = 25. Entry b points to the same 25; its flags
    // read 3 because the reader adds bit 2 to the stored 1 for a back reference.
    const std::vector<entry_t> want = {{"a", 1, 3, 3, sha1("abc"), 25, 0}, {"b", 3, 1, 3, sha1("abc"), 25, 0}};
    EXPECT_EQ(got, want);
}

// With neither enumeration nor verification requested, the back reference of b causes no second
// delivery. The append test below asks for both and receives the shared content once for each
// entry.
TEST_F(ArchiveReader, DataFunctionSeesSharedContentOnce)
{
    make_pair_archive();
    ar_t ar(runtime::lstr_t("p.jox"));
    ASSERT_TRUE(ar.open(true));
    std::vector<std::string> contents;
    EXPECT_TRUE(ar.read(
        nullptr, false, [&](const char* d, std::uint64_t n) { contents.emplace_back(d, n); }, nullptr));
    EXPECT_EQ(contents, std::vector<std::string>{"abc"});
}

TEST_F(ArchiveReader, VerifyChecksTheArchiveDigest)
{
    make_pair_archive();
    {
        ar_t ar(runtime::lstr_t("p.jox"));
        ASSERT_TRUE(ar.open(true));
        std::vector<entry_t> got;
        EXPECT_TRUE(ar.read(collect(got), true, nullptr, nullptr));
    }
    std::string file = read_file("p.jox");
    // The end part is 106 bytes: length and type (2), digest (20), signature (64), trailer (20).
    // Adding 2 skips the length and type bytes.
    file[file.size() - 106 + 2] ^= 1; // first digest byte of the end record
    write_file("p.jox", file);
    {
        ar_t ar(runtime::lstr_t("p.jox"));
        ASSERT_TRUE(ar.open(true));
        // A digest mismatch is reported by the return value of read(), not by an exception, and
        // open() does not notice it. The block after this one shows that the same file still reads
        // successfully when verification is off.
        EXPECT_FALSE(ar.read(nullptr, true, nullptr, nullptr));
    }
    {
        ar_t ar(runtime::lstr_t("p.jox"));
        ASSERT_TRUE(ar.open(true));
        EXPECT_TRUE(ar.read(nullptr, false, nullptr, nullptr));
    }
}

TEST_F(ArchiveReader, SignatureAreaIsDeliveredAndWritten)
{
    make_pair_archive();
    const std::string before = read_file("p.jox");
    {
        ar_t ar(runtime::lstr_t("p.jox"));
        // Opened with false because the signature is written into the existing file; the tests
        // that only read pass true.
        ASSERT_TRUE(ar.open(false));
        const std::string short_sig(63, 'S');
        // The length is checked before anything is written: the comparisons further down find no
        // change outside the signature area, and a correct signature can still be written through
        // the same object.
        const auto e = error_of([&] { ar.write_signature(short_sig.data(), short_sig.size()); });
        EXPECT_EQ(e.first, "invalid signature length 63, must be 64");
        EXPECT_EQ(e.second, 12u);
        const std::string sig(64, 'S');
        ar.write_signature(sig.data(), sig.size());
    }
    const std::string after = read_file("p.jox");
    ASSERT_EQ(after.size(), before.size());
    // The last 84 bytes are the 64-byte signature and the 20-byte trailer. Everything before them,
    // the digest included, must be untouched, so signing neither resizes the archive nor
    // invalidates its digest.
    EXPECT_EQ(after.substr(0, after.size() - 84), before.substr(0, before.size() - 84));
    EXPECT_EQ(after.substr(after.size() - 84, 64), std::string(64, 'S'));
    EXPECT_EQ(after.substr(after.size() - 20), before.substr(before.size() - 20));
    ar_t ar(runtime::lstr_t("p.jox"));
    ASSERT_TRUE(ar.open(true));
    std::string seen;
    EXPECT_TRUE(ar.read(nullptr, true, nullptr, [&](const unsigned char* s, std::uint64_t n) {
        seen.assign(reinterpret_cast<const char*>(s), n);
    }));
    EXPECT_EQ(seen, std::string(64, 'S'));
}

TEST_F(ArchiveReader, ExtractsEveryStorageMode)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "entry line " + std::to_string(i % 37) + "\n";
    write_file("text", text);
    std::string noise(300000, '\0');
    std::mt19937 rng(2);
    for (auto& c : noise)
        c = static_cast<char>(rng());
    write_file("noise", noise);
    {
        // The second argument turns duplicate detection off. Without it the second copy of text
        // would become a back reference and Brotli would not be exercised.
        ar_t ar(runtime::lstr_t("m.jox"), true);
        ASSERT_TRUE(ar.create());
        ar.add_file("text", text.size(), 9, 0, 1, false, true, true, nullptr);   // LZMA
        ar.add_file("text", text.size(), 9, 1, 1, false, true, true, nullptr);   // Brotli
        // Compression is allowed for this entry too, but random bytes do not shrink, so the writer
        // falls back to storing them.
        ar.add_file("noise", noise.size(), 9, 0, 1, false, true, true, nullptr); // stored
        ar.add_file("empty/", 0, 9, 0, 0x20, false, true, true, nullptr);
    }
    ar_t ar(runtime::lstr_t("m.jox"));
    ASSERT_TRUE(ar.open(true));
    std::vector<entry_t> got;
    std::vector<std::string> contents;
    ASSERT_TRUE(ar.read(
        collect(got), true, [&](const char* d, std::uint64_t n) { contents.emplace_back(d, n); }, nullptr));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].mode, 3u);
    EXPECT_EQ(got[1].mode, 2u);
    EXPECT_EQ(got[2].mode, 0u);
    // An entry without content has no hash, position or compression record. The reader reports 20
    // zero bytes, position 0 and mode 2, the mode that applies when no compression record is
    // present.
    EXPECT_EQ(got[3], (entry_t{"empty/", 0x20, 0, 0, std::string(20, '\0'), 0, 2}));
    // Three deliveries for four entries: each content arrives in one call, and the empty entry
    // produces none.
    EXPECT_EQ(contents, (std::vector<std::string>{text, text, noise}));
    for (int i = 0; i < 3; ++i) {
        std::string out(got[i].size, '\0');
        std::string hash;
        // The enumerated size and position are all that extract() needs, so entries can be
        // unpacked individually after the full read. The returned hash must equal the enumerated
        // one.
        ar.extract(out.data(), got[i].size, got[i].position, &hash);
        EXPECT_EQ(out, i == 2 ? noise : text);
        EXPECT_EQ(hash, got[i].hash);
    }
    ar.extract(nullptr, 0, 12345, nullptr); // nothing to read
}

TEST_F(ArchiveReader, DamagedContentIsFlaggedAndNotExtracted)
{
    write_file("c", "stored content that stays as it is");
    {
        ar_t ar(runtime::lstr_t("d.jox"));
        ASSERT_TRUE(ar.create());
        // Both compression switches are off, so the 34 bytes appear literally in the file and can
        // be found and altered below.
        ar.add_file("c", 34, 9, 0, 1, false, false, false, nullptr);
    }
    std::string file = read_file("d.jox");
    const std::size_t at = file.find("stays");
    ASSERT_NE(at, std::string::npos);
    file[at] = 'S';
    write_file("d.jox", file);
    ar_t ar(runtime::lstr_t("d.jox"));
    ASSERT_TRUE(ar.open(true));
    std::vector<entry_t> got;
    EXPECT_TRUE(ar.read(
        collect(got), false, [](const char*, std::uint64_t) {}, nullptr));
    ASSERT_EQ(got.size(), 1u);
    // Bit 0x80000000 is set by the reader on top of the stored flags 1 when the content does not
    // match its hash. Enumeration continues and read() still returns true, so callers have to look
    // at the flag; extract() throws instead.
    EXPECT_EQ(got[0].flags, 0x80000001u);
    std::string out(34, '\0');
    const auto e = error_of([&] { ar.extract(out.data(), 34, got[0].position, nullptr); });
    EXPECT_EQ(e.first, ar.path() + ": file hash mismatch");
    EXPECT_EQ(e.second, 7u);
}

TEST_F(ArchiveReader, OpenRefusesBrokenEnds)
{
    make_pair_archive();
    const std::string good = read_file("p.jox");
    struct {
        const char* what;
        std::string file;
        std::string error; // empty: open answers false
    } cases[] = {
        {"short", good.substr(0, 20) + std::string(85, '\0'), ""},
        {"header only", good.substr(0, 20), ""},
        {"wrong header", "JOX4" + good.substr(4), ": invalid structure"},
        {"end length",
         [&] {
             std::string f = good;
             // The three end cases each damage a fresh copy of the good file at a different place:
             // the length byte at size - 106 (0x54 expected), the type byte at size - 105 (0
             // expected), and the last trailer byte. The error number tells which check failed.
             f[f.size() - 106] = 0x55;
             return f;
         }(),
         ": invalid structure, error 1"},
        {"end type",
         [&] {
             std::string f = good;
             f[f.size() - 105] = 0x01;
             return f;
         }(),
         ": invalid structure, error 2"},
        {"trailer",
         [&] {
             std::string f = good;
             f.back() = 'X';
             return f;
         }(),
         ": invalid structure, error 3"},
    };
    for (const auto& c : cases) {
        write_file("x.jox", c.file);
        ar_t ar(runtime::lstr_t("x.jox"));
        if (c.error.empty()) {
            EXPECT_FALSE(ar.open(true)) << c.what;
        } else {
            const auto e = error_of([&] { ar.open(true); });
            EXPECT_EQ(e.first, ar.path() + c.error) << c.what;
            EXPECT_EQ(e.second, 1u) << c.what;
        }
    }
    ar_t missing(runtime::lstr_t("missing.jox"));
    EXPECT_FALSE(missing.open(true));
}

TEST_F(ArchiveReader, ReadRefusesDamagedRecords)
{
    make_pair_archive();
    const std::string good = read_file("p.jox");
    const std::string tail = good.substr(good.size() - 106);
    const std::string head = good.substr(0, 20);
    // A complete hash record: length 0x14 (20), type 3, then the digest.
    const std::string hash_record = bytes({0x14, 0x03}) + sha1("abc");
    struct {
        const char* what;
        std::string records;
        std::string error;
    } cases[] = {
        {"header after header", bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x03, 0x01, 0x01, 0x03, 'b'}),
         ": unexpected record 'header' (type=1)"},
        {"data before header", bytes({0x03, 0x02, 'a', 'b', 'c'}), ": unexpected record 'data' (type=2)"},
        {"unknown type", bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x01, 0x09, 0x00}),
         ": unexpected record 'unknown' (type=9)"},
        {"backref after compression", bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x01, 0x05, 0x00, 0x01, 0x04, 0x19}),
         ": unexpected record 'backref' (type=4)"},
        {"length beyond the file", bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x02}),
         ": read error: premature end-of-file"},
        {"too long number", bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         ": read error: too long number"},
        {"backref outside the file", bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x03, 0x04, 0x83, 0xFF, 0x7F}),
         ": read error: premature end-of-file"},
    };
    for (const auto& c : cases) {
        // The tail is taken over unchanged, so its digest no longer fits the records. That does
        // not disturb these cases: open() accepts the intact ends, and read() runs without
        // verification.
        write_file("r.jox", head + c.records + tail);
        ar_t ar(runtime::lstr_t("r.jox"));
        ASSERT_TRUE(ar.open(true)) << c.what;
        std::vector<entry_t> got;
        const auto e = error_of([&] {
            ar.read(
                collect(got), false, [](const char*, std::uint64_t) {}, nullptr);
        });
        EXPECT_EQ(e.first, ar.path() + c.error) << c.what;
        EXPECT_EQ(e.second, 7u) << c.what;
    }

    // An LZMA entry whose header claims far more than its stream can hold.
    write_file("r.jox",
               head +
                   bytes({0x09, 0x01, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x01, 0x05, 0x03, 0x03, 0x02,
                          0x00, 0x00, 0x00}) +
                   hash_record + tail);
    {
        ar_t ar(runtime::lstr_t("r.jox"));
        ASSERT_TRUE(ar.open(true));
        const auto e = error_of([&] {
            ar.read(
                nullptr, false, [](const char*, std::uint64_t) {}, nullptr);
        });
        // Only the beginning of the message is compared, as the rest depends on the decoder. The
        // claimed size is 2^46 - 1 bytes; a failed allocation of that much would not be an error_t
        // and would escape error_of().
        EXPECT_EQ(e.first.rfind(ar.path() + ": LZMA error: ", 0), 0u) << e.first;
        EXPECT_EQ(e.second, 7u);
    }
    // A Brotli entry with a huge size: decoded into what the stream holds and flagged.
    write_file(
        "r.jox",
        head + bytes({0x09, 0x01, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x03, 0x02, 0x0B, 0x01, 0x80}) +
            hash_record + tail);
    {
        ar_t ar(runtime::lstr_t("r.jox"));
        ASSERT_TRUE(ar.open(true));
        std::vector<entry_t> got;
        EXPECT_TRUE(ar.read(
            collect(got), false, [](const char*, std::uint64_t) {}, nullptr));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].flags, 0x80000001u);
    }
    // An unknown storage mode with content wanted.
    write_file("r.jox",
               head + bytes({0x03, 0x01, 0x01, 0x03, 'a', 0x01, 0x05, 0x07, 0x03, 0x02, 'a', 'b', 'c'}) + hash_record +
                   tail);
    {
        ar_t ar(runtime::lstr_t("r.jox"));
        ASSERT_TRUE(ar.open(true));
        EXPECT_THROW(ar.read(
                         nullptr, false, [](const char*, std::uint64_t) {}, nullptr),
                     exceptions_namespace::zlvar_exception::shell);
    }
}

TEST_F(ArchiveReader, DotPartsAreStrippedFromNames)
{
    ASSERT_EQ(::mkdir("etc", 0755), 0);
    ASSERT_EQ(::mkdir("w", 0755), 0);
    write_file("etc/x", "x");
    // The working directory moves into w, so ../etc/x is a valid source path while the archive
    // itself is created in w. The file is opened by the full path, and only the recorded name
    // loses the leading dots.
    ASSERT_EQ(::chdir("w"), 0);
    {
        ar_t ar(runtime::lstr_t("n.jox"));
        ASSERT_TRUE(ar.create());
        ar.add_file("../etc/x", 1, 9, 0, 1, false, false, false, nullptr);
    }
    ar_t ar(runtime::lstr_t("n.jox"));
    ASSERT_TRUE(ar.open(true));
    std::vector<entry_t> got;
    EXPECT_TRUE(ar.read(collect(got), false, nullptr, nullptr));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "etc/x");
}

TEST_F(ArchiveReader, AppendKeepsDigestAndFindsOldContent)
{
    make_pair_archive();
    write_file("c", "another content");
    write_file("d", "abc");
    int storage = -1;
    {
        ar_t ar(runtime::lstr_t("p.jox"));
        ASSERT_TRUE(ar.open(false));
        // Has to come between open() and the first add_file(): it moves to the place where new
        // entries go.
        ar.find_eof();
        ar.add_file("c", 15, 9, 0, 1, false, true, true, nullptr);
        EXPECT_EQ(ar.add_file("d", 3, 9, 0, 1, false, true, true, &storage), 0);
        EXPECT_EQ(storage, 1); // the content of a, stored in the first session
    }
    ar_t ar(runtime::lstr_t("p.jox"));
    ASSERT_TRUE(ar.open(true));
    std::vector<entry_t> got;
    std::vector<std::string> contents;
    EXPECT_TRUE(ar.read(
        collect(got), true, [&](const char* d, std::uint64_t n) { contents.emplace_back(d, n); }, nullptr));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].name, "c");
    // Position 25 is the content of a again, so duplicate detection also covers entries written
    // before this session. Reading with verification succeeds, which means the new digest includes
    // the headers of both sessions.
    EXPECT_EQ(got[3], (entry_t{"d", 3, 1, 3, sha1("abc"), 25, 0}));
    EXPECT_EQ(contents, (std::vector<std::string>{"abc", "abc", "another content", "abc"}));
}

} // namespace
