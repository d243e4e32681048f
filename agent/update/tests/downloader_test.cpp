// The downloader against offers described by md5sum and stat, with ".lzma" files made by the
// LZMA SDK's lzmp and by xz.
#include <ov/update/downloader.hpp>
#include <ov/update/file_info.hpp>

#include "update_test_support.hpp"

#include <framework/error.hpp>
#include <test_support/captured_log.hpp>
#include <test_support/folder_swap.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace update_test;
using ov::update::downloader_t;
using ov::update::file_list_t;
using ov::update::needed_flags_t;

boost::system::error_code suite(zl::ErrorCode code) { return sx_make_error_code(code); }

// The event loop the downloaders hand the outcome of their unpacking back to.
boost::asio::io_context& loop()
{
    static boost::asio::io_context io;
    return io;
}

// Runs the loop until the condition holds (false after 30 s).
bool run_until(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        loop().restart();
        loop().run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Ends the body and runs the loop until the downloader tells how it went: true for success.
bool finish(downloader_t& d)
{
    bool called = false;
    boost::system::error_code result;
    d.finish_body([&](const boost::system::error_code& ec) {
        called = true;
        result = ec;
    });
    EXPECT_TRUE(run_until([&] { return called; }));
    return called && !result;
}

std::string pattern_bytes(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 7 + i / 13) & 0xff);
    return s;
}

// Three needed files (one of size 0, one packed by lzmp) around one that is not needed.
struct offer_fixture_t {
    offer_fixture_t()
    {
        write_file(src / "a.vdb", "0123456789");
        write_file(src / "skip.vdb", "skip!");
        write_file(src / "empty.vdb", "");
        plain = pattern_bytes(3000, 1);
        write_file(src / "b.vdb", plain);
        packed_ok = lzmp_pack(src / "b.vdb", src / "b.vdb.lzma");
        offered = {offer_of(src / "a.vdb", "a.vdb"), offer_of(src / "skip.vdb", "skip.vdb"),
                   offer_of(src / "empty.vdb", "empty.vdb"), offer_of(src / "b.vdb.lzma", "x/b.vdb.lzma")};
        needed = {'1', '0', '1', '1'};
        body = read_file(src / "a.vdb") + read_file(src / "b.vdb.lzma");
    }

    scratch_t scratch;
    fs::path src = scratch / "src";
    std::string plain;
    bool packed_ok = false;
    file_list_t offered;
    needed_flags_t needed;
    std::string body;
};

// Feeds the body in pieces of the given sizes (the last piece takes the rest).
void feed(downloader_t& d, const std::string& body, const std::vector<std::size_t>& pieces)
{
    std::size_t at = 0;
    for (std::size_t size : pieces) {
        d.write(body.data() + at, size);
        at += size;
    }
    if (at < body.size())
        d.write(body.data() + at, body.size() - at);
}

std::vector<std::size_t> every(std::size_t step, std::size_t total)
{
    std::vector<std::size_t> pieces;
    for (std::size_t at = 0; at < total; at += step)
        pieces.push_back(std::min(step, total - at));
    return pieces;
}

TEST(Downloader, ChunkingsGiveTheSameFiles)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"lzmp"}), "lzmp (package lzma) is not installed");
    auto log = test_support::capture_log(SX_LOG_INFO);
    struct chunking_t {
        const char* name;
        std::function<std::vector<std::size_t>(const offer_fixture_t&)> pieces;
    };
    const std::vector<chunking_t> chunkings = {
        {"1 byte", [](const offer_fixture_t& f) { return every(1, f.body.size()); }},
        {"7 bytes", [](const offer_fixture_t& f) { return every(7, f.body.size()); }},
        {"whole", [](const offer_fixture_t& f) { return std::vector<std::size_t>{f.body.size()}; }},
        // Cut at every file end, the empty file's turn included.
        {"file ends",
         [](const offer_fixture_t& f) {
             return std::vector<std::size_t>{10, 0, f.body.size() - 10};
         }},
    };
    const offer_fixture_t f;
    ASSERT_TRUE(f.packed_ok);
    for (const auto& chunking : chunkings) {
        SCOPED_TRACE(chunking.name);
        const fs::path dir = f.scratch / (std::string("update ") + chunking.name);
        fs::create_directories(dir);
        auto d = ov::update::make_downloader(loop(), dir, f.offered, f.needed);
        std::vector<std::string> opened;
        d->progress.connect([&](unsigned total, unsigned finished, const std::string& path) {
            EXPECT_EQ(total, 4u);
            EXPECT_EQ(finished, opened.size() + 1);
            opened.push_back(fs::path(path).filename().string());
        });
        feed(*d, f.body, chunking.pieces(f));
        EXPECT_TRUE(finish(*d));
        EXPECT_FALSE(d->error()) << d->error().message();
        // The first file was opened by the constructor, before the subscription.
        EXPECT_EQ(opened, (std::vector<std::string>{"empty.vdb", "b.vdb.lzma"}));
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"a.vdb", "b.vdb.lzma", "empty.vdb"}));
        EXPECT_EQ(read_file(dir / "a.vdb"), "0123456789");
        EXPECT_EQ(fs::file_size(dir / "empty.vdb"), 0u);
        // Unpacked under the downloaded name; the record pairs the offer with the content.
        EXPECT_EQ(read_file(dir / "b.vdb.lzma"), f.plain);
        ASSERT_EQ(d->unpacked().size(), 1u);
        const auto& unpacked = d->unpacked().front();
        EXPECT_EQ(unpacked.offered.name, "b.vdb.lzma");
        EXPECT_EQ(unpacked.offered.md5, f.offered[3].md5);
        EXPECT_EQ(unpacked.size, 3000u);
        EXPECT_EQ(unpacked.md5, offer_of(f.src / "b.vdb", "b.vdb").md5);
    }
}

TEST(Downloader, MismatchRemovesEveryNeededFileAndIgnoresTheRest)
{
    auto log = test_support::capture_log();
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "one", "first file");
    write_file(scratch / "two", "second file");
    write_file(scratch / "three", "third file");
    struct case_t {
        const char* name;
        std::function<void(file_list_t&)> spoil;
    };
    const std::vector<case_t> cases = {
        {"md5", [](file_list_t& o) { o[1].md5[0] = o[1].md5[0] == '0' ? '1' : '0'; }},
        {"upper-case md5",
         [](file_list_t& o) {
             for (auto& c : o[1].md5)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"size", [](file_list_t& o) { o[1].size -= 1; }},
    };
    const file_list_t good = {offer_of(scratch / "one", "one.vdb"), offer_of(scratch / "two", "two.vdb"),
                              offer_of(scratch / "three", "three.vdb")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_list_t offered = good;
        c.spoil(offered);
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1', '1'});
        const std::string body = read_file(scratch / "one") + read_file(scratch / "two") + read_file(scratch / "three");
        d->write(body.data(), body.size());
        EXPECT_EQ(d->error(), suite(zl::EC_BAD_CHECKSUM));
        EXPECT_TRUE(listing(dir).empty());
        // Later pieces change nothing.
        d->write(body.data(), body.size());
        EXPECT_TRUE(listing(dir).empty());
        EXPECT_FALSE(finish(*d));
        EXPECT_EQ(d->error(), suite(zl::EC_BAD_CHECKSUM));
    }
    EXPECT_TRUE(log->contains("Downloaded file doesn't match offered, ignoring"));
}

TEST(Downloader, EarlyEndAndBytesPastTheLastFile)
{
    auto log = test_support::capture_log();
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "one", "0123456789");
    write_file(scratch / "two", "abcdefghijklmnopqrst");
    const file_list_t offered = {offer_of(scratch / "one", "one.vdb"), offer_of(scratch / "two", "two.vdb")};
    const std::string body = "0123456789abcdefghijklmnopqrst";

    {
        // Cut in the second file: nothing is left half-written.
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
        d->write(body.data(), 15);
        EXPECT_FALSE(finish(*d));
        EXPECT_EQ(d->error(), suite(zl::EC_UNEXPECTED_EOF));
        EXPECT_TRUE(listing(dir).empty());
    }
    {
        // Ends exactly between the files: the second was never made and the first goes too.
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
        d->write(body.data(), 10);
        EXPECT_FALSE(finish(*d));
        EXPECT_EQ(d->error(), suite(zl::EC_UNEXPECTED_EOF));
        EXPECT_TRUE(listing(dir).empty());
    }
    {
        // 10 and 20 bytes in one piece of 30, then bytes past the end: both files go.
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
        d->write(body.data(), 30);
        EXPECT_FALSE(d->error());
        EXPECT_EQ(read_file(dir / "two.vdb"), "abcdefghijklmnopqrst");
        d->write("extra", 5);
        EXPECT_EQ(d->error(), suite(zl::EC_DATA_CORRUPTED));
        EXPECT_FALSE(finish(*d));
        EXPECT_TRUE(listing(dir).empty());
    }
    {
        // The surplus in the same piece as the last file's end.
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
        const std::string longer = body + "!";
        d->write(longer.data(), longer.size());
        EXPECT_EQ(d->error(), suite(zl::EC_DATA_CORRUPTED));
        EXPECT_EQ(d->failure_text().rfind("body data past the last needed file: Data file corrupted", 0), 0u)
            << d->failure_text();
    }
    // The owner logs the failure, once.
    EXPECT_FALSE(log->contains("Downloading failed: ")) << log->text();
}

TEST(Downloader, OnlyAnEmptyFileNeedsNoBody)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "empty", "");
    auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / "empty", "e.vdb")}, {'1'});
    EXPECT_TRUE(finish(*d));
    EXPECT_EQ(listing(dir), std::vector<std::string>{"e.vdb"});
}

TEST(Downloader, BadNamesFailBeforeAnyFileIsMade)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    // A NUL byte would cut the file's name, and the install request carries only UTF-8; the
    // failure's text shows such bytes escaped.
    const struct {
        std::string name;
        const char* shown;
    } cases[] = {
        {"", "\"\""},
        {".", "\".\""},
        {"..", "\"..\""},
        {"dir/", "\"dir/\""},
        {"a/..", "\"a/..\""},
        {"a/.", "\"a/.\""},
        {std::string("x\0y.vdb", 7), "\"x\\x00y.vdb\""},
        {std::string("dir\0/y.vdb", 10), "\"dir\\x00/y.vdb\""},
        {"\xff.vdb", "\"\\xFF.vdb\""},
        {"caf\xc3(.vdb", "\"caf\\xC3(.vdb\""},
        {"\xed\xa0\x80.vdb", "\"\\xED\\xA0\\x80.vdb\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const file_list_t offered = {{"good.vdb", 1, "0cc175b9c0f1b6a831c399e269772661"}, {c.name, 0, ""}};
        try {
            ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
            ADD_FAILURE() << "no failure";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), suite(zl::EC_INVALID_ARGUMENT));
            EXPECT_EQ(std::string(e.what()).rfind(std::string("offered file name ") + c.shown, 0), 0u) << e.what();
        }
        EXPECT_TRUE(listing(dir).empty());
    }
    // A name that is not needed does not matter.
    auto d = ov::update::make_downloader(
        loop(), dir, {{"..", 0, ""}, {"ok.vdb", 0, "d41d8cd98f00b204e9800998ecf8427e"}}, {'0', '1'});
    EXPECT_TRUE(finish(*d));
}

TEST(Downloader, UnknownSizeLzmaFailsCleanly)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    auto log = test_support::capture_log();
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "c.vdb", pattern_bytes(5000, 2));
    ASSERT_TRUE(xz_pack(scratch / "c.vdb", scratch / "c.vdb.lzma"));
    auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / "c.vdb.lzma", "c.vdb.lzma")}, {'1'});
    const std::string body = read_file(scratch / "c.vdb.lzma");
    d->write(body.data(), body.size());
    EXPECT_TRUE(d->error());
    EXPECT_FALSE(finish(*d));
    // Neither an unpacked part nor the download stays behind.
    EXPECT_TRUE(listing(dir).empty());
    EXPECT_TRUE(d->unpacked().empty());
    // The size it leaves unknown is taken as announced, and is far past the bound.
    EXPECT_NE(d->failure_text().find("unpacks to 18446744073709551615 bytes"), std::string::npos) << d->failure_text();
    EXPECT_FALSE(log->contains("Downloading failed: ")) << log->text();
}

// Packed files from xz: one within the bounds is unpacked away from the caller (the outcome is
// taken on the event loop, so right after the body the downloaded bytes are still there); past a
// bound the download fails before anything is unpacked and leaves no file behind.
TEST(Downloader, PackedFilesAreUnpackedOffTheLoopWithinBounds)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    auto log = test_support::capture_log(SX_LOG_INFO);
    scratch_t scratch;
    // 8 MiB of zeros pack into about 1.2 KB: far beyond 64 times.
    ASSERT_TRUE(xz_pack_sized("head -c 8388608 /dev/zero", scratch / "zeros.lzma"));
    ASSERT_EQ(std::system(("head -c 150000 /dev/urandom | base64 > " + shell_quoted(scratch / "text")).c_str()), 0);
    ASSERT_TRUE(xz_pack_sized("cat " + shell_quoted(scratch / "text"), scratch / "text.lzma"));
    // A header that asks for a 4 GiB dictionary and 1 GiB of content before a real stream.
    std::string crafted = read_file(scratch / "text.lzma");
    const std::uint64_t gib = 1ull << 30;
    for (int i = 0; i < 4; ++i)
        crafted[1 + i] = '\xff';
    for (int i = 0; i < 8; ++i)
        crafted[5 + i] = static_cast<char>((gib >> (8 * i)) & 0xff);
    write_file(scratch / "crafted.lzma", crafted);

    const ov::update::unpack_limits_t defaults;
    ov::update::unpack_limits_t wide = defaults;
    wide.ratio = 1u << 20;
    ov::update::unpack_limits_t no_room = defaults;
    no_room.reserve = UINT64_MAX;
    const struct {
        const char* name;
        const char* file;
        ov::update::unpack_limits_t limits;
        const char* failure; // empty: unpacked
    } cases[] = {
        {"within", "text.lzma", defaults, ""},
        {"ratio", "zeros.lzma", defaults, "more than 64 times its"},
        {"dictionary", "crafted.lzma", wide, "needs a dictionary of 1073741824 bytes, more than 67108864"},
        {"free space", "text.lzma", no_room, "the update directory may still use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const fs::path dir = scratch / (std::string("update ") + c.name);
        fs::create_directories(dir);
        const std::string body = read_file(scratch / c.file);
        auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / c.file, std::string("x/") + c.file)},
                                             {'1'}, c.limits);
        d->write(body.data(), body.size());
        if (*c.failure) {
            EXPECT_EQ(d->error(), suite(zl::EC_LIMIT_REACHED));
            EXPECT_FALSE(d->unpacking());
            EXPECT_NE(d->failure_text().find(c.failure), std::string::npos) << d->failure_text();
            EXPECT_TRUE(listing(dir).empty());
            EXPECT_FALSE(finish(*d));
            EXPECT_TRUE(d->unpacked().empty());
            continue;
        }
        EXPECT_FALSE(d->error());
        EXPECT_TRUE(d->unpacking());
        EXPECT_EQ(read_file(dir / c.file), body);
        EXPECT_TRUE(finish(*d));
        EXPECT_EQ(read_file(dir / c.file), read_file(scratch / "text"));
        EXPECT_EQ(listing(dir), std::vector<std::string>{c.file});
        ASSERT_EQ(d->unpacked().size(), 1u);
        EXPECT_EQ(d->unpacked()[0].size, fs::file_size(scratch / "text"));
        EXPECT_TRUE(log->contains("Downloaded: "));
    }
}

// A packed file is unpacked from the file that was written and checked: while the one before it
// is unpacked (its outcome not yet taken on the loop), its path gets another packed file or a
// FIFO; the unpacking refuses what lies there instead of unpacking it, and nothing stays.
TEST(Downloader, WhatIsUnpackedIsTheFileThatWasWritten)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    scratch_t scratch;
    ASSERT_TRUE(xz_pack_sized("head -c 100000 /dev/zero", scratch / "first.lzma"));
    ASSERT_TRUE(xz_pack_sized("seq 1 20000", scratch / "second.lzma"));
    ASSERT_TRUE(xz_pack_sized("seq 5 20004", scratch / "other.lzma"));
    ov::update::unpack_limits_t wide;
    wide.ratio = 1u << 20;
    const file_list_t offered = {offer_of(scratch / "first.lzma", "first.lzma"),
                                 offer_of(scratch / "second.lzma", "second.lzma")};
    const std::string body = read_file(scratch / "first.lzma") + read_file(scratch / "second.lzma");
    const struct {
        const char* name;
        bool fifo;
    } cases[] = {{"another packed file", false}, {"a FIFO", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch / (std::string("update ") + c.name);
        fs::create_directories(dir);
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'}, wide);
        d->write(body.data(), body.size());
        ASSERT_FALSE(d->error());
        ASSERT_TRUE(d->unpacking());
        const fs::path planted = scratch / "planted";
        if (c.fifo)
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        else
            fs::copy_file(scratch / "other.lzma", planted);
        ASSERT_EQ(::rename(planted.c_str(), (dir / "second.lzma").c_str()), 0);
        EXPECT_FALSE(finish(*d));
        EXPECT_EQ(d->error(), suite(zl::EC_DATA_CORRUPTED));
        EXPECT_NE(d->failure_text().find("second.lzma\" is no longer the file that was downloaded"), std::string::npos)
            << d->failure_text();
        EXPECT_TRUE(listing(dir).empty());
    }
}

// A download stopped while its file is being unpacked leaves nothing behind, also once the
// thread has ended.
TEST(Downloader, StopWhileUnpackingRemovesEverything)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    ASSERT_TRUE(xz_pack_sized("head -c 33554432 /dev/zero", scratch / "zeros.lzma"));
    ov::update::unpack_limits_t wide;
    wide.ratio = 1u << 20;
    const std::string body = read_file(scratch / "zeros.lzma");
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "cancelled");
        {
            auto d =
                ov::update::make_downloader(loop(), dir, {offer_of(scratch / "zeros.lzma", "zeros.lzma")}, {'1'}, wide);
            d->write(body.data(), body.size());
            ASSERT_TRUE(d->unpacking());
            if (!dropped) {
                d->cancel();
                EXPECT_FALSE(d->unpacking());
            }
        }
        EXPECT_TRUE(listing(dir).empty());
        // The thread's outcome, when it comes, changes nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        loop().restart();
        loop().poll();
        EXPECT_TRUE(listing(dir).empty());
    }
}

// The owner's stop joins an unpacking in progress: it ends at its next piece, far within the
// deadline, and leaves nothing behind.
TEST(Downloader, TheOwnersStopJoinsAnUnpackingInProgress)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    ASSERT_TRUE(xz_pack_sized("head -c 33554432 /dev/zero", scratch / "zeros.lzma"));
    ov::update::unpack_limits_t wide;
    wide.ratio = 1u << 20;
    const std::string body = read_file(scratch / "zeros.lzma");
    const auto threads = std::make_shared<ov::update::unpack_threads_t>();
    auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / "zeros.lzma", "zeros.lzma")}, {'1'}, wide,
                                         threads);
    d->write(body.data(), body.size());
    ASSERT_TRUE(d->unpacking());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(threads->stop_all(ov::update::unpack_threads_t::shutdown_deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(threads->running(), 0u);
    d.reset();
    loop().restart();
    loop().poll();
    EXPECT_TRUE(listing(dir).empty());
}

// Unpacking threads are joined when their owner goes: a stopped one ends at its next piece; one
// stuck past the deadline is left, said at Warning, and once back it waits for the end of the
// process instead of running on into it.
TEST(UnpackThreads, StopJoinsWithADeadline)
{
    using namespace std::chrono_literals;
    auto log = test_support::capture_log();
    ov::update::unpack_threads_t threads;
    auto quick = std::make_shared<ov::update::unpack_control_t>();
    std::atomic<bool> quick_ended{false};
    ASSERT_TRUE(threads.start(quick, [quick, &quick_ended] {
        while (!quick->stop)
            std::this_thread::sleep_for(1ms);
        quick_ended = true;
    }));
    auto stuck = std::make_shared<ov::update::unpack_control_t>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto back = std::make_shared<std::atomic<bool>>(false);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(threads.start(stuck, [stuck, released, back, returned] {
        released.wait();
        *back = true;
        ov::update::halt_if_abandoned(*stuck);
        *returned = true;
    }));
    EXPECT_EQ(threads.running(), 2u);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(threads.stop_all(200ms));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(quick_ended);
    EXPECT_EQ(threads.running(), 0u);
    EXPECT_TRUE(
        log->contains("Unpacking did not stop within 200 ms: its thread is left waiting for the end of the process"))
        << log->text();
    EXPECT_FALSE(threads.start(std::make_shared<ov::update::unpack_control_t>(), [] {}));

    release.set_value();
    for (int i = 0; i < 300 && !*back; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*back);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(*returned);
}

// The file-to-file entry point unpacks within a download's bounds; a failure leaves no
// destination, and one already there is not replaced.
TEST(UnpackLzmaFile, UnpacksWithinTheDownloadsBounds)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    auto log = test_support::capture_log();
    scratch_t scratch;
    ASSERT_TRUE(xz_pack_sized("head -c 8388608 /dev/zero", scratch / "zeros.lzma"));
    ASSERT_EQ(std::system(("head -c 150000 /dev/urandom | base64 > " + shell_quoted(scratch / "text")).c_str()), 0);
    ASSERT_TRUE(xz_pack_sized("cat " + shell_quoted(scratch / "text"), scratch / "text.lzma"));
    write_file(scratch / "cut.lzma", read_file(scratch / "text.lzma").substr(0, 200));
    ASSERT_EQ(::mkfifo((scratch / "fifo.lzma").c_str(), 0600), 0);
    write_file(scratch / "taken", "already here");
    const struct {
        const char* name;
        const char* source;
        const char* destination;
        const char* failure; // empty: unpacked
    } cases[] = {
        {"within", "text.lzma", "out", ""},
        {"ratio", "zeros.lzma", "out-ratio", "more than 64 times its"},
        {"cut short", "cut.lzma", "out-cut", "unable to decompress"},
        {"a FIFO", "fifo.lzma", "out-fifo", "Not a regular file"},
        {"destination there", "text.lzma", "taken", "File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const fs::path source = scratch / c.source;
        const fs::path destination = scratch / c.destination;
        try {
            const ov::update::file_info_t unpacked = ov::update::unpack_lzma_file(source, destination);
            EXPECT_STREQ(c.failure, "");
            EXPECT_EQ(read_file(destination), read_file(scratch / "text"));
            EXPECT_EQ(unpacked.name, c.destination);
            EXPECT_EQ(unpacked.size, fs::file_size(scratch / "text"));
            EXPECT_EQ(unpacked.md5, ov::update::md5_of_file(scratch / "text"));
            struct stat st {};
            ASSERT_EQ(::stat(destination.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
            EXPECT_NE(*c.failure, '\0') << e.what();
            if (std::string(c.destination) == "taken")
                EXPECT_EQ(read_file(destination), "already here");
            else
                EXPECT_FALSE(fs::exists(destination));
        }
        EXPECT_TRUE(log->contains("LZMA unpack: " + source.string() + " -> " + destination.string())) << log->text();
    }
}

// The descriptor form unpacks the file it is given, from its start, whatever lies at its path by
// then, and closes the destination's descriptor also when it fails.
TEST(UnpackLzmaFile, TheDescriptorFormReadsTheFileItIsGiven)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    scratch_t scratch;
    ASSERT_TRUE(xz_pack_sized("seq 1 30000", scratch / "given.lzma"));
    ASSERT_TRUE(xz_pack_sized("seq 7 30006", scratch / "other.lzma"));
    const int source = ::open((scratch / "given.lzma").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    ASSERT_EQ(::lseek(source, 0, SEEK_END), static_cast<off_t>(fs::file_size(scratch / "given.lzma")));
    ASSERT_EQ(::rename((scratch / "other.lzma").c_str(), (scratch / "given.lzma").c_str()), 0);
    const int folder = ::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const ov::update::unpack_control_t control;
    const fs::path out = scratch / "out";
    const int target = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(target, 0);
    const ov::update::file_info_t unpacked =
        ov::update::unpack_lzma_file(source, scratch / "given.lzma", target, out, folder, {}, control);
    EXPECT_EQ(read_file(out), test_support::run_command("seq 1 30000").out);
    EXPECT_EQ(unpacked.size, fs::file_size(out));
    EXPECT_EQ(unpacked.md5, ov::update::md5_of_file(out));
    EXPECT_EQ(::fcntl(target, F_GETFD), -1) << "the destination's descriptor is left open";

    // Past a bound: nothing is written and the destination's descriptor is closed all the same.
    ov::update::unpack_limits_t narrow;
    narrow.ratio = 1;
    narrow.allowance = 0;
    const fs::path refused = scratch / "refused";
    const int second = ::open(refused.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(second, 0);
    try {
        ov::update::unpack_lzma_file(source, scratch / "given.lzma", second, refused, folder, narrow, control);
        ADD_FAILURE() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), suite(zl::EC_LIMIT_REACHED));
    }
    EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "the destination's descriptor is left open";
    EXPECT_EQ(fs::file_size(refused), 0u);
    ::close(folder);
    ::close(source);
}

// A failed unpacking removes its file from the folder it was made in, held open. The folder is
// swapped when the first write fails: renamed away, with a link at its path to another folder
// holding a file of the same name, which stays.
TEST(UnpackLzmaFile, AFailedUnpackingRemovesItsFileFromTheFolderHeld)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"xz"}), "xz is not installed");
    scratch_t scratch;
    ASSERT_TRUE(xz_pack_sized("seq 1 30000", scratch / "given.lzma"));
    const fs::path out = scratch / "out";
    const fs::path other = scratch / "other";
    fs::create_directories(out);
    write_file(other / "b.vdb", "another folder's file");
    const test_support::folder_swap_t swap(out.string(), (scratch / "moved").string(), other.string());
    {
        const test_support::write_failure_trap_t trap(swap);
        EXPECT_THROW(ov::update::unpack_lzma_file(scratch / "given.lzma", out / "b.vdb"), std::exception);
        EXPECT_TRUE(trap.sprung());
    }
    ASSERT_TRUE(swap.done());
    EXPECT_TRUE(listing(swap.moved()).empty());
    EXPECT_EQ(read_file(other / "b.vdb"), "another folder's file");
}

// Two needed files that would be one file in the update directory fail before any file is made.
TEST(Downloader, NeededFilesOfOneBaseNameFail)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    const file_list_t offered = {{"a/x.vdb", 1, "0cc175b9c0f1b6a831c399e269772661"},
                                 {"b/x.vdb", 1, "92eb5ffee6ae2fec3ad71c777531578f"}};
    try {
        ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
        ADD_FAILURE() << "no failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), suite(zl::EC_INVALID_ARGUMENT));
        EXPECT_NE(std::string(e.what()).find("\"a/x.vdb\" and \"b/x.vdb\" share the base name"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(listing(dir).empty());
    // Only one of them needed: no clash.
    auto d = ov::update::make_downloader(loop(), dir, offered, {'0', '1'});
    d->write("b", 1);
    EXPECT_TRUE(finish(*d));
    EXPECT_EQ(read_file(dir / "x.vdb"), "b");
}

TEST(Downloader, CancelIgnoresTheRest)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "one", "0123456789");
    write_file(dir / "other.vdb", "not the downloader's");
    auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / "one", "one.vdb")}, {'1'});
    d->write("01234", 5);
    EXPECT_EQ(read_file(dir / "one.vdb"), "01234");
    d->cancel();
    d->write("56789", 5);
    EXPECT_EQ(d->error(), suite(zl::EC_CANCELED));
    EXPECT_EQ(listing(dir), std::vector<std::string>{"other.vdb"});
}

TEST(Downloader, WhatDidNotCompleteIsRemoved)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "one", "0123456789");
    write_file(scratch / "two", "abcdefghij");
    const file_list_t offered = {offer_of(scratch / "one", "one.vdb"), offer_of(scratch / "two", "two.vdb")};
    struct case_t {
        const char* name;
        std::function<void(downloader_t&)> end; // after 15 bytes of the body
        boost::system::error_code error;
    };
    const std::vector<case_t> cases = {
        {"failed elsewhere", [](downloader_t& d) { d.discard(); }, suite(zl::EC_UNEXPECTED_ERROR)},
        {"dropped", [](downloader_t&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
            d->write("0123456789abcde", 15);
            EXPECT_EQ(listing(dir), (std::vector<std::string>{"one.vdb", "two.vdb"}));
            c.end(*d);
            EXPECT_EQ(d->error(), c.error);
        }
        EXPECT_TRUE(listing(dir).empty());
    }
    // A complete download stays for the installation.
    {
        auto d = ov::update::make_downloader(loop(), dir, offered, {'1', '1'});
        d->write("0123456789abcdefghij", 20);
        EXPECT_TRUE(finish(*d));
    }
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"one.vdb", "two.vdb"}));
}

// The files of a download that did not complete are removed from the update directory as it was
// held from the start. The directory is swapped after two files were made: renamed away, with a
// link at its path to another folder holding files of the same names. Whichever way the download
// ends, its files go from the directory renamed away; the other folder's stay.
TEST(Downloader, FilesAreRemovedFromTheDirectoryHeldNotFromTheOneAtItsPath)
{
    scratch_t scratch;
    write_file(scratch / "one", "0123456789");
    write_file(scratch / "two", "abcdefghij");
    const file_list_t good = {offer_of(scratch / "one", "one.vdb"), offer_of(scratch / "two", "two.vdb")};
    file_list_t spoiled = good;
    spoiled[1].md5[0] = spoiled[1].md5[0] == '0' ? '1' : '0';
    struct case_t {
        const char* name;
        const file_list_t& offered;
        std::function<void(downloader_t&)> end; // after 15 bytes of the body and the swap
        boost::system::error_code error;
    };
    const std::vector<case_t> cases = {
        {"cancelled", good, [](downloader_t& d) { d.cancel(); }, suite(zl::EC_CANCELED)},
        {"failed elsewhere", good, [](downloader_t& d) { d.discard(); }, suite(zl::EC_UNEXPECTED_ERROR)},
        {"checksum", spoiled, [](downloader_t& d) { d.write("fghij", 5); }, suite(zl::EC_BAD_CHECKSUM)},
        {"dropped", good, [](downloader_t&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::temp_dir_t place("held-update");
        const fs::path dir = fs::path(place.path()) / "update";
        const fs::path other = fs::path(place.path()) / "other";
        write_file(other / "one.vdb", "another folder's one");
        write_file(other / "two.vdb", "another folder's two");
        const test_support::folder_swap_t swap(dir.string(), place.file("moved"), other.string());
        {
            auto d = ov::update::make_downloader(loop(), dir, c.offered, {'1', '1'});
            d->write("0123456789abcde", 15);
            ASSERT_EQ(listing(dir), (std::vector<std::string>{"one.vdb", "two.vdb"}));
            ASSERT_TRUE(swap());
            c.end(*d);
            EXPECT_EQ(d->error(), c.error);
        }
        EXPECT_TRUE(listing(swap.moved()).empty());
        EXPECT_EQ(read_file(other / "one.vdb"), "another folder's one");
        EXPECT_EQ(read_file(other / "two.vdb"), "another folder's two");
    }
}

// A download that ends early closes its file once: the descriptor number, soon another file's
// (the next download's), is not closed again when the downloader goes.
TEST(Downloader, AnEndedDownloadClosesItsFileOnce)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "one", "0123456789");
    const std::vector<std::pair<const char*, std::function<void(downloader_t&)>>> endings = {
        {"cancelled", [](downloader_t& d) { d.cancel(); }},
        {"discarded", [](downloader_t& d) { d.discard(); }},
        {"given up",
         [](downloader_t& d) { d.abandon(boost::system::system_error(suite(zl::EC_NETWORK_TIMEDOUT), "no data")); }},
        {"failed", [](downloader_t& d) { d.write("0123456789 and more", 19); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        int next = -1;
        {
            auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / "one", "one.vdb")}, {'1'});
            d->write("01234", 5);
            end(*d);
            next = ::open((scratch / "one").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(next, 0);
        }
        EXPECT_EQ(::fcntl(next, F_GETFD), FD_CLOEXEC) << "closed by the downloader";
        ::close(next);
    }
}

// The check of a finished file reads what was written through the descriptor it was written with:
// whatever is put at its path meanwhile (a FIFO that would block the reader, a file with the
// offered content) plays no part.
TEST(Downloader, TheCheckReadsWhatWasWrittenNotWhatLiesAtThePath)
{
    scratch_t scratch;
    const fs::path dir = scratch / "update";
    fs::create_directories(dir);
    write_file(scratch / "one", "0123456789");
    const struct {
        const char* name;
        const char* last; // the last byte of the body
        bool fifo;        // planted at the path: a FIFO, or a file with the offered content
        zl::ErrorCode error;
    } cases[] = {
        {"fifo", "9", true, zl::EC_OK},
        {"offered content", "X", false, zl::EC_BAD_CHECKSUM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = ov::update::make_downloader(loop(), dir, {offer_of(scratch / "one", "one.vdb")}, {'1'});
        d->write("012345678", 9);
        const fs::path planted = scratch / "planted";
        if (c.fifo)
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        else
            write_file(planted, "0123456789");
        ASSERT_EQ(::rename(planted.c_str(), (dir / "one.vdb").c_str()), 0);
        auto last = std::async(std::launch::async, [&] { d->write(c.last, 1); });
        if (last.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the check blocked on what lies at the path";
            // A writer lets the blocked reader go on.
            const int fd = ::open((dir / "one.vdb").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        last.get();
        EXPECT_EQ(d->error(), c.error == zl::EC_OK ? boost::system::error_code() : suite(c.error));
        EXPECT_EQ(finish(*d), c.error == zl::EC_OK);
        fs::remove(dir / "one.vdb");
    }
}

TEST(FileInfo, AgreesWithMd5sumAndStat)
{
    scratch_t scratch;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1 << 20) + 17}}) {
        const fs::path path = scratch / ("f" + std::to_string(size));
        write_file(path, pattern_bytes(size, 3));
        const auto info = ov::update::file_info_of(path);
        EXPECT_EQ(info, offer_of(path, path.filename().string()));
        EXPECT_EQ(ov::update::md5_of_file(path), info.md5);
        EXPECT_EQ(ov::update::load_file(path).size(), size);
    }
    EXPECT_THROW(ov::update::file_info_of(scratch / "missing"), std::exception);
    EXPECT_EQ(ov::update::base_name("a/b/c.vdb"), "c.vdb");
    EXPECT_EQ(ov::update::join_path("/d/", "x"), "/d/x");
    EXPECT_EQ(ov::update::join_path("/d", "x"), "/d/x");
}

} // namespace
