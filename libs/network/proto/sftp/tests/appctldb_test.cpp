// The APPCTLDB back-end through raw packets: listings, reads, and every refusal.
#include "sftp_fixture.hpp"

#include <network/proto/sftp/vfs/appctldb.hpp>

#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace sftp_test;
namespace sftp = network::proto::sftp;

namespace {

// Mounts one back-end in the harness and keeps a pointer to it, so a test can add and remove
// databases between packets.
struct appctldb_fixture : ::testing::Test {
    appctldb_fixture()
        : dir("sftp-appctldb"),
          backend(std::make_shared<sftp::vfs::appctldb_vfs_t>()),
          harness({{"APPCTLDB", [this] { return backend; }}}, "APPCTLDB")
    {
        // INIT goes first and its replies are taken here, so that one_reply in a test sees the
        // answer to the test's own request.
        harness.send(init_packet());
        harness.take_replies();
        test_support::write_file(dir.file("certs.bin"), "certificate hashes");
        test_support::write_file(dir.file("files.bin"), "file hashes");
    }

    // "HANDLE", "DATA <bytes>", "NAME <long names>|...", or the STATUS code and message.
    std::string request(std::uint8_t type, const bytes_t& fields)
    {
        harness.send(fields.packet(type));
        const reply_t r = harness.one_reply();
        if (r.type() == 101)
            return std::to_string(r.status()) + " " + r.message();
        if (r.type() == 102) {
            last_handle = r.handle();
            return "HANDLE";
        }
        // The data length sits at byte 9, after the packet length (4), the type (1) and the
        // request id (4); the bytes themselves start at 13.
        if (r.type() == 103)
            return "DATA " + r.bytes.substr(13, be32(r.bytes, 9));
        // Any other type, NAME (104) included, comes out as its number; list walks NAME replies
        // itself.
        return "type " + std::to_string(r.type());
    }
    // The long names of a directory's listing, one a line.
    std::string list(const std::string& path)
    {
        // A refused OPENDIR is returned as its status text, so a caller can compare it like a
        // listing.
        const std::string opened = request(11, bytes_t().u32(1).str(path));
        if (opened != "HANDLE")
            return opened;
        std::string out;
        for (;;) {
            // READDIR is repeated on the same handle until a reply is not NAME, which is how the
            // end of the listing arrives.
            harness.send(bytes_t().u32(2).str(last_handle).packet(12));
            const reply_t r = harness.one_reply();
            if (r.type() != 104)
                break;
            // Entries start after the length, type, id and entry count: 4 + 1 + 4 + 4 = 13.
            std::size_t at = 13;
            for (std::uint32_t i = 0; i < r.count(); ++i) {
                at += 4 + be32(r.bytes, at); // file name
                out += r.bytes.substr(at + 4, be32(r.bytes, at)) + "\n";
                at += 4 + be32(r.bytes, at);
                const std::uint32_t flags = be32(r.bytes, at);
                // Steps over the attributes by their flags: size (1) takes 8 bytes, permissions
                // (4) take 4, and the two times (8) take 8. Entries must carry no other field, or
                // the next name would be read from the wrong place.
                at += 4 + (flags & 1 ? 8 : 0) + (flags & 4 ? 4 : 0) + (flags & 8 ? 8 : 0);
            }
        }
        return out;
    }
    std::string open(const std::string& path, std::uint32_t pflags = 1)
    {
        return request(3, bytes_t().u32(1).str(path).u32(pflags).u32(0));
    }

    // Members are built in this order and destroyed in reverse: the back-end exists before the
    // harness can ask for it, and the files outlive both.
    test_support::temp_dir_t dir;
    std::shared_ptr<sftp::vfs::appctldb_vfs_t> backend;
    harness_t harness;
    // Overwritten by each HANDLE reply, those inside list included, so use it before the next open
    // or list.
    std::string last_handle;
};

TEST_F(appctldb_fixture, ListsDatabasesAndTheirFilesAndReadsThem)
{
    EXPECT_EQ(list("/"), "");
    // Added out of order to show that the listing sorts by name. The sizes given here are the ones
    // listed, whatever the files hold: 1234567 for a file of 18 bytes. An empty path leaves that
    // file out.
    backend->add_database("b", dir.file("files.bin"), "v2", 89, dir.file("certs.bin"), "v1", 1234567);
    backend->add_database("a", dir.file("files.bin"), "only files", 11, "", "", 0);
    backend->add_database("c", "", "", 0, "", "", 0);
    EXPECT_EQ(list("/"), "dr-- a\ndr-- b\ndr-- c\n");
    // Names padded to the longest, sizes grouped and right-aligned two wider than the longest.
    EXPECT_EQ(list("/b"), "-r-- certificates v1   1'234'567\n-r-- files        v2          89\n");
    EXPECT_EQ(list("b/"), list("/b"));
    EXPECT_EQ(list("/a"), "-r-- files only files   11\n");
    EXPECT_EQ(list("/c"), "");

    ASSERT_EQ(open("/b/certificates"), "HANDLE");
    // Asks for 100 bytes and gets the 18 there are.
    EXPECT_EQ(request(5, bytes_t().u32(2).str(last_handle).u64(0).u32(100)), "DATA certificate hashes");
    // Replacing a database replaces it whole; removing it leaves the rest.
    backend->add_database("b", dir.file("files.bin"), "v3", 11, "", "", 0);
    EXPECT_EQ(list("/b"), "-r-- files v3   11\n");
    backend->remove_database("a");
    EXPECT_EQ(list("/"), "dr-- b\ndr-- c\n");
}

TEST_F(appctldb_fixture, RefusesChangesAndBadPaths)
{
    // A missing file is accepted here and shows up only when it is opened.
    backend->add_database("db", dir.file("files.bin"), "v", 11, dir.file("gone.bin"), "v", 5);
    // The braces run the requests in order before anything is compared. Code 2 answers bad paths
    // and opens for writing, code 8 the operations that are not offered. 0x1a is write, create and
    // truncate; 3 is read and write.
    const std::pair<std::string, std::string> cases[] = {
        {open("/db/files", 0x1a), "2 \"/db/files\" is read-only"},
        {open("/db/files", 3), "2 \"/db/files\" is read-only"},
        {open("/db"), "2 \"/db\" invalid path"},
        {open("/db/files/x"), "2 \"/db/files/x\" not found"},
        {open("/db/files/"), "2 \"/db/files/\" invalid path"},
        {open("//db/files"), "2 \"//db/files\" invalid path"},
        {open("/db//files"), "2 \"/db//files\" not found"},
        {open("//db"), "2 \"//db\" invalid path"},
        {open("/db/"), "2 \"/db/\" invalid path"},
        {request(11, bytes_t().u32(1).str("//db")), "2 \"//db\" invalid path"},
        {request(11, bytes_t().u32(1).str("/db//")), "2 \"/db//\" invalid path"},
        {open("/../db/files"), "2 \"/../db/files\" invalid path"},
        {open("/nodb/files"), "2 database \"nodb\" not found"},
        {open("/db/other"), "2 \"/db/other\" not found"},
        {open("/db/certificates"), "2 \"" + dir.file("gone.bin") + "\" file not found - internal error"},
        {request(11, bytes_t().u32(1).str("/nodb")), "2 database \"nodb\" not found"},
        {request(11, bytes_t().u32(1).str("/db/files")), "2 \"/db/files\" invalid path"},
        {request(13, bytes_t().u32(1).str("/db/files")), "8 remove operation is not supported"},
        {request(18, bytes_t().u32(1).str("/db/files").str("/db/x")), "8 rename operation is not supported"},
        {request(14, bytes_t().u32(1).str("/x").u32(0)), "8 mkdir operation is not supported"},
        {request(15, bytes_t().u32(1).str("/db")), "8 rmdir operation is not supported"},
        {request(17, bytes_t().u32(1).str("/db/files")), "8 stat operation is not supported"},
        {request(7, bytes_t().u32(1).str("/db/files")), "8 lstat operation is not supported"},
    };
    for (const auto& [got, expected] : cases)
        EXPECT_EQ(got, expected);
    // Write and fstat need a real handle, so they are tried on a file opened for reading.
    ASSERT_EQ(open("/db/files"), "HANDLE");
    EXPECT_EQ(request(6, bytes_t().u32(1).str(last_handle).u64(0).str("x")), "8 write operation is not supported");
    EXPECT_EQ(request(8, bytes_t().u32(1).str(last_handle)), "8 fstat operation is not supported");
    // The refused open with truncate and the refused write left the file as it was.
    EXPECT_EQ(test_support::read_file(dir.file("files.bin")), "file hashes");
}

} // namespace
