// The file sink where another local user may write: whatever that user places at the log path,
// the log goes on into a file of the agent's own, and nothing the planter chose receives a line.
// Where only root could have put the entry there, it is the administrator's and used as it is.
#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <framework/log.hpp>
#include <runtime/fs/fd.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using test_support::read_file;
using ::testing::HasSubstr;

const char secret[] = "root's own secret\n";

// Runs the command as uid 65534; asserts that it succeeds.
void as_other_user(const std::vector<std::string>& command)
{
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto result = test_support::run_program(argv);
    ASSERT_EQ(result.status, 0) << result.err;
}

// Sets a sysctl for its lifetime; ok() tells whether it could be set.
class sysctl_setting_t {
public:
    sysctl_setting_t(std::string path, const std::string& value) : path_(std::move(path)), old_(read_file(path_))
    {
        ok_ = !old_.empty() && write(value);
    }
    ~sysctl_setting_t()
    {
        if (ok_)
            write(old_);
    }
    sysctl_setting_t(const sysctl_setting_t&) = delete;
    sysctl_setting_t& operator=(const sysctl_setting_t&) = delete;
    bool ok() const { return ok_; }

private:
    bool write(const std::string& value) const
    {
        std::ofstream out(path_);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }

    std::string path_;
    std::string old_;
    bool ok_ = false;
};

// The names in a folder that begin with prefix.
std::vector<std::string> names_with(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) == 0)
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

struct planted_case_t {
    const char* name;
    // Plants the entry at the log path as the other user; the victim is root's 0600 file.
    std::function<void(const std::string& path, const std::string& victim)> plant;
    mode_t kind;        // the file type of the entry kept aside
    const char* reason; // the Error line's reason
    bool open_reader;   // a reader that never reads holds the FIFO open
    bool needs_hardlinks_off;
};

// The entries are planted by uid 65534 in a folder of the test's own (mode 1777, as /tmp).
TEST(LogPlanted, WhateverAnotherUserPlacesIsMovedAsideAndTheLogGoesOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting entries as another user needs root";
    const std::vector<planted_case_t> cases{
        {"FIFO",
         [](const std::string& path, const std::string&) {
             as_other_user({"/usr/bin/mkfifo", path});
         },
         S_IFIFO, "not a regular file", false, false},
        {"FIFO with a reader that never reads",
         [](const std::string& path, const std::string&) {
             as_other_user({"/usr/bin/mkfifo", path});
         },
         S_IFIFO, "not a regular file", true, false},
        {"file of uid 65534",
         [](const std::string& path, const std::string&) {
             as_other_user({"/bin/sh", "-c", "echo planted > '" + path + "'"});
         },
         S_IFREG, "owned by another user (65534)", false, false},
        {"hard link to a root file",
         [](const std::string& path, const std::string& victim) {
             as_other_user({"/usr/bin/ln", victim, path});
         },
         S_IFREG, "a file with other hard links", false, true},
        {"symbolic link",
         [](const std::string& path, const std::string& victim) {
             as_other_user({"/usr/bin/ln", "-s", victim, path});
         },
         S_IFLNK, "a symbolic link", false, false},
        {"directory of uid 65534",
         [](const std::string& path, const std::string&) {
             as_other_user({"/usr/bin/mkdir", path});
         },
         S_IFDIR, "a directory owned by another user (65534)", false, false},
    };
    // Each case in a function of its own, so that a failed assertion ends only that case.
    const auto check = [](const planted_case_t& c) {
        test_support::temp_dir_t open_dir("log-planted");
        test_support::temp_dir_t victim_dir("log-victim");
        ASSERT_EQ(::chmod(open_dir.path().c_str(), 01777), 0);
        ASSERT_EQ(::chmod(victim_dir.path().c_str(), 0711), 0);
        const std::string victim = victim_dir.file("victim");
        test_support::write_file(victim, secret);
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string path = open_dir.file("agent.log");
        if (c.needs_hardlinks_off) {
            sysctl_setting_t off("/proc/sys/fs/protected_hardlinks", "0");
            if (!off.ok()) {
                std::cout << "[  SKIPPED ] " << c.name << ": fs.protected_hardlinks cannot be set here\n";
                return;
            }
            c.plant(path, victim);
        } else {
            c.plant(path, victim);
        }
        int reader = -1;
        if (c.open_reader) {
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }

        const auto r = test_support::run_child([&] {
            ::alarm(30); // a blocked open ends the child instead of the test
            sx_log_set_sink(std::make_shared<test_support::printed_log_t>());
            sx_log_threshold = SX_LOG_DEBUG;
            try {
                zl::Log settings;
                settings.set_type(zl::Log::FILE);
                settings.set_path(path);
                auto sink = sx_log_factory(settings, [](const std::string&) {});
                for (int i = 0; i < 2000; ++i) // more than a pipe holds
                    sink->write(SX_LOG_NOTICE, "agent line " + std::string(64, 'x'));
            } catch (const std::exception& e) {
                std::cout << "raised: " << e.what() << '\n';
                return 1;
            }
            return 0;
        });
        if (reader >= 0)
            ::close(reader);
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        // The log is a new file of the agent's own.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)); // nothing else is read
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_THAT(read_file(path), HasSubstr("] Notice: agent line "));
        EXPECT_EQ(read_file(victim), secret);

        // What was planted is kept aside as it was, and said so.
        const auto kept = names_with(open_dir.path(), "agent.log.untrusted-");
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(::lstat(open_dir.file(kept[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        if (c.kind == S_IFREG && !c.needs_hardlinks_off) {
            EXPECT_EQ(read_file(open_dir.file(kept[0])), "planted\n");
        }
        EXPECT_THAT(r.out, HasSubstr("4|Log file is " + std::string(c.reason) + ": \"" + path + "\"\n"));
        EXPECT_THAT(r.out, HasSubstr("4|Log file kept as: \"" + open_dir.file(kept[0]) + "\"\n"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// An entry at the log path in a folder only root may write, and that nobody else can swap, is the
// administrator's: a device, a FIFO a collector reads, a link to a log folder moved to another
// disk, another user's file. The log is written into it as it is; nothing is moved, replaced or
// re-moded. A FIFO nobody reads is "Cannot create log" with the error. The same link of root's in
// a folder others may write is moved aside, as anything there is.
TEST(LogAdministrators, EntriesOnlyRootCouldPutThereAreUsedAsTheyAre)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "device nodes and entries of another owner need root";
    const test_support::temp_dir_t dir("log-admin");
    const std::string logs = dir.file("logs");
    const std::string disk = dir.file("bigger-disk");
    const std::string open_dir = dir.file("open");
    for (const auto& folder : {logs, disk})
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 01777), 0);
    const bool nodes = ::mknod((logs + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    TEST_SUPPORT_NEEDS_TOOL(nodes, "mknod of a character device is refused here");
    ASSERT_EQ(::mkfifo((logs + "/collector").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((logs + "/unread").c_str(), 0600), 0);
    test_support::write_file(disk + "/agent.log", "earlier\n");
    ASSERT_EQ(::chmod((disk + "/agent.log").c_str(), 0640), 0);
    ASSERT_EQ(::symlink((disk + "/agent.log").c_str(), (logs + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink("../bigger-disk/new.log", (logs + "/relative").c_str()), 0);
    test_support::write_file(logs + "/theirs", "");
    ASSERT_EQ(::chown((logs + "/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink((disk + "/agent.log").c_str(), (open_dir + "/moved").c_str()), 0);

    const struct {
        std::string path;
        std::string receiver; // where the lines must arrive; empty: nowhere to look (the device)
        const char* error;    // the open's failure, or null
        bool kept_aside;
    } cases[] = {
        {logs + "/null", "", nullptr, false},
        {logs + "/collector", logs + "/collector", nullptr, false},
        {logs + "/unread", "", "No such device or address", false},
        {logs + "/moved", disk + "/agent.log", nullptr, false},
        {logs + "/relative", disk + "/new.log", nullptr, false},
        {logs + "/theirs", logs + "/theirs", nullptr, false},
        {open_dir + "/moved", open_dir + "/moved", nullptr, true},
    };
    auto log = test_support::capture_log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before {};
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        // The collector: a reader that holds the FIFO open and takes what comes.
        const runtime::fd_holder_t reader(
            c.path == logs + "/collector" ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
        log->clear();
        zl::Log settings;
        settings.set_type(zl::Log::FILE);
        settings.set_path(c.path);
        try {
            auto sink = sx_log_factory(settings, [](const std::string&) {});
            EXPECT_EQ(c.error, nullptr);
            sink->write(SX_LOG_NOTICE, "agent line");
        } catch (const std::exception& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_THAT(std::string(e.what()), HasSubstr("Cannot create log"));
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.path));
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.error));
        }
        if (!c.receiver.empty()) {
            std::string got(4096, '\0');
            const ssize_t n = reader.get() >= 0 ? ::read(reader.get(), got.data(), got.size()) : 0;
            got = reader.get() >= 0 ? got.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0) : read_file(c.receiver);
            EXPECT_THAT(got, HasSubstr("] Notice: agent line\n"));
        }
        const auto kept = names_with(c.path.substr(0, c.path.rfind('/')), c.path.substr(c.path.rfind('/') + 1) + ".");
        EXPECT_EQ(kept.size(), c.kept_aside ? 1u : 0u);
        struct stat after {};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
        if (c.kept_aside) {
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_TRUE(log->contains("4|Log file is a symbolic link: \"" + c.path + "\"")) << log->text();
            continue;
        }
        // The entry as it was: kind, mode, owner, device numbers, the node itself.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(log->take().empty());
    }
    // What the links lead to: the earlier file appended to in its own mode, a missing one made.
    EXPECT_THAT(read_file(disk + "/agent.log"), ::testing::StartsWith("earlier\n"));
    struct stat st {};
    ASSERT_EQ(::stat((disk + "/agent.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((disk + "/new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
}

// The folder of the log may be reached through a link (the administrator's choice); only the
// file itself is never followed. The agent's own file is appended to.
TEST(LogPlanted, FolderThroughALinkAndOwnFileAreUsed)
{
    test_support::temp_dir_t dir("log-folder-link");
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("linked").c_str()), 0);
    test_support::write_file(dir.file("real/agent.log"), "earlier\n");
    ASSERT_EQ(::chmod(dir.file("real/agent.log").c_str(), 0600), 0);
    zl::Log settings;
    settings.set_type(zl::Log::FILE);
    settings.set_path(dir.file("linked/agent.log"));
    auto sink = sx_log_factory(settings, [](const std::string&) {});
    ASSERT_TRUE(sink);
    sink->write(SX_LOG_INFO, "later");
    sink.reset();
    EXPECT_THAT(read_file(dir.file("real/agent.log")), ::testing::StartsWith("earlier\n"));
    EXPECT_THAT(read_file(dir.file("real/agent.log")), HasSubstr("] Info: later\n"));
    EXPECT_TRUE(names_with(dir.file("real"), "agent.log.").empty());
}

} // namespace
