/*
 * Checks creating, listing, walking, searching, copying and removing directory trees against real
 * files. A test builds a small tree with the fixture's helpers, runs the runtime's functions on
 * it, and then looks at the disk, the returned list or the exception text. One temporary directory
 * holds the tree under test, and a second one stands for what lies outside it, so a removal that
 * followed a link would show up as a lost file. Lists are compared element by element, so their
 * order is part of what is tested.
 */
#include "runtime/fs/dir.hpp"

#include <gtest/gtest.h>

#include <test_support/temp_dir.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "runtime/fs/fd.hpp"
#include "runtime/log/exceptions.hpp"

using runtime::dir_list_t;
using runtime::lstr_t;
namespace rf = runtime::file;

namespace {

class DirTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    static void put(const std::string& path, const std::string& content = "x")
    {
        // Makes the parent directories and leaves the last component alone, so that open can
        // create it as a file.
        rf::create_path_to_file(lstr_t(path), 0755);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed ASSERT returns from this helper and not from the calling test, which carries
        // on.
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    static void set_atime(const std::string& path, time_t when)
    {
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // utime sets both times at once, so the current modification time is passed back to leave
        // it as it was, in whole seconds.
        struct utimbuf times = {when, st.st_mtime};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
    static bool present(const std::string& path)
    {
        // lstat looks at the entry itself, so a link counts as present even when its target is
        // gone.
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    static std::vector<std::string> names(const dir_list_t& list)
    {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(e->file_name());
        return out;
    }
    test_support::temp_dir_t tmp_{"directories"};
    test_support::temp_dir_t outside_tmp_{"outside-directory"};
    // Initialised from tmp_, so it has to be declared after it; the same holds for outside_ and
    // outside_tmp_.
    std::string dir_ = tmp_.path();
    std::string outside_ = outside_tmp_.path();
};

} // namespace

TEST_F(DirTest, CreateDirectory)
{
    // The second argument makes an existing directory an error, and the third allows missing
    // parents to be created; the calls below try them in turn.
    rf::create_directory(at("a").c_str(), false, false);
    EXPECT_TRUE(present(at("a")));
    rf::create_directory(at("a").c_str(), false, false); // exists: quiet
    try {
        rf::create_directory(at("a").c_str(), true, false);
        ADD_FAILURE();
    } catch (const exceptions_namespace::dir_create_exception::shell& e) {
        // rfind with position 0 is a starts-with test; the system's reason after the prefix is
        // left open.
        EXPECT_EQ(std::string(e.what()).rfind("unable to create directory \"" + at("a") + "\" because of ", 0), 0u);
    }
    // Neither p nor p/q exists yet, so without the parents flag this must raise and not build part
    // of the path.
    EXPECT_THROW(rf::create_directory(at("p/q/r").c_str(), false, false),
                 exceptions_namespace::dir_create_exception::shell);
    rf::create_directory(at("p/q/r").c_str(), false, true);
    EXPECT_TRUE(present(at("p/q/r")));
}

TEST_F(DirTest, ListingOrderAndPattern)
{
    put(at("b"));
    put(at("a"));
    put(at("C"));
    put(at("x.txt"));
    put(at("y.txt.bak"));
    dir_list_t list{lstr_t(dir_)};
    EXPECT_TRUE(list.error().empty());
    // The order is by byte value, so the capital C (0x43) comes before a (0x61), whatever order
    // the files were created in.
    EXPECT_EQ(names(list), (std::vector<std::string>{"C", "a", "b", "x.txt", "y.txt.bak"}));
    EXPECT_EQ(list.path(), dir_);
    EXPECT_EQ(list.entries()[0]->native_path(), at("C"));
    // The pattern is a regular expression: the anchor at its end accepts x.txt and turns down
    // y.txt.bak.
    dir_list_t txt(lstr_t(dir_), "\\.txt$");
    EXPECT_EQ(names(txt), std::vector<std::string>{"x.txt"});
    // A directory that can't be opened does not raise here; the list stays empty and carries the
    // reason and the full message.
    dir_list_t missing{lstr_t(at("none"))};
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(missing.reason(), "no such file or directory (errno=2)");
    EXPECT_EQ(missing.error(), "unable to open directory \"" + at("none") + "\" because of " + missing.reason());
    dir_list_t texts(std::vector<std::string>{"/z", "/b//a", "/b"});
    // Sorting goes by the whole path and not by the file name: /b, then /b//a, then /z. By name
    // alone, a would come first.
    EXPECT_EQ(names(texts), (std::vector<std::string>{"b", "a", "z"}));
    dir_list_t moved{lstr_t(at("none"))};
    // The target held an error from its failed open; the move must replace that along with the
    // entries, or the last check fails.
    moved = std::move(list);
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_TRUE(moved.error().empty());
}

TEST_F(DirTest, RemoveTreeKeepsOrRemovesTheTop)
{
    put(at("t/a/1"));
    put(at("t/b/c/2"));
    // The second argument keeps the top directory and removes what is in it. With an age of 0,
    // files written a moment ago go too.
    rf::remove_tree(lstr_t(at("t")), true, true, 0);
    EXPECT_TRUE(present(at("t")));
    EXPECT_TRUE(std::filesystem::is_empty(at("t")));
    put(at("t/a/1"));
    rf::remove_tree(lstr_t(at("t")), false, true, 0);
    EXPECT_FALSE(present(at("t")));
    rf::remove_tree(lstr_t(at("t")), false, true, 0); // missing: nothing to do
}

TEST_F(DirTest, RemoveByAge)
{
    const time_t now = ::time(nullptr);
    put(at("t/recent/f"));
    put(at("t/old/f"));
    put(at("t/edge"));
    // put has just written these files, so their modification times are current. Setting the
    // access time alone shows that it is the access time that decides.
    set_atime(at("t/recent/f"), now - 600);
    set_atime(at("t/old/f"), now - 7200);
    // This file was read 3630 seconds ago, 30 past the limit of 3600. Time spent in the test makes
    // it older still, so the result can't flip.
    set_atime(at("t/edge"), now - 3600 - 30);
    rf::remove_tree(lstr_t(at("t")), false, true, 3600);
    EXPECT_TRUE(present(at("t/recent/f"))); // read ten minutes ago
    EXPECT_TRUE(present(at("t/recent")));
    EXPECT_FALSE(present(at("t/old/f"))); // read two hours ago
    EXPECT_FALSE(present(at("t/old")));   // became empty
    EXPECT_FALSE(present(at("t/edge")));
    // Keeping the top was not asked for, but t/recent is still inside, so the directory has to
    // stay.
    EXPECT_TRUE(present(at("t"))); // not empty
    // The rule itself: an empty directory goes whatever its times.
    ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
    runtime::file_t empty = rf::normalized_path(lstr_t(at("empty")));
    // The cut-off lies almost 28 hours back, so this new directory would count as recent if its
    // times were looked at.
    rf::remove_entry_if_old(empty, now - 100000, true);
    EXPECT_FALSE(present(at("empty")));
}

TEST_F(DirTest, RemovePath)
{
    // A missing path is not an error; the call must simply return.
    rf::remove_path(lstr_t(at("missing")), false);
    put(at("d/e/f"));
    rf::remove_path(lstr_t(at("d")), false);
    EXPECT_FALSE(present(at("d")));
    put(at("file"));
    rf::remove_path(lstr_t(at("file")), false);
    EXPECT_FALSE(present(at("file")));
}

// A link back up the tree neither loops nor leads the removal out of it;
// a link out of the tree is removed as a link.
TEST_F(DirTest, SymlinkLoopAndLinkOutOfTheTree)
{
    put(at("t/a/f"));
    // A relative target is resolved from the directory that holds the link, so ".." in t/a means
    // t.
    ASSERT_EQ(::symlink("..", at("t/a/up").c_str()), 0); // loop: t/a/up -> t
    ASSERT_EQ(::symlink(at("t").c_str(), at("t/self").c_str()), 0);
    put(outside_ + "/keep/precious");
    ASSERT_EQ(::symlink(outside_.c_str(), at("t/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/keep/precious").c_str(), at("t/filelink").c_str()), 0);

    std::vector<std::string> files, dirs;
    // The first callback gets files and links, the second gets directories.
    rf::walk_tree(
        lstr_t(at("t")), true, [&](runtime::file_t& e) { files.push_back(e.native_path()); },
        [&](runtime::file_t& e) { dirs.push_back(e.native_path()); });
    EXPECT_EQ(files,
              (std::vector<std::string>{at("t/a/f"), at("t/a/up"), at("t/filelink"), at("t/out"), at("t/self")}));
    // A directory is reported after its contents, t/a before t, which lets a callback delete it
    // once it has been emptied.
    EXPECT_EQ(dirs, (std::vector<std::string>{at("t/a"), at("t")}));

    // With false, directories are listed as well, but the top itself is not. Links to directories
    // appear as entries without being entered, or out/keep would be in the list.
    EXPECT_EQ(
        rf::find_files(lstr_t(at("t")), false, nullptr),
        (std::vector<std::string>{at("t/a"), at("t/a/f"), at("t/a/up"), at("t/filelink"), at("t/out"), at("t/self")}));

    rf::copy_tree(at("t"), at("copy"), false, false);
    EXPECT_TRUE(present(at("copy/a/f")));
    // put writes "x" by default, which gives the one byte expected here.
    EXPECT_EQ(std::filesystem::file_size(at("copy/filelink")), 1u); // content of a linked file
    EXPECT_FALSE(present(at("copy/out")));                          // a linked directory is not entered
    EXPECT_FALSE(present(at("copy/a/up")));

    rf::remove_tree(lstr_t(at("t")), false, true, 0);
    EXPECT_FALSE(present(at("t")));
    // Both out and filelink lead to this file, so it survives only if the removal unlinks them
    // without following.
    EXPECT_TRUE(present(outside_ + "/keep/precious"));
    EXPECT_TRUE(present(at("copy/a/f")));

    // A link as the top of a removal goes as a link.
    ASSERT_EQ(::symlink(outside_.c_str(), at("toplink").c_str()), 0);
    rf::remove_path(lstr_t(at("toplink")), false);
    EXPECT_FALSE(present(at("toplink")));
    ASSERT_EQ(::symlink(outside_.c_str(), at("toplink2").c_str()), 0);
    // Emptying the directory behind the link would delete keep/precious, which is checked below.
    rf::remove_tree(lstr_t(at("toplink2")), true, true, 0); // keep the top: nothing to do
    EXPECT_TRUE(present(at("toplink2")));
    EXPECT_TRUE(present(outside_ + "/keep/precious"));
}

TEST_F(DirTest, CopyTree)
{
    using dir_create = exceptions_namespace::dir_create_exception::shell;
    // A missing source and a source that is a plain file raise the same exception type.
    EXPECT_THROW(rf::copy_tree(at("none"), at("dst"), false, false), dir_create);
    put(at("file"));
    EXPECT_THROW(rf::copy_tree(at("file"), at("dst"), false, false), dir_create);
    ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
    rf::copy_tree(at("empty"), at("dst"), false, false);
    EXPECT_FALSE(present(at("dst"))); // an empty source makes no target
    put(at("src/a"), "A");
    put(at("src/sub/b"), "B");
    // A FIFO is neither a file nor a directory, and the copy leaves it out. Opening one for
    // reading normally blocks until a writer appears.
    ASSERT_EQ(::mkfifo(at("src/fifo").c_str(), 0644), 0);
    rf::copy_tree(at("src"), at("dst"), false, false);
    EXPECT_TRUE(present(at("dst/a")));
    EXPECT_TRUE(present(at("dst/sub/b")));
    EXPECT_FALSE(present(at("dst/fifo")));
    try {
        // dst is filled from the first copy, and with the third argument false an existing target
        // stops the call.
        rf::copy_tree(at("src"), at("dst"), false, false);
        ADD_FAILURE();
    } catch (const exceptions_namespace::creat_io_error_exception::shell& e) {
        EXPECT_NE(std::string(e.what()).find("because of target already exists"), std::string::npos);
    }
    // With the third argument true the same copy goes through over the existing target; the test
    // passes if nothing is raised.
    rf::copy_tree(at("src"), at("dst"), true, false);
}

TEST_F(DirTest, FindFiles)
{
    put(at("r/one.txt"));
    put(at("r/sub/two.txt"));
    put(at("r/sub/three.log"));
    // With true, directories are left out. Results are sorted by path, so three.log comes before
    // two.txt.
    EXPECT_EQ(rf::find_files(lstr_t(at("r")), true, nullptr),
              (std::vector<std::string>{at("r/one.txt"), at("r/sub/three.log"), at("r/sub/two.txt")}));
    EXPECT_EQ(rf::find_files(lstr_t(at("r")), false, nullptr),
              (std::vector<std::string>{at("r/one.txt"), at("r/sub"), at("r/sub/three.log"), at("r/sub/two.txt")}));
    // The pattern is matched against the full path.
    EXPECT_EQ(rf::find_files(lstr_t(at("r")), true, "/sub/.*\\.txt$"), std::vector<std::string>{at("r/sub/two.txt")});
    // A missing starting directory gives an empty result and no exception.
    EXPECT_TRUE(rf::find_files(lstr_t(at("none")), false, nullptr).empty());
}
