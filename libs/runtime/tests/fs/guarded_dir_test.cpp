#include "runtime/fs/guarded_dir.hpp"

#include <gtest/gtest.h>

#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using runtime::file::guarded_dir_t;
using runtime::file::quoted_path;
using test_support::read_file;
using test_support::write_file;

namespace {

// The entries are planted by another user (uid 65534) in a folder of the test's own that this
// user may write in, as a local user would plant them in a world-writable folder.
class GuardedDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "planting entries as another user needs root";
        ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
        // The victim: root's file outside the folder.
        write_file(victim_, "root's own secret\n");
        ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    }

    // Runs the command as uid 65534; asserts that it succeeds.
    static void as_other_user(const std::vector<std::string>& command)
    {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
        argv.insert(argv.end(), command.begin(), command.end());
        const auto result = test_support::run_program(argv);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    static mode_t mode_of(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }

    runtime::file::report_t collect()
    {
        return [this](runtime::file::report_level_t level, const std::string& line) {
            lines_.push_back(line);
            levels_.push_back(level);
        };
    }

    test_support::temp_dir_t tmp_{"guarded"};
    test_support::temp_dir_t victim_dir_{"guarded-victim"};
    std::string victim_ = victim_dir_.file("victim");
    std::vector<std::string> lines_;
    std::vector<runtime::file::report_level_t> levels_;
};

// Restores the umask at the end of the scope.
struct umask_t {
    explicit umask_t(mode_t mask) : old(::umask(mask)) {}
    ~umask_t() { ::umask(old); }
    mode_t old;
};

TEST_F(GuardedDir, MakesMissingDirectoriesWithExactlyTheModeWhateverTheUmask)
{
    // In a folder only root can write: in tmp_, others could swap the folders made on the way.
    const test_support::temp_dir_t own{"guarded-made"};
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        for (const mode_t mode : {mode_t(0700), mode_t(0755)}) {
            SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(mode));
            const std::string top = own.file("m" + std::to_string(mask) + "-" + std::to_string(mode));
            {
                const umask_t scoped(mask);
                const guarded_dir_t dir = guarded_dir_t::open(top + "/a/b", mode, "Test", collect());
                const guarded_dir_t sub = dir.open_subdir("c", mode, "Test", collect());
                EXPECT_EQ(sub.path(), top + "/a/b/c");
            }
            for (const char* made : {"", "/a", "/a/b", "/a/b/c"})
                EXPECT_EQ(mode_of(top + made) & 07777, mode) << made;
        }
    }
    EXPECT_TRUE(lines_.empty());
}

TEST_F(GuardedDir, NeverFollowsALinkInPlaceOfTheDirectory)
{
    const guarded_dir_t parent = guarded_dir_t::open(tmp_.path(), 0700, "Test", nullptr);
    as_other_user({"/usr/bin/ln", "-s", victim_dir_.path(), tmp_.file("linked")});
    as_other_user({"/usr/bin/ln", "-s", tmp_.file("nowhere"), tmp_.file("dangling")});
    as_other_user({"/usr/bin/touch", tmp_.file("plain")});
    for (const char* name : {"linked", "dangling", "plain"}) {
        SCOPED_TRACE(name);
        // A path the caller was given: refused.
        try {
            guarded_dir_t::open(tmp_.file(name), 0700, "Test", collect());
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOTDIR) << e.what();
        }
        EXPECT_TRUE(lines_.empty());
    }
    // A name of our own: the link, or another user's file or FIFO in the way (which would otherwise
    // stop the agent from making its folder), is moved aside and the directory made; a file of
    // our own stays refused.
    as_other_user({"/usr/bin/mkfifo", tmp_.file("fifo")});
    for (const char* name : {"linked", "dangling", "plain", "fifo"}) {
        SCOPED_TRACE(name);
        lines_.clear();
        const bool link = std::string(name) == "linked" || std::string(name) == "dangling";
        const guarded_dir_t sub = parent.open_subdir(name, 0700, "Test", collect());
        EXPECT_EQ(mode_of(tmp_.file(name)), S_IFDIR | 0700);
        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_EQ(lines_[0],
                  std::string(link ? "Test directory is a symbolic link: "
                                   : "Test directory is another user's entry (65534): ") +
                      quoted_path(tmp_.file(name)));
        const std::string prefix =
            std::string(link ? "Test directory link kept as: \"" : "Test directory entry kept as: \"") +
            tmp_.file(name) + ".untrusted-";
        EXPECT_EQ(lines_[1].compare(0, prefix.size(), prefix), 0) << lines_[1];
    }
    write_file(tmp_.file("own"), "mine");
    EXPECT_THROW(parent.open_subdir("own", 0700, "Test", collect()), std::system_error);
    EXPECT_EQ(::access(tmp_.file("nowhere").c_str(), F_OK), -1);
    EXPECT_EQ(read_file(victim_), "root's own secret\n");
    EXPECT_EQ(mode_of(victim_dir_.path()) & 07777, 0700u);
}

TEST_F(GuardedDir, ReportsADirectoryOthersMayWriteInOncePerPath)
{
    const std::string open_dir = tmp_.file("open");
    const std::string sticky = tmp_.file("sticky");
    const std::string foreign = tmp_.file("foreign");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    as_other_user({"/usr/bin/mkdir", "-m", "0755", foreign});
    for (int round = 0; round < 2; ++round)
        for (const auto& path : {open_dir, sticky, foreign})
            guarded_dir_t::open(path, 0700, "Test", collect());
    const std::vector<std::string> expected{"Test directory is writable by group or others: " + quoted_path(open_dir),
                                            "Test directory is owned by another user (65534): " + quoted_path(foreign)};
    EXPECT_EQ(lines_, expected);
    // Reported, and used all the same; the mode of an existing directory is the administrator's.
    EXPECT_EQ(mode_of(open_dir) & 07777, 0777u);
}

// The agent's own folders, opened by path or by name in one of them: group and other write is
// taken away with one warning, another user's folder is moved aside (with what it holds) and made
// afresh with mode 0700, whatever mode was asked.
TEST_F(GuardedDir, OwnFoldersAreWritableByNobodyElse)
{
    using level_t = runtime::file::report_level_t;
    const struct {
        const char* name;
        mode_t mode;  // as the folder is found
        bool foreign; // made by uid 65534
        mode_t after;
    } cases[] = {
        {"private", 0700, false, 0700}, {"group", 0770, false, 0750},       {"open", 0777, false, 0755},
        {"foreign", 0755, true, 0700},  {"foreign-open", 0777, true, 0700},
    };
    // The other user may add entries to both folders of the test.
    ASSERT_EQ(::mkdir(tmp_.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp_.file("sub").c_str(), 0777), 0);
    const guarded_dir_t parent = guarded_dir_t::open(tmp_.file("sub"), 0, "Test", nullptr);
    for (const bool by_name : {false, true}) {
        for (const auto& c : cases) {
            const std::string path = by_name ? tmp_.file("sub") + "/" + c.name : tmp_.file(c.name);
            SCOPED_TRACE(path);
            if (c.foreign) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(c.mode));
                as_other_user({"/usr/bin/mkdir", "-m", octal, path});
                as_other_user({"/usr/bin/touch", path + "/planted"});
            } else {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
                ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            }
            lines_.clear();
            levels_.clear();
            for (int round = 0; round < 2; ++round) {
                const guarded_dir_t dir = by_name ? parent.open_subdir(c.name, 0755, "Test", collect())
                                                  : guarded_dir_t::open_own(path, 0, "Test", collect());
                EXPECT_EQ(dir.path(), path);
                struct stat st {};
                ASSERT_EQ(::fstat(dir.fd(), &st), 0);
                EXPECT_EQ(st.st_uid, ::geteuid());
                EXPECT_EQ(st.st_mode, S_IFDIR | c.after);
            }
            EXPECT_EQ(mode_of(path), S_IFDIR | c.after);
            if (c.foreign) {
                ASSERT_EQ(lines_.size(), 2u);
                EXPECT_EQ(lines_[0], "Test directory is owned by another user (65534): " + quoted_path(path));
                const std::string prefix = "Test directory kept as: \"" + path + ".untrusted-";
                ASSERT_EQ(lines_[1].compare(0, prefix.size(), prefix), 0) << lines_[1];
                EXPECT_EQ(levels_, (std::vector<level_t>{level_t::error, level_t::error}));
                // The folder and what it holds, kept as they were; the new one is empty.
                const std::string kept = lines_[1].substr(lines_[1].find('"') + 1, std::string::npos);
                struct stat st {};
                ASSERT_EQ(::lstat(kept.substr(0, kept.size() - 1).c_str(), &st), 0) << kept;
                EXPECT_EQ(st.st_uid, 65534u);
                EXPECT_EQ(::access((kept.substr(0, kept.size() - 1) + "/planted").c_str(), F_OK), 0);
                EXPECT_EQ(::access((path + "/planted").c_str(), F_OK), -1);
            } else if (c.after != c.mode) {
                EXPECT_EQ(
                    lines_,
                    std::vector<std::string>{"Test directory is writable by group or others: " + quoted_path(path)});
                EXPECT_EQ(levels_, std::vector<level_t>{level_t::warning});
            } else {
                EXPECT_TRUE(lines_.empty());
            }
        }
    }
}

// A folder shared with other users on purpose (sticky, as /var/tmp) is never re-moded: one that
// is to hold only folders of the agent's own is used as it is, one for its files is refused.
TEST_F(GuardedDir, SharedFoldersAreNeverReModed)
{
    using level_t = runtime::file::report_level_t;
    const guarded_dir_t parent = guarded_dir_t::open(tmp_.path(), 0, "Test", nullptr);
    for (const mode_t mode : {mode_t(01777), mode_t(01770)}) {
        for (const bool by_name : {false, true}) {
            const std::string name = "shared-" + std::to_string(mode) + (by_name ? "-by-name" : "");
            const std::string path = tmp_.file(name);
            SCOPED_TRACE(path);
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            const auto open = [&](runtime::file::own_use_t use) {
                return by_name ? parent.open_subdir(name, 0700, "Test", collect(), use)
                               : guarded_dir_t::open_own(path, 0700, "Test", collect(), use);
            };
            lines_.clear();
            levels_.clear();
            const guarded_dir_t dir = open(runtime::file::own_use_t::folders);
            EXPECT_TRUE(dir.others_may_plant());
            EXPECT_TRUE(lines_.empty());
            try {
                open(runtime::file::own_use_t::files);
                ADD_FAILURE() << "opened for files";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), EPERM) << e.what();
            }
            EXPECT_EQ(lines_,
                      std::vector<std::string>{"Test directory is shared with other users: " + quoted_path(path)});
            EXPECT_EQ(levels_, std::vector<level_t>{level_t::error});
            EXPECT_EQ(mode_of(path), S_IFDIR | mode);
        }
    }
}

// Trust follows who can write the folder: an entry at a name the settings give, in a folder only
// root can write and that nobody else can swap, is the administrator's. A link is followed, any
// other entry refused, and nothing is moved or re-moded. Where another user could have swapped
// the folder that holds it, that folder may be any of theirs: the entry is refused, nothing moved.
TEST_F(GuardedDir, WhatOnlyRootCouldHavePutAtTheNameIsNeverMoved)
{
    // Root-only folders of the test's own: the system's temporary folder keeps them by its sticky
    // bit. One inside a folder others may write (tmp_) could be swapped by them; one inside a
    // sticky folder could not.
    const test_support::temp_dir_t roots{"guarded-root"};
    ASSERT_EQ(::mkdir(roots.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(roots.file("sticky").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(roots.file("sticky").c_str(), 01777), 0);
    const struct {
        std::string folder;
        bool admins; // nobody else could have put what is in it there
    } parents[] = {
        {roots.file("root-only"), true},
        {roots.file("sticky/root-only"), true},
        {tmp_.file("root-only"), false},
    };
    for (const auto& p : parents) {
        ASSERT_EQ(::mkdir(p.folder.c_str(), 0700), 0);
        // A node as /dev/null is, a FIFO, a link of root's into another root-only folder, and a
        // folder of another user's, all put there by root.
        const bool nodes = ::mknod((p.folder + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
        TEST_SUPPORT_NEEDS_TOOL(nodes, "mknod of a character device is refused here");
        ASSERT_EQ(::mkfifo((p.folder + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink(roots.file("elsewhere").c_str(), (p.folder + "/link").c_str()), 0);
        ASSERT_EQ(::mkdir((p.folder + "/theirs").c_str(), 0755), 0);
        ASSERT_EQ(::chown((p.folder + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(guarded_dir_t::open(p.folder, 0, "Test", nullptr).others_may_plant(), !p.admins) << p.folder;
    }
    struct stat elsewhere {};
    ASSERT_EQ(::stat(roots.file("elsewhere").c_str(), &elsewhere), 0);
    for (const auto& p : parents) {
        for (const char* name : {"null", "fifo", "link", "theirs"}) {
            const std::string path = p.folder + "/" + name;
            SCOPED_TRACE(path);
            struct stat before {};
            ASSERT_EQ(::lstat(path.c_str(), &before), 0);
            lines_.clear();
            int error = 0;
            bool followed = false;
            try {
                const guarded_dir_t dir = guarded_dir_t::open_own(path, 0700, "Test", collect());
                struct stat st {};
                ASSERT_EQ(::fstat(dir.fd(), &st), 0);
                followed = st.st_ino == elsewhere.st_ino;
                EXPECT_EQ(dir.others_may_plant(), !p.admins);
            } catch (const std::system_error& e) {
                error = e.code().value();
            }
            const std::string kind = name;
            if (p.admins) {
                // Used as it is, or refused: never moved, never re-moded.
                EXPECT_EQ(followed, kind == "link");
                EXPECT_EQ(error, kind == "link" ? 0 : kind == "theirs" ? EPERM : ENOTDIR);
                struct stat after {};
                ASSERT_EQ(::lstat(path.c_str(), &after), 0);
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_rdev, before.st_rdev);
                EXPECT_EQ(lines_,
                          kind == "theirs" ? std::vector<std::string>{"Test directory is owned by another user "
                                                                      "(65534): " +
                                                                      quoted_path(path)}
                                           : std::vector<std::string>{});
            } else {
                // Nothing is followed, made or moved.
                EXPECT_EQ(error, EPERM);
                EXPECT_FALSE(followed);
                EXPECT_EQ(mode_of(path), before.st_mode);
                EXPECT_EQ(lines_,
                          std::vector<std::string>{"Test directory is reached through a path other users "
                                                   "could change: " +
                                                   quoted_path(path)});
            }
        }
    }
    EXPECT_EQ(mode_of(roots.file("elsewhere")), S_IFDIR | 0700);
    EXPECT_EQ(mode_of(roots.file("sticky")), S_IFDIR | 01777);
}

// A link of root's, in a folder only root can write, that leads on through a folder of another
// user's: that user chooses where it ends (here a root folder of mode 2775, as a mail spool). The
// folder is refused before anything in it is made, moved or re-moded, however it is reached: as
// the link itself, below it, as a folder opened as it is, or as the first folder that exists on
// the way to ones to be made. A link of root's through folders only root can write (a folder moved
// to another disk) is followed, and its resolved path is where it leads.
TEST_F(GuardedDir, AFolderReachedThroughAPathOthersCouldChangeIsNeverChanged)
{
    const test_support::temp_dir_t roots{"guarded-root"};
    const std::string spool = roots.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 02775), 0);
    as_other_user({"/usr/bin/mkdir", "-m", "0755", tmp_.file("theirs")});
    as_other_user({"/usr/bin/ln", "-s", spool, tmp_.file("theirs/last")});
    // Root's own folder in a folder others may write: they could rename it and put a link there.
    ASSERT_EQ(::mkdir(tmp_.file("root-in-open").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(tmp_.file("theirs/last").c_str(), roots.file("through").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.file("root-in-open").c_str(), roots.file("to-open").c_str()), 0);
    using open_t = std::function<guarded_dir_t(const std::string&)>;
    const open_t own = [this](const std::string& path) {
        return guarded_dir_t::open_own(path, 0700, "Test", collect());
    };
    const open_t as_is = [this](const std::string& path) { return guarded_dir_t::open(path, 0, "Test", collect()); };
    const struct {
        const char* name;
        std::string path;
        const open_t& open;
    } cases[] = {
        {"the link", roots.file("through"), own},
        {"the link to a folder in an open one", roots.file("to-open"), own},
        {"a folder below the link", roots.file("through/var-lib"), own},
        {"folders to be made below the link", roots.file("through/a/b/var-lib"), own},
        {"the link's folder as it is", roots.file("through/"), as_is},
        {"a folder below the link as it is", roots.file("through/a/b"),
         [this](const std::string& path) { return guarded_dir_t::open(path, 0700, "Test", collect()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        try {
            c.open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EPERM) << e.what();
        }
        EXPECT_EQ(lines_,
                  std::vector<std::string>{"Test directory is reached through a path other users could "
                                           "change: " +
                                           quoted_path(c.path)});
        EXPECT_EQ(mode_of(spool), S_IFDIR | 02775);
        EXPECT_EQ(mode_of(tmp_.file("root-in-open")), S_IFDIR | 0700);
        EXPECT_EQ(::rmdir(spool.c_str()), 0) << "something was made in it";
        ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(spool.c_str(), 02775), 0);
    }
    // Through folders of root's alone: followed, and resolved to where the links lead.
    const test_support::temp_dir_t disk{"guarded-disk"};
    ASSERT_EQ(::mkdir(disk.file("state").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(disk.path().c_str(), roots.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink("moved/state", roots.file("state").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(disk.path().c_str(), real), nullptr);
    lines_.clear();
    const guarded_dir_t linked = own(roots.file("state"));
    EXPECT_EQ(linked.resolved_path(), std::string(real) + "/state");
    EXPECT_EQ(linked.open_subdir("update", 0700, "Test", collect()).resolved_path(),
              std::string(real) + "/state/update");
    EXPECT_EQ(own(roots.file("moved/state")).resolved_path(), std::string(real) + "/state");
    EXPECT_EQ(as_is(roots.file("moved/")).resolved_path(), real);
    EXPECT_TRUE(lines_.empty());
    // Where another user could swap the folder itself, no resolved path is given.
    EXPECT_EQ(as_is(tmp_.file("root-in-open")).resolved_path(), "");
}

TEST_F(GuardedDir, CreateNeverWritesThroughWhatIsInTheWay)
{
    const guarded_dir_t dir = guarded_dir_t::open(tmp_.path(), 0700, "Test", nullptr);
    const std::string hard = victim_dir_.file("hard-victim");
    write_file(hard, "hard-linked victim\n");
    ASSERT_EQ(::chmod(victim_dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::link(hard.c_str(), tmp_.file("hard").c_str()), 0);
    as_other_user({"/usr/bin/ln", "-s", victim_, tmp_.file("link")});
    as_other_user({"/usr/bin/ln", "-s", tmp_.file("missing"), tmp_.file("dangling")});
    as_other_user({"/bin/sh", "-c", "echo planted > " + tmp_.file("foreign")});
    as_other_user({"/usr/bin/mkdir", tmp_.file("folder")});
    as_other_user({"/usr/bin/mkfifo", tmp_.file("fifo")});
    write_file(tmp_.file("own"), "an earlier download\n");
    // A folder in the way is an error, never moved.
    try {
        dir.create("folder", 0600, "Test file", collect());
        ADD_FAILURE() << "created";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
    EXPECT_TRUE(lines_.empty());

    const struct {
        const char* name;
        const char* reason; // null: replaced without a line
    } cases[] = {
        {"new", nullptr},
        {"own", nullptr},
        {"link", "a symbolic link"},
        {"dangling", "a symbolic link"},
        {"foreign", "owned by another user (65534)"},
        {"fifo", "not a regular file"},
        {"hard", "a file with other hard links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        {
            const umask_t scoped(0);
            runtime::fd_holder_t fd = dir.create(c.name, 0640, "Test file", collect());
            ASSERT_EQ(::write(fd.get(), "new", 3), 3);
        }
        const std::string path = tmp_.file(c.name);
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(mode_of(path), S_IFREG | 0640);
        if (c.reason == nullptr) {
            EXPECT_TRUE(lines_.empty());
            continue;
        }
        ASSERT_EQ(lines_.size(), 2u);
        EXPECT_EQ(lines_[0], "Test file is " + std::string(c.reason) + ": " + quoted_path(path));
        const std::string prefix = "Test file kept as: \"" + path + ".untrusted-";
        EXPECT_EQ(lines_[1].compare(0, prefix.size(), prefix), 0) << lines_[1];
    }
    EXPECT_EQ(read_file(victim_), "root's own secret\n");
    EXPECT_EQ(read_file(hard), "hard-linked victim\n");
    EXPECT_EQ(::access(tmp_.file("missing").c_str(), F_OK), -1);
}

TEST_F(GuardedDir, OpenTrustedAndVetTellWhatIsNotToBeTrusted)
{
    const guarded_dir_t dir = guarded_dir_t::open(tmp_.path(), 0700, "Test", nullptr);
    as_other_user({"/usr/bin/ln", "-s", victim_, tmp_.file("link")});
    as_other_user({"/bin/sh", "-c", "echo planted > " + tmp_.file("foreign")});
    write_file(tmp_.file("own"), "mine");
    ASSERT_EQ(::chmod(tmp_.file("own").c_str(), 0600), 0);
    write_file(tmp_.file("shared"), "mine");
    ASSERT_EQ(::chmod(tmp_.file("shared").c_str(), 0666), 0);
    // Root's own file, but with a second name elsewhere: whoever made the link chose the content.
    ASSERT_EQ(::link(victim_.c_str(), tmp_.file("hard").c_str()), 0);

    const struct {
        const char* name;
        const char* reason; // null: trusted
    } cases[] = {
        {"missing", nullptr},
        {"own", nullptr},
        {"link", "a symbolic link"},
        {"foreign", "owned by another user (65534)"},
        {"shared", "writable by group or others"},
        {"hard", "a file with other hard links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_.file(c.name);
        const std::string line = c.reason ? "Test file is " + std::string(c.reason) + ": " + quoted_path(path) : "";
        try {
            const runtime::fd_holder_t fd = dir.open_trusted(c.name, "Test file");
            EXPECT_EQ(c.reason, nullptr);
            EXPECT_EQ(fd.get() >= 0, std::string(c.name) == "own");
        } catch (const runtime::file::untrusted_entry_error& e) {
            EXPECT_EQ(e.what(), line);
        }
        lines_.clear();
        EXPECT_EQ(dir.vet_file(c.name, "Test file", collect()), c.reason == nullptr);
        if (c.reason) {
            ASSERT_EQ(lines_.size(), 2u);
            EXPECT_EQ(lines_[0], line);
            EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "moved aside";
        } else {
            EXPECT_TRUE(lines_.empty());
        }
    }
    EXPECT_EQ(read_file(victim_), "root's own secret\n");
}

// A file is taken as it is found when opened: a link is not followed, a FIFO nobody writes does not
// hold the open, and only a regular file stays open, relative to a held folder or by its path.
TEST(FoundFile, OnlyTheRegularFileFoundAtTheNameIsKeptOpen)
{
    const test_support::temp_dir_t tmp{"found"};
    write_file(tmp.file("plain"), "content");
    ASSERT_EQ(::symlink(tmp.file("plain").c_str(), tmp.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(tmp.file("folder").c_str(), 0700), 0);
    using kind_t = runtime::file::found_file_t::kind_t;
    const struct {
        const char* name;
        kind_t kind;
    } cases[] = {
        {"plain", kind_t::regular}, {"missing", kind_t::missing}, {"link", kind_t::link},
        {"fifo", kind_t::other},    {"folder", kind_t::other},    {"plain/below", kind_t::failed},
    };
    const runtime::fd_holder_t folder(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    for (const auto& c : cases) {
        for (const bool relative : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (relative ? " in the held folder" : " by its path"));
            const runtime::file::found_file_t found = relative
                ? runtime::file::open_found_file(folder.get(), c.name)
                : runtime::file::open_found_file(AT_FDCWD, tmp.file(c.name));
            EXPECT_EQ(found.kind, c.kind);
            EXPECT_EQ(found.fd.get() >= 0, c.kind == kind_t::regular);
            EXPECT_EQ(found.error,
                      c.kind == kind_t::failed        ? ENOTDIR
                          : c.kind == kind_t::missing ? ENOENT
                          : c.kind == kind_t::link    ? ELOOP
                                                      : 0);
            if (c.kind == kind_t::regular) {
                EXPECT_EQ(found.status.st_size, 7);
                char text[8] = {};
                EXPECT_EQ(::read(found.fd.get(), text, sizeof text), 7);
                EXPECT_STREQ(text, "content");
            }
        }
    }
}

TEST(GuardedDirNames, QuotedPathEscapesQuoteAndAmpersand)
{
    EXPECT_EQ(quoted_path("/a \"b\" & c"), "\"/a &\"b&\" && c\"");
}

// A path with a name a peer chose stays one line of a bounded size in every message that quotes it.
TEST(GuardedDirNames, QuotedPathIsAnExcerpt)
{
    const std::string path = "/a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    EXPECT_EQ(quoted_path(path),
              "\"/a\\x0AERROR forged\\x1B[2J" + std::string(runtime::file::quoted_path_limit - 19, 'x') + "... (" +
                  std::to_string(path.size()) + " bytes)\"");
    EXPECT_EQ(quoted_path("/caf\xc3\xa9/\xff"), "\"/caf\xc3\xa9/\\xFF\"");
}

// The name an entry is moved aside to cannot be foreseen: names taken beforehand for the coming
// seconds, in any numbering, leave the move free, and no two moves share a suffix.
TEST(GuardedDirNames, MoveAsideTakesANameNobodyCanForesee)
{
    test_support::temp_dir_t tmp{"guarded-aside"};
    const guarded_dir_t dir = guarded_dir_t::open(tmp.path(), 0, "Test", nullptr);
    const auto now = std::time(nullptr);
    for (auto second = now; second < now + 5; ++second)
        for (int n = 0; n <= 1001; ++n) {
            const std::string base = tmp.file("entry.untrusted-" + std::to_string(second));
            write_file(n == 0 ? base : base + "." + std::to_string(n), "planted");
        }
    std::set<std::string> kept;
    for (int i = 0; i < 20; ++i) {
        write_file(tmp.file("entry"), "entry " + std::to_string(i));
        const std::string name = dir.move_aside("entry", ".untrusted-");
        ASSERT_EQ(name.size(), std::string("entry.untrusted-").size() + 16) << name;
        EXPECT_EQ(name.compare(0, 16, "entry.untrusted-"), 0) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 16), std::string::npos) << name;
        EXPECT_EQ(read_file(tmp.file(name)), "entry " + std::to_string(i));
        kept.insert(name);
    }
    EXPECT_EQ(kept.size(), 20u);
}

} // namespace
