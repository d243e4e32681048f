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

// Gives the message of the exception the call raises, or "no error" when it returns.
std::string error_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Makes a directory handle that uses the same path for reading and for messages.
std::unique_ptr<sftp::vfs::handle> dir_of(const std::string& path)
{
    return std::make_unique<sftp::vfs::dir_handle>(path, path);
}

TEST(Handles, IdsAreLowestFreeSlotsUpToTheLimit)
{
    test_support::temp_dir_t dir("sftp-handles");
    handles table;
    // The counts below rely on a limit of 64, which is exactly one full word of the table's free
    // bits.
    ASSERT_EQ(table.size(), 64u);
    EXPECT_EQ(table.open(dir_of(dir.path()), dir.path(), true), "0");
    EXPECT_EQ(table.open(dir_of(dir.path()), dir.path(), true), "1");
    table.close("0");
    // Slot 1 is still in use, yet the id is 0 and not 2: the lowest free slot wins over the next
    // unused one.
    EXPECT_EQ(table.open(dir_of(dir.path()), dir.path(), true), "0");
    for (int i = 2; i < 64; ++i)
        table.open(dir_of(dir.path()), dir.path(), true);
    // Slots 0 to 63 are taken, so the 65th handle held at once is refused.
    EXPECT_EQ(error_of([&] { table.open(dir_of(dir.path()), dir.path(), true); }), "too many opened files");
    // The table is still full here, so this also shows that a null handle is refused before a slot
    // is looked for.
    EXPECT_EQ(error_of([&] { table.open(nullptr, "x", false); }), "invalid handle reference");

    // Closing twice is no error; a free or out-of-range id is.
    table.close("5");
    table.close("5");
    sftp::name_t entry;
    // Slot 5 exists but is free, which has its own message; 64 is one past the last slot and is no
    // handle at all.
    EXPECT_EQ(error_of([&] { table.next("5", entry); }), "invalid handle value");
    EXPECT_EQ(error_of([&] { table.next("64", entry); }), "invalid handle");
    // An id is the decimal text of its slot and nothing else: no other base, sign, zero or blank.
    for (const std::string& id : {std::string("x1"), std::string("0x3"), std::string("03"), std::string("+3"),
                                  std::string("-3"), std::string(" 3"), std::string("3 "), std::string(),
                                  std::string("3\0", 2), std::string("99999999999999999999")})
        EXPECT_EQ(error_of([&] { table.next(id, entry); }), "invalid handle") << id;
    // Slot 3 is still open after the malformed spellings of its id, and its directory is empty.
    EXPECT_FALSE(table.next("3", entry));
}

TEST(Handles, KindsRefuseWhatTheyDoNotOffer)
{
    test_support::temp_dir_t dir("sftp-handles");
    test_support::write_file(dir.file("four"), "abcd");
    // The first path is the file on disk, the second the name the client knows.
    sftp::vfs::file_handle file(dir.file("four"), "/t/four", runtime::file::read_only, {});
    sftp::name_t entry;
    EXPECT_EQ(error_of([&] { file.next(entry); }), "not a directory handle");
    std::string text;
    // Asking for more than the file holds gives what is there.
    file.read(0, 10).copy_to(text);
    EXPECT_EQ(text, "abcd");
    // An offset past the end gives empty data, not an error.
    EXPECT_TRUE(file.read(9, 10).empty());
    sftp::vfs::dir_handle listing(dir.path(), "/t");
    // Each of these calls must raise; the attributes and data passed are never used.
    for (const auto& refused : std::vector<std::function<void()>>{[&] { listing.read(0, 1); },
                                                                  [&] { listing.write(0, runtime::lstr_t("x")); },
                                                                  [&] {
                                                                      sftp::attributes_t attributes;
                                                                      listing.fstat(attributes);
                                                                  }})
        EXPECT_EQ(error_of(refused), "not a file handle");
    // A file created without a permissions attribute has mode 0.
    sftp::vfs::file_handle created(dir.file("new"), "/t/new", runtime::file::write_only | runtime::file::create, {});
    // Asks the file system itself for the mode; the mask drops the bits that tell the kind of
    // file.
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
    // A plain descriptor on the same file supplies the expected answers, so the largest offset the
    // file system takes need not be written down here.
    const int probe = ::open(dir.file("four").c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    // The last byte, the end of the file, two offsets far beyond it, the largest signed value, and
    // two that turn negative as off_t. One handle serves them all, so a refused offset must not
    // spoil the READs that follow.
    for (const std::uint64_t offset :
         {std::uint64_t(3), std::uint64_t(4), std::uint64_t(1) << 40, std::uint64_t(1) << 62,
          (std::uint64_t(1) << 63) - 1, std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
        std::string expected;
        // Offset 3 expects "d"; a seek that succeeds at 4 or beyond leaves the expected text
        // empty, meaning end of file.
        if (::lseek(probe, static_cast<off_t>(offset), SEEK_SET) < 0)
            expected = "unable to lseek because of " + runtime::errno_text(errno);
        else if (offset < 4)
            expected = std::string("abcd").substr(offset);
        std::string got;
        try {
            file.read(offset, 10).copy_to(got);
        } catch (const std::exception& e) {
            // The error text goes where the data would, so one comparison covers data, end of file
            // and failure.
            got = e.what();
        }
        EXPECT_EQ(got, expected) << offset;
    }
    ::close(probe);
}

// A name holding a backslash is one name of its directory, listed and described as it stands.
TEST(Handles, ListingKeepsNamesWithBackslashes)
{
    test_support::temp_dir_t dir("sftp-handles");
    // The name holds a single backslash and is 10 characters long.
    test_support::write_file(dir.file("back\\slash"), "12345");
    sftp::vfs::dir_handle listing(dir.path(), "/t");
    sftp::name_t entry;
    ASSERT_TRUE(listing.next(entry));
    EXPECT_EQ(entry.filename, "back\\slash");
    EXPECT_EQ(entry.attributes.size.value, 5u);
    EXPECT_EQ(entry.longname.substr(0, 1), "-");
    // The last 11 characters are the separating blank and the 10 of the name, so nothing was cut
    // or escaped.
    EXPECT_EQ(entry.longname.substr(entry.longname.size() - 11), " back\\slash");
    // The file is the only entry: "." and ".." are not listed.
    EXPECT_FALSE(listing.next(entry));
}

TEST(Handles, EmptyAndUnreadableDirectories)
{
    test_support::temp_dir_t dir("sftp-handles");
    sftp::vfs::dir_handle empty(dir.path(), "/t");
    sftp::name_t entry;
    EXPECT_FALSE(empty.next(entry));
    // Asking again after the end still says end.
    EXPECT_FALSE(empty.next(entry));
    // Making the handle raises nothing for a missing directory; the first next does, and its
    // message carries the client's path, not the one on disk.
    sftp::vfs::dir_handle missing(dir.file("nope"), "/t/nope");
    EXPECT_EQ(error_of([&] { missing.next(entry); }), "/t/nope: no such file or directory (errno=2)");
    // The failure is reported once, and after it the listing counts as ended.
    EXPECT_FALSE(missing.next(entry));
}

// The listing serves each batch of entries exactly as the entry line builder and the attribute
// filler describe the same entries: every kind of entry, links that lead nowhere, another owner,
// times at and beyond the ends of the range, long names and link targets.
TEST(Handles, ListingMatchesTheEntryLineBuilder)
{
    test_support::temp_dir_t dir("sftp-handles");
    test_support::write_file(dir.file("plain"), "0123456789");
    test_support::write_file(dir.file("run"), "#!/bin/sh\n");
    ::chmod(dir.file("run").c_str(), 0755);
    // The size of 70000 widens the size column; the mode is taken away only after the contents are
    // written.
    test_support::write_file(dir.file("closed"), std::string(70000, 'x'));
    ::chmod(dir.file("closed").c_str(), 0);
    test_support::write_file(dir.file("nobody's"), "n");
    // Giving a file to another owner needs privileges, so the test fails here without them.
    ASSERT_EQ(::chown(dir.file("nobody's").c_str(), 65534, 65534), 0);
    ::mkdir(dir.file("sub").c_str(), 0700);
    // A second hard link, so that two entries have a link count above one.
    ASSERT_EQ(::link(dir.file("plain").c_str(), dir.file("twice").c_str()), 0);
    ASSERT_EQ(::symlink("plain", dir.file("to-file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", dir.file("to-dir").c_str()), 0);
    // The target does not exist, so the entry can be described only by the link itself.
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(std::string(4000, 'y').c_str(), dir.file("long-target").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("sock");
    // A socket address holds only a short path. Under a long temporary directory the socket entry
    // is left out, and the rest of the test is unaffected. The strict comparison leaves room for
    // the closing zero byte.
    if (socket_path.size() < sizeof address.sun_path) {
        std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
        ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(sock);
    test_support::write_file(dir.file("blank and \xc3\xa9t\xc3\xa9"), "");
    // 255 bytes is the longest file name on the usual Linux file systems.
    test_support::write_file(dir.file(std::string(255, 'n')), "");
    // 0x80000000 is the first second past a signed 32-bit time, and -100 lies before the epoch.
    for (const auto& [name, seconds] : std::vector<std::pair<std::string, long>>{
             {"epoch", 0}, {"before", -100}, {"far", 0x7fffffffffffL}, {"y2038", 0x80000000L}}) {
        test_support::write_file(dir.file(name), name);
        // Access and modification time are set together, and after the write, which would
        // otherwise replace them.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0) << name;
    }

    // The batches as the handle reads them: the directory's order, cut every bundle, sorted.
    std::vector<std::string> names;
    DIR* stream = ::opendir(dir.path().c_str());
    ASSERT_NE(stream, nullptr);
    // Read once every entry exists, since this order decides which names share a batch.
    while (const dirent* record = ::readdir(stream))
        if (std::string(record->d_name) != "." && std::string(record->d_name) != "..")
            names.push_back(record->d_name);
    ::closedir(stream);
    const std::size_t bundle = runtime::switches().sftp_name_bundle_size;
    // With one batch the test could not tell widths kept per batch from widths kept for the whole
    // directory.
    ASSERT_GT(names.size(), bundle) << "two batches at least";

    sftp::vfs::dir_handle listing(dir.path(), "/t");
    for (std::size_t first = 0; first < names.size(); first += bundle) {
        std::vector<runtime::file_t> batch;
        for (std::size_t i = first; i < std::min(names.size(), first + bundle); ++i)
            batch.push_back(runtime::file::join_path(runtime::lstr_t(names[i]), runtime::lstr_t(dir.path())));
        // Only the batch is sorted, so names are in order within a batch but not across the
        // listing.
        std::sort(batch.begin(), batch.end(),
                  [](const auto& a, const auto& b) { return a.native_path() < b.native_path(); });
        // Started afresh for each batch: the columns are as wide as the widest owner and size of
        // that batch alone.
        std::uint32_t owner_width = 0, size_width = 0;
        for (const auto& file : batch) {
            struct stat own {};
            // A link counts with its own size, the length of its target text: "to-file" gives 5
            // for "plain", not the 10 bytes of the file it leads to.
            const std::uint64_t size = file.is_symlink(&own) ? static_cast<std::uint64_t>(own.st_size)
                                                             : static_cast<std::uint64_t>(file.size());
            owner_width = std::max(owner_width, static_cast<std::uint32_t>(file.owner().size()));
            size_width = std::max(size_width, static_cast<std::uint32_t>(std::to_string(size).size()));
        }
        for (const auto& file : batch) {
            sftp::name_t entry;
            // The one listing runs on through all batches. An early end stops the test, as each
            // later entry would be missing too.
            ASSERT_TRUE(listing.next(entry)) << file.native_path();
            EXPECT_EQ(entry.filename, file.file_name());
            EXPECT_EQ(entry.longname, sftp::vfs::listing_line(file, owner_width, size_width));
            sftp::attributes_t expected;
            sftp::vfs::fill_attributes(file, expected);
            // The flags tell which fields are present, so a field that is missing cannot pass for
            // one that is zero.
            EXPECT_EQ(entry.attributes.flags(), expected.flags()) << entry.filename;
            EXPECT_EQ(entry.attributes.size.value, expected.size.value) << entry.filename;
            EXPECT_EQ(entry.attributes.permissions.value, expected.permissions.value) << entry.filename;
            EXPECT_EQ(entry.attributes.atime.value, expected.atime.value) << entry.filename;
            EXPECT_EQ(entry.attributes.mtime.value, expected.mtime.value) << entry.filename;
        }
    }
    sftp::name_t after;
    // As many entries came as readdir gave names, and none is left over.
    EXPECT_FALSE(listing.next(after));
}

} // namespace
