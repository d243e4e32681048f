// zlib stream wrapper: result checks and their texts, the whole-buffer
// inflater, and raw zlib streams against Python's zlib.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "compress_test_support.hpp"
#include "runtime/compress/zlib.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

// The number in line i is i * 7919 % 1000, so the lines run 0, 919, 838 and so on and repeat only
// after 1000 of them. The text is the same on each run, and the resize cuts it to exactly n bytes.
std::string sample(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the zlib test\n";
    s.resize(n);
    return s;
}

// Deflates through the wrapper's own stream.
std::string deflate_all(const std::string& content)
{
    runtime::z_stream_t s;
    s.init(true);
    // deflateBound needs an initialised stream, so init comes first. The buffer holds the worst
    // case, which lets a single call with Z_FINISH do all the work.
    std::string out(deflateBound(&s, content.size()) + 64, '\0');
    // zlib's input pointer is not const by default, but deflate only reads through it.
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    // The counters are of zlib's 32-bit type; the largest sample here, 1 << 20 bytes, fits easily.
    s.avail_in = static_cast<uInt>(content.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(s.deflate(Z_FINISH), Z_STREAM_END);
    // avail_out is the space left unused, so taking it off leaves the real length of the stream.
    out.resize(out.size() - s.avail_out);
    s.end();
    return out;
}

// The exception type is named by the caller and only F is deduced. Just that type is caught, so
// each comparison checks the type as well as the text.
template <class Shell, class F> std::string error_of(F f)
{
    try {
        f();
    } catch (const Shell& e) {
        return e.what();
    }
    return "no error";
}

TEST(ZStream, CheckTexts)
{
    using runtime::z_stream_t;
    // The position in the texts is the fourth argument minus the fifth: 10 and 10 give #0, 5 and 2
    // give #3. When the fifth is larger, as with 0 and 1, no position is printed, and a null
    // message is left out too.
    EXPECT_NO_THROW(z_stream_t::check(Z_OK, "inflate", "x", 10, 10));
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [] { z_stream_t::check(Z_DATA_ERROR, "inflate", "incorrect header check", 10, 10); }),
              "inflate data stream error (incorrect header check, position #0)");
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [] { z_stream_t::check(Z_DATA_ERROR, "inflate", nullptr, 0, 1); }),
              "inflate data stream error");
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [] { z_stream_t::check(Z_STREAM_ERROR, "deflate", nullptr, 5, 2); }),
              "deflate stream state is inconsistent (position #3)");
    EXPECT_EQ(error_of<exceptions_namespace::compress_exception::shell>(
                  [] { z_stream_t::check(Z_BUF_ERROR, "inflate", "m", 0, 1); }),
              "no inflate progress is possible (m)");
    EXPECT_EQ(error_of<exceptions_namespace::compress_exception::shell>(
                  [] { z_stream_t::check(Z_MEM_ERROR, "deflate", nullptr, 0, 1); }),
              "no enough memory for deflate init");
    EXPECT_EQ(error_of<exceptions_namespace::BUG_exception::shell>(
                  [] { z_stream_t::check(Z_VERSION_ERROR, "deflate", nullptr, 0, 1); }),
              "deflate invalid library version");
    // For zlib this code means success, but check raises on it. A caller that expects the end of
    // the stream has to handle it before calling check.
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [] { z_stream_t::check(Z_STREAM_END, "inflate", nullptr, 0, 1); }),
              "inflate stream end");
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [] { z_stream_t::check(Z_NEED_DICT, "inflate", nullptr, 0, 1); }),
              "inflate stream needs dictionary");
    // 7 is not one of zlib's codes; the number itself goes into the text.
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [] { z_stream_t::check(7, "inflate", nullptr, 0, 1); }),
              "unknown inflate init return code 7");
    // Z_ERRNO refers to errno, so it is set right before the call. Only the start of the text is
    // compared, as the wording after it belongs to the system.
    errno = ENOSPC;
    const std::string e = error_of<exceptions_namespace::compress_exception::shell>(
        [] { z_stream_t::check(Z_ERRNO, "deflate", nullptr, 0, 1); });
    EXPECT_EQ(e.rfind("deflate filesystem error, ", 0), 0u) << e;
}

TEST(ZStream, ErrorTexts)
{
    EXPECT_EQ(runtime::zlib_error_text(7), "unknown error (zlib error code 7)");
    EXPECT_EQ(runtime::zlib_error_text(Z_DATA_ERROR), "Corrupted data stream (zlib error code -3)");
    EXPECT_EQ(runtime::zlib_error_text(Z_OK), "No error (zlib error code 0)");
    EXPECT_EQ(runtime::zlib_error_text(Z_ERRNO).rfind("System error (", 0), 0u);
    EXPECT_STREQ(runtime::zlib_version(), zlibVersion());
}

TEST(ZStream, UnpackRoundTripAndEdges)
{
    // Empty input gives empty output, although no bytes at all are not a valid zlib stream.
    EXPECT_EQ(runtime::z_stream_t::unpack(runtime::lstr_t()), "");
    const std::string content = sample(1 << 20);
    const std::string packed = deflate_all(content);
    EXPECT_EQ(runtime::z_stream_t::unpack(runtime::lstr_t(packed)), content);
    // Trailing bytes after the stream end are not looked at.
    EXPECT_EQ(runtime::z_stream_t::unpack(runtime::lstr_t(packed + "junk")), content);
}

TEST(ZStream, TruncatedAndDamagedStreamsAreErrors)
{
    const std::string content = sample(300000);
    const std::string packed = deflate_all(content);
    // A zlib stream has a 2-byte header and ends with a 4-byte checksum. The cuts leave half the
    // header, just the header, half the stream, and all but the last checksum byte; in the last
    // case all the content is decoded and it must still count as an error.
    for (std::size_t cut : {std::size_t(1), std::size_t(2), packed.size() / 2, packed.size() - 1}) {
        const std::string part = packed.substr(0, cut);
        EXPECT_THROW(runtime::z_stream_t::unpack(runtime::lstr_t(part)),
                     exceptions_namespace::io_error_exception::shell)
            << cut;
    }
    const std::string junk = "definitely not zlib";
    // The first two bytes, read as one number, must divide by 31. "de" is 0x6465, or 25701, which
    // leaves 2, so the header is refused after two bytes and the position is #2.
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [&] { runtime::z_stream_t::unpack(runtime::lstr_t(junk)); }),
              "inflate data stream error (incorrect header check, position #2)");
}

// A size given by the caller is only where the content goes: too small or
// too large, the result and the errors are those of the plain unpack.
TEST(ZStream, UnpackIntoAKnownSize)
{
    const std::string content = sample(300000);
    const std::string packed = deflate_all(content);
    // With a hint that is too small the output has to grow, and with one that is too large it has
    // to be cut back to the real length. An exact hint leaves no spare room in which to notice the
    // end of the stream.
    for (std::size_t hint : {content.size(), std::size_t(1), content.size() / 2, content.size() - 1, content.size() + 1,
                             content.size() * 2})
        EXPECT_EQ(runtime::z_stream_t::unpack(runtime::lstr_t(packed), hint), content) << hint;
    EXPECT_EQ(runtime::z_stream_t::unpack(runtime::lstr_t(), 10), "");
    // With the exact size and one byte cut off, the output can be full before the stream has
    // ended. A full buffer must not be taken for success.
    for (std::size_t cut : {std::size_t(2), packed.size() / 2, packed.size() - 1})
        for (std::size_t hint : {content.size(), std::size_t(1)})
            EXPECT_THROW(runtime::z_stream_t::unpack(runtime::lstr_t(packed.substr(0, cut)), hint),
                         exceptions_namespace::io_error_exception::shell)
                << cut << " " << hint;
    const std::string junk = "definitely not zlib";
    EXPECT_EQ(error_of<exceptions_namespace::zstream_error_exception::shell>(
                  [&] { runtime::z_stream_t::unpack(runtime::lstr_t(junk), 100); }),
              "inflate data stream error (incorrect header check, position #2)");
}

using ZStreamFiles = compress_test::temp_dir_test;

TEST_F(ZStreamFiles, InteroperatesWithPythonZlib)
{
    const std::string& dir = dir_;
    const std::string content = sample(200000);
    {
        // Both temporary streams close at the end of their statements, so the files are complete
        // before Python opens them.
        std::ofstream(dir + "/plain", std::ios::binary) << content;
        std::ofstream(dir + "/ours.z", std::ios::binary) << deflate_all(content);
    }
    // Python's zlib.decompress raises on an incomplete stream and then prints no content, so this
    // also checks that our stream is properly ended.
    EXPECT_EQ(compress_test::run_shell("python3 -c \"import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open('" +
                                       dir + "/ours.z','rb').read()))\""),
              content);
    // The %d is filled in by Python, which writes py1.z, py6.z and py9.z; the loop below builds
    // the same names.
    compress_test::run_shell("python3 -c \"import zlib; d=open('" + dir + "/plain','rb').read(); [open('" + dir +
                             "/py%d.z' % l,'wb').write(zlib.compress(d, l)) for l in (1, 6, 9)]\"");
    for (int level : {1, 6, 9}) {
        std::ifstream in(dir + "/py" + std::to_string(level) + ".z", std::ios::binary);
        std::stringstream theirs;
        theirs << in.rdbuf();
        // The temporary string lives until the end of the full expression, so its bytes are still
        // there while unpack reads them.
        EXPECT_EQ(runtime::z_stream_t::unpack(runtime::lstr_t(theirs.str())), content) << level;
    }
}

TEST(ZStream, ReleaseRunsOnce)
{
    runtime::z_stream_t s;
    s.init(false);
    // init sets accounting and end clears it, so the pointer shows whether the stream still holds
    // something to free. The release after end finds it null and must not free anything again.
    EXPECT_NE(s.accounting, nullptr);
    s.end();
    EXPECT_EQ(s.accounting, nullptr);
    s.release(); // nothing left to free
}

} // namespace
