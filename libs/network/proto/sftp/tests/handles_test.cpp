// The handle table: ids, reuse, the limit, and the errors of free and unknown ids.
#include <network/proto/sftp/vfs/handles.hpp>

#include <runtime/log/exceptions.hpp>

#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <runtime/sys/startup.hpp>
#include <runtime/text/format.hpp>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sftp = network::proto::sftp;
using sftp::vfs::handles;

namespace {

std::string error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::unique_ptr<sftp::vfs::handle> dir_of(const std::string& path)
{
    return std::make_unique<sftp::vfs::dir_handle>(path, path);
}

TEST(Handles, IdsAreLowestFreeSlotsUpToTheLimit)
{
    test_support::temp_dir_t dir("sftp-handles");
    handles table;
    ASSERT_EQ(table.size(), 64u);
    EXPECT_EQ(table.open(dir_of(dir.path()), dir.path(), true), "0");
    EXPECT_EQ(table.open(dir_of(dir.path()), dir.path(), true), "1");
    table.close("0");
    EXPECT_EQ(table.open(dir_of(dir.path()), dir.path(), true), "0");
    for (int i = 2; i < 64; ++i)
        table.open(dir_of(dir.path()), dir.path(), true);
    EXPECT_EQ(error_of([&] { table.open(dir_of(dir.path()), dir.path(), true); }), "too many opened files");
    EXPECT_EQ(error_of([&] { table.open(nullptr, "x", false); }), "invalid handle reference");

    // Closing twice is no error; a free or out-of-range id is.
    table.close("5");
    table.close("5");
    sftp::name_t entry;
    EXPECT_EQ(error_of([&] { table.next("5", entry); }), "invalid handle value");
    EXPECT_EQ(error_of([&] { table.next("64", entry); }), "invalid handle");
    // An id is the decimal text of its slot and nothing else: no other base, sign, zero or blank.
    for (const std::string& id : {std::string("x1"), std::string("0x3"), std::string("03"), std::string("+3"),
                                  std::string("-3"), std::string(" 3"), std::string("3 "), std::string(),
                                  std::string("3\0", 2), std::string("99999999999999999999")})
        EXPECT_EQ(error_of([&] { table.next(id, entry); }), "invalid handle") << id;
    EXPECT_FALSE(table.next("3", entry));
}

TEST(Handles, KindsRefuseWhatTheyDoNotOffer)
{
    test_support::temp_dir_t dir("sftp-handles");
    test_support::write_file(dir.file("four"), "abcd");
    sftp::vfs::file_handle file(dir.file("four"), "/t/four", runtime::file::read_only, {});
    sftp::name_t entry;
    EXPECT_EQ(error_of([&] { file.next(entry); }), "not a directory handle");
    std::string text;
    file.read(0, 10).copy_to(text);
    EXPECT_EQ(text, "abcd");
    EXPECT_TRUE(file.read(9, 10).empty());
    sftp::vfs::dir_handle listing(dir.path(), "/t");
    for (const auto& refused : std::vector<std::function<void()>>{[&] { listing.read(0, 1); },
                                                                  [&] { listing.write(0, runtime::lstr_t("x")); },
                                                                  [&] {
                                                                      sftp::attributes_t attributes;
                                                                      listing.fstat(attributes);
                                                                  }})
        EXPECT_EQ(error_of(refused), "not a file handle");
    // A file created without a permissions attribute has mode 0.
    sftp::vfs::file_handle created(dir.file("new"), "/t/new", runtime::file::write_only | runtime::file::create, {});
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
}

// A READ answers as a seek to its offset and reads from there would: data, end of file, or the
// seek's error for an offset that no seek reaches (the file system's largest size, or beyond the
// signed range). The same READs in any order give the same answers.
TEST(Handles, ReadsAnswerAsSeekAndReadWould)
{
    test_support::temp_dir_t dir("sftp-handles");
    test_support::write_file(dir.file("four"), "abcd");
    sftp::vfs::file_handle file(dir.file("four"), "/t/four", runtime::file::read_only, {});
    const int probe = ::open(dir.file("four").c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    for (const std::uint64_t offset :
         {std::uint64_t(3), std::uint64_t(4), std::uint64_t(1) << 40, std::uint64_t(1) << 62,
          (std::uint64_t(1) << 63) - 1, std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
        std::string expected;
        if (::lseek(probe, static_cast<off_t>(offset), SEEK_SET) < 0)
            expected = "unable to lseek because of " + runtime::errno_text(errno);
        else if (offset < 4)
            expected = std::string("abcd").substr(offset);
        std::string got;
        try {
            file.read(offset, 10).copy_to(got);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, expected) << offset;
    }
    ::close(probe);
}

TEST(Handles, EmptyAndUnreadableDirectories)
{
    test_support::temp_dir_t dir("sftp-handles");
    sftp::vfs::dir_handle empty(dir.path(), "/t");
    sftp::name_t entry;
    EXPECT_FALSE(empty.next(entry));
    EXPECT_FALSE(empty.next(entry));
    sftp::vfs::dir_handle missing(dir.file("nope"), "/t/nope");
    EXPECT_EQ(error_of([&] { missing.next(entry); }), "/t/nope: no such file or directory (errno=2)");
    EXPECT_FALSE(missing.next(entry));
}

} // namespace
