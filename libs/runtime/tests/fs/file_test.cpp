/*
 * Checks file_t, an entry that holds a path and a cached status, and the functions around it that
 * read, write, move and remove files. Tests mostly prepare the disk with plain system calls (put,
 * symlink, mkdir), let the library act, and then compare content, mode and the list of names left
 * in the folder. As an entry answers from its cache, a test that changes the disk behind it must
 * call refresh() or build a new entry to see the change. Checks that need special surroundings run
 * in another process: a private mount, a file size limit, or a traced helper program.
 */
#include "runtime/fs/file.hpp"

#include <gtest/gtest.h>

#include <test_support/child_process.hpp>
#include <test_support/own_devices.hpp>
#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/fs/fd.hpp"
#include "runtime/log/exceptions.hpp"

#include "../helpers/env_probe.hpp"

using runtime::file_t;
using runtime::lstr_t;
namespace rf = runtime::file;

namespace {

class FileTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    // Returns void because the ASSERT macros need it; a failed one leaves put(), not the test that
    // called it. An existing file is rewritten in place, so it stays the same inode. The mode is
    // set again with fchmod because open() applies the umask and ignores the mode for a file that
    // exists.
    static void put(const std::string& path, const std::string& content, mode_t mode = 0644)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::fchmod(fd, mode);
        ::close(fd);
    }
    static std::string get(const std::string& path)
    {
        // Starts empty because read_file_to_string appends to what the string holds.
        std::string out;
        runtime::read_file_to_string(out, path.c_str());
        return out;
    }
    static mode_t mode_of(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Lists the top level only, so a file "sub/dst" shows just as "sub". Sorted because the order
    // of a directory listing is not defined.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    void move_across_file_systems(const std::string& other);

    test_support::temp_dir_t tmp_{"files"};
    // Declared after tmp_, whose path it copies during construction.
    std::string dir_ = tmp_.path();
};

// Gives the message of an exception of type Shell, or a marker text when nothing is thrown.
// Exceptions of other types are not caught and fail the test.
template <class Shell, class F> std::string error_of(F f)
{
    try {
        f();
    } catch (const Shell& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST_F(FileTest, MissingEntryValues)
{
    file_t f = rf::normalized_path(lstr_t(at("missing")));
    EXPECT_FALSE(f.exists());
    // A missing file has size -1, which keeps it apart from an empty one of size 0.
    EXPECT_EQ(f.size(), -1);
    EXPECT_EQ(f.mode(), 0u);
    EXPECT_EQ(f.mtime(), 0);
    EXPECT_EQ(f.inode(), -1);
    EXPECT_EQ(f.owner(), "Unknown");
    // Removing what is not there counts as success, since the wanted state already holds.
    EXPECT_TRUE(f.remove());
    EXPECT_EQ(f.file_name(), "missing");
    EXPECT_EQ(f.directory(), dir_);
    EXPECT_EQ(f.native_path(), at("missing"));
}

TEST_F(FileTest, StatusIsCachedUntilRefresh)
{
    file_t f = rf::normalized_path(lstr_t(at("x")));
    EXPECT_FALSE(f.exists());
    put(at("x"), "12345");
    EXPECT_TRUE(f.exists()); // a missing entry is asked again
    EXPECT_EQ(f.size(), 5);
    put(at("x"), "1234567890");
    EXPECT_EQ(f.size(), 5); // an existing one keeps its first status
    ASSERT_EQ(::unlink(at("x").c_str()), 0);
    // The file is gone from the disk, but the entry goes on answering from its cached status until
    // refresh().
    EXPECT_TRUE(f.exists());
    f.refresh();
    EXPECT_FALSE(f.exists());
    // Copies carry the caches; moved-from entries are empty.
    put(at("y"), "abc");
    // The name comes first and the folder second; the result is the path of "y" in the test's
    // folder.
    file_t g = rf::join_path(lstr_t("y"), lstr_t(dir_));
    EXPECT_TRUE(g.is_regular());
    file_t copy(g);
    EXPECT_EQ(copy.size(), 3);
    file_t moved(std::move(g));
    EXPECT_EQ(moved.native_path(), at("y"));
    EXPECT_EQ(g.native_path(), "");
    // An invented status that contradicts the disk, where "y" is a regular file of 3 bytes. The
    // answers "directory" and 77 can therefore come only from what set_stat stored.
    struct stat st {};
    st.st_mode = S_IFDIR | 0700;
    st.st_size = 77;
    moved.set_stat(st);
    EXPECT_TRUE(moved.is_dir());
    EXPECT_EQ(moved.size(), 77);
}

TEST_F(FileTest, OwnerAndNames)
{
    put(at("o"), "");
    file_t f = rf::normalized_path(lstr_t(at("o")));
    // A file just made belongs to the effective user of the process, and normally to its group, so
    // the owner text must equal the text for the process's own ids.
    std::string expected;
    runtime::append_account_text(::getuid(), ::getgid(), expected);
    EXPECT_EQ(f.owner(), expected);
    std::string a, b;
    // A uid without an account is written as its decimal number. The test relies on the system
    // having no user 54321.
    runtime::append_user_name(54321, a);
    runtime::append_user_name(54321, b); // from the cache
    EXPECT_EQ(a, "54321");
    EXPECT_EQ(b, "54321");
    std::string root;
    runtime::append_user_name(0, root);
    EXPECT_EQ(root, "root");
    // Starts at a value other than 0, so that the 0 found for root must have been written by the
    // call.
    uid_t uid = 99;
    EXPECT_TRUE(runtime::uid_of_name("root", uid));
    EXPECT_EQ(uid, 0u);
    // Text that is a number is read with the C prefixes: 0x10 is hexadecimal 16 and 010 is octal
    // 8.
    EXPECT_TRUE(runtime::uid_of_name("0x10", uid));
    EXPECT_EQ(uid, 16u);
    EXPECT_TRUE(runtime::uid_of_name("010", uid));
    EXPECT_EQ(uid, 8u);
    // Neither an account name nor a number, so the lookup reports failure.
    EXPECT_FALSE(runtime::uid_of_name("no-such-user-h7", uid));
    gid_t gid = 99;
    EXPECT_TRUE(runtime::gid_of_name("root", gid));
    EXPECT_EQ(gid, 0u);
}

TEST_F(FileTest, RemoveReadOnlyFileAndLinks)
{
    // Deleting a file needs write permission on its folder, not on the file, but the entry's
    // remove() must cope with the missing write bits too.
    put(at("ro"), "x", 0444);
    file_t f = rf::normalized_path(lstr_t(at("ro")));
    EXPECT_TRUE(f.remove());
    EXPECT_FALSE(rf::exists(at("ro").c_str()));
    // A link is removed as a link; its read-only target is not changed.
    put(at("target"), "t", 0444);
    ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
    file_t link = rf::normalized_path(lstr_t(at("link")));
    EXPECT_TRUE(link.remove());
    EXPECT_FALSE(std::filesystem::is_symlink(at("link")));
    // A mode change made through the link would have landed on the target, so its 0444 shows that
    // it was left alone.
    EXPECT_EQ(mode_of(at("target")), 0444u);
    // A dangling link goes too.
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    file_t dangling = rf::normalized_path(lstr_t(at("dangling")));
    EXPECT_TRUE(dangling.remove());
    // is_symlink looks at the link itself. A check that follows links would report "missing" for a
    // dangling link even if it were still there.
    EXPECT_FALSE(std::filesystem::is_symlink(at("dangling")));
}

TEST_F(FileTest, ResolveLinks)
{
    put(at("end"), "e");
    ASSERT_EQ(::symlink("end", at("l0").c_str()), 0); // relative to the link's directory
    // Each link names the one before it: l1 points to l0, and so on up to l15. Resolving l14
    // therefore passes l14 down to l0, 15 links, before it reaches "end"; l15 adds one more and
    // goes over the limit.
    for (int i = 1; i < 16; ++i)
        ASSERT_EQ(::symlink(("l" + std::to_string(i - 1)).c_str(), at("l" + std::to_string(i)).c_str()), 0);
    file_t l14 = rf::normalized_path(lstr_t(at("l14"))); // a chain of 15 links
    EXPECT_EQ(l14.resolve_links().native_path(), at("end"));
    file_t l15 = rf::normalized_path(lstr_t(at("l15"))); // 16 links
    EXPECT_EQ(error_of<exceptions_namespace::BUG_exception::shell>([&] { l15.resolve_links(); }),
              "too many levels of symbolic links on \"" + at("l15") + "\"");
    // The last target need not exist: resolving gives the path the link names.
    ASSERT_EQ(::symlink(at("gone").c_str(), at("dead").c_str()), 0);
    EXPECT_EQ(rf::normalized_path(lstr_t(at("dead"))).resolve_links().native_path(), at("gone"));
    EXPECT_EQ(rf::normalized_path(lstr_t(at("end"))).resolve_links().native_path(), at("end"));
    file_t l0 = rf::normalized_path(lstr_t(at("l0")));
    EXPECT_TRUE(l0.is_symlink());
    // link_target gives the raw text stored in the link, while resolve_links gives the full path.
    EXPECT_EQ(l0.link_target(), "end");
}

// The moves from a file system of the test's own (a tmpfs in the mount namespace of a child,
// where the checks run) into the test's folder.
void FileTest::move_across_file_systems(const std::string& other)
{
    struct stat a, b;
    ASSERT_EQ(::stat(other.c_str(), &a), 0);
    ASSERT_EQ(::stat(dir_.c_str(), &b), 0);
    // Guards the whole test: on a single file system the move could be a plain rename, and the
    // copying would go untested.
    ASSERT_NE(a.st_dev, b.st_dev);
    // Fits in the 1 MiB tmpfs that the calling test mounts.
    const std::string content(100000, 'q');
    put(other + "/src", content, 0640);
    file_t src = rf::normalized_path(lstr_t(other + "/src"));
    // Nothing has made "sub" yet, so the move has to create the target's folder as well.
    ASSERT_TRUE(src.move_to(at("sub/dst").c_str()));
    EXPECT_EQ(get(at("sub/dst")), content);
    EXPECT_EQ(mode_of(at("sub/dst")), 0640u); // the mode travels with the content
    EXPECT_FALSE(rf::exists((other + "/src").c_str()));
    EXPECT_EQ(names(), std::vector<std::string>{"sub"});
    // Over an existing target.
    put(other + "/src2", "new", 0600);
    put(at("sub/dst"), "old");
    // The target's old content and its mode 0644 both give way to those of the source, "new" and
    // 0600.
    ASSERT_TRUE(rf::normalized_path(lstr_t(other + "/src2")).move_to(at("sub/dst").c_str()));
    EXPECT_EQ(get(at("sub/dst")), "new");
    EXPECT_EQ(mode_of(at("sub/dst")), 0600u);
    // A directory is never copied.
    ASSERT_EQ(::mkdir((other + "/d").c_str(), 0755), 0);
    put(other + "/d/f", "f");
    // The refusal must change nothing: the source folder keeps its file and no target folder
    // appears.
    EXPECT_FALSE(rf::normalized_path(lstr_t(other + "/d")).move_to(at("d").c_str()));
    EXPECT_TRUE(rf::exists((other + "/d/f").c_str()));
    EXPECT_FALSE(rf::exists(at("d").c_str()));
    // Same file system: a rename.
    put(at("a"), "A");
    rf::rename(at("a"), at("b"));
    EXPECT_EQ(get(at("b")), "A");
    // "a" has just been renamed away, so a second rename fails on the missing source.
    EXPECT_THROW(rf::rename(at("a"), at("c")), exceptions_namespace::read_io_error_exception::shell);
}

TEST_F(FileTest, MoveAcrossFileSystems)
{
    // Made before the child starts, since the mount needs an existing folder. The tmpfs is mounted
    // in the child's own mount namespace, so this process does not see it.
    const test_support::temp_dir_t other("file-move");
    const auto r = test_support::run_child([&] {
        // Exit code 77 says that the surroundings cannot be set up, which keeps this case apart
        // from a failed check, code 1.
        if (!test_support::private_mount_namespace() ||
            ::mount("tmpfs", other.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            return 77;
        move_across_file_systems(other.path());
        // Failures recorded in the child stay in the child's memory; the exit code is what carries
        // them to the parent.
        return HasFailure() ? 1 : 0;
    });
    TEST_SUPPORT_NEEDS_TOOL(r.status != 77, "no mount namespace with a tmpfs of the test's own");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(FileTest, ReadBlocks)
{
    put(at("empty"), "");
    int calls = 0;
    // An empty file gives no call at all, not one call with length 0.
    rf::normalized_path(lstr_t(at("empty"))).read_block([&](const char*, std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    put(at("big"), std::string(70000, 'b'));
    std::vector<std::size_t> sizes;
    rf::normalized_path(lstr_t(at("big"))).read_block([&](const char*, std::size_t n) { sizes.push_back(n); });
    // Blocks are 32768 bytes and the last holds the rest: 70000 - 2 * 32768 = 4464.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 4464}));
    // Reading a missing file throws, unlike the status getters, which return placeholder values.
    EXPECT_THROW(rf::normalized_path(lstr_t(at("none"))).read_block([](const char*, std::size_t) {}),
                 exceptions_namespace::open_io_error_exception::shell);
    put(at("abc"), "abc");
    EXPECT_EQ(rf::normalized_path(lstr_t(at("abc"))).md5(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(FileTest, ReadFileRanges)
{
    put(at("ten"), "0123456789");
    const std::string ten = at("ten");
    using range = exceptions_namespace::invalid_io_range_exception::shell;
    EXPECT_EQ(error_of<range>([&] {
                  std::string s;
                  // Offset 10 in a file of 10 bytes is already outside; the last valid start is 9.
                  runtime::read_file_to_string(s, ten.c_str(), 10, 1);
              }),
              "read start point is out of file \"" + ten + "\"");
    EXPECT_EQ(error_of<range>([&] {
                  std::string s;
                  // The start is valid but the range ends at 5 + 6 = 11, past the size of 10.
                  runtime::read_file_to_string(s, ten.c_str(), 5, 6);
              }),
              "unable to read after end of file \"" + ten + "\"");
    EXPECT_EQ(error_of<range>([&] {
                  std::string s;
                  // A negative length is refused; it does not mean "up to the end".
                  runtime::read_file_to_string(s, ten.c_str(), 3, -1);
              }),
              "unable to read after end of file \"" + ten + "\"");
    std::string part;
    // 5 + 5 = 10 ends exactly at the end of the file, the longest range allowed from this start.
    runtime::read_file_to_string(part, ten.c_str(), 5, 5);
    EXPECT_EQ(part, "56789");
    std::string prefix = "x";
    put(at("three"), "abc");
    runtime::read_file_to_string(prefix, at("three").c_str());
    EXPECT_EQ(prefix, "xabc");
    put(at("empty"), "");
    std::string none;
    // Without an explicit range an empty file is no error, although its start, 0, equals its size.
    runtime::read_file_to_string(none, at("empty").c_str());
    EXPECT_EQ(none, "");
    // rfind with position 0 tests for a prefix, so only the start of the message is fixed and the
    // text after it is left open.
    EXPECT_EQ(error_of<exceptions_namespace::noent_exception::shell>([&] {
                  std::string s;
                  runtime::read_file_to_string(s, at("missing").c_str());
              }).rfind("unable to open file \"" + at("missing") + "\" because of no such file", 0),
              0u);
    std::string via_entry;
    rf::normalized_path(lstr_t(ten)).read_to_string(via_entry, 2, 3);
    EXPECT_EQ(via_entry, "234");
}

TEST_F(FileTest, WriteFileModes)
{
    const std::string p = at("w");
    rf::write_file(lstr_t(p), lstr_t("one"), 0);
    EXPECT_EQ(get(p), "one");
    EXPECT_EQ(mode_of(p), 0644u);
    // Writing over an existing file also changes its mode, here from 0644 to 0600.
    rf::write_file(lstr_t(p), lstr_t("two"), rf::write_private | rf::write_sync);
    EXPECT_EQ(get(p), "two");
    EXPECT_EQ(mode_of(p), 0600u);
    rf::write_file(lstr_t(p), lstr_t("+3"), rf::write_append);
    EXPECT_EQ(get(p), "two+3");
    EXPECT_EQ(mode_of(p), 0644u); // an appended file ends with the mode too
    rf::write_file(lstr_t(at("n1/n2/f")), lstr_t("deep"), rf::write_create_path);
    EXPECT_EQ(get(at("n1/n2/f")), "deep");
    // Reads the umask by setting it and putting it back. Folders made on the way are subject to
    // it, while the files above are expected with their exact mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(at("n1/n2")), 0755u & ~mask);
    // Without write_create_path a missing folder is an error and is not made.
    EXPECT_THROW(rf::write_file(lstr_t(at("nodir/f")), lstr_t("x"), 0),
                 exceptions_namespace::io_error_exception::shell);
    rf::write_file(lstr_t(at("empty")), lstr_t(), 0);
    EXPECT_EQ(get(at("empty")), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"empty", "n1", "w"})); // no temporary left
}

TEST_F(FileTest, WriteFileReplacesAsANewFile)
{
    const std::string p = at("r");
    put(p, "old content", 0600);
    // Keeps the old file reachable after its name is taken over. Reading all 11 old bytes through
    // it shows that the content was not overwritten in place.
    int reader = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    rf::write_file(lstr_t(p), lstr_t("new"), 0);
    char buffer[32] = {};
    ASSERT_EQ(::read(reader, buffer, sizeof(buffer)), 11);
    EXPECT_EQ(std::string(buffer), "old content");
    ::close(reader);
    EXPECT_EQ(get(p), "new");
    // The mode comes from the flags of this write, not from the replaced file's 0600.
    EXPECT_EQ(mode_of(p), 0644u);
}

// A replaced file is durable once write_file returns: its content is synced before the rename,
// and the folder after it (what a tracer of the system calls sees).
TEST_F(FileTest, WriteFileSyncsTheFolderAfterTheRename)
{
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"strace"}), "strace is not installed");
    // An installed strace may still be forbidden to trace, as in some containers, so it is tried
    // on a trivial program first.
    TEST_SUPPORT_NEEDS_TOOL(test_support::run_command("strace -o /dev/null true 2>/dev/null").status == 0,
                            "strace cannot trace here");
    const std::string p = at("synced");
    put(p, "old", 0600);
    const std::string trace = at("trace");
    // The write runs in a helper program so that the trace holds little else. -s 4096 keeps long
    // paths from being cut, as the matching below compares full paths, and the rename variants are
    // listed together because the one used depends on the platform's C library.
    const test_support::command_result_t run =
        test_support::run_command("strace -f -s 4096 " + test_support::strace_child_options() +
                                  "-e trace=openat,fsync,rename,renameat,renameat2 -o " + trace + " " +
                                  runtime_test::probe_path() + " write " + p + " new");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(get(p), "new");
    // The calls after the one that gave the temporary file its descriptor, in order.
    std::vector<std::string> calls;
    std::string temp_fd, folder_fd;
    std::istringstream lines(get(trace));
    for (std::string line; std::getline(lines, line);) {
        // With -f the lines can start with a process id. Skipping digits and spaces turns "1234
        // fsync(5) = 0" into "fsync(5) = 0".
        const std::size_t at_call = line.find_first_not_of("0123456789 ");
        if (at_call == std::string::npos)
            continue;
        line = line.substr(at_call);
        // The result follows the last " = ", so an equals sign inside a path does no harm. For a
        // successful openat it is the new descriptor, kept as text for matching the fsync calls.
        const std::size_t equals = line.rfind(" = ");
        const std::string result = equals == std::string::npos ? "" : line.substr(equals + 3);
        if (line.rfind("openat(", 0) == 0 && line.find(p + ".tmp-") != std::string::npos) {
            temp_fd = result;
            calls = {"open temporary"};
        } else if (temp_fd.empty()) {
            continue;
        } else if (line.rfind("fsync(" + temp_fd + ")", 0) == 0 && folder_fd.empty()) {
            // Counted only until the folder is opened: once the temporary file is closed, the
            // folder may get the same descriptor number, and its fsync must then reach the last
            // branch.
            calls.push_back("fsync temporary");
        } else if (line.rfind("rename", 0) == 0 && line.find("\"" + p + "\")") != std::string::npos) {
            calls.push_back("rename " + result);
        } else if (line.rfind("openat(AT_FDCWD, \"" + dir_ + "\", ", 0) == 0 &&
                   line.find("O_DIRECTORY") != std::string::npos) {
            folder_fd = result;
            calls.push_back("open folder");
        } else if (!folder_fd.empty() && line.rfind("fsync(" + folder_fd + ")", 0) == 0) {
            // The result is part of the entry, so a sync that was tried but failed does not match
            // the expected "fsync folder 0".
            calls.push_back("fsync folder " + result);
        }
    }
    // The order matters: a rename before the content is synced could leave the name pointing at an
    // incomplete file after a crash, and without the folder's sync the rename itself could be
    // lost.
    EXPECT_EQ(
        calls,
        (std::vector<std::string>{"open temporary", "fsync temporary", "rename 0", "open folder", "fsync folder 0"}))
        << get(trace);
}

// A write that fails half-way leaves the old file as it was.
TEST_F(FileTest, FailedWriteKeepsTheOldFile)
{
    const std::string p = at("keep");
    put(p, "precious", 0600);
    // The size limit and the signal setting apply to a whole process, and an ordinary user cannot
    // raise a hard limit again, so they are confined to a child. It leaves through _exit and so
    // does not run the rest of the test a second time.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills a process that exceeds the limit. Ignored, it lets write()
        // fail with an error that the library can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes are allowed and 100000 are written, so the failure comes after part of the
        // content is out.
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 3;
        try {
            rf::write_file(lstr_t(p), lstr_t(std::string(100000, 'x')), 0);
            code = 1;
        } catch (const exceptions_namespace::io_error_exception::shell& e) {
            // Exit codes: 0 for the expected message, 2 for another message, 1 above when the
            // write wrongly succeeds.
            code = std::string(e.what()).rfind("unable to write into file \"" + p + "\" because of ", 0) == 0 ? 0 : 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(p), "precious");
    EXPECT_EQ(mode_of(p), 0600u);
    // The partly written temporary file must be gone as well.
    EXPECT_EQ(names(), std::vector<std::string>{"keep"});
}

TEST_F(FileTest, WriteContentAndTimes)
{
    file_t f = rf::normalized_path(lstr_t(at("c/d/e")));
    // The folders "c" and "d" are made on the way, without a flag asking for it.
    ASSERT_TRUE(f.write_content(lstr_t("body")));
    EXPECT_EQ(get(at("c/d/e")), "body");
    EXPECT_EQ(f.size(), 4);
    // Starts from the real status, so that only the two times differ when set_stat hands it to the
    // entry for apply_times.
    struct stat st {};
    ASSERT_EQ(::stat(at("c/d/e").c_str(), &st), 0);
    st.st_atime = 1000000000;
    st.st_mtime = 1100000000;
    f.set_stat(st);
    ASSERT_TRUE(f.apply_times());
    EXPECT_EQ(f.mtime(), 1100000000);
    EXPECT_EQ(f.atime(), 1000000000);
    EXPECT_TRUE(f.hard_link(at("hl")));
    // A new entry reads the status afresh and counts both names, "e" and "hl".
    EXPECT_EQ(rf::normalized_path(lstr_t(at("hl"))).nlink(), 2u);
    EXPECT_TRUE(f.chmod(0600));
    // Drops the cached status, so that the mode checked next is read from the disk.
    f.refresh();
    EXPECT_EQ(f.mode() & 07777, 0600u);
}
