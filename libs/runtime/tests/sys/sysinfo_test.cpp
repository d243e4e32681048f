// System information: the OS description, OS names, mounted devices, UUIDs,
// the report texts and the probe tool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../helpers/env_probe.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/sys/sysinfo.hpp"
#include "runtime/text/format.hpp"
#include <test_support/child_process.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

namespace {

// Checks the runtime's system information against independent sources: uname, getconf, findmnt,
// /proc/version and Python's uuid module, and against fixed texts where parsing or formatting is
// tested. Shell output passes through the trimming and splitting helpers into the same shape as
// the runtime's own result, so that the two can be compared whole. Cases that need a special
// environment or mount table run the probe program in a child process and read what it prints,
// which leaves the test process unchanged. The probe tool cases put a shell script in a temporary
// directory and hand that directory to the runtime.
std::string shell_output(const std::string& command)
{
    std::string out = test_support::run_shell(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Cuts blanks from both ends and leaves inner ones alone: " 12.5 \n" becomes "12.5". The files
// read here end in a newline that the runtime's texts do not have.
std::string trimmed(std::string text)
{
    const char* blanks = " \t\r\n\f\v";
    // An all-blank text has no first character to keep, so its whole length is erased.
    text.erase(0, text.find_first_not_of(blanks) == std::string::npos ? text.size() : text.find_first_not_of(blanks));
    // For a text that is empty by now, find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // the erase starts at 0 and does no harm. For "ab \n" the last kept index is 1 and the erase
    // starts at 2.
    text.erase(text.find_last_not_of(blanks) + 1);
    return text;
}

TEST(SysinfoOs, DescriptionAgreesWithUnameAndDistribution)
{
    const auto& record = runtime::sysinfo::os_info();
    // The expected text is built in the order of the description, with "; " between the parts, for
    // example "Linux 6.1.0 x86_64; Debian GNU/Linux 12.5; glibc 2.36".
    std::string expected = shell_output("uname -srm");
    const std::string debian = trimmed(test_support::read_file("/etc/debian_version"));
    if (!debian.empty())
        expected += "; Debian GNU/Linux " + debian;
    const std::string libc = shell_output("getconf GNU_LIBC_VERSION");
    if (!libc.empty())
        expected += "; " + libc;
    if (debian.empty()) {
        // Another distribution: only the uname part and the C library are certain.
        EXPECT_EQ(record.description.rfind(shell_output("uname -srm"), 0), 0u) << record.description;
    } else {
        EXPECT_EQ(record.description, expected);
    }
    // This is the code that the Names test below maps to "Linux".
    EXPECT_EQ(record.code, 0x01010000u);
    EXPECT_EQ(record.code_high, 0u);
    EXPECT_EQ(record.system_name, shell_output("uname -s"));
    EXPECT_EQ(record.architecture, shell_output("uname -m"));
    EXPECT_EQ(record.platform, "lnx-" + shell_output("uname -m"));
    // Compares addresses, not contents: a second call has to return the same record, not an equal
    // copy.
    EXPECT_EQ(&record, &runtime::sysinfo::os_info());
}

TEST(SysinfoOs, Names)
{
    struct name_case_t {
        std::uint32_t code;
        const char* name;
    };
    // The first two codes differ, yet both give "unknown"; 0x01000000 has a family but no known
    // member, so it gives "Posix/unknown", while 0x01010000 is named in full.
    const name_case_t cases[] = {
        {0x00000000u, "unknown"}, {0x00230101u, "unknown"}, {0x01000000u, "Posix/unknown"},
        {0x01010000u, "Linux"},   {0x02000000u, "Windows"},
    };
    for (const auto& c : cases) {
        // os_name appends to the text it is given. The "os: " prefix would be lost if it assigned
        // instead.
        std::string text = "os: ";
        runtime::sysinfo::os_name(text, c.code);
        EXPECT_EQ(text, std::string("os: ") + c.name) << std::hex << c.code;
    }
}

TEST(SysinfoKernel, TextAndFlags)
{
    EXPECT_EQ(runtime::sysinfo::kernel_text(), trimmed(test_support::read_file("/proc/version")));
    // Both spellings, "Microsoft" and "microsoft", have to be recognised, so the search may not
    // depend on case; the same goes for "FREEBSD" below.
    EXPECT_TRUE(
        runtime::sysinfo::text_names_microsoft("Linux version 4.4.0-19041-Microsoft (Microsoft@Microsoft.com)"));
    EXPECT_TRUE(runtime::sysinfo::text_names_microsoft("Linux version 5.15.90.1-microsoft-standard-WSL2"));
    EXPECT_FALSE(runtime::sysinfo::text_names_microsoft("Linux version 6.1.0-18-amd64 (debian-kernel@lists)"));
    EXPECT_TRUE(runtime::sysinfo::text_names_freebsd("Linux version 3.2.0 FREEBSD_COMPAT"));
    EXPECT_FALSE(runtime::sysinfo::text_names_freebsd("Linux version 6.1.0"));
}

// ---------------------------------------------------------------- mounts

using pairs_t = std::vector<std::pair<std::string, std::string>>;

// Reduces the entries to comparable pairs and keeps the list's order, so a comparison of the
// result also checks the order.
pairs_t pairs_of(const runtime::device_list_t& list)
{
    pairs_t out;
    for (const auto& e : list.entries)
        out.emplace_back(e->device, e->mount_point);
    return out;
}

// "\x20" and the like of findmnt's raw output.
std::string decode_hex_escapes(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape takes four characters, the last at i + 3, so a shorter tail is copied as it
        // stands. For "a\x20b" the digits "20" are read as hexadecimal, giving 32, a blank. Adding
        // 3 here and 1 in the loop header then moves on to "b".
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The /dev/ sources of `findmnt -rno SOURCE,TARGET` output, sorted by target.
pairs_t findmnt_devices(const std::string& output)
{
    pairs_t out;
    std::size_t start = 0;
    while (start < output.size()) {
        // shell_output has cut the final newline, so the last line normally ends at the end of the
        // text.
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        // Raw output escapes blanks inside a field, so the first real blank is the one between
        // source and target.
        const auto blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        std::string source = line.substr(0, blank);
        const auto bracket = source.find('['); // a bind mount: "/dev/vda[/dir]"
        if (bracket != std::string::npos)
            source.resize(bracket);
        // Sources such as proc or tmpfs are dropped here because the runtime's list holds only
        // /dev/ devices.
        if (source.rfind("/dev/", 0) != 0)
            continue;
        // Decoding has to come after the split: a blank decoded earlier would be taken for the
        // separator.
        out.emplace_back(decode_hex_escapes(source), decode_hex_escapes(line.substr(blank + 1)));
    }
    // The sort is stable, so file systems mounted over each other on one target keep findmnt's
    // order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

TEST(SysinfoMounts, ParsesDevicesOnly)
{
    // Each line is a case of its own: a source outside /dev/, an empty line, blanks around a line,
    // octal escapes, a tmpfs whose mount point, but not its source, is under /dev/, and a device
    // with no mount point. Only the four complete device lines may come through.
    const std::string text = "proc /proc proc rw 0 0\n"
                             "/dev/sdb1 /srv/data ext4 rw 0 0\n"
                             "\n"
                             "  /dev/sda1 / ext4 rw 0 0  \n"
                             "/dev/sdc1 /mnt/with\\040blank xfs rw 0 0\n"
                             "/dev/sdd1 /mnt/tab\\011and\\134back vfat rw 0 0\n"
                             "tmpfs /dev/shm tmpfs rw 0 0\n"
                             "/dev/odd\n";
    runtime::device_list_t list;
    runtime::parse_mounts(text, list);
    // Sorted here so that the check does not depend on the order in which parse_mounts leaves its
    // entries.
    list.entries.sort([](const auto& a, const auto& b) { return a->mount_point < b->mount_point; });
    const pairs_t expected = {{"/dev/sda1", "/"},
                              {"/dev/sdd1", "/mnt/tab\tand\\back"},
                              {"/dev/sdc1", "/mnt/with blank"},
                              {"/dev/sdb1", "/srv/data"}};
    EXPECT_EQ(pairs_of(list), expected);
    // Three octal digits make an escape: \040 is 32, a blank. The cut-off \04 at the end stays as
    // written, and so does \999 below, as 9 is not an octal digit.
    EXPECT_EQ(runtime::decode_mount_field("a\\040b\\04"), "a b\\04");
    EXPECT_EQ(runtime::decode_mount_field("\\999"), "\\999");
}

TEST(SysinfoMounts, AgreesWithFindmnt)
{
    runtime::device_list_t list;
    runtime::read_mounts(list);
    const pairs_t ours = pairs_of(list);
    // Our list is not sorted here, so read_mounts itself has to deliver the entries ordered by
    // mount point, as findmnt_devices does.
    EXPECT_EQ(ours, findmnt_devices(shell_output("findmnt -rno SOURCE,TARGET")));
    for (const auto& e : list.entries) {
        // Sizes are checked for the root file system alone. Where root is not mounted from a /dev/
        // device there is no such entry, and the loop checks nothing.
        if (e->mount_point != "/")
            continue;
        EXPECT_GT(e->total_kib, 0u);
        EXPECT_LE(e->available_kib, e->total_kib);
    }
}

TEST(SysinfoMounts, MountPointWithABlankInAPrivateNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    // Being root is not enough, as a container may still forbid new namespaces, so a harmless
    // command is tried first.
    TEST_SUPPORT_NEEDS_TOOL(std::system("unshare -m true >/dev/null 2>&1") == 0, "unshare -m is not available here");
    test_support::temp_dir_t tmp("bind-mounts");
    const std::string dir = tmp.path();
    const std::string source = dir + "/src";
    const std::string target = dir + "/with blank";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    const std::string ours_file = dir + "/ours", theirs_file = dir + "/theirs";
    // The mount is made inside the new namespace and disappears with it. The probe and findmnt run
    // in that same shell, one after the other, so both see the same mount table. The paths are in
    // double quotes because the target contains a blank.
    const std::string command = "unshare -m sh -c 'mount --bind \"" + source + "\" \"" + target + "\" && \"" +
        runtime_test::probe_path() + "\" mounts > \"" + ours_file + "\" && findmnt -rno SOURCE,TARGET > \"" +
        theirs_file + "\"' 2>&1";
    const std::string output = shell_output(command);
    const std::string ours_text = test_support::read_file(ours_file);
    const std::string theirs_text = test_support::read_file(theirs_file);
    // If the mount is refused, && stops the chain before either file is written, and both texts
    // are empty. One empty text alone is no excuse: it goes on to the comparison.
    TEST_SUPPORT_NEEDS_TOOL(!ours_text.empty() || !theirs_text.empty(), "bind mount refused: " + output);

    pairs_t ours;
    std::size_t start = 0;
    while (start < ours_text.size()) {
        std::size_t end = ours_text.find('\n', start);
        if (end == std::string::npos)
            end = ours_text.size();
        const std::string line = ours_text.substr(start, end - start);
        // The fields are split at a tab, since the mount point itself may contain a blank.
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            ours.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        start = end + 1;
    }
    const pairs_t theirs = findmnt_devices(theirs_text);
    EXPECT_EQ(ours, theirs);
    // The two lists would also be equal if both lacked the new mount, so its decoded target is
    // looked for by name.
    EXPECT_NE(std::find_if(ours.begin(), ours.end(), [&](const auto& p) { return p.second == target; }), ours.end())
        << ours_text;
}

// ---------------------------------------------------------------- UUIDs

bool uuid_shaped(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Splits at newlines. A final newline adds no empty line, so "a\nb\n" gives two, but empty lines
// in between are kept, which matters where lines are counted.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(SysinfoUuid, KernelOrGeneratedTexts)
{
    const std::string a = runtime::make_uuid();
    const std::string b = runtime::make_uuid();
    EXPECT_TRUE(uuid_shaped(a)) << a;
    EXPECT_TRUE(uuid_shaped(b)) << b;
    EXPECT_NE(a, b);
    char buffer[40];
    // Filling the buffer first makes a write beyond the 36 characters visible.
    std::memset(buffer, 'X', sizeof buffer);
    runtime::make_uuid_chars(buffer);
    EXPECT_EQ(buffer[36], 'X'); // no terminating NUL
    EXPECT_TRUE(uuid_shaped(std::string(buffer, 36)));
}

TEST(SysinfoUuid, UnreadableKernelFileWarnsTenTimesThenGivesUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    TEST_SUPPORT_NEEDS_TOOL(std::system("unshare -m true >/dev/null 2>&1") == 0, "unshare -m is not available here");
    // /dev/null over the kernel's file: readable, but it never gives a UUID.
    const std::string output =
        shell_output("unshare -m sh -c 'mount --bind /dev/null /proc/sys/kernel/random/uuid || exit 99; "
                     "ZLVSRD_NO_LASTREPEAT= ZLVSRD_ENVVAR_FILE=/nonexistent \"" +
                     runtime_test::probe_path() + "\" uuid 14' 2>&1; echo \"status $?\"");
    // The inner shell leaves with 99 only when the mount fails, and the outer echo puts that
    // status into the output, which tells a refused mount from a failing probe.
    TEST_SUPPORT_NEEDS_TOOL(output.find("status 99") == std::string::npos, "bind mount refused");
    const auto lines = lines_of(output);
    // Fourteen UUIDs are asked for, four more than the limit, so the counts show that the read
    // warnings stop at ten, that the device is given up once, and that every request still gets a
    // UUID.
    std::size_t read_warnings = 0, device_warnings = 0, uuids = 0;
    for (const auto& l : lines) {
        if (l.find("Unable to read file \"/proc/sys/kernel/random/uuid\" because of ") != std::string::npos)
            ++read_warnings;
        if (l.find("Unuseable device \"/proc/sys/kernel/random/uuid\" because of ") != std::string::npos)
            ++device_warnings;
        // Warnings are searched for inside a line, since a log line may carry a prefix, but a UUID
        // has to fill its line.
        if (uuid_shaped(l))
            ++uuids;
    }
    EXPECT_EQ(read_warnings, 10u) << output;
    EXPECT_EQ(device_warnings, 1u) << output;
    EXPECT_EQ(uuids, 14u) << output;
    EXPECT_NE(output.find("status 0"), std::string::npos) << output;
}

TEST(SysinfoUuid, BuiltInRandomFormIsVersion4ForPython)
{
    // The variables are set for the child alone, so the way this process makes its UUIDs is not
    // touched.
    auto r = test_support::run_with_environment({runtime_test::probe_path(), "uuid", "200"},
                                                {"ZLVSRD_UUID_BUILTIN=1", "ZLVSRD_ENVVAR_FILE=/nonexistent"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& l : lines)
        EXPECT_TRUE(uuid_shaped(l)) << l;
    // A set drops duplicates, so equal sizes mean that all the UUIDs differ.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());

    test_support::temp_dir_t tmp("random-uuids");
    const std::string name = tmp.file("uuids");
    test_support::write_file(name, r.out);
    // Python prints "ok" or the first bad UUID, so a failure shows the culprit. Its parser also
    // takes upper case and other spellings; comparing str() with the input leaves only the
    // canonical form.
    const std::string verdict =
        shell_output("python3 -c 'import sys, uuid\n"
                     "bad = [l for l in open(sys.argv[1]).read().split() if uuid.UUID(l).version != 4 or "
                     "uuid.UUID(l).variant != uuid.RFC_4122 or str(uuid.UUID(l)) != l]\n"
                     "print(\"ok\" if not bad else bad[0])' " +
                     name);
    EXPECT_EQ(verdict, "ok");
}

TEST(SysinfoUuid, TimeBasedFormAdvancesAndNeverGoesBack)
{
    auto r = test_support::run_with_environment(
        {runtime_test::probe_path(), "uuid", "1000"},
        {"ZLVSRD_UUID_BUILTIN=", "ZLVSRD_UUID_DCE=", "ZLVSRD_ENVVAR_FILE=/nonexistent"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    std::uint64_t previous = 0;
    for (const auto& l : lines) {
        // This has to stop the test, as the fixed indexes and the number conversions below rely on
        // the shape.
        ASSERT_TRUE(uuid_shaped(l)) << l;
        EXPECT_EQ(l[14], '1') << l;                                         // the 13th hex digit: version 1
        EXPECT_NE(std::string("89ab").find(l[19]), std::string::npos) << l; // the 17th: the variant
        // Puts the 60-bit time stamp together again: the text starts with its lowest 32 bits, then
        // come the middle 16 and the top 12, whose group also holds the version digit that the
        // mask removes. "00000001-0002-1003" gives low 1, mid 2 and high 3, so the stamp is
        // 0x0003000200000001.
        const std::uint64_t low = std::stoull(l.substr(0, 8), nullptr, 16);
        const std::uint64_t mid = std::stoull(l.substr(9, 4), nullptr, 16);
        const std::uint64_t high = std::stoull(l.substr(14, 4), nullptr, 16) & 0x0FFF;
        const std::uint64_t stamp = (high << 48) | (mid << 32) | low;
        // Equal stamps are allowed, since one clock reading may serve several UUIDs; the set above
        // has already shown that they differ.
        EXPECT_GE(stamp, previous) << l;
        previous = stamp;
    }
}

// ---------------------------------------------------------------- reports

TEST(SysinfoReport, UptimeAndCommandLineTexts)
{
    EXPECT_EQ(runtime::sysinfo::uptime_text(0), "00:00:00");
    // 750 seconds are 12 * 60 + 30. Days appear only when there are some, and with two digits: the
    // 123 days below are shown as 23.
    EXPECT_EQ(runtime::sysinfo::uptime_text(750), "00:12:30");
    EXPECT_EQ(runtime::sysinfo::uptime_text(3 * 86400 + 4 * 3600 + 5 * 60 + 6), "03-04:05:06");
    EXPECT_EQ(runtime::sysinfo::uptime_text(123 * 86400 + 59), "23-00:00:59");
    // An argument with a blank or a non-ASCII character is put in quotes. An empty one leaves just
    // two blanks in a row, and a quote inside an argument is neither escaped nor a reason for
    // quoting.
    const char* args[] = {"/bin/prog", "a b", "", "x\"y", "ü"};
    EXPECT_EQ(runtime::sysinfo::command_line_text(5, const_cast<char**>(args)), "/bin/prog \"a b\"  x\"y \"ü\"");
}

TEST(SysinfoReport, MemoryLines)
{
    test_support::log_capture_t capture("Runtime:NOTICE");
    runtime::sysinfo::report_memory(
        runtime::logging::make_key(runtime::logging::subsystems::runtime, runtime::logging::levels::notice));
    // Only the fixed wording is checked, as the numbers change from run to run.
    EXPECT_TRUE(capture.contains("System uptime is "));
    EXPECT_TRUE(capture.contains("Now there are "));
    EXPECT_TRUE(capture.contains(" processes, load average: "));
    EXPECT_TRUE(capture.contains("Memory: "));
    EXPECT_TRUE(capture.contains("Swap: "));
}

class ProbeTool : public ::testing::Test {
protected:
    void tool(const std::string& script)
    {
        const std::string path = dir_ + "/zlvvmx";
        // The temporary stream is closed at the end of this statement. The script is thus complete
        // before it runs, and Linux would refuse to execute a file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
    }
    test_support::temp_dir_t tmp_{"probe-tool"};
    // Members are initialised in the order of declaration, so tmp_ has to stay above dir_.
    std::string dir_ = tmp_.path();
};

TEST_F(ProbeTool, FirstTwoLinesWithErrorsJoined)
{
    struct tool_case_t {
        const char* script;
        const char* first;
        const char* second;
    };
    // Lines after the second are ignored, carriage returns are cut, error output counts like
    // normal output, a final newline is not needed, and a tool that fails silently gives two empty
    // texts.
    const tool_case_t cases[] = {
        {"echo 'sse4 avx'; echo kvm; echo third\n", "sse4 avx", "kvm"},
        {"printf 'sse\\r\\n\\r\\n'\n", "sse", ""},
        {"echo oops >&2; echo vm\n", "oops", "vm"},
        {"printf 'only'\n", "only", ""},
        {"exit 3\n", "", ""},
    };
    for (const auto& c : cases) {
        tool(c.script);
        // The strings start non-empty, so a result that was never assigned would fail the cases
        // that expect "".
        std::string first = "x", second = "y";
        runtime::sysinfo::run_probe_tool(first, second, dir_);
        EXPECT_EQ(first, c.first) << c.script;
        EXPECT_EQ(second, c.second) << c.script;
    }
    tool("echo features; echo vmware\n");
    // The machine name is the tool's second line. The directory ends in a slash here, unlike
    // above, and both forms have to work.
    EXPECT_EQ(runtime::sysinfo::virtual_machine_name(dir_ + "/"), "vmware");
}

TEST_F(ProbeTool, MissingToolGivesTheFailureTextTwice)
{
    std::string first, second;
    runtime::sysinfo::run_probe_tool(first, second, dir_);
    // Both results carry the same full text, so a caller that looks at only one of them still
    // learns the reason.
    const std::string expected = "unable to execute \"" + dir_ +
        "/zlvvmx\" because of unable to find file because of " + runtime::errno_text(ENOENT);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
}

TEST_F(ProbeTool, HostReportNamesTheGuest)
{
    // The first line becomes the CPU features and the second the guest's name in the report.
    tool("echo 'fpu sse'; echo kvm\n");
    test_support::log_capture_t capture("Runtime:NOTICE,TestCmd:NOTICE");
    const auto command_line = runtime::logging::register_subsystem(runtime::logging::subsystems::root, "TestCmd");
    const char* args[] = {"prog", "a b"};
    const auto& record = runtime::sysinfo::os_info();
    runtime::sysinfo::report_host(record, command_line, 2, const_cast<char**>(args), dir_);
    EXPECT_TRUE(capture.contains("\"kvm\" guest under \"" + record.description + "\" operating system"));
    EXPECT_TRUE(capture.contains("CPU features are \"fpu sse\""));
    EXPECT_TRUE(capture.contains("GNU libc is "));
    EXPECT_TRUE(capture.contains("Linux kernel is " + runtime::sysinfo::kernel_text()));
    EXPECT_TRUE(capture.contains("CPU: #0, "));
    EXPECT_TRUE(capture.contains("Running under \""));
    EXPECT_TRUE(capture.contains("System uptime is "));
    EXPECT_TRUE(capture.contains("Using command line: prog \"a b\""));

    // Two empty lines stand for a physical machine: the report then speaks of a computer and
    // leaves out the line on features.
    tool("echo; echo\n");
    // A fresh capture is needed, because the first one already holds a "CPU features are" line.
    test_support::log_capture_t physical("Runtime:NOTICE");
    runtime::sysinfo::report_host(record, command_line, 1, const_cast<char**>(args), dir_);
    EXPECT_TRUE(physical.contains(" computer under \""));
    EXPECT_FALSE(physical.contains("CPU features are"));
}

} // namespace
