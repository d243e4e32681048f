// LZMA buffer form: layout, round trips, interoperability with xz, and
// refusal of damaged or lying input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <test_support/tools.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "compress_test_support.hpp"
#include "runtime/compress/lzma.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using compress_test::read_file;
using compress_test::run_shell;
using compress_test::write_file;
using LzmaFiles = compress_test::temp_dir_test;
using compress_shell = exceptions_namespace::compress_exception::shell;

// The same n and seed give the same bytes, and with one seed a shorter sample is the beginning of
// a longer one; tests that must tell two contents apart use different seeds. The noise can be any
// byte, zero included, so the content has to be handled with its length and never as a C string.
std::string sample(std::size_t n, unsigned seed = 1)
{
    // Text-like content: words from a small vocabulary plus some noise.
    static const char* words[] = {"station ", "agent ", "update ", "scan ", "record ", "inventory ", "\n", "0x1F "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 8];
        if (rng() % 7 == 0)
            s.push_back(static_cast<char>(rng()));
    }
    s.resize(n);
    return s;
}

// Runs f and gives back the text of the compress exception it raised, or "no error". Other
// exception types are not caught and fail the test, so a comparison with this result also checks
// the type.
template <class F> std::string error_of(F f)
{
    try {
        f();
    } catch (const compress_shell& e) {
        return e.what();
    }
    return "no error";
}

TEST(Lzma, HeaderLayoutAndRoundTrip)
{
    // The sizes cover empty input, a single byte, both sides of 4096, and one a little over a
    // mebibyte.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(200), std::size_t(4095), std::size_t(4096),
                          std::size_t(100000), std::size_t((1u << 20) + 12345)}) {
        const std::string content = sample(n, static_cast<unsigned>(n));
        std::string packed;
        const std::size_t total = runtime::lzma::compress_buffer(content.data(), content.size(), packed);
        ASSERT_EQ(total, packed.size());
        // The header is 13 bytes: one of properties, four of dictionary size and eight of content
        // size. It is there even for empty content.
        ASSERT_GE(packed.size(), 13u);
        // The first byte packs three settings as (pb * 5 + lp) * 9 + lc, so 0x5D, or 93, stands
        // for pb 2, lp 0 and lc 3. The next four give the dictionary size with the low byte first,
        // 0x01000000 or 16 MiB. The literal needs its length, as it would otherwise end at the
        // first zero.
        EXPECT_EQ(packed.substr(0, 5), std::string("\x5D\x00\x00\x00\x01", 5)) << n;
        EXPECT_EQ(runtime::lzma::decompressed_size(packed.data(), packed.size()), n);
        // Text already in the output must survive: decompression appends and does not replace.
        std::string back = "keep";
        EXPECT_EQ(runtime::lzma::decompress_buffer(packed.data(), packed.size(), back), 0);
        EXPECT_EQ(back, "keep" + content) << n;
    }
}

TEST(Lzma, SizeFieldIsLittleEndian)
{
    std::string packed;
    // 258 bytes, or 0x0102, has two different low bytes, so a swapped order would show: 02 must
    // come first and 01 second.
    const std::string content(0x0102, 'a');
    runtime::lzma::compress_buffer(content.data(), content.size(), packed);
    EXPECT_EQ(packed.substr(5, 8), std::string("\x02\x01\x00\x00\x00\x00\x00\x00", 8));
}

TEST(Lzma, ShortBufferIsRefused)
{
    // One byte less than the 13-byte header. Both entry points refuse it with the same text, which
    // carries the actual length.
    const std::string twelve(12, '\0');
    EXPECT_EQ(error_of([&] { runtime::lzma::decompressed_size(twelve.data(), twelve.size()); }),
              "unable to get decompressed data size, not enough data for header (12)");
    std::string out;
    EXPECT_EQ(error_of([&] { runtime::lzma::decompress_buffer(twelve.data(), twelve.size(), out); }),
              "unable to get decompressed data size, not enough data for header (12)");
}

TEST(Lzma, AppendsAfterExistingContentAndKeepsProperties)
{
    std::string out = "x";
    const std::string a = "first content", b = sample(5000);
    const std::size_t total = runtime::lzma::compress_buffer(a.data(), a.size(), out);
    EXPECT_EQ(out[0], 'x');
    // The returned value is the length of the whole string, including the "x" that was there
    // before, not just of the part added.
    EXPECT_EQ(total, out.size());
    std::string other;
    runtime::lzma::compress_buffer(b.data(), b.size(), other);
    // The packed data starts at offset 1, behind the "x". Its five property bytes equal those of a
    // much larger input, so they do not depend on the content size.
    EXPECT_EQ(out.substr(1, 5), other.substr(0, 5));
}

TEST(Lzma, InPlaceFormsAndLeadingZeroByte)
{
    std::string data = sample(777);
    const std::string original = data;
    runtime::lzma::compress(data);
    // This copy has to be made before the next line unpacks data in place. The packed form starts
    // with 0x5D here, so a zero in front of it is an extra byte that decompress must skip.
    std::string with_zero = std::string(1, '\0') + data;
    runtime::lzma::decompress(data);
    EXPECT_EQ(data, original);
    runtime::lzma::decompress(with_zero);
    EXPECT_EQ(with_zero, original);
}

TEST(Lzma, EmptyContent)
{
    std::string packed;
    // Length 0 is valid input: the result is a header with size 0, which unpacks to an empty
    // string instead of an error.
    runtime::lzma::compress_buffer("", 0, packed);
    EXPECT_EQ(runtime::lzma::decompressed_size(packed.data(), packed.size()), 0u);
    std::string out;
    runtime::lzma::decompress_buffer(packed.data(), packed.size(), out);
    EXPECT_TRUE(out.empty());
}

TEST(Lzma, LyingSizesAndDamageAreRefused)
{
    const std::string content = sample(10000);
    std::string packed;
    runtime::lzma::compress_buffer(content.data(), content.size(), packed);

    // An all-FF size ("unknown") and a huge size: refused before allocating.
    for (std::uint64_t lie : {~0ull, 1ull << 40}) {
        std::string bad = packed;
        // Writes the false size over the header's size field, low byte first. For 1 << 40 only the
        // byte with i = 5 is set, to 1, since the shift is then 40 bits.
        for (int i = 0; i < 8; ++i)
            bad[5 + i] = static_cast<char>((lie >> (8 * i)) & 0xFF);
        std::string out;
        const std::string e = error_of([&] { runtime::lzma::decompress_buffer(bad.data(), bad.size(), out); });
        EXPECT_NE(e.find("is beyond what"), std::string::npos) << e;
        // The refusal comes before anything is added to the output.
        EXPECT_TRUE(out.empty());
    }
    // A size a little larger than the content: the stream ends first.
    {
        std::string bad = packed;
        // The size 10000 is 0x2710, so its low byte goes from 0x10 to 0x11 without a carry and the
        // header claims 10001 bytes.
        bad[5] = static_cast<char>(static_cast<unsigned char>(bad[5]) + 1);
        std::string out;
        EXPECT_NE(error_of([&] { runtime::lzma::decompress_buffer(bad.data(), bad.size(), out); }), "no error");
    }
    // A stream cut short.
    {
        std::string out;
        // The header is whole and still promises 10000 bytes, but half of the input is gone. The
        // call must fail and not return the part it could decode.
        EXPECT_NE(error_of([&] { runtime::lzma::decompress_buffer(packed.data(), packed.size() / 2, out); }),
                  "no error");
    }
    // Properties out of range.
    {
        std::string bad = packed;
        // With pb and lp up to 4 and lc up to 8, the largest valid value is (4 * 5 + 4) * 9 + 8 =
        // 224. 0xE1 is 225, the first one out of range.
        bad[0] = static_cast<char>(0xE1);
        std::string out;
        EXPECT_EQ(error_of([&] { runtime::lzma::decompress_buffer(bad.data(), bad.size(), out); }),
                  "unable to set LZMA decompression properties");
    }
    // Garbage instead of a stream.
    {
        // The header stays valid, so the size and property checks pass and the decoder itself has
        // to notice. A valid LZMA stream starts with a zero byte, which 0xAA is not.
        std::string bad = packed.substr(0, 13) + std::string(packed.size() - 13, '\xAA');
        std::string out;
        EXPECT_NE(error_of([&] { runtime::lzma::decompress_buffer(bad.data(), bad.size(), out); }), "no error");
    }
}

TEST(Lzma, WrapperTextsChainTheCause)
{
    // Twenty bytes are enough for a header, so this is not the case of a short buffer. Read as a
    // size, eight bytes of 01 give a number far beyond what the input could hold.
    std::string junk(20, '\x01');
    try {
        runtime::lzma::decompress(junk);
        FAIL();
    } catch (const compress_shell& e) {
        EXPECT_EQ(std::string(e.what()).rfind("unable to decompress data because of ", 0), 0u) << e.what();
        // The original exception must stay attached as the cause, besides being quoted in the
        // text.
        EXPECT_TRUE(e.held()->cause() != nullptr);
    }
}

TEST_F(LzmaFiles, OurOutputDecodesWithXz)
{
    const std::string content = sample(300000);
    std::string packed;
    runtime::lzma::compress_buffer(content.data(), content.size(), packed);
    write_file(path("a.lzma"), packed);
    // The format has to be named because this is the older .lzma layout and not the .xz container.
    // The test passes only if another decoder accepts our header and our stream.
    EXPECT_EQ(run_shell("xz --format=lzma -dc '" + path("a.lzma") + "'"), content);
    // The small-record case too (dictionary sized to the input).
    std::string small_packed;
    const std::string small = sample(200);
    runtime::lzma::compress_buffer(small.data(), small.size(), small_packed);
    write_file(path("b.lzma"), small_packed);
    EXPECT_EQ(run_shell("xz --format=lzma -dc '" + path("b.lzma") + "'"), small);
}

TEST_F(LzmaFiles, XzOutputDecodesWithOurs)
{
    const std::string content = sample(250000, 7);
    write_file(path("plain"), content);
    // The levels differ in the dictionary size they write into the header, so the decoder has to
    // take it from there and cannot rely on the value our own compressor uses.
    for (const char* level : {"-0", "-6", "-9"}) {
        std::string packed = run_shell(std::string("xz --format=lzma ") + level + " -c '" + path("plain") + "'");
        // Stops the test if xz gave no usable output; the substr and the writes to the size field
        // below need at least the header.
        ASSERT_GT(packed.size(), 13u);
        // xz writes "unknown" (all FF) as the size and ends with a marker.
        EXPECT_EQ(packed.substr(5, 8), std::string(8, '\xFF'));
        std::string out;
        EXPECT_NE(error_of([&] { runtime::lzma::decompress_buffer(packed.data(), packed.size(), out); }), "no error");
        // Puts the real size in place of the unknown one: 250000 is 0x3D090, so the field becomes
        // 90 D0 03 and five zeros. The end marker is still in the stream and must not disturb the
        // decoding.
        for (int i = 0; i < 8; ++i)
            packed[5 + i] = static_cast<char>((content.size() >> (8 * i)) & 0xFF);
        // decompress_buffer appends, so anything left from the refused attempt would end up in
        // front of the content.
        out.clear();
        runtime::lzma::decompress_buffer(packed.data(), packed.size(), out);
        EXPECT_EQ(out, content) << level;
    }
}

TEST_F(LzmaFiles, FileRoundTripWithDigestAndSize)
{
    const std::string content = sample(200000, 3);
    write_file(path("src"), content);
    runtime::lzma::compress_file(path("src").c_str(), path("src.lzma").c_str());
    EXPECT_EQ(run_shell("xz --format=lzma -dc '" + path("src.lzma") + "'"), content);
    std::string md5;
    std::uint64_t size = 0;
    runtime::lzma::decompress_file(path("src.lzma").c_str(), path("out").c_str(), &md5, &size, 0644);
    EXPECT_EQ(read_file(path("out")), content);
    EXPECT_EQ(size, content.size());
    // md5sum prints the digest, two spaces, the path and a line end. The digest therefore has to
    // be that of the unpacked content, as lowercase hex.
    EXPECT_EQ(md5 + "  " + path("out") + "\n", run_shell("md5sum '" + path("out") + "'"));
    struct stat st;
    ASSERT_EQ(::stat(path("out").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be those passed to
    // the call.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    std::string s;
    runtime::lzma::decompress_file_to_string(path("src.lzma").c_str(), s);
    EXPECT_EQ(s, content);

    // Packs straight from memory and only the first 1000 bytes, so the length given must be
    // respected although the buffer goes on.
    runtime::lzma::compress_to_file(content.data(), 1000, path("c.lzma").c_str());
    EXPECT_EQ(run_shell("xz --format=lzma -dc '" + path("c.lzma") + "'"), content.substr(0, 1000));
}

// The content handed over piece by piece; what the receiver raises ends the decoding, wrapped.
TEST_F(LzmaFiles, FileIntoAReceiver)
{
    const std::string content = sample(300000, 5);
    write_file(path("src"), content);
    runtime::lzma::compress_file(path("src").c_str(), path("src.lzma").c_str());
    std::string got;
    std::string md5;
    std::uint64_t size = 0;
    runtime::lzma::decompress_file(
        path("src.lzma").c_str(),
        [&](const std::uint8_t* data, std::size_t count) { got.append(reinterpret_cast<const char*>(data), count); },
        &md5, &size);
    EXPECT_EQ(got, content);
    // The size is the total over all pieces, not that of the last one.
    EXPECT_EQ(size, content.size());
    write_file(path("plain"), content);
    EXPECT_EQ(md5 + "  " + path("plain") + "\n", run_shell("md5sum '" + path("plain") + "'"));

    std::size_t pieces = 0;
    const std::string error = error_of([&] {
        runtime::lzma::decompress_file(
            path("src.lzma").c_str(),
            [&](const std::uint8_t*, std::size_t) {
                // Stops at the second piece, so the content must come in at least two. The count
                // staying at 2 shows that the receiver is not called again after it raised.
                if (++pieces == 2)
                    throw std::runtime_error("receiver stopped");
            },
            nullptr, nullptr);
    });
    EXPECT_EQ(pieces, 2u);
    // The receiver raised a plain runtime_error, which error_of does not catch. Getting a text at
    // all means that it was turned into a compress exception, with its own text as the reason.
    EXPECT_NE(error.find("because of receiver stopped"), std::string::npos) << error;
}

// The descriptor form reads the file the descriptor is open on, from its start whatever its offset,
// and not whatever lies at the path by then; a descriptor of anything but a regular file, or a
// file cut short, fails as the path form does. The files come from xz.
TEST_F(LzmaFiles, DescriptorIsReadFromItsStartNotThePath)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    const std::string first = sample(200000, 8);
    const std::string second = sample(5000, 9);
    // xz leaves the content size unknown and ends the stream with a marker: the size is written in.
    const auto pack = [&](const std::string& content, const std::string& name) {
        write_file(path("plain"), content);
        std::string packed = run_shell("xz --format=lzma -c '" + path("plain") + "'");
        for (int i = 0; i < 8; ++i)
            packed[5 + i] = static_cast<char>((content.size() >> (8 * i)) & 0xFF);
        write_file(path(name), packed);
        return packed;
    };
    const std::string packed = pack(first, "a.lzma");
    pack(second, "b.lzma");
    write_file(path("cut.lzma"), packed.substr(0, packed.size() / 2));

    const int fd = ::open(path("a.lzma").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Moves the offset to the end, where a plain read would find nothing; decoding can succeed
    // only if it starts from the beginning of the file.
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(packed.size()));
    // The path now leads to the second content, while the open descriptor still refers to the
    // first file. The two differ in length and bytes, so a decoder that opened the path would be
    // found out.
    ASSERT_EQ(::rename(path("b.lzma").c_str(), path("a.lzma").c_str()), 0);
    std::string got;
    std::string md5;
    std::uint64_t size = 0;
    const auto into = [&](const std::uint8_t* data, std::size_t count) {
        got.append(reinterpret_cast<const char*>(data), count);
    };
    // The name is there for messages only: the cases below pass "named", which is no file, and
    // find it in the error text.
    runtime::lzma::decompress_fd(fd, "a.lzma", into, &md5, &size);
    EXPECT_EQ(got, first);
    EXPECT_EQ(size, first.size());
    write_file(path("first"), first);
    EXPECT_EQ(md5 + "  " + path("first") + "\n", run_shell("md5sum '" + path("first") + "'"));
    // The descriptor stays open, at its offset, for its owner.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(packed.size()));
    ::close(fd);

    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // Each case gives its open flags and the reason expected in the text. The FIFO is opened for
    // reading and writing because opening it only for reading would wait for a writer; the
    // directory can be opened only for reading.
    const struct {
        const char* name;
        std::string path;
        int flags;
        const char* failure;
    } cases[] = {
        {"cut short", path("cut.lzma"), O_RDONLY, "because of no more data to feed stream"},
        {"a FIFO", path("fifo"), O_RDWR | O_NONBLOCK, "because of file open error"},
        {"a directory", dir_, O_RDONLY | O_DIRECTORY, "because of file open error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int other = ::open(c.path.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(other, 0);
        const std::string error =
            error_of([&] { runtime::lzma::decompress_fd(other, "named", into, nullptr, nullptr); });
        ::close(other);
        // The text must name the file as the caller did, whatever the descriptor really refers to.
        EXPECT_EQ(error.rfind("unable to decompress file \"named\" because of ", 0), 0u) << error;
        EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    }
}

TEST_F(LzmaFiles, FileErrors)
{
    const std::string content = sample(100000, 4);
    std::string packed;
    runtime::lzma::compress_buffer(content.data(), content.size(), packed);

    // A header with no stream behind it counts as a corrupt file and not as one cut short, and so
    // has its own text.
    write_file(path("thirteen"), packed.substr(0, 13));
    const std::string p13 = path("thirteen");
    // The sentence with the path appears twice because the inner failure already names the file
    // and the outer call wraps it once more in the same words.
    EXPECT_EQ(error_of([&] { runtime::lzma::decompress_file(p13.c_str(), path("o").c_str(), nullptr, nullptr, 0600); }),
              "unable to decompress file \"" + p13 + "\" because of unable to decompress file \"" + p13 +
                  "\" because of file corrupt");

    // The header still promises 100000 bytes, so the decoder asks for more input when the file has
    // ended.
    write_file(path("cut"), packed.substr(0, packed.size() - 40));
    const std::string pc = path("cut");
    EXPECT_NE(error_of([&] {
                  runtime::lzma::decompress_file(pc.c_str(), path("o").c_str(), nullptr, nullptr, 0600);
              }).find("because of no more data to feed stream"),
              std::string::npos);

    // Decoding ends once the promised size is reached, and bytes after the stream do not matter.
    write_file(path("tail"), packed + "trailing bytes");
    std::string s;
    runtime::lzma::decompress_file_to_string(path("tail").c_str(), s);
    EXPECT_EQ(s, content);

    const std::string missing = path("missing");
    EXPECT_NE(error_of([&] { runtime::lzma::decompress_file_to_string(missing.c_str(), s); }).find("file open error"),
              std::string::npos);

    std::string lie = packed;
    // The unknown size is refused for files just as it is for buffers.
    for (int i = 0; i < 8; ++i)
        lie[5 + i] = '\xFF';
    write_file(path("lie"), lie);
    const std::string pl = path("lie");
    EXPECT_NE(error_of([&] {
                  runtime::lzma::decompress_file(pl.c_str(), path("o2").c_str(), nullptr, nullptr, 0600);
              }).find("is beyond what"),
              std::string::npos);

    // A directory can be opened for reading, so it needs a reason of its own and is not reported
    // as a failed open.
    EXPECT_EQ(error_of([&] { runtime::lzma::compress_file(dir_.c_str(), path("x").c_str()); }),
              "unable to compress file \"" + dir_ + "\" because of unable to compress file \"" + dir_ +
                  "\" because of its a directory");
    // A missing source is "file not exists" when compressing, while decompressing it above gives
    // "file open error".
    EXPECT_EQ(error_of([&] { runtime::lzma::compress_file(missing.c_str(), path("x").c_str()); }),
              "unable to compress file \"" + missing + "\" because of unable to compress file \"" + missing +
                  "\" because of file not exists");
}

} // namespace
