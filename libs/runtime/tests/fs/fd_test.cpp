/*
 * Checks the descriptor and path functions on real files: opening by flags or mode text, creating
 * parent directories, reserving names, rewriting paths, setting access times and owning a
 * descriptor. Most tests work inside the fixture's temporary directory and confirm results with
 * direct system calls. Failures come back in different ways, and the tests keep them apart: a
 * malformed request raises an exception, while a refusal by the system may give false or -1 with
 * errno set, or an exception, depending on the function. errno is read straight after the call,
 * before something else can change it.
 */
#include "runtime/fs/fd.hpp"

#include <gtest/gtest.h>

#include <test_support/temp_dir.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log/exceptions.hpp"

using runtime::lstr_t;
namespace rf = runtime::file;

namespace {

class FdTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    void touch(const std::string& path, const std::string& content = "")
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    static bool is_dir(const std::string& path)
    {
        // stat follows links, so a link to a directory counts as one.
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    test_support::temp_dir_t tmp_{"descriptors"};
    // Needs tmp_ to be constructed first, so the order of these two members matters.
    std::string dir_ = tmp_.path();
};

// Returns the text of the exception, or an empty string if none was raised, whether or not the
// open succeeded.
std::string open_error(uint32_t flags)
{
    int fd = -1;
    try {
        rf::open_fd(fd, "/dev/null", flags, 0);
    } catch (const exceptions_namespace::open_io_error_exception::shell& e) {
        return e.what();
    }
    if (fd >= 0)
        ::close(fd);
    return "";
}

} // namespace

TEST_F(FdTest, OpenFlagsAreChecked)
{
    // The message shows the combined flags as four hex digits: 0x08 with 0x10 is 0x0018.
    EXPECT_EQ(open_error(0x08 | 0x10), "invalid open flags 0x0018");
    EXPECT_EQ(open_error(0x40 | 0x08), "invalid open flags 0x0048");
    EXPECT_EQ(open_error(0), "invalid open flags 0x0000");
    // 0x20 means nothing: read-only.
    int fd = -1;
    ASSERT_TRUE(rf::open_fd(fd, "/dev/null", 0x20u | 0x08u, 0));
    // F_GETFL returns other status flags too; the mask leaves the access mode.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    ::close(fd);
    // create | exclusive: made once, refused the second time.
    const std::string path = at("x");
    ASSERT_TRUE(rf::open_fd(fd, path.c_str(), 0x41u | 0x10u, 0600));
    ::close(fd);
    // An existing file is a refusal by the system and not a bad request, so the result is false
    // with errno set, and no exception.
    EXPECT_FALSE(rf::open_fd(fd, path.c_str(), 0x41u | 0x10u, 0600));
    EXPECT_EQ(errno, EEXIST);
    // fd still held the number from the first open; a failed open must overwrite it, or a caller
    // could close a descriptor it doesn't own.
    EXPECT_EQ(fd, -1);
}

TEST_F(FdTest, DescriptorsAreCloseOnExecWithoutAtimeUpdates)
{
    const std::string path = at("f");
    touch(path, "data");
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    int fd = -1;
    ASSERT_TRUE(rf::open_fd(fd, path.c_str(), rf::read_only, 0));
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Linux grants O_NOATIME to the file's owner or a privileged process; the test has just
    // created this file, so the flag sticks.
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NOATIME);
    ::close(fd);
    rf::open_for_sequential_read(fd, path.c_str());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
    // Nothing permanent is left on the file.
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(before.st_mode, after.st_mode);
    // Unlike open_fd, this function raises when the file is missing.
    EXPECT_THROW(rf::open_for_sequential_read(fd, at("missing").c_str()),
                 exceptions_namespace::open_io_error_exception::shell);
}

TEST_F(FdTest, StreamModes)
{
    FILE* f = nullptr;
    for (const char* bad : {"rw", "rbt", "", "x"}) {
        try {
            rf::fopen(f, at("s").c_str(), bad);
            ADD_FAILURE() << bad;
        } catch (const exceptions_namespace::open_io_error_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid open mode \"") + bad + "\"");
        }
    }
    ASSERT_TRUE(rf::fopen(f, at("s").c_str(), "a+"));
    std::fputs("one", f);
    std::fclose(f);
    // The added e is accepted, and the stream is close-on-exec, as checked below.
    ASSERT_TRUE(rf::fopen(f, at("s").c_str(), "r+e")); // read as r+
    // The buffer is zeroed and three of its eight bytes are read, so the text is terminated.
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, 3, f), 3u);
    EXPECT_EQ(std::string(buffer), "one");
    EXPECT_TRUE(::fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    std::fclose(f);
    EXPECT_FALSE(rf::fopen(f, at("no/such/file").c_str(), "r"));
    // f still pointed to the closed stream; a failed open must clear it.
    EXPECT_EQ(f, nullptr);
}

TEST_F(FdTest, CreatePathToFile)
{
    // The relative paths below need a known working directory. It belongs to the whole process, so
    // it is put back at the end.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    EXPECT_EQ(rf::create_path_to_file(lstr_t("file.txt"), 0755), 0);
    // The last component counts as the file even with a slash after it, so a is created and a/b is
    // not.
    EXPECT_EQ(rf::create_path_to_file(lstr_t("a/b/"), 0755), 0);
    EXPECT_TRUE(is_dir(at("a")));
    EXPECT_FALSE(is_dir(at("a/b")));
    EXPECT_EQ(rf::create_path_to_file(lstr_t("/"), 0755), 0);
    EXPECT_EQ(rf::create_path_to_file(lstr_t("//"), 0755), 0);
    EXPECT_EQ(rf::create_path_to_file(lstr_t(""), 0755), -1);
    EXPECT_EQ(rf::create_path_to_file(at("p//q/c.txt"), 0750), 0);
    EXPECT_TRUE(is_dir(at("p/q")));
    struct stat st;
    ASSERT_EQ(::stat(at("p/q").c_str(), &st), 0);
    // The mask can be read this way only by setting it, so it is restored at once. With a mask of
    // 077, for example, 0750 becomes 0700.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
    touch(at("plain"));
    // plain is a regular file, so nothing can be created below it.
    EXPECT_EQ(rf::create_path_to_file(at("plain/x/y"), 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // Here the last component is created as a directory too, and no helper file may be left
    // inside.
    EXPECT_EQ(rf::create_directories(at("d1/d2"), 0755), 0);
    EXPECT_TRUE(is_dir(at("d1/d2")));
    EXPECT_FALSE(rf::exists(at("d1/d2/placeholder").c_str()));
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(FdTest, UniqueAndRandomNamesAreReserved)
{
    const std::string x = at("x");
    EXPECT_EQ(rf::unique_path(x, 3), x); // free: reserved as it is
    EXPECT_TRUE(rf::exists(x.c_str()));
    // Reserving creates the file, which is why the same request now moves on to a suffix. A limit
    // of 3 allows .0, .1 and .2, so the fifth call has nothing left and raises.
    EXPECT_EQ(rf::unique_path(x, 3), x + ".0");
    EXPECT_EQ(rf::unique_path(x, 3), x + ".1");
    EXPECT_TRUE(rf::exists((x + ".1").c_str()));
    EXPECT_EQ(rf::unique_path(x, 3), x + ".2");
    try {
        rf::unique_path(x, 3);
        ADD_FAILURE();
    } catch (const exceptions_namespace::read_io_error_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "unable to create unique path \"" + x + "\"");
    }
    // x is taken and a limit of 0 allows no suffix at all.
    EXPECT_THROW(rf::unique_path(x, 0), exceptions_namespace::read_io_error_exception::shell);
    const std::string r = rf::random_path(x, 5);
    // The nine extra characters are the dot and eight more.
    ASSERT_EQ(r.size(), x.size() + 9);
    EXPECT_EQ(r.substr(0, x.size() + 1), x + ".");
    EXPECT_TRUE(rf::exists(r.c_str()));
    // A missing directory: nothing can be reserved, the name is free.
    EXPECT_EQ(rf::unique_path(at("none/y"), 3), at("none/y"));
}

TEST_F(FdTest, PathTexts)
{
    std::string s = "/a/b";
    rf::strip_directory(s);
    EXPECT_EQ(s, "b");
    // A path that ends in a slash has no file name, so nothing remains.
    s = "/a/";
    rf::strip_directory(s);
    EXPECT_EQ(s, "");
    s = "b";
    rf::strip_directory(s);
    EXPECT_EQ(s, "b");
    s = "//a///b";
    rf::collapse_slashes(s);
    EXPECT_EQ(s, "/a/b");
    // The base is used for a relative path and ignored for an absolute one; a trailing slash is
    // dropped.
    EXPECT_EQ(rf::absolute_path(lstr_t("x/y"), lstr_t("/base")), "/base/x/y");
    EXPECT_EQ(rf::absolute_path(lstr_t("/abs/y/"), lstr_t("/base")), "/abs/y");
    // Neither missing nor f exists at this point, so the path is resolved without every part being
    // on disk: missing and the ".." after it cancel out.
    EXPECT_EQ(rf::real_path(dir_ + "//./missing/../f"), dir_ + "/f");
    touch(at("f"));
    EXPECT_EQ(rf::real_directory(at("f").c_str()), dir_);
    EXPECT_TRUE(rf::is_delete_later(lstr_t("a.delete-later-123")));
    EXPECT_FALSE(rf::is_delete_later(lstr_t("")));
    // The marker has to be complete; a name that breaks off before its end does not count.
    EXPECT_FALSE(rf::is_delete_later(lstr_t("a.delete-late")));
}

TEST_F(FdTest, AccessTimeAndWholeFile)
{
    EXPECT_FALSE(rf::set_atime(at("missing").c_str(), runtime::timestamp_t(0)));
    // The failed call must not have created the file.
    EXPECT_FALSE(rf::exists(at("missing").c_str()));
    touch(at("f"), std::string(10000, 'z'));
    // 2001-09-09 01:46:40 UTC in ticks.
    const int64_t t = runtime::unix_epoch_ticks + 1000000000LL * runtime::ticks_per_second;
    // Ticks start at an earlier epoch than Unix time, so the offset is added when building the
    // value and has to come off again to give 1000000000 seconds.
    ASSERT_TRUE(rf::set_atime(at("f").c_str(), runtime::timestamp_t(t)));
    struct stat st;
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(rf::read_all(at("f").c_str()), std::string(10000, 'z'));
    EXPECT_THROW(rf::read_all(at("missing").c_str()), exceptions_namespace::io_error_exception::shell);
}

TEST_F(FdTest, HolderClosesOnReset)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        runtime::fd_holder_t holder(fds[0]);
        // Closing the old descriptor here would leave the holder with a dead one.
        holder.reset(fds[0]); // same descriptor: kept
        // F_GETFD serves as a probe: it changes nothing and gives -1 once the descriptor is
        // closed.
        EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
        holder.reset(fds[1]);
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    }
    // The holder's destructor closed the descriptor it held last.
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}
