/*
 * Checks the handle class file_io_t and the whole-file helpers of runtime::file on real files in a
 * temporary folder. The fixture builds paths with at() and looks at the outcome with get() and
 * mode_of(), while error_of turns an expected exception into its text, so the wording of these
 * messages is part of what is tested. A handle goes through a fixed order: it gets its name while
 * closed, is created or opened, is read or written, and is closed, after which it can be opened
 * again.
 */
#include "runtime/fs/file_io.hpp"

#include <gtest/gtest.h>

#include <test_support/temp_dir.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"

using runtime::file_io_t;
using runtime::lstr_t;
namespace rf = runtime::file;

namespace {

class FileIoTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    static std::string get(const std::string& path)
    {
        std::string out;
        runtime::read_file_to_string(out, path.c_str());
        return out;
    }
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so 0100600
    // becomes 0600. A failed stat gives 0, which then fails the comparison with the expected mode.
    static mode_t mode_of(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    test_support::temp_dir_t tmp_{"file-io"};
    // Must stay below tmp_: members are initialized in the order of declaration, and this one
    // reads the path from tmp_.
    std::string dir_ = tmp_.path();
};

// Only the exception type given as Shell is caught; another type passes through and fails the
// test. When f returns normally the marker text comes back, so a missing exception shows up as a
// plain string mismatch.
template <class Shell, class F> std::string error_of(F f)
{
    try {
        f();
    } catch (const Shell& e) {
        return e.what();
    }
    return "<no error>";
}

using bug = exceptions_namespace::BUG_exception::shell;

} // namespace

TEST_F(FileIoTest, StateChecks)
{
    const std::string p = at("s");
    file_io_t f{lstr_t(p)};
    char buffer[4];
    EXPECT_EQ(error_of<bug>([&] { f.write("x", 1); }), "attempt to write to closed file \"" + p + "\"");
    EXPECT_EQ(error_of<bug>([&] { f.read(buffer, 1); }), "attempt to read from closed file \"" + p + "\"");
    EXPECT_EQ(error_of<bug>([&] { f.seek(0, SEEK_SET); }),
              "unable to seek file \"" + p + "\" because of it is closed already");
    EXPECT_EQ(error_of<bug>([&] { f.prealloc(1); }),
              "unable to prealloc file \"" + p + "\" because of it is closed already");
    // Closing a handle that was not opened is an error here, not a silent success.
    EXPECT_EQ(error_of<bug>([&] { f.close(); }), "unable to close file \"" + p + "\" because of it is closed already");
    // Allowed because the handle is still closed; the same call is refused below once the file is
    // open.
    f.set_name(lstr_t(at("t")));
    f.create(false, 0644);
    EXPECT_EQ(error_of<bug>([&] { f.read(buffer, 1); }), "attempt to read from write only file \"" + at("t") + "\"");
    EXPECT_EQ(error_of<bug>([&] { f.set_name(lstr_t("other")); }),
              "unable to set name \"other\" because of name set to \"" + at("t") + "\" already and file is opened");
    // The message still quotes "t", so the refused set_name left the old name in place.
    EXPECT_EQ(error_of<bug>([&] { f.create(false, 0644); }), "file \"" + at("t") + "\" is created already");
    f.write("abc", 3);
    EXPECT_EQ(f.sync(), 0);
    f.close();
    EXPECT_FALSE(f.is_open());
    // The handle keeps its name over close(), so open() needs no path. With false it is read only,
    // and the write below is refused.
    f.open(false);
    EXPECT_EQ(error_of<bug>([&] { f.write("x", 1); }), "attempt to write to read only file \"" + at("t") + "\"");
    EXPECT_EQ(error_of<bug>([&] { f.open(false); }), "file \"" + at("t") + "\" is opened already");
    f.close();
    EXPECT_EQ(get(at("t")), "abc");
}

TEST_F(FileIoTest, ShortReadsAndEnd)
{
    const std::string p = at("forty");
    rf::write_file(lstr_t(p), lstr_t(std::string(40, 'f')), 0);
    file_io_t f{lstr_t(p)};
    f.open(false);
    char buffer[100];
    int64_t n = 0;
    // With a count pointer a short read is a normal result: 100 bytes are asked for, 40 are
    // reported, and the handle stays open.
    f.read(buffer, 100, &n);
    EXPECT_EQ(n, 40);
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(f.seek(0, SEEK_SET), 0);
    // The same read without a count pointer demands all 100 bytes. Getting 40 raises the
    // end-of-file exception and also closes the handle, as the check after it shows.
    EXPECT_EQ(error_of<exceptions_namespace::eof_io_exception::shell>([&] { f.read(buffer, 100); }),
              "unexpected end of plain file \"" + p + "\" during read");
    EXPECT_FALSE(f.is_open());
    EXPECT_THROW(file_io_t(lstr_t(at("missing"))).open(false), exceptions_namespace::open_io_error_exception::shell);
}

TEST_F(FileIoTest, CreateReplacesAndMoves)
{
    const std::string p = at("r");
    rf::write_file(lstr_t(p), lstr_t("old"), 0);
    // This descriptor holds the old file open, so the test can tell a replacement from a
    // truncation in place: after a truncation it would read the new bytes.
    int reader = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    file_io_t f{lstr_t(p)};
    f.create(false, 0600);
    f.write("new", 3);
    file_io_t g{lstr_t("unused")};
    // The open file, its name and its write position go to g: the "!" written next lands after
    // "new", giving "new!".
    g = std::move(f);
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(g.is_open());
    EXPECT_EQ(g.name(), p);
    g.write("!", 1);
    // Preallocation also extends the size. Four bytes are written and ten asked for, so the file
    // ends in six zero bytes.
    EXPECT_TRUE(g.prealloc(10));
    g.close();
    char buffer[8] = {};
    EXPECT_EQ(::read(reader, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer), "old");
    ::close(reader);
    EXPECT_EQ(get(p), std::string("new!") + std::string(6, '\0'));
    EXPECT_EQ(mode_of(p), 0600u);
}

TEST_F(FileIoTest, WholeFileHelpers)
{
    rf::write_data(at("d/x").c_str(), lstr_t("data"), rf::data_private | rf::data_create_path);
    EXPECT_EQ(get(at("d/x")), "data");
    EXPECT_EQ(mode_of(at("d/x")), 0600u);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. New
    // folders obey it: with a mask of 077, 0755 becomes 0700.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(at("d")), 0755u & ~mask);
    std::string out = ">";
    // read_data appends to the string, so the ">" put there first must survive.
    rf::read_data(at("d/x").c_str(), out, false);
    EXPECT_EQ(out, ">data");
}

TEST_F(FileIoTest, CopyFile)
{
    rf::write_data(at("src").c_str(), lstr_t(std::string(70000, 's')), 0);
    // The folder "t" does not exist yet; the fifth argument, true here, lets the copy make it.
    // With false, the copy into "u" below is refused.
    rf::copy_file(at("src"), at("t/dst"), false, false, true, false, false);
    EXPECT_EQ(get(at("t/dst")), std::string(70000, 's'));
    using creat = exceptions_namespace::creat_io_error_exception::shell;
    EXPECT_EQ(error_of<creat>([&] { rf::copy_file(at("src"), at("t/dst"), false, false, true, false, false); }),
              "unable to copy file \"" + at("src") + "\" -> \"" + at("t/dst") + "\" because of target already exists");
    EXPECT_EQ(error_of<creat>([&] { rf::copy_file(at("src"), at("u/dst"), false, false, false, false, false); }),
              "unable to copy file \"" + at("src") + "\" -> \"" + at("u/dst") +
                  "\" because of target folder not exists");
    // The new text differs from the copy made earlier, so finding it at the target shows that the
    // old copy was replaced.
    rf::write_data(at("src").c_str(), lstr_t("changed"), 0);
    rf::copy_file(at("src"), at("t/dst"), true, true, true, false, false); // a hard link
    EXPECT_EQ(get(at("t/dst")), "changed");
    struct stat a, b;
    ASSERT_EQ(::stat(at("src").c_str(), &a), 0);
    ASSERT_EQ(::stat(at("t/dst").c_str(), &b), 0);
    // Equal inode numbers prove one file with two names; they can be compared because both paths
    // lie in the same temporary folder.
    EXPECT_EQ(a.st_ino, b.st_ino);
}
