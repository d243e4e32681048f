// The REAL back-end on a scratch directory: through raw packets, and through OpenSSH's sftp client
// talking to the test bridge (tests/peers/sftp_bridge.cpp).
#include "sftp_fixture.hpp"

#include <network/proto/sftp/vfs/real.hpp>

#include <test_support/child_process.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <runtime/text/excerpt.hpp>
#include <runtime/text/format.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace sftp_test;
namespace sftp = network::proto::sftp;
using sftp::vfs::impl::real_t;

namespace {

// Serves two scratch directories as the roots "t" and "other" to a harness that has already been
// through INIT, so a test can start with its first request. Tests prepare files directly on disk,
// send packets through request or open_handle, compare the short text that outcome makes of a
// reply, and then look at the disk again.
struct real_fixture : ::testing::Test {
    real_fixture() : dir("sftp-real"), outside("sftp-outside"), harness({{sftp::vfs::ctor_real()}}, "REAL")
    {
        // The roots are static state of real_t, not of the harness, so any left by another test in
        // this process must go first.
        real_t::clear_roots();
        real_t::add_root("t", dir.path(), "test");
        real_t::add_root("other", outside.path(), "a longer description");
        // A fixed umask makes the expected modes independent of the shell that runs the tests:
        // 0777 becomes 0755 under 022.
        old_umask = ::umask(022);
        harness.send(init_packet());
        // The answer to INIT is dropped here, so that the next one_reply sees only the reply to
        // its own request.
        harness.take_replies();
    }
    // A request of a type on its paths, and the outcome expected of it.
    struct path_case_t {
        std::uint8_t type;
        std::vector<std::string> paths;
        // Written the way outcome prints it: "<code> <message>" for a STATUS, so plain success is
        // "0 " with a trailing space.
        std::string expected;
    };
    // Sends each case as one request and checks its outcome.
    void play(const std::vector<path_case_t>& cases)
    {
        for (const auto& c : cases) {
            bytes_t b;
            // The same request id serves every case, since each reply is taken before the next
            // request goes out.
            b.u32(1);
            for (const auto& p : c.paths)
                b.str(p);
            EXPECT_EQ(outcome(request(c.type, b)), c.expected) << int(c.type) << " " << c.paths[0];
        }
    }
    ~real_fixture() override
    {
        ::umask(old_umask);
        real_t::clear_roots();
    }

    // The fields must start with the request id, as the type and the length are all that packet()
    // is left to add. Exactly one reply is expected for each request.
    reply_t request(std::uint8_t type, const bytes_t& fields)
    {
        harness.send(fields.packet(type));
        return harness.one_reply();
    }
    // STATUS code and message of a reply ("HANDLE <id>" etc. otherwise).
    static std::string outcome(const reply_t& r)
    {
        // 101 is STATUS and 102 is HANDLE; other types, such as 103 DATA, 104 NAME and 105 ATTRS,
        // are reported by number alone.
        if (r.type() == 101)
            return std::to_string(r.status()) + " " + r.message();
        if (r.type() == 102)
            return "HANDLE";
        return "type " + std::to_string(r.type());
    }
    // Returns the handle's text on success and the outcome text on refusal, so one comparison
    // covers both. They can't be confused: the first handle is "0", while a STATUS of success
    // would read "0 ".
    std::string open_handle(const std::string& path, std::uint32_t pflags, std::uint32_t perm = 0)
    {
        bytes_t b;
        b.u32(1).str(path).u32(pflags);
        // Flag 4 announces a permissions word. A perm of 0 sends empty attributes instead, so a
        // mode of zero can't be asked for explicitly.
        if (perm)
            b.u32(4).u32(perm);
        else
            b.u32(0);
        const reply_t r = request(3, b);
        return r.type() == 102 ? r.handle() : outcome(r);
    }
    mode_t mode_of(const std::string& path)
    {
        struct stat s {};
        // lstat reports a link itself and not its target; a missing path gives 0, which no
        // existing file has because its type bits are set.
        return ::lstat(path.c_str(), &s) == 0 ? s.st_mode : 0;
    }

    // The directories are declared before the harness, so they are destroyed after it and outlive
    // whatever it still holds open.
    test_support::temp_dir_t dir;
    test_support::temp_dir_t outside;
    harness_t harness;
    mode_t old_umask;
};

// Every trace and error line that quotes a path the server sent is one line of a bounded size: a
// path with a line feed, an ESC and 100 KB is escaped and cut with its length.
TEST_F(real_fixture, PeerPathsReachTheLogAsOneBoundedLine)
{
    // The line feed tries to start a second log line that looks like an error, the ESC sequence
    // would clear a terminal, and the tail makes the name far longer than an excerpt.
    const std::string name = "a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    test_support::log_capture_t log("TextProtocol/SFTP:DEBUG3");
    const struct {
        std::uint8_t type;
        std::vector<std::string> paths;
    } cases[] = {
        {3, {"/t/" + name}},                // OPEN (with the flags below)
        {11, {"/t/" + name}},               // OPENDIR
        {17, {"/t/" + name}},               // STAT
        {7, {"/t/" + name}},                // LSTAT
        {13, {"/t/" + name}},               // REMOVE
        {15, {"/t/" + name}},               // RMDIR
        {18, {"/t/" + name, "/t/" + name}}, // RENAME
        {11, {"/" + name}},                 // OPENDIR of no root
    };
    for (const auto& c : cases) {
        bytes_t b;
        b.u32(1);
        for (const auto& p : c.paths)
            b.str(p);
        // OPEN needs its flags (1 is read) and empty attributes after the path; the other types
        // here end with their paths.
        if (c.type == 3)
            b.u32(0x01).u32(0);
        // The reply itself doesn't matter here, only what the request leaves in the log.
        request(c.type, b);
    }
    const auto lines = log.lines();
    std::size_t quoting = 0;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
        EXPECT_LE(line.size(), 3 * runtime::trace_excerpt_limit) << line.substr(0, 80);
        // The doubled backslashes match the escaped form, four visible characters for each control
        // byte. The comparison adds 1 for a line that quotes the name and 0 otherwise.
        quoting += line.find("a\\x0AERROR forged\\x1B[2J") != std::string::npos;
    }
    // Not every refusal names its path in the log; those that do are all escaped.
    EXPECT_GE(quoting, std::size(cases) / 2);
}

TEST_F(real_fixture, EscapesAreAnsweredLikeDotDotAboveTheTop)
{
    test_support::write_file(outside.file("secret"), "secret");
    ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("esc").c_str()), 0);
    // More steps up than the scratch directory is expected to be deep; ".." at the file system's
    // root stays there, so extra steps do no harm.
    ASSERT_EQ(::symlink("../../../../../../..", dir.file("up").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("secret").c_str(), dir.file("link-out").c_str()), 0);
    struct case_t {
        std::uint8_t type;
        std::string path;
        std::string expected;
    };
    // The answers quote the path as it was requested, with backslashes turned into slashes, and
    // not a path on disk. In the second case "a" is entered and three ".." follow, one for "a",
    // one for "t" and one above the top. The link cases hold no ".." at all, so only resolving the
    // links shows that they leave the root.
    const std::vector<case_t> cases = {
        {17, "/t/../../etc/passwd", "2 \"/t/../../etc/passwd\" invalid path"},
        {17, "/t/a\\..\\..\\..\\x", "2 \"/t/a/../../../x\" invalid path"},
        {17, "/t/esc/secret", "2 \"/t/esc/secret\" invalid path"},
        {17, "/t/up/etc/passwd", "2 \"/t/up/etc/passwd\" invalid path"},
        {17, "/t/link-out", "2 \"/t/link-out\" invalid path"},
        {11, "/t/esc", "2 \"/t/esc\" invalid path"},
        {13, "/t/esc/secret", "2 \"/t/esc/secret\" invalid path"},
        {15, "/t/esc/sub", "2 \"/t/esc/sub\" invalid path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(request(c.type, bytes_t().u32(1).str(c.path))), c.expected) << c.path;
    EXPECT_EQ(open_handle("/t/esc/secret", 0x01), "2 \"/t/esc/secret\" invalid path");
    // 0x1a is write (2), create (8) and truncate (0x10) together, so a file that doesn't exist yet
    // must be refused as well when its directory lies outside.
    EXPECT_EQ(open_handle("/t/esc/new", 0x1a), "2 \"/t/esc/new\" invalid path");
    EXPECT_EQ(outcome(request(14, bytes_t().u32(1).str("/t/esc/made").u32(0))), "2 \"/t/esc/made\" invalid path");
    // The target is a proper path inside the root: the source alone is enough to refuse the
    // rename.
    EXPECT_EQ(outcome(request(18, bytes_t().u32(1).str("/t/esc/secret").str("/t/got"))),
              "2 \"/t/esc/secret\" invalid path");
    EXPECT_EQ(test_support::read_file(outside.file("secret")), "secret");
}

TEST_F(real_fixture, AFinalLinkIsNeverWrittenThrough)
{
    test_support::write_file(dir.file("target"), "keep");
    ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);
    // Reading follows the link beneath the root; writing, creating and truncating do not.
    EXPECT_EQ(open_handle("/t/link", 0x01), "0");
    // rfind with position 0 tests for a prefix, so only the code 4 is fixed here and the wording
    // is left open.
    EXPECT_NE(open_handle("/t/link", 0x02).rfind("4 ", 0), std::string::npos);
    EXPECT_NE(open_handle("/t/link", 0x1a).rfind("4 ", 0), std::string::npos);
    EXPECT_EQ(test_support::read_file(dir.file("target")), "keep");
    // LSTAT describes the link, STAT the target; removing the link leaves the target.
    const reply_t l = request(7, bytes_t().u32(1).str("/t/link"));
    // The attributes start at byte 9, after length (4), type (1) and id (4). Flags (4) and size
    // (8) come before the mode, which puts it at byte 21; this holds as long as no uid and gid are
    // sent between them.
    EXPECT_EQ(be32(l.bytes, 9 + 4 + 8) & S_IFMT, unsigned(S_IFLNK));
    const reply_t s = request(17, bytes_t().u32(1).str("/t/link"));
    EXPECT_EQ(be32(s.bytes, 9 + 4 + 8) & S_IFMT, unsigned(S_IFREG));
    EXPECT_EQ(outcome(request(13, bytes_t().u32(1).str("/t/link"))), "0 ");
    EXPECT_EQ(test_support::read_file(dir.file("target")), "keep");
}

TEST_F(real_fixture, ModesAreMaskedAndTheUmaskApplies)
{
    open_handle("/t/f", 0x1a, 04777);
    // From 04777 the set-uid bit is dropped, which leaves 0777, and the umask 022 turns that into
    // 0755.
    EXPECT_EQ(mode_of(dir.file("f")) & 07777, 0755u);
    open_handle("/t/plain", 0x1a);
    // Without a permissions field a new file gets mode 0, unlike a directory, which gets 0755
    // further down.
    EXPECT_EQ(mode_of(dir.file("plain")) & 07777, 0u);
    EXPECT_EQ(outcome(request(14, bytes_t().u32(1).str("/t/a/b/c").u32(4).u32(07777))), "0 ");
    // The missing parents are made by the same request and get the same masked mode as the last
    // directory.
    for (const char* d : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(mode_of(dir.file(d)) & 07777, 0755u) << d;
    EXPECT_EQ(outcome(request(14, bytes_t().u32(1).str("/t/a/b/c").u32(0))),
              "4 \"" + dir.path() + "/a/b/c\" already exist");
    EXPECT_EQ(outcome(request(14, bytes_t().u32(1).str("/t/x/y").u32(0))), "0 ");
    EXPECT_EQ(mode_of(dir.file("x/y")) & 07777, 0755u);
}

TEST_F(real_fixture, PathOperationsAndTheirFailures)
{
    test_support::write_file(dir.file("a"), "1234");
    test_support::write_file(dir.file("b"), "5");
    ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0755), 0);
    // A directory whose only entry is a dot file must still count as not empty.
    test_support::write_file(dir.file("full/.hidden"), "");
    const std::string d = dir.path();
    // The cases run in this order on one directory, so the rename that succeeds comes last: the
    // earlier ones need "a" in its place. "/t/x/../a" finds "a" although "x" doesn't exist,
    // because ".." is resolved on the text of the path. The last rename also creates the missing
    // directories of its target.
    const std::vector<path_case_t> cases = {
        {17, {"/t/missing"}, "2 \"" + d + "/missing\" not found"},
        {7, {"/t/missing"}, "2 \"" + d + "/missing\" not found"},
        {17, {"/"}, "2 \"/\" not found"},
        {17, {"/nosuchroot/x"}, "2 \"/nosuchroot/x\" not found"},
        {17, {"/t/x/../a"}, "type 105"},
        {18, {"/t/a", "/t/b"}, "4 \"" + d + "/b\" already exist"},
        {18, {"/t/missing", "/t/c"}, "2 \"" + d + "/missing\" not found"},
        {15, {"/t/full"}, "4 unable to rmdir \"" + d + "/full\" because of not empty"},
        {15, {"/t/a"}, "2 \"" + d + "/a\" is not a directory"},
        {13, {"/t/full"}, "2 \"" + d + "/full\" is a directory"},
        {13, {"/t/missing"}, "2 \"" + d + "/missing\" not found"},
        {18, {"/t/a", "/t/new/dir/a2"}, "0 "},
    };
    play(cases);
    // The refused rename onto "b" must not have touched it; "1234" below shows that "a" survived
    // until the rename that worked.
    EXPECT_EQ(test_support::read_file(dir.file("b")), "5");
    EXPECT_EQ(test_support::read_file(dir.file("new/dir/a2")), "1234");
    EXPECT_EQ(open_handle("/", 0x01), "2 \"/\" not found");
}

// A root is where the server enters: removing, renaming or replacing the root itself is refused,
// whatever it holds; entries inside it still go.
TEST_F(real_fixture, ARootItselfIsNeverRemovedOrRenamed)
{
    test_support::temp_dir_t scratch("sftp-gone");
    // This directory is never created, so a rename onto the root would find nothing in its way on
    // disk and only the rule about roots can refuse it.
    const std::string gone = scratch.path() + "/gone";
    real_t::add_root("gone", gone, "a root whose directory is missing");
    test_support::write_file(dir.file("a"), "1234");
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string d = dir.path();
    const std::string o = outside.path();
    // Taken from the runtime so that the expected text follows its wording for the error.
    const std::string busy = "because of " + runtime::errno_text(EBUSY);
    // "/other/." names the same root in another spelling. The root is refused both as source and
    // as target of a rename. The last three cases depend on each other: "sub2" exists only after
    // the rename before it, and "a" is still there to remove only if the rename onto "/gone" left
    // it alone.
    const std::vector<path_case_t> cases = {
        {15, {"/other"}, "4 unable to rmdir \"" + o + "\" " + busy},
        {15, {"/other/."}, "4 unable to rmdir \"" + o + "\" " + busy},
        {13, {"/other"}, "4 unable to remove \"" + o + "\" " + busy},
        {18, {"/other", "/t/moved"}, "4 unable to rename \"" + o + "\" to \"" + d + "/moved\" " + busy},
        {18, {"/t/a", "/gone"}, "4 unable to rename \"" + d + "/a\" to \"" + gone + "\" " + busy},
        {18, {"/t/sub", "/t/sub2"}, "0 "},
        {15, {"/t/sub2"}, "0 "},
        {13, {"/t/a"}, "0 "},
    };
    play(cases);
    struct stat s {};
    EXPECT_EQ(::stat(o.c_str(), &s), 0) << "the empty root's folder is still there";
    EXPECT_NE(::stat(gone.c_str(), &s), 0) << "no root's folder was made by a rename";
    EXPECT_NE(::stat(dir.file("moved").c_str(), &s), 0);
    EXPECT_NE(::stat(dir.file("sub2").c_str(), &s), 0);
}

TEST_F(real_fixture, ListingsOfTheRootsAndOfADirectory)
{
    // 25 files fill two batches of ten and leave five for a third, as counted below.
    for (int i = 0; i < 25; ++i)
        test_support::write_file(dir.file("f" + std::to_string(100 + i)), "x");
    const reply_t roots = request(11, bytes_t().u32(1).str("//"));
    ASSERT_EQ(roots.type(), 102);
    const reply_t names = request(12, bytes_t().u32(2).str(roots.handle()));
    ASSERT_EQ(names.type(), 104);
    ASSERT_EQ(names.count(), 2u);
    // filename, longname, empty ATTRS; names padded to "other", descriptions to the longest.
    const std::string first_long = "/other -> a longer description";
    // Byte 13 is the first entry, after length, type, id and count. The piece compared is two
    // strings, each with a 4-byte length, and the 4-byte attribute flags.
    EXPECT_EQ(names.bytes.substr(13, 5 + 4 + 4 + first_long.size() + 4),
              bytes_t().str("other").str(first_long).u32(0).data);
    // "/t" is padded to the six characters of "/other", and "test" to the twenty of the longest
    // description.
    EXPECT_NE(names.bytes.find("/t     -> test                "), std::string::npos);
    EXPECT_EQ(outcome(request(12, bytes_t().u32(3).str(roots.handle()))), "1 ");

    const reply_t listing = request(11, bytes_t().u32(4).str("/t"));
    ASSERT_EQ(listing.type(), 102);
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 4; ++i) {
        const reply_t r = request(12, bytes_t().u32(5).str(listing.handle()));
        // A STATUS is stored as 1000 plus its code, so the end of the listing (code 1) becomes
        // 1001 and can't pass for a batch size.
        counts.push_back(r.type() == 104 ? r.count() : 1000 + r.status());
    }
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{10, 10, 5, 1001}));
    // A missing directory opens and fails at its first read.
    const reply_t missing = request(11, bytes_t().u32(6).str("/t/nope"));
    // The open itself succeeds, so the error can only be seen in the reply to READDIR.
    ASSERT_EQ(missing.type(), 102);
    EXPECT_EQ(outcome(request(12, bytes_t().u32(7).str(missing.handle()))),
              "4 /t/nope: no such file or directory (errno=2)");
}

TEST_F(real_fixture, SetRootsReplacesTheListAndSkipsAbsentOptionalRoots)
{
    const std::string absent = outside.file("absent");
    // The last value marks a root as optional: "gone" and "also" share one absent directory, and
    // only the optional one is left out.
    real_t::set_roots({{"t", dir.path(), "test", true},
                       {"gone", absent, "not there", true},
                       {"also", absent, "kept though absent", false}});
    const reply_t roots = request(11, bytes_t().u32(1).str("/"));
    ASSERT_EQ(roots.type(), 102);
    const reply_t names = request(12, bytes_t().u32(2).str(roots.handle()));
    ASSERT_EQ(names.type(), 104);
    // "other" of the fixture is gone, "gone" was skipped; the list is sorted by name.
    ASSERT_EQ(names.count(), 2u);
    const std::size_t also = names.bytes.find("/also -> kept though absent");
    const std::size_t t = names.bytes.find("/t    -> test");
    EXPECT_NE(also, std::string::npos);
    EXPECT_NE(t, std::string::npos);
    // "t" was given first, so this order can only come from sorting.
    EXPECT_LT(also, t);
    EXPECT_EQ(names.bytes.find("gone"), std::string::npos);
}

TEST_F(real_fixture, ReadsAreCappedAndWritesLandAtTheirOffsets)
{
    test_support::write_file(dir.file("big"), std::string(1 << 20, 'z'));
    const std::string h = open_handle("/t/big", 0x01);
    const reply_t data = request(5, bytes_t().u32(1).str(h).u64(0).u32(1 << 20));
    // 1 MiB is asked for and 255 KiB (261120 bytes) comes back. With 13 bytes of header the reply
    // has 261133 bytes, below the 262144 checked next.
    EXPECT_EQ(be32(data.bytes, 9), 255u * 1024);
    EXPECT_LE(data.bytes.size(), 256u * 1024);
    // The offset is exactly the file's size, the first one with nothing to read, and is answered
    // with end of file.
    EXPECT_EQ(outcome(request(5, bytes_t().u32(2).str(h).u64(1 << 20).u32(10))), "1 ");
    EXPECT_EQ(outcome(request(4, bytes_t().u32(3).str(h))), "0 ");
    // A closed handle is still a well-formed number, so its text differs from the "invalid handle"
    // given for an id that is no slot number.
    EXPECT_EQ(outcome(request(5, bytes_t().u32(4).str(h).u64(0).u32(10))), "4 invalid handle value");

    const std::string w = open_handle("/t/w", 0x1a, 0600);
    const std::string packet = bytes_t().u32(5).str(w).u64(3).str("abcdefghij").packet(6);
    // The last seven bytes of the packet are "defghij", so the first cut falls inside the data,
    // after "abc": the write has to carry on across pieces.
    harness.send(packet, {packet.size() - 7, 4});
    EXPECT_EQ(outcome(harness.one_reply()), "0 ");
    // Writing at offset 3 of an empty file leaves three zero bytes in front. The length 13 is
    // given because the literal would otherwise end at its first NUL.
    EXPECT_EQ(test_support::read_file(dir.file("w")), std::string("\0\0\0abcdefghij", 13));
    // FSTAT of the open file.
    const reply_t attrs = request(8, bytes_t().u32(6).str(w));
    // 0xd is size (1), permissions (4) and times (8); the size is 3 + 10 = 13.
    EXPECT_EQ(attrs.bytes.substr(9, 12), bytes_t().u32(0xd).u64(13).data);
}

// Only regular files and directories open, and opening never waits: a FIFO without a writer is
// refused at once (a helper thread stands in for a writer, should the open wait anyway).
TEST_F(real_fixture, OnlyRegularFilesAndDirectoriesOpen)
{
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::atomic<bool> answered{false};
    std::thread writer([&] {
        // At most 300 rounds of 20 ms, about six seconds, so the helper ends even if no answer
        // ever comes.
        for (int i = 0; i < 300 && !answered; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Opening a FIFO for writing with O_NONBLOCK fails at once while nobody reads, and
            // succeeds if the tested open is stuck waiting, which sets it free.
            const int fd = ::open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd != -1)
                ::close(fd);
        }
    });
    test_support::log_capture_t log("TextProtocol/SFTP:ERROR");
    const std::string read_open = open_handle("/t/fifo", 0x01);
    // Set before the join, so the helper stops after its current sleep instead of running all its
    // rounds.
    answered = true;
    writer.join();
    const std::string refused = "4 \"" + dir.file("fifo") + "\" is neither a regular file nor a directory";
    EXPECT_EQ(read_open, refused);
    EXPECT_TRUE(log.contains(refused.substr(2))) << "logged";
    // For writing, the system itself refuses: a non-blocking open of a FIFO without a reader gives
    // ENXIO, which is errno 6.
    EXPECT_EQ(open_handle("/t/fifo", 0x02), "4 " + dir.file("fifo") + ": no such device or address (errno=6)");
    // Creating a device node usually needs privileges, so this check runs only where mknod
    // succeeds.
    if (::mknod(dir.file("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
        EXPECT_EQ(open_handle("/t/zero", 0x01),
                  "4 \"" + dir.file("zero") + "\" is neither a regular file nor a directory");
    }
    test_support::write_file(dir.file("plain"), "x");
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    // The first handle is "0", which also shows that the refused opens above kept no slot.
    EXPECT_EQ(open_handle("/t/plain", 0x01), "0");
    EXPECT_EQ(open_handle("/t/sub", 0x01), "1");
}

// A name holding a NUL byte is refused whole; a handle answers what its kind does not offer, and an
// id that is not the decimal text of a slot, with the system's own texts.
TEST_F(real_fixture, NulBytesAndMismatchedHandles)
{
    test_support::write_file(dir.file("small.txt"), "small");
    // The explicit length is needed: built from the literal alone, the string would be empty.
    const std::string nul("\0", 1);
    EXPECT_EQ(outcome(request(17, bytes_t().u32(1).str("/t/small.txt" + nul))), "2 \"/t/small.txt\\0\" invalid path");
    EXPECT_EQ(open_handle("/t/small.txt" + nul, 0x01), "2 \"/t/small.txt\\0\" invalid path");
    EXPECT_EQ(outcome(request(14, bytes_t().u32(1).str("/t/nulldir" + nul + "suffix").u32(0))),
              "2 \"/t/nulldir\\0suffix\" invalid path");
    // Passed on as a C string, the name would end at the NUL and "nulldir" would be created; it
    // must not exist.
    EXPECT_NE(::access(dir.file("nulldir").c_str(), F_OK), 0);
    EXPECT_EQ(outcome(request(18, bytes_t().u32(1).str("/t/small.txt").str("/t/x" + nul))),
              "2 \"/t/x\\0\" invalid path");
    EXPECT_EQ(test_support::read_file(dir.file("small.txt")), "small");

    const std::string file = open_handle("/t/small.txt", 0x01);
    const reply_t listing = request(11, bytes_t().u32(1).str("/t"));
    ASSERT_EQ(listing.type(), 102);
    const std::string directory = listing.handle();
    struct case_t {
        std::uint8_t type;
        bytes_t fields;
        std::string expected;
    };
    // The handles are real but of the wrong kind, or near misses of a real one: with a prefix
    // "0x", with a leading zero, a word, and 2 to the power of 64, one more than 64 bits can hold.
    // None may be read as the slot it resembles.
    const std::vector<case_t> cases = {
        {5, bytes_t().u32(2).str(directory).u64(0).u32(10), "4 not a file handle"},
        {6, bytes_t().u32(3).str(directory).u64(0).str("x"), "4 not a file handle"},
        {8, bytes_t().u32(4).str(directory), "4 not a file handle"},
        {12, bytes_t().u32(5).str(file), "4 not a directory handle"},
        {5, bytes_t().u32(6).str("0x" + file).u64(0).u32(10), "4 invalid handle"},
        {5, bytes_t().u32(7).str("0" + file).u64(0).u32(10), "4 invalid handle"},
        {5, bytes_t().u32(8).str("nothing").u64(0).u32(10), "4 invalid handle"},
        {4, bytes_t().u32(9).str("18446744073709551616"), "4 invalid handle"},
    };
    // Each case has its own id as its first field, so a failure names the case by it.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(request(c.type, c.fields)), c.expected) << int(c.type) << " " << be32(c.fields.data, 0);
    // After all the misuse the file's handle must still read.
    EXPECT_EQ(outcome(request(5, bytes_t().u32(10).str(file).u64(0).u32(10))), "type 103");
}

// A directory is read as READDIR asks: many open listings of a large directory hold next to nothing,
// and reading one to its end gives every entry once.
TEST_F(real_fixture, ListingsAreReadAsTheyAreAsked)
{
    constexpr int entries = 5000;
    ASSERT_EQ(::mkdir(dir.file("many").c_str(), 0755), 0);
    for (int i = 0; i < entries; ++i)
        test_support::write_file(dir.file("many/entry-with-a-longer-name-" + std::to_string(i)), "");
    const std::uint64_t before = resident_bytes();
    std::vector<std::string> handles;
    for (int i = 0; i < 64; ++i) {
        const reply_t opened = request(11, bytes_t().u32(i).str("/t/many"));
        ASSERT_EQ(opened.type(), 102);
        handles.push_back(opened.handle());
    }
    // 16 MiB over 64 listings allows 256 KiB for each. It is measured before the first READDIR, so
    // it shows the cost of open listings alone.
    EXPECT_LT(resident_bytes() - before, 16u << 20);
    std::set<std::string> names;
    for (;;) {
        const reply_t r = request(12, bytes_t().u32(1).str(handles.front()));
        // A reply that isn't NAME ends the loop, and it must be end of file; an error would fail
        // the check instead of looking like a short listing.
        if (r.type() != 104) {
            EXPECT_EQ(outcome(r), "1 ");
            break;
        }
        std::size_t at = 13;
        for (std::uint32_t i = 0; i < r.count(); ++i) {
            // A string is a 4-byte length and its bytes, so the text starts at + 4 and the next
            // field follows at 4 plus the size.
            const std::string name = r.bytes.substr(at + 4, be32(r.bytes, at));
            at += 4 + name.size();
            const std::string longname = r.bytes.substr(at + 4, be32(r.bytes, at));
            at += 4 + longname.size();
            EXPECT_NE(longname.find(" " + name), std::string::npos) << longname;
            // The insert fails for a name already seen, which catches an entry listed twice; the
            // count after the loop catches a lost one.
            EXPECT_TRUE(names.insert(name).second) << name;
            const std::uint32_t flags = be32(r.bytes, at);
            // Skips the attributes: flags (4), then size (8), permissions (4) and times (8) where
            // their bits are set. With 0xd that is 24 bytes. Uid and gid (bit 2) are not counted,
            // so the walk relies on their absence.
            at += 4 + (flags & 1 ? 8 : 0) + (flags & 4 ? 4 : 0) + (flags & 8 ? 8 : 0);
        }
    }
    EXPECT_EQ(names.size(), std::size_t(entries));
    for (const auto& h : handles)
        EXPECT_EQ(outcome(request(4, bytes_t().u32(2).str(h))), "0 ");
}

// OpenSSH's sftp client through the bridge: the transfers of a batch, escapes refused.
class openssh_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        TEST_SUPPORT_NEEDS_TOOL(::access("/usr/bin/sftp", X_OK) == 0, "OpenSSH's sftp client is not installed");
    }
    // Runs the client once and returns its exit status, which is not 0 when a command of the batch
    // fails. The commands stand inside single quotes as printf's format: they must hold no quote
    // or percent sign, and printf turns their written "\n" into line ends.
    int batch(const std::string& commands, std::string* output = nullptr, const std::string& options = "")
    {
        int status = 0;
        // The cd makes local names in a batch relative to the work directory. -D starts the bridge
        // in place of an ssh connection, and -b - reads the commands from the pipe. The options
        // are joined directly to "-b", so they must end with a space.
        const std::string out =
            test_support::run_shell("cd " + work.path() + " && printf '" + commands + "' | timeout 60 sftp " + options +
                                        "-b - -D '" SFTP_BRIDGE " " + served.path() + "' 2>&1",
                                    &status);
        if (output)
            *output = out;
        return status;
    }

    test_support::temp_dir_t served{"sftp-served"};
    test_support::temp_dir_t work{"sftp-work"};
};

TEST_F(openssh_fixture, BatchOfTransfers)
{
    std::string big(3 << 20, '\0');
    // The content varies over the whole file, so a block that lands at the wrong offset shows up
    // in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 2654435761u >> 13);
    test_support::write_file(served.file("big"), big);
    // Starts at byte 1000 with a length of 300000, so neither end of the upload falls on a round
    // block size.
    test_support::write_file(work.file("in"), big.substr(1000, 300000));
    std::string out;
    // Each step needs the one before: the upload is renamed, fetched back under its new name and
    // then removed. One failing command ends the batch with a status other than 0.
    EXPECT_EQ(batch("ls -l /t\\nget /t/big out\\nput in /t/in2\\nrename /t/in2 /t/in3\\nmkdir /t/d\\nrmdir "
                    "/t/d\\nget /t/in3 back\\nrm /t/in3\\n",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find(" big"), std::string::npos) << out;
    EXPECT_EQ(test_support::read_file(work.file("out")), big);
    EXPECT_EQ(test_support::read_file(work.file("back")), big.substr(1000, 300000));
    // With 256 KiB blocks every DATA reply still fits the client's largest packet.
    EXPECT_EQ(batch("get /t/big out2\\n", &out, "-B 262144 "), 0) << out;
    EXPECT_EQ(test_support::read_file(work.file("out2")), big);
    EXPECT_NE(::access(served.file("in3").c_str(), F_OK), 0);
    EXPECT_NE(::access(served.file("d").c_str(), F_OK), 0);
}

// A directory read batch by batch lists every entry once to OpenSSH's client, short and long.
TEST_F(openssh_fixture, ListsALargeDirectory)
{
    ASSERT_EQ(::mkdir(served.file("many").c_str(), 0755), 0);
    // The sizes run from 0 to 6 bytes, so empty files are listed too.
    for (int i = 0; i < 2500; ++i)
        test_support::write_file(served.file("many/f" + std::to_string(i)), std::string(i % 7, 'x'));
    for (const char* command : {"ls -1 /t/many\\n", "ls -l /t/many\\n"}) {
        std::string out;
        ASSERT_EQ(batch(command, &out), 0) << out;
        // The last word of each line, after its last '/': "f<n>" for each entry.
        std::set<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const std::string name = line.substr(line.find_last_of(" /") + 1);
            // Keeps only words of the form "f<digit>", which leaves out the client's echo of the
            // command, whose last word is "many".
            if (name.size() > 1 && name[0] == 'f' && std::isdigit(static_cast<unsigned char>(name[1])))
                names.insert(name);
        }
        EXPECT_EQ(names.size(), 2500u) << command;
        EXPECT_EQ(names.count("f2499"), 1u) << command;
    }
}

TEST_F(openssh_fixture, EscapesFailAndNoSetUidBitArrives)
{
    // Unlike the ".." path, this link is a valid name inside the root, and only its target lies
    // outside.
    ASSERT_EQ(::symlink("/etc", served.file("esc").c_str()), 0);
    EXPECT_NE(batch("get /t/../../etc/passwd p1\\n"), 0);
    EXPECT_NE(batch("get /t/esc/passwd p2\\n"), 0);
    // A refused download must not leave a local file behind either.
    EXPECT_NE(::access(work.file("p1").c_str(), F_OK), 0);
    EXPECT_NE(::access(work.file("p2").c_str(), F_OK), 0);
    test_support::write_file(work.file("s"), "x");
    // Set after the content is written, since writing to a file can clear its set-uid bit.
    ASSERT_EQ(::chmod(work.file("s").c_str(), 04777), 0);
    EXPECT_EQ(batch("put s /t/s\\n"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(served.file("s").c_str(), &st), 0);
    // 07000 covers set-uid, set-gid and the sticky bit together.
    EXPECT_EQ(st.st_mode & 07000, 0u);
}

} // namespace
