/*
 * Pins down how the runtime turns path text into a normal form, and how joining, comparing,
 * stripping and owning paths behave on top of it. Most tests feed literal text in and compare the
 * resulting text, since two spellings of one path must end up identical. Two tests take their
 * expected values from the system instead: GNU realpath is run through a shell, and /proc/self/exe
 * names the running program. Results for relative paths depend on the current directory, which the
 * shell commands inherit from the test process.
 */
#include "runtime/fs/path.hpp"

#include <gtest/gtest.h>

#include <test_support/tools.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

using runtime::lstr_t;
using runtime::file::path_t;

namespace {

// Runs a command through the shell and returns its whole standard output, newlines included. A
// non-zero exit status replaces the output with "<failed>", and a pipe that can't be opened gives
// an empty string, so callers need only compare text.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    std::size_t n;
    // Reads to the end before pclose, because a child still writing to a closed pipe would be
    // killed and its status would spoil the result.
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    if (::pclose(p) != 0)
        out = "<failed>";
    return out;
}

path_t parse(const std::string& text) { return path_t(lstr_t(text)); }

} // namespace

TEST(PathParse, Table)
{
    // The extension comes without its dot and is empty for "file.", ".profile" and "..". A drive
    // prefix doesn't make a path absolute; only a leading slash or backslash does. In "a/../../b"
    // the first ".." cancels "a" and the second has nothing left to cancel, so it stays: "../b".
    // Under a root it is dropped instead, as in "/../a".
    struct row_t {
        const char* in;
        const char* full;
        const char* directory;
        const char* name;
        const char* ext;
        bool relative;
    } rows[] = {
        {"/a/./b/../c/", "/a/c", "/a", "c", "", false},
        {"/../a", "/a", "/", "a", "", false},
        {"a/..", ".", "", ".", "", true},
        {"../../a", "../../a", "../..", "a", "", true},
        {"a/../../b", "../b", "..", "b", "", true},
        {"", ".", "", ".", "", true},
        {"//", "/", "/", "", "", false},
        {"/", "/", "/", "", "", false},
        {"/a", "/a", "/", "a", "", false},
        {"a//b///c/", "a/b/c", "a/b", "c", "", true},
        {"C:\\dir\\file.txt", "C:/dir/file.txt", "C:/dir", "file.txt", "txt", true},
        {"/x/archive.tar.gz", "/x/archive.tar.gz", "/x", "archive.tar.gz", "gz", false},
        {"file.", "file.", "", "file.", "", true},
        {".profile", ".profile", "", ".profile", "", true},
        {"a", "a", "", "a", "", true},
        {"\\a\\b", "/a/b", "/a", "b", "", false},
        {"../..", "../..", "..", "..", "", true},
    };
    for (const auto& r : rows) {
        path_t p = parse(r.in);
        EXPECT_EQ(p.full_text().utf8(), r.full) << r.in;
        EXPECT_EQ(p.directory_text().utf8(), r.directory) << r.in;
        EXPECT_EQ(p.name_text().utf8(), r.name) << r.in;
        EXPECT_EQ(p.extension().utf8(), r.ext) << r.in;
        EXPECT_EQ(p.relative(), r.relative) << r.in;
    }
}

// Absolute paths without links normalise as `realpath -m -s` does.
TEST(PathParse, AgreesWithRealpath)
{
    // Holds only if realpath exists and accepts both options: -m allows missing components and -s
    // leaves symbolic links alone.
    TEST_SUPPORT_NEEDS_TOOL(run("realpath -m -s / 2>/dev/null") == "/\n", "GNU realpath is not available");
    const std::vector<std::string> inputs = {
        "/h7-none/a/./b/../c/", "/../h7-none",          "/h7-none//x///y/",
        "/h7-none/x/../../..",  "/h7-none/./.",         "/h7-none/a/b/c/../../d",
        "/h7-none/.hidden/..",  "/h7-none/a..b/../c.d", "/",
    };
    std::string args;
    // Plain single quotes protect the input from the shell, so an input must not contain a quote
    // itself, nor a newline, which would upset the line count below.
    for (const auto& in : inputs)
        args += " '" + in + "'";
    std::string out = run("realpath -m -s" + args);
    std::vector<std::string> theirs;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        theirs.push_back(out.substr(start, nl - start));
    // Pairs inputs and answers by index, so the counts must match first. "<failed>" has no
    // newline, yields no lines and stops the test here.
    ASSERT_EQ(theirs.size(), inputs.size()) << out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(parse(inputs[i]).full(), theirs[i]) << inputs[i];
        std::string s = inputs[i];
        // The two normalisers differ here: path_t stops at the root as realpath does, while
        // normalize_path_string returns false. "/h7-none/x/../../.." goes two levels down and
        // three up.
        if (inputs[i] == "/h7-none/x/../../.." || inputs[i] == "/../h7-none") {
            EXPECT_FALSE(runtime::normalize_path_string(s)); // climbs above the root: refused
            continue;
        }
        ASSERT_TRUE(runtime::normalize_path_string(s)) << inputs[i];
        EXPECT_EQ(s, theirs[i]) << inputs[i];
    }
    // Relative paths made absolute against the current directory.
    for (const std::string rel : {"h7-a/./b/../c", "h7-x/../../y"}) {
        std::string ours = rel;
        runtime::file::make_absolute(ours);
        // The newline is added because run keeps the one realpath prints. From /w/t,
        // "h7-x/../../y" gives /w/y.
        EXPECT_EQ(ours + "\n", run("realpath -m -s '" + rel + "'")) << rel;
    }
}

TEST(PathJoin, Rules)
{
    // An empty part adds no separator on either side, and a leading slash in the second part
    // doesn't restart at the root.
    EXPECT_EQ(path_t(lstr_t("dir"), lstr_t("")).full(), "dir");
    EXPECT_EQ(path_t(lstr_t("/a"), lstr_t("/b")).full(), "/a/b");
    EXPECT_EQ(path_t(lstr_t("/a/"), lstr_t("b")).full(), "/a/b");
    EXPECT_EQ(path_t(lstr_t("/a\\"), lstr_t("b\\c")).full(), "/a/b/c");
    EXPECT_EQ(path_t(lstr_t(""), lstr_t("b")).full(), "b");
    path_t p = parse("/x/y");
    // Appending normalises the joined text again, so "/x/y" with "../z" leaves the base directory:
    // "/x/y/../z" becomes "/x/z".
    path_t::append(p, parse("../z"));
    EXPECT_EQ(p.full(), "/x/z");
}

TEST(PathQueries, WithinCompareRelative)
{
    path_t a = parse("/a/bc"), b = parse("/a/b"), c = parse("/a/b/c");
    // The first argument is the inner path. Sharing the text "/a/b" isn't enough, as the match
    // must end at a component boundary; a path does count as within itself.
    EXPECT_FALSE(path_t::is_within(a, b));
    EXPECT_TRUE(path_t::is_within(c, b));
    EXPECT_TRUE(path_t::is_within(b, b));
    EXPECT_TRUE(path_t::is_within(b, parse("/a/b/")));
    EXPECT_FALSE(path_t::is_within(b, c));
    EXPECT_LT(path_t::compare(b, c), 0);
    EXPECT_EQ(path_t::compare(b, parse("/a//b")), 0);
    EXPECT_TRUE(runtime::file::is_relative(lstr_t("")));
    EXPECT_FALSE(runtime::file::is_relative(lstr_t("\\x")));
    EXPECT_TRUE(runtime::file::is_relative(lstr_t("x/y")));
}

TEST(PathStrings, NormalizeStripSqueeze)
{
    // A refused string keeps its original text, with no half-done result. Accepted ones always
    // come out rooted, so "a/b" gains a slash and an empty string becomes "/".
    struct row_t {
        const char* in;
        bool ok;
        const char* out;
    } normal[] = {
        {"/..", false, "/.."},     {"", true, "/"},          {"a/b", true, "/a/b"}, {"/x/../../y", false, "/x/../../y"},
        {"/x/./y/", true, "/x/y"}, {"//x//y", true, "/x/y"},
    };
    for (const auto& r : normal) {
        std::string s = r.in;
        EXPECT_EQ(runtime::normalize_path_string(s), r.ok) << r.in;
        EXPECT_EQ(s, r.out) << r.in;
    }
    // Dot parts are dropped without cancelling the part before them, so "a/../b" becomes "a/b".
    // The return value reports removed dot parts only: "//a//b" loses slashes and still returns
    // false.
    struct strip_t {
        const char* in;
        bool changed;
        const char* out;
    } strip[] = {
        {"a/b", false, "a/b"},   {"//a//b", false, "/a/b"},    {"./..", true, ""},
        {"a/../b", true, "a/b"}, {"/../etc/x", true, "etc/x"}, {"./a", true, "a"},
    };
    for (const auto& r : strip) {
        std::string s = r.in;
        EXPECT_EQ(runtime::file::strip_dot_parts(s), r.changed) << r.in;
        EXPECT_EQ(s, r.out) << r.in;
    }
    char text[] = "//a///b/";
    // Works in place on 8 characters, terminator excluded, and returns the new length, so only the
    // first 5 bytes are compared.
    EXPECT_EQ(runtime::squeeze_slashes(text, 8), 5u);
    EXPECT_EQ(std::string(text, 5), "/a/b/");
    std::string back = "a\\b\\c";
    runtime::file::to_forward_slashes(back);
    EXPECT_EQ(back, "a/b/c");
}

TEST(PathOwner, PointerOperations)
{
    runtime::file::path_ptr_t a, b;
    runtime::file::path_ptr_assign(a, lstr_t("/x/y"));
    runtime::file::path_ptr_copy(b, a);
    EXPECT_EQ(b->full(), "/x/y");
    runtime::file::path_ptr_t c;
    // Taking moves the path to c and leaves a holding an empty path, which reads as ".", rather
    // than a null pointer.
    runtime::file::path_ptr_take(c, a);
    EXPECT_EQ(c->full(), "/x/y");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->full(), ".");
    runtime::file::path_ptr_join_unicode(a, unicode::ustring_t(std::string("/d")),
                                         unicode::ustring_t(std::string("n")));
    EXPECT_EQ(a->full(), "/d/n");
    runtime::file::path_ptr_t abs;
    runtime::file::path_ptr_absolute(abs, *c);
    EXPECT_EQ(abs->full(), "/x/y");
    // An already absolute path passed through unchanged above; a relative one gets the current
    // directory in front.
    runtime::file::path_ptr_absolute(abs, parse("rel"));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(abs->full(), std::string(cwd) + "/rel");
    runtime::file::path_ptr_release(abs);
    EXPECT_FALSE(abs);
}

TEST(PathProgram, ExecutablePath)
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator, so the string is built from the returned length.
    const std::string exe(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(runtime::executable_path(), exe);
    EXPECT_EQ(runtime::executable_directory(), exe.substr(0, exe.rfind('/')));
}
