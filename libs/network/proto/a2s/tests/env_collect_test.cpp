// The inventory collectors over fixture trees and fake package tools, then over this host against
// what its own tools say.
#include <test_support/run_command.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <network/proto/a2s/env_collection.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace network::proto::a2s;

namespace {

using files_t = std::map<std::string, std::string>;

// A root holding the files (paths relative to it, directories made as needed).
void make_tree(const std::string& root, const files_t& files)
{
    for (const auto& [path, content] : files) {
        const std::string full = root + "/" + path;
        for (std::size_t at = full.find('/', root.size() + 1); at != std::string::npos; at = full.find('/', at + 1))
            ::mkdir(full.substr(0, at).c_str(), 0755);
        test_support::write_file(full, content);
    }
}

std::string text_of(const hw_record_t& r)
{
    return std::string(hw_type_name(r.type)) + "|" + r.name + "|" + r.vendor + "|" + std::to_string(r.index) + "|" +
        std::to_string(r.value1) + "|" + std::to_string(r.value2);
}

std::vector<std::string> texts_of(const hw_collection_t& hw)
{
    std::vector<std::string> out;
    for (const auto& r : hw.records())
        out.push_back(text_of(r));
    return out;
}

// A fake tool: a shell script that prints the text and notes its arguments.
void make_tool(const std::string& path, const std::string& output)
{
    test_support::write_file(path, "#!/bin/sh\necho \"$@\" > '" + path + ".args'\ncat <<'EOF'\n" + output + "EOF\n");
    ::chmod(path.c_str(), 0755);
}

const char* const two_logical_cpus = "processor\t: 0\n"
                                     "vendor_id\t: SampleVendor\n"
                                     "model name\t: Sample CPU X1 @ 2.80GHz\n"
                                     "cpu MHz\t\t: 1200.000\n"
                                     "physical id\t: 0\n"
                                     "cpu cores\t: 2\n"
                                     "\n"
                                     "processor\t: 1\n"
                                     "vendor_id\t: SampleVendor\n"
                                     "model name\t: Sample CPU X1 @ 2.80GHz\n"
                                     "cpu MHz\t\t: 1250.000\n"
                                     "physical id\t: 0\n"
                                     "cpu cores\t: 2\n";

} // namespace

TEST(EnvCollect, HardwareFixtureTrees)
{
    const struct {
        const char* what;
        files_t files;
        std::vector<std::string> expected;
    } cases[] = {
        {"two logical CPUs of one package, clock from the model name",
         {{"proc/cpuinfo", two_logical_cpus}},
         {"cpu|Sample CPU X1 @ 2.80GHz|SampleVendor|0|2|2800"}},
        {"cpuinfo without the five keys",
         {{"proc/cpuinfo",
           "processor : 0\nBogoMIPS : 50.00\nFeatures : fp asimd\n\nprocessor : 1\nBogoMIPS : 50.00\n"}},
         {}},
        {"two packages; clocks 3.5GHz, 2400 MHz and an unparsable suffix; no cores",
         {{"proc/cpuinfo",
           "processor : 0\nmodel name : A @ 3.5GHz\nphysical id : 0\ncpu MHz : 100.5\n"
           "processor : 1\nmodel name : A @ 3.5GHz\nphysical id : 1\n"
           "processor : 2\nmodel name : B @ 2400 mhz\n"
           "processor : 3\nmodel name : @C @ fastGHz\ncpu MHz : 777.1\n"
           "processor : 4\nmodel name : @ 3GHz\ncpu MHz : 5\n"}},
         {"cpu|@ 3GHz||0|1|5", "cpu|@C @ fastGHz||0|1|777", "cpu|A @ 3.5GHz||0|1|3500", "cpu|A @ 3.5GHz||1|1|3500",
          "cpu|B @ 2400 mhz||0|1|2400"}},
        {"disks: size to MiB, loop and partitions skipped, dm/name, no model",
         {{"sys/class/block/sda/size", "40960\n"},
          {"sys/class/block/sda/device/model", "Sample Disk  \n"},
          {"sys/class/block/sda/device/vendor", " ACME \n"},
          {"sys/class/block/sda1/size", "2048\n"},
          {"sys/class/block/sda1/partition", "1\n"},
          {"sys/class/block/sda1/device/model", "Sample Disk\n"},
          {"sys/class/block/loop0/size", "4096\n"},
          {"sys/class/block/loop0/device/model", "Loop\n"},
          {"sys/class/block/dm-0/size", "\n"},
          {"sys/class/block/dm-0/dm/name", "vg-root\n"},
          {"sys/class/block/zram0/size", "8192\n"}},
         {"disk|Sample Disk|ACME|1|20|0", "disk|vg-root||0|0|0"}},
        {"memory total in MiB",
         {{"proc/meminfo", "MemFree:   1024 kB\nMemTotal:       65536 kB\nMemTotal: 1 kB\n"}},
         {"motherboard|||0|64|0"}},
        {"frame buffer and network interfaces",
         {{"sys/class/graphics/fb0/name", "simplefb\n"},
          {"sys/class/graphics/fb0/virtual_size", "1024,768\n"},
          {"sys/class/net/lo/speed", "10\n"},
          {"sys/class/net/eth0/speed", "1000\n"},
          {"sys/class/net/eth0/device/vendor", "0x8086\n"},
          {"sys/class/net/wlan0/device/vendor", "0x14e4\n"},
          {"sys/class/net/veth1/speed", "-1\n"},
          {"sys/class/net/tun0/speed", ""}},
         {"NIC|eth0|0x8086|0|1000|0", "NIC|tun0||0|0|0", "NIC|veth1||0|0|0", "NIC|wlan0|0x14e4|0|0|0",
          "video|simplefb||0|1024|768"}},
    };
    for (const auto& c : cases) {
        test_support::temp_dir_t dir("env-hw");
        make_tree(dir.path(), c.files);
        hw_collection_t hw({dir.path() + "/proc", dir.path() + "/sys", {}, {}});
        hw.collect();
        EXPECT_EQ(texts_of(hw), c.expected) << c.what;
    }
}

TEST(EnvCollect, HardwareStepFailuresEndOnlyTheirStep)
{
    test_support::temp_dir_t dir("env-hw");
    make_tree(dir.path(),
              {{"proc/cpuinfo", std::string(two_logical_cpus) + "\nprocessor : 2\ncpu MHz : fast\n"},
               {"sys/class/block/vda/device/model", "No size file\n"},
               {"proc/meminfo", "MemTotal: 2048 kB\n"},
               {"sys/class/graphics/fb0/name", "fb\n"},
               {"sys/class/graphics/fb0/virtual_size", "800;600\n"}});
    test_support::log_capture_t log("Environ:ERROR");
    hw_collection_t hw({dir.path() + "/proc", dir.path() + "/sys", {}, {}});
    hw.collect();
    // The first package was flushed before the fault; memory, after the failed steps, still counts.
    EXPECT_EQ(texts_of(hw),
              (std::vector<std::string>{"motherboard|||0|2|0", "cpu|Sample CPU X1 @ 2.80GHz|SampleVendor|0|2|2800"}));
    EXPECT_TRUE(log.contains("Unable to enumerate CPUs because of ")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Unable to enumerate disks because of "));
    EXPECT_TRUE(log.contains("Unable to enumerate FBs because of "));
    EXPECT_EQ(log.count("Unable to enumerate"), 3u) << ::testing::PrintToString(log.lines());
}

TEST(EnvCollect, PackageToolLines)
{
    test_support::temp_dir_t dir("env-sw");
    const std::string dpkg = dir.file("dpkg-query"), rpm = dir.file("rpm");
    make_tool(dpkg,
              "Desired=Unknown/Install/Remove/Purge/Hold\n"
              "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
              "||/ Name           Version      Architecture Description\n"
              "+++-==============-============-============-==================\n"
              "ii  bash           5.1-2        amd64        GNU Bourne Again SHell\n"
              "rc  oldtool        1.0-1        amd64        removed, its files kept\n"
              "\n"
              "II  upper:amd64    2.0          all          capitals count\n"
              "  ii\tspaced \t 3.0 \n"
              "iU  unpacked       4.0          all          not configured\n");
    make_tool(rpm, "bash-4.2.46-34.el7.x86_64\nperl-Data-Dumper-2.145-3.el7.x86_64\n  bash-5.1-2  \n");
    sw_collection_t sw({"/nonexistent", "/nonexistent", {dir.file("missing"), dpkg}, {rpm}});
    sw.collect();
    std::vector<std::string> got;
    for (const auto& r : sw.records())
        got.push_back(r.name + " " + r.version + "|" + r.vendor + "|" + std::to_string(r.size));
    EXPECT_EQ(
        got,
        (std::vector<std::string>{"bash 4.2.46-34.el7.x86_64||0", "bash 5.1-2||0",
                                  "perl-Data-Dumper 2.145-3.el7.x86_64||0", "spaced 3.0||0", "upper:amd64 2.0||0"}));
    EXPECT_EQ(test_support::read_file(dpkg + ".args"), "-l\n");
    EXPECT_EQ(test_support::read_file(rpm + ".args"), "-qa\n");
}

namespace {
pid_t g_parent = 0;
std::string g_exit_marker;
void note_foreign_exit()
{
    if (::getpid() != g_parent && !g_exit_marker.empty())
        test_support::write_file(g_exit_marker, "exit handlers ran in a child\n");
}
} // namespace

TEST(EnvCollect, ToolChildKeepsOnlyStandardDescriptors)
{
    test_support::temp_dir_t dir("env-sw");
    // A descriptor the agent holds without close-on-exec must not reach the tool.
    const int held = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::dup2(held, 47), 47);
    const std::string dpkg = dir.file("dpkg-query");
    test_support::write_file(
        dpkg, "#!/bin/sh\n[ -e /proc/$$/fd/47 ] && echo leaked > '" + dir.file("leak") + "'\necho 'ii probe 1.0'\n");
    ::chmod(dpkg.c_str(), 0755);
    // An executable that cannot be executed: the child ends without the parent's exit handlers.
    const std::string broken = dir.file("rpm");
    test_support::write_file(broken,
                             std::string("\x7f"
                                         "ELF garbage",
                                         12));
    ::chmod(broken.c_str(), 0755);
    g_parent = ::getpid();
    g_exit_marker = dir.file("exit-marker");
    static const bool registered = std::atexit(note_foreign_exit) == 0;
    ASSERT_TRUE(registered);

    test_support::log_capture_t log("Environ:DEBUG3");
    sw_collection_t sw({"/nonexistent", "/nonexistent", {dpkg}, {broken}});
    sw.collect();
    ::close(held);
    ::close(47);
    ASSERT_EQ(sw.records().size(), 1u);
    EXPECT_EQ(sw.records().begin()->name, "probe");
    EXPECT_FALSE(::access(dir.file("leak").c_str(), F_OK) == 0);
    EXPECT_FALSE(::access(g_exit_marker.c_str(), F_OK) == 0);
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    g_exit_marker.clear();
}

// ---------------------------------------------------------------- this host

TEST(EnvCollect, SoftwareOfThisHostIsWhatDpkgListsInstalled)
{
    TEST_SUPPORT_NEEDS_TOOL(::access("/usr/bin/dpkg-query", X_OK) == 0 || ::access("/bin/dpkg-query", X_OK) == 0,
                            "no dpkg-query on this host");
    // rpm runs too (when installed) and adds what its database holds.
    const auto expected = test_support::run_command(
        "{ dpkg-query -l | awk '$1==\"ii\"{print $2,$3}'; "
        "{ rpm -qa 2>/dev/null || true; } | sed -E 's/^(.*)-([^-]*)-([^-]*)$/\\1 \\2-\\3/'; } | LC_ALL=C sort -u");
    ASSERT_EQ(expected.status, 0);
    sw_collection_t sw;
    sw.collect();
    std::string got;
    for (const auto& r : sw.records())
        got += r.name + " " + r.version + "\n";
    EXPECT_EQ(got, expected.out);
    EXPECT_GT(sw.records().size(), 10u);
}

TEST(EnvCollect, HardwareOfThisHostMatchesProc)
{
    const auto cpus = test_support::run_command("grep -E '^(physical id|model name)' /proc/cpuinfo | sort -u");
    const auto memory = test_support::run_command("awk '$1==\"MemTotal:\"{print $2}' /proc/meminfo");
    hw_collection_t hw;
    hw.collect();
    std::set<std::string> models, packages;
    std::vector<std::string> total;
    for (const auto& r : hw.records()) {
        if (r.type == hw_cpu) {
            models.insert(r.name);
            packages.insert(std::to_string(r.index));
        } else if (r.type == hw_motherboard) {
            total.push_back(std::to_string(r.value1));
        }
    }
    std::set<std::string> expected_models, expected_packages;
    std::istringstream lines(cpus.out);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        (line.rfind("model name", 0) == 0 ? expected_models : expected_packages).insert(value);
    }
    EXPECT_EQ(models, expected_models);
    if (!expected_packages.empty()) {
        EXPECT_EQ(packages, expected_packages);
    }
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(total[0], std::to_string(std::stoull(memory.out) >> 10));
}
