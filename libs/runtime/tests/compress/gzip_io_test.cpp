// gzip files through runtime::file_io_t, interoperability with gzip and zcat,
// checked closing, and compression of rotated log files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "compress_test_support.hpp"
#include "runtime/compress/gzip_io.hpp"
#include "runtime/fs/file_io.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/time/time.hpp"

namespace {

// No random numbers here: the value in line i is i * 31 % 977, so the lines run 0, 31, 62 and so
// on and repeat after 977 of them. The resize cuts the last line to reach exactly n bytes.
std::string sample(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "gzip line " + std::to_string(i * 31 % 977) + "\n";
    s.resize(n);
    return s;
}

using compress_test::read_file;
using compress_test::run_shell;
using compress_test::write_file;

using GzipIo = compress_test::temp_dir_test;

TEST_F(GzipIo, WrittenFilesPassGzipAndZcat)
{
    const std::string content = sample(300000);
    {
        runtime::file_io_t f{runtime::lstr_t(path("w.gz"))};
        f.create(true, 0600);
        // Two writes of 1000 and 299000 bytes must end up as one continuous stream.
        f.write(content.data(), 1000);
        f.write(content.data() + 1000, content.size() - 1000);
        // The close has to come before the commands below: zlib writes the rest of its buffer and
        // the gzip trailer only then.
        f.close();
    }
    // Starts as a failure, so the check below passes only if the command's real status was stored
    // here.
    int status = -1;
    run_shell("gzip -t '" + path("w.gz") + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_shell("zcat '" + path("w.gz") + "'"), content);
}

TEST_F(GzipIo, ReadsGzip9FilesAndShortReads)
{
    const std::string content = sample(10000);
    write_file(path("r"), content);
    // The command replaces the file r by r.gz, which is why the plain name is not used again.
    run_shell("gzip -9 '" + path("r") + "'");
    runtime::file_io_t f{runtime::lstr_t(path("r.gz"))};
    f.open(true);
    std::string back(4096, '\0');
    int64_t got = 0;
    std::string all;
    // With a place for the count, a read may return less than asked. The 10000 bytes arrive as
    // 4096, 4096 and 1808, and the short third read ends the loop.
    do {
        f.read(back.data(), back.size(), &got);
        all.append(back.data(), static_cast<std::size_t>(got));
    } while (got == 4096);
    EXPECT_EQ(all, content);
    EXPECT_EQ(got, 10000 - 2 * 4096);
    // A short counted read is no failure, so the file stays open and can be positioned again.
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.seek(5, SEEK_SET), 5);
    f.read(back.data(), 4, nullptr);
    EXPECT_EQ(back.substr(0, 4), content.substr(5, 4));
    try {
        // zlib cannot seek from the end of a gzip stream, as the uncompressed length is not known
        // in advance. The wrapper reports the request as a programming error, with the path in the
        // text.
        f.seek(0, SEEK_END);
        FAIL();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "unable to seek from SEEK_END on compresed file \"" + path("r.gz") + "\"");
    }
    // The refused seek must leave the file open, or this rewind and the read after it could not
    // work.
    f.seek(0, SEEK_SET);
    std::string too_much(20000, '\0');
    try {
        // Without a place for the count, the read must deliver all 20000 bytes or raise. Only
        // 10000 exist, so it raises and, as checked below, closes the file.
        f.read(too_much.data(), too_much.size(), nullptr);
        FAIL();
    } catch (const exceptions_namespace::eof_io_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "unexpected end of compresed file \"" + path("r.gz") + "\" during read");
    }
    EXPECT_FALSE(f.is_open());

    std::string data;
    runtime::file::read_data(path("r.gz").c_str(), data, true);
    EXPECT_EQ(data, content);
}

TEST_F(GzipIo, DamagedStreamRaisesAndCloses)
{
    const std::string content = sample(200000);
    write_file(path("d"), content);
    run_shell("gzip -9 '" + path("d") + "'");
    std::string packed = read_file(path("d.gz"));
    // The damage starts at byte 100, well behind the gzip header. With the header broken, zlib
    // would take the file for plain data and hand it through without an error.
    for (std::size_t i = 100; i < 200; ++i)
        packed[i] = static_cast<char>(packed[i] ^ 0x5A);
    write_file(path("d.gz"), packed);
    runtime::file_io_t f{runtime::lstr_t(path("d.gz"))};
    f.open(true);
    std::string back(content.size(), '\0');
    try {
        f.read(back.data(), back.size(), nullptr);
        FAIL();
    } catch (const exceptions_namespace::io_error_exception::shell& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("unable to read data from compresed file \"" + path("d.gz") + "\" because of "),
                  std::string::npos)
            << text;
        // A search with rfind from position 0 can match only at the start, so this is a prefix
        // check: the reason from inflate opens the text, and the file's path comes after it.
        EXPECT_EQ(text.rfind("inflate ", 0), 0u) << text;
    }
    EXPECT_FALSE(f.is_open());
}

// A file cut anywhere before the end of its trailer never reads back as complete: counted
// reads, whole reads and the whole-file helper all fail with zlib's reason.
TEST_F(GzipIo, CutStreamIsAReadError)
{
    const std::string content = sample(200000);
    write_file(path("c"), content);
    run_shell("gzip -9 '" + path("c") + "'");
    const std::string packed = read_file(path("c.gz"));
    // The gzip trailer is 8 bytes, a checksum and the length. The cuts fall inside the compressed
    // data, exactly before the trailer, and one byte short of its end. In the last two all the
    // content can be decoded, and only the trailer shows that the file is incomplete.
    for (const std::size_t cut : {packed.size() / 2, packed.size() - 8, packed.size() - 1}) {
        SCOPED_TRACE(cut);
        write_file(path("cut.gz"), packed.substr(0, cut));
        // One byte more than the content, so the read has to run into the end of the stream. A
        // buffer of the exact size could be full before the trailer is looked at.
        std::string back(content.size() + 1, '\0');
        {
            runtime::file_io_t f{runtime::lstr_t(path("cut.gz"))};
            f.open(true);
            int64_t got = 0;
            f.read(back.data(), back.size(), &got);
            // The counted form reports the failure as -1 instead of an exception, and closes the
            // file just the same.
            EXPECT_EQ(got, -1);
            EXPECT_FALSE(f.is_open());
        }
        {
            runtime::file_io_t f{runtime::lstr_t(path("cut.gz"))};
            f.open(true);
            try {
                // Up to the end: a whole file would end in "unexpected end of compresed file".
                f.read(back.data(), back.size(), nullptr);
                ADD_FAILURE() << "a cut file read as complete";
            } catch (const exceptions_namespace::io_error_exception::shell& e) {
                EXPECT_NE(std::string(e.what()).find("unexpected end of file"), std::string::npos) << e.what();
            }
        }
        std::string data;
        EXPECT_THROW(runtime::file::read_data(path("cut.gz").c_str(), data, true),
                     exceptions_namespace::io_error_exception::shell);
    }
}

TEST_F(GzipIo, FailedCloseOfWrittenFileIsAnError)
{
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that zlib can pass on.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    bool raised = false;
    {
        runtime::file_io_t f{runtime::lstr_t(path("full.gz"))};
        f.create(true, 0600);
        // The 37 bytes are few enough to stay in memory, so this write succeeds and the trouble
        // shows only at the close.
        f.write("some data that stays in zlib's buffer", 37);
        struct rlimit tiny = old;
        // Only the soft limit is lowered; the hard one stays, so the old value can be set again
        // afterwards. Five bytes are less than the 10-byte gzip header, so not even that fits.
        tiny.rlim_cur = 5;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        try {
            f.close();
        } catch (const exceptions_namespace::io_error_exception::shell& e) {
            raised = true;
            EXPECT_NE(std::string(e.what()).find("unable to close compresed file \"" + path("full.gz") + "\""),
                      std::string::npos)
                << e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        // A failed close still gives up the file: it must not count as open, or it might be closed
        // a second time.
        EXPECT_FALSE(f.is_open());
    }
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(raised);
}

// The whole-file helpers close their gzip file themselves: a failed final flush is their failure,
// and write_data leaves no file behind that is not whole.
TEST_F(GzipIo, HelpersReportTheFailedCloseOfAGzipFile)
{
    // The source is written before the limit applies, otherwise it would be cut itself.
    write_file(path("plain"), "some data that stays in zlib's buffer");
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 5;
    // The start value shows in the failure message if a helper did not raise at all.
    std::string written = "<none>", copied = "<none>";
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The texts are only stored here and compared once the limit is lifted, because the limit
    // holds for the whole process, including test output that goes to a file.
    try {
        runtime::file::write_data(path("whole.gz").c_str(), runtime::lstr_t("some data that stays in zlib's buffer"),
                                  runtime::file::data_gzip);
    } catch (const exceptions_namespace::io_error_exception::shell& e) {
        written = e.what();
    }
    try {
        runtime::file::copy_file(path("plain"), path("copy.gz"), false, false, false, false, true);
    } catch (const exceptions_namespace::io_error_exception::shell& e) {
        copied = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_NE(written.find("unable to close compresed file \"" + path("whole.gz") + "\""), std::string::npos)
        << written;
    EXPECT_NE(::access(path("whole.gz").c_str(), F_OK), 0);
    EXPECT_NE(copied.find("unable to close compresed file \"" + path("copy.gz") + "\""), std::string::npos) << copied;

    // Without the limit both make whole gzip files.
    runtime::file::write_data(path("whole.gz").c_str(), runtime::lstr_t("abc"), runtime::file::data_gzip);
    // A new name is used, so whatever the failed copy left at copy.gz plays no part.
    runtime::file::copy_file(path("plain"), path("copy2.gz"), false, false, false, false, true);
    // Given two files, zcat prints their contents one after the other, so a single comparison
    // covers both helpers.
    EXPECT_EQ(run_shell("zcat '" + path("whole.gz") + "' '" + path("copy2.gz") + "'"),
              "abcsome data that stays in zlib's buffer");
}

using LogRotation = compress_test::temp_dir_test;

TEST_F(LogRotation, RotatedLogFilesAreGzipped)
{
    // The hooks must be installed before the log file is compressed; the assertion ends the test
    // here if they are not set.
    runtime::compress::install_log_gzip();
    ASSERT_NE(runtime::logging::gzip_ops(), nullptr);
    const std::string content = sample(500000);
    write_file(path("agent.1.log"), content);
    runtime::logging::impl::file::compress(path("agent.1.log"), path("agent.1.log.gz"), nullptr);
    int status = -1;
    run_shell("gzip -t '" + path("agent.1.log.gz") + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_shell("zcat '" + path("agent.1.log.gz") + "'"), content);
    // The plain log must be gone once its compressed form exists, so a rotated log is not kept
    // twice.
    EXPECT_NE(::access(path("agent.1.log").c_str(), F_OK), 0);
}

} // namespace
