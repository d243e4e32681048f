/*
 * Checks how service_port turns text into a port number and which socket files remove_old_socket
 * deletes. The port tests go through port_outcome, which folds a port or a parse error into one
 * string, so that good and bad texts share a table; names are compared with what getent prints.
 * The stale-socket test fills a temporary directory with entries of different kinds and owners and
 * looks at what is left. It runs only as root, since make_socket_file has to become another user
 * for one entry.
 */
#include "network/ip/service.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "test_support/tools.hpp"

namespace {

std::string port_outcome(const char* text, const char* protocol)
{
    // Only spec_parse_error becomes text; an exception of another type escapes and fails the
    // calling test.
    try {
        return std::to_string(network::ip::service_port(text, protocol));
    } catch (const exceptions_namespace::spec_parse_error::shell& e) {
        return e.what();
    }
}

TEST(ServicePort, NumbersAndNames)
{
    // The base follows the C prefix rules: 0x891 is 8*256 + 9*16 + 1 = 2193 and 010 is octal 8.
    // 65535 is the last value accepted, and 65536 is refused in either notation instead of
    // wrapping to 0.
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"2193", "2193"},
        {"0x891", "2193"},
        {"010", "8"},
        {"65535", "65535"},
        {"0", "0"},
        {"65536", "unable to decode service number \"65536\" because of number is too big"},
        {"0x10000", "unable to decode service number \"0x10000\" because of number is too big"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port_outcome(c.text, "tcp"), c.expected) << c.text;
    // No such service: the errno text of ENONET, then the number parser's reason.
    const auto unknown = port_outcome("no-such-service-x", "tcp");
    EXPECT_TRUE(unknown.starts_with("unable to resolve service name \"no-such-service-x\" because of " +
                                    runtime::errno_text(ENONET)))
        << unknown;
}

TEST(ServicePort, AgreesWithTheServicesDatabase)
{
    // getent reads the same database: "name port/proto aliases".
    FILE* pipe = ::popen("getent services ssh domain http 2>/dev/null", "r");
    // popen succeeds even where getent is missing, because the shell itself starts; that case only
    // shows as checked staying 0.
    ASSERT_NE(pipe, nullptr);
    char line[256];
    int checked = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char name[64], proto[16];
        unsigned port;
        // The widths 63 and 15 leave one byte for the terminating null in each buffer.
        if (std::sscanf(line, "%63s %u/%15s", name, &port, proto) != 3)
            continue;
        EXPECT_EQ(port_outcome(name, proto), std::to_string(port)) << line;
        ++checked;
    }
    ::pclose(pipe);
    TEST_SUPPORT_NEEDS_TOOL(checked != 0, "no services database here (package netbase)");
}

// Binds a Unix socket at the path (optionally as another user) and leaves the file.
void make_socket_file(const std::string& path, uid_t owner)
{
    // The user change and the bind happen in a child, so the test process keeps its root identity.
    // The file outlives the child because closing a Unix socket does not unlink its path.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (owner != ::geteuid() && ::setuid(owner) != 0)
            _exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // _exit skips the exit handlers and stdio buffers inherited from the parent. Status 1
        // means the bind failed, 2 that the user change did.
        _exit(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
}

TEST(StaleSocket, OnlyOurOwnSocketGoes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a second user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    char pattern[] = "/tmp/stale-socket-XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array. It creates the
    // directory with mode 0700, which must be widened before nobody can bind a socket in it.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ::chmod(dir.c_str(), 0777);
    namespace fs = std::filesystem;
    using endpoint = boost::asio::local::stream_protocol::endpoint;
    const auto subsystem = runtime::logging::subsystems::socket;

    make_socket_file(dir + "/ours", ::geteuid());
    make_socket_file(dir + "/theirs", nobody->pw_uid);
    {
        FILE* f = std::fopen((dir + "/plain").c_str(), "w");
        std::fclose(f);
    }
    // The link dangles until the next line creates its target. That target is a socket of our own,
    // so only the link itself can be the reason for leaving it alone.
    fs::create_symlink(dir + "/ours2", dir + "/link");
    make_socket_file(dir + "/ours2", ::geteuid());

    // The name "gone" is never created: a missing file has to pass without an exception.
    for (const char* name : {"ours", "theirs", "plain", "link", "gone"})
        network::stream::remove_old_socket(subsystem, endpoint(dir + "/" + name));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/ours")));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir + "/theirs")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/plain")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir + "/link")));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir + "/ours2"))); // the link was not followed
    fs::remove_all(dir);
}

} // namespace
