// The SYSINFO back-end on a scratch reports directory: through raw packets, and through OpenSSH's
// sftp client talking to the test bridge (tests/peers/sftp_bridge.cpp --sysinfo).
#include "sftp_fixture.hpp"

#include <network/proto/sftp/vfs/sysinfo.hpp>

#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace sftp_test;
namespace sftp = network::proto::sftp;
using sftp::vfs::impl::sysinfo_t;

namespace {

// Bits of the pflags field in an OPEN request, combined with | by the tests.
constexpr std::uint32_t pf_read = 1, pf_write = 2, pf_creat = 8, pf_trunc = 0x10;

// Puts the back-end over a scratch directory with one archive at the top and one in a
// subdirectory. The root is deliberately left unset here: each test calls set_root itself, since
// one of them checks what happens without it.
struct sysinfo_fixture : ::testing::Test {
    sysinfo_fixture() : dir("sftp-sysinfo"), harness({{sftp::vfs::ctor_sysinfo()}}, "SYSINFO")
    {
        harness.send(init_packet());
        harness.take_replies();
        test_support::write_file(dir.file("1700000000000.tgz"), "archive bytes");
        ::mkdir(dir.file("sub").c_str(), 0755);
        test_support::write_file(dir.file("sub/a.tgz"), "nested");
    }
    // The root is static and outlives the fixture; left alone, the next test would start with this
    // test's directory as its root.
    ~sysinfo_fixture() override { sysinfo_t::set_root(""); }

    // "HANDLE", "DATA <bytes>", or the STATUS code and message.
    std::string request(std::uint8_t type, const bytes_t& fields)
    {
        // Sends one request and turns its single reply into text that can be compared directly. A
        // STATUS with an empty message still has the space after its code, so success reads "0 ".
        // Only a HANDLE reply changes last_handle; a failed open leaves the former one in place.
        harness.send(fields.packet(type));
        const reply_t r = harness.one_reply();
        if (r.type() == 101)
            return std::to_string(r.status()) + " " + r.message();
        if (r.type() == 102) {
            last_handle = r.handle();
            return "HANDLE";
        }
        if (r.type() == 103)
            return "DATA " + r.bytes.substr(13, be32(r.bytes, 9));
        return "type " + std::to_string(r.type());
    }
    std::string open(const std::string& path, std::uint32_t pflags)
    {
        return request(3, bytes_t().u32(1).str(path).u32(pflags).u32(0));
    }
    // Fetches at most 4096 bytes with a single READ, enough for the small files here. The result
    // keeps the "DATA " prefix, or is a status text if the read failed; the answer to the closing
    // request is ignored.
    std::string read_all(const std::string& path)
    {
        if (open(path, pf_read) != "HANDLE")
            return "no handle";
        const std::string data = request(5, bytes_t().u32(2).str(last_handle).u64(0).u32(4096));
        request(4, bytes_t().u32(3).str(last_handle));
        return data;
    }

    test_support::temp_dir_t dir;
    harness_t harness;
    std::string last_handle;
};

TEST_F(sysinfo_fixture, NothingIsServedBeforeTheCollectorSetsTheRoot)
{
    // An unset root is answered as status 2, no such file, for listing, opening and stat alike, so
    // the client gets an ordinary reply and not a broken connection.
    sysinfo_t::set_root("");
    EXPECT_EQ(request(11, bytes_t().u32(1).str("/")), "2 sysinfo root not set");
    EXPECT_EQ(open("/1700000000000.tgz", pf_read), "2 sysinfo root not set");
    EXPECT_EQ(request(17, bytes_t().u32(1).str("/x")), "2 sysinfo root not set");
}

TEST_F(sysinfo_fixture, ListsOnlyTheRootAndReadsFilesBelowIt)
{
    sysinfo_t::set_root(dir.path());
    // Different spellings of the top directory, with a backslash taken as a separator too. The
    // handle of the last one remains in last_handle and is the one listed next.
    for (const char* root : {"/", "", "//", "/.", "\\"})
        EXPECT_EQ(request(11, bytes_t().u32(1).str(root)), "HANDLE") << root;
    harness.send(bytes_t().u32(1).str(last_handle).packet(12));
    const reply_t names = harness.one_reply();
    ASSERT_EQ(names.type(), 104);
    // The two entries are the archive and "sub". The listing has no "." or ".." and does not
    // descend, or the count would be higher.
    EXPECT_EQ(names.count(), 2u);
    EXPECT_NE(names.bytes.find("1700000000000.tgz"), std::string::npos);
    EXPECT_EQ(request(11, bytes_t().u32(1).str("/sub")),
              "2 sysinfo opendir: only root is allowed, but \"/sub\" requested");

    EXPECT_EQ(read_all("/1700000000000.tgz"), "DATA archive bytes");
    EXPECT_EQ(read_all("/sub/a.tgz"), "DATA nested");
    // A ".." is accepted as long as the path stays within the root: "sub\\.." leads back to the
    // top. The next path climbs above it and is refused.
    EXPECT_EQ(read_all("sub\\..\\1700000000000.tgz"), "DATA archive bytes");
    EXPECT_EQ(open("/../x", pf_read), "2 \"/../x\" invalid path");
    // A link out of the reports directory is refused like ".." above the top.
    ASSERT_EQ(::symlink("/etc/hostname", dir.file("out").c_str()), 0);
    EXPECT_EQ(open("/out", pf_read), "2 \"/out\" invalid path");

    EXPECT_EQ(request(17, bytes_t().u32(1).str("/1700000000000.tgz")).substr(0, 4), "type");
    EXPECT_EQ(request(7, bytes_t().u32(1).str("/sub")).substr(0, 4), "type");
    EXPECT_EQ(request(17, bytes_t().u32(1).str("/none")), "2 \"" + dir.path() + "/none\" not found");
}

TEST_F(sysinfo_fixture, RefusesEveryChangeButRemove)
{
    sysinfo_t::set_root(dir.path());
    const std::string refused = "8 write operation is not supported";
    // No open that could create, truncate or write gets through, and nothing is touched.
    EXPECT_EQ(open("/new", pf_write | pf_creat | pf_trunc), refused);
    EXPECT_EQ(open("/1700000000000.tgz", pf_write | pf_trunc), refused);
    // Asking for read access as well does not help: one write bit is enough for the refusal.
    EXPECT_EQ(open("/1700000000000.tgz", pf_read | pf_write), refused);
    EXPECT_NE(::access(dir.file("new").c_str(), F_OK), 0);
    EXPECT_EQ(test_support::read_file(dir.file("1700000000000.tgz")), "archive bytes");

    // A valid handle is opened first, so the WRITE below is refused for the operation and not for
    // an unknown handle.
    ASSERT_EQ(open("/1700000000000.tgz", pf_read), "HANDLE");
    EXPECT_EQ(request(6, bytes_t().u32(1).str(last_handle).u64(0).str("x")), refused);
    EXPECT_EQ(request(18, bytes_t().u32(1).str("/1700000000000.tgz").str("/b")), "8 rename operation is not supported");
    EXPECT_EQ(request(14, bytes_t().u32(1).str("/d").u32(0)), "8 mkdir operation is not supported");
    EXPECT_EQ(request(15, bytes_t().u32(1).str("/sub")), "8 rmdir operation is not supported");

    EXPECT_EQ(request(13, bytes_t().u32(1).str("/1700000000000.tgz")), "0 ");
    EXPECT_NE(::access(dir.file("1700000000000.tgz").c_str(), F_OK), 0);
    // The second removal reports the file as missing, which confirms that the first one really
    // deleted it. Directories are turned down separately, with their own message.
    EXPECT_EQ(request(13, bytes_t().u32(1).str("/1700000000000.tgz")),
              "2 \"" + dir.path() + "/1700000000000.tgz\" not found");
    EXPECT_EQ(request(13, bytes_t().u32(1).str("/sub")), "2 \"" + dir.path() + "/sub\" is a directory");
}

// OpenSSH's sftp client through the bridge.
class sysinfo_openssh : public ::testing::Test {
protected:
    void SetUp() override
    {
        TEST_SUPPORT_NEEDS_TOOL(::access("/usr/bin/sftp", X_OK) == 0, "OpenSSH's sftp client is not installed");
    }
    // Runs one sftp batch against the bridge and returns its status. The commands pass through the
    // shell's printf, so callers write \\n for a line end and must avoid single quotes and percent
    // signs. The -D option makes sftp start the bridge directly, without ssh. Standard error is
    // merged in because sftp reports refusals there, and the cd makes local names refer to the
    // work directory.
    int batch(const std::string& commands, std::string& output)
    {
        int status = 0;
        output = test_support::run_shell("cd " + work.path() + " && printf '" + commands +
                                             "' | timeout 60 sftp -b - -D '" SFTP_BRIDGE " --sysinfo " +
                                             reports.path() + "' 2>&1",
                                         &status);
        return status;
    }

    test_support::temp_dir_t reports{"sftp-reports"};
    test_support::temp_dir_t work{"sftp-work"};
};

TEST_F(sysinfo_openssh, ListsAndFetchesTheArchiveAndRefusesChanges)
{
    // Only the output is compared, so "echo ok" behind && stands for the exit status of tar.
    ASSERT_EQ(test_support::run_shell("tar czf " + reports.file("1700000000123.tgz") + " -C /etc hostname && echo ok"),
              "ok\n");
    std::string out;
    EXPECT_EQ(batch("ls -l /\\nget /1700000000123.tgz fetched.tgz\\n", out), 0) << out;
    EXPECT_NE(out.find("1700000000123.tgz"), std::string::npos) << out;
    EXPECT_EQ(test_support::run_shell("cmp " + reports.file("1700000000123.tgz") + " " + work.file("fetched.tgz") +
                                      " && echo same"),
              "same\n");

    // The local file must exist, or put would fail in the client without asking the server.
    test_support::write_file(work.file("in"), "data");
    // In batch mode sftp stops at the first of these commands that fails, so each change runs in a
    // session of its own. "Operation unsupported" is the client's wording for status 8.
    for (const char* change : {"put in /in\\n", "rename /1700000000123.tgz /x\\n", "mkdir /d\\n"}) {
        EXPECT_NE(batch(change, out), 0) << change;
        EXPECT_NE(out.find("Operation unsupported"), std::string::npos) << change << out;
    }
    EXPECT_NE(::access(reports.file("in").c_str(), F_OK), 0);
    // Still present under its old name, so the refused rename did not move it.
    EXPECT_EQ(::access(reports.file("1700000000123.tgz").c_str(), F_OK), 0);
}

} // namespace
