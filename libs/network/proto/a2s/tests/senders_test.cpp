// The file-system and geolocation senders' lists, filters and lines: against df, and inside a
// network namespace of the test's own.
#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <network/proto/a2s/filesystems.hpp>
#include <network/proto/a2s/geo_filter.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

using namespace network::proto::a2s;

namespace {

std::string bytes_of(const network::request_queue& queue)
{
    std::string text;
    queue.copy_to(text);
    return text;
}

// Run as `unshare -n <this program>` with A2S_GEO_PROBE set: gives the new namespace one link
// holding three addresses, prints the payload the filter makes of the host's interfaces and ends
// before the tests run.
const bool geo_probe = [] {
    if (!std::getenv("A2S_GEO_PROBE"))
        return false;
    const char* link = "ip link add geo0 type dummy 2>/dev/null || ip link add geo0 type veth peer name geo1";
    if (std::system(link) != 0 || std::system("ip link set geo0 up") != 0 ||
        std::system("ip addr add 8.8.4.4/32 dev geo0 && ip addr add 10.1.2.3/8 dev geo0 && "
                    "ip addr add 169.254.7.7/16 dev geo0 && ip link set lo up") != 0) {
        std::printf("skip=no link with addresses could be made\n");
    } else {
        std::printf("payload=%s\n", global_ipv4_payload(network::utils::interfaces()).c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
}();

network::utils::interface_t v4(const char* text, bool up, bool loopback)
{
    network::utils::interface_t i;
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    i.address = network::sockaddr_t(a);
    i.up = up;
    i.loopback = loopback;
    return i;
}

} // namespace

TEST(Filesystems, LineAndHash)
{
    const struct {
        volume_list_t volumes;
        std::string line;
    } cases[] = {
        {{}, "FILESYSTEMS\r\n"},
        {{{"/", "/dev/sda1", 20480, 10240}}, "FILESYSTEMS / /dev/sda1 20480 10240\r\n"},
        {{{"/", "/dev/sda1", 20480, 10240}, {"/mnt/my disk", "/dev/mapper/vg-data", 18446744073709551615ull, 0}},
         "FILESYSTEMS / /dev/sda1 20480 10240 /mnt/my%Sdisk /dev/mapper/vg-data 18446744073709551615 0\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes_of(filesystems_line(c.volumes)), c.line);

    test_support::temp_dir_t dir("fs-hash");
    test_support::write_file(dir.file("text"),
                             "//dev/sda12048010240/mnt/my disk/dev/mapper/vg-data18446744073709551615"
                             "0");
    const auto md5 = test_support::run_command("md5sum < '" + dir.file("text") + "' | cut -c1-32");
    EXPECT_EQ(volumes_hash(cases[2].volumes) + "\n", md5.out);
    EXPECT_EQ(volumes_hash({}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Filesystems, MountsOfThisHostMatchDf)
{
    const volume_list_t before = read_volumes();
    const auto df = test_support::run_command("df -k --output=target,source,size,avail | tail -n +2");
    const volume_list_t volumes = read_volumes();
    ASSERT_EQ(df.status, 0);
    std::map<std::string, const volume_t*> by_mount;
    std::string previous;
    for (const auto& v : volumes) {
        EXPECT_EQ(v.device.rfind("/dev/", 0), 0u) << v.device;
        EXPECT_FALSE(v.mount_point.empty());
        EXPECT_LE(previous, v.mount_point);
        previous = v.mount_point;
        by_mount[v.mount_point] = &v;
    }
    std::istringstream rows(df.out);
    int compared = 0;
    for (std::string row; std::getline(rows, row);) {
        std::istringstream fields(row);
        std::string target, source;
        std::uint64_t size = 0, avail = 0;
        if (!(fields >> target >> source >> size >> avail) || source.rfind("/dev/", 0) != 0)
            continue;
        ASSERT_TRUE(by_mount.count(target)) << row;
        const volume_t& v = *by_mount[target];
        EXPECT_EQ(v.total, size) << row;
        // Others write to the disk meanwhile: the free space may move a little between the reads.
        const std::uint64_t slack = size / 100 + 1024;
        EXPECT_LE(v.available, avail + slack) << row;
        EXPECT_GE(v.available + slack, avail) << row;
        ++compared;
    }
    EXPECT_EQ(compared > 0, !volumes.empty());
    EXPECT_EQ(before.size(), volumes.size());
}

TEST(GeoFilter, GlobalAddresses)
{
    const struct {
        const char* address;
        bool global;
    } cases[] = {
        {"0.0.0.0", false},       {"0.0.0.1", true},          {"10.1.2.3", false},       {"11.0.0.1", true},
        {"172.15.255.255", true}, {"172.16.0.1", false},      {"172.31.255.255", false}, {"172.32.0.1", true},
        {"192.168.1.1", false},   {"100.63.255.255", true},   {"100.64.0.1", false},     {"100.127.255.255", false},
        {"100.128.0.1", true},    {"169.254.7.7", false},     {"127.0.0.1", false},      {"223.255.255.255", true},
        {"224.0.0.1", false},     {"255.255.255.255", false}, {"192.0.2.1", false},      {"192.0.3.1", true},
        {"198.51.100.7", false},  {"203.0.113.9", false},     {"8.8.4.4", true},         {"198.18.0.1", true},
        {"93.184.216.34", true},
    };
    for (const auto& c : cases) {
        in_addr a{};
        ASSERT_EQ(::inet_pton(AF_INET, c.address, &a), 1);
        EXPECT_EQ(is_global_ipv4(ntohl(a.s_addr)), c.global) << c.address;
    }

    network::utils::interface_list list = {v4("93.184.216.34", true, false), v4("10.1.2.3", true, false),
                                           v4("198.18.0.1", true, false), v4("8.8.8.8", false, false),
                                           v4("1.1.1.1", true, true)};
    network::utils::interface_t v6;
    in6_addr a6{};
    ::inet_pton(AF_INET6, "2001:4860::1", &a6);
    v6.address = network::sockaddr_t(a6, 0);
    v6.up = true;
    list.push_back(v6);
    EXPECT_EQ(global_ipv4_payload(list), "198.18.0.1 93.184.216.34");
    EXPECT_EQ(global_ipv4_payload({v4("10.1.2.3", true, false)}), "");
    EXPECT_EQ(bytes_of(geolocation_line("0f8e4c2a-9a51-4f1e-8f87-2d4f1c9d3b10", "198.18.0.1 93.184.216.34", 3)),
              "GEOLOCATION 3 0f8e4c2a-9a51-4f1e-8f87-2d4f1c9d3b10 198.18.0.1 93.184.216.34\r\n");
}

TEST(GeoFilter, InsideOwnNetworkNamespace)
{
    ASSERT_FALSE(geo_probe);
    TEST_SUPPORT_NEEDS_TOOL(test_support::run_command("unshare -n true 2>/dev/null").status == 0,
                            "no network namespace can be made here (needs root)");
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto probe = test_support::run_command(std::string("A2S_GEO_PROBE=1 unshare -n '") + self + "' 2>&1");
    ASSERT_EQ(probe.status, 0) << probe.out;
    TEST_SUPPORT_NEEDS_TOOL(probe.out.rfind("skip=", 0) != 0, probe.out);
    EXPECT_EQ(probe.out, "payload=8.8.4.4\n");
}
