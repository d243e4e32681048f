// LOGIN inside namespaces of the test's own.
// - Hardware address: a dummy link holds a documentation address, the stand-in central server
//   listens on it and the session connects to it, so the session's local address belongs to that
//   link and LOGIN must carry its hardware address.
// - Machine name: the host name is set in a host-name namespace and the hosts file (bound over
//   /etc/hosts in a mount namespace) gives it a longer canonical name; LOGIN carries the host name
//   as the system gives it for CNAME:DNS and CNAME:FQDN alike.
// Each test runs itself again under `unshare`; where a namespace or link cannot be made it reports
// itself skipped (test_support/tools.hpp: failed under CI=true).
#include "session_fixture.hpp"

#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace session_test;

namespace {

// Set in the copy of the test program that runs inside the namespace.
const char* const inside_variable = "A2S_SESSION_NETNS";

// A link of its own for the documentation address: a dummy one, or where that driver is missing one
// end of a veth pair whose other end stays in the same namespace.
const char* const link_setup =
    "(ip link add d0 type dummy 2>/dev/null || "
    "(ip link add d0 type veth peer name d1 && ip link set d1 up)) && "
    "ip link set d0 address 02:00:5e:10:00:01 && ip addr add 192.0.2.1/24 dev d0 && ip link set d0 up && "
    "ip link set lo up";

// The hardware address `ip -o link` shows for the link.
std::string link_hardware_address(const std::string& name)
{
    const std::string out = test_support::run_command("ip -o link show " + name + " 2>&1").out;
    const auto at = out.find("link/ether ");
    return at == std::string::npos ? std::string() : out.substr(at + 11, 17);
}

} // namespace

// Runs the current test again under `unshare` with the flags, and reports its outcome as this
// test's. False inside that copy, where the test's body runs.
bool ran_inside(const std::string& flags)
{
    if (std::getenv(inside_variable))
        return false;
    if (test_support::run_command("unshare " + flags + " true 2>/dev/null").status != 0) {
        [&] {
            TEST_SUPPORT_NEEDS_TOOL(false, "no namespace can be made here with unshare " + flags + " (needs root)");
        }();
        return true;
    }
    char self[4096] = {};
    EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const auto run = test_support::run_command(std::string(inside_variable) + "=1 unshare " + flags + " '" + self +
                                               "' --gtest_filter=" + filter + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    if (run.out.find("[  SKIPPED ]") != std::string::npos)
        [&] { GTEST_SKIP() << run.out; }();
    else
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return true;
}

TEST(SessionNamespace, LoginCarriesTheLocalLinksHardwareAddress)
{
    if (ran_inside("-n"))
        return;
    const auto setup = test_support::run_command("(" + std::string(link_setup) + ") 2>&1");
    TEST_SUPPORT_NEEDS_TOOL(setup.status == 0, "no dummy link can be made in the namespace: " + setup.out);
    const std::string mac = link_hardware_address("d0");
    ASSERT_EQ(mac, "02:00:5e:10:00:01");

    standin::standin_run_t standin({"login-3.63"}, "s3cret", "192.0.2.1");
    ASSERT_NE(standin.port(), 0);
    {
        agent_t agent(road_t::login);
        ASSERT_TRUE(agent.run_until("disconnected", standin.endpoint())) << agent.text();
        EXPECT_TRUE(contains(agent.recorder->events, "connected 0 connected successfully")) << agent.text();
    }
    const auto login = received(standin.finish(), 0, "LOGIN");
    ASSERT_GE(login.size(), 8u);
    EXPECT_EQ(login[7], mac);
}

TEST(SessionNamespace, MachineNameIsTheHostNameForDnsAndFqdn)
{
    if (ran_inside("-n -u -m"))
        return;
    test_support::temp_dir_t dir("session-names");
    test_support::write_file(dir.file("hosts"), "127.0.0.1 station-short.example.test station-short localhost\n");
    const auto setup = test_support::run_command("(hostname station-short && mount --bind '" + dir.file("hosts") +
                                                 "' /etc/hosts && ip link set lo up) 2>&1");
    TEST_SUPPORT_NEEDS_TOOL(setup.status == 0, "no host name or hosts file of the test's own: " + setup.out);
    // The resolver would answer the longer name: what the agent must not send.
    ASSERT_NE(test_support::run_command("python3 -c 'import socket; print(socket.getaddrinfo(\"station-short\", "
                                        "None, flags=socket.AI_CANONNAME)[0][3])'")
                  .out.find("station-short.example.test"),
              std::string::npos);

    const std::vector<std::string> scenarios = {"login-dns", "login-fqdn"};
    standin::standin_run_t standin(scenarios);
    ASSERT_NE(standin.port(), 0);
    for (const auto& scenario : scenarios) {
        agent_t agent(road_t::login);
        ASSERT_TRUE(agent.run_until("disconnected", standin.endpoint())) << scenario << "\n" << agent.text();
    }
    const auto record = standin.finish();
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const auto login = received(record, static_cast<int>(i), "LOGIN");
        ASSERT_GE(login.size(), 4u) << scenarios[i];
        EXPECT_EQ(login[3], "station-short") << scenarios[i];
    }
}
