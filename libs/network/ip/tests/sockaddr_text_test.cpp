/*
 * Checks the text form of socket addresses, both those read from the ends of live descriptors and
 * those in hand-built structures. The calls return the address family and write the text into the
 * caller's string; the descriptor variants return -1 on failure and leave that string as it was.
 */
#include "network/ip/sockaddr_text.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using network::utils::own_address_text;
using network::utils::peer_address_text;
using network::utils::sockaddr_text;

// Closes its descriptor at scope end, so an ASSERT that leaves the test early leaks nothing. A
// copy would close the same number twice.
struct fd_t {
    int fd;
    ~fd_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

TEST(SockaddrText, EndsOfConnectedSockets)
{
    // TCP over IPv4 loopback: both ends with their ports.
    fd_t listener{::socket(AF_INET, SOCK_STREAM, 0)};
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
    // the connect and the expected text.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fd_t client{::socket(AF_INET, SOCK_STREAM, 0)};
    // No accept is needed: the kernel completes the handshake for a listening socket by itself.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The leading "x" must survive, which shows that the text is appended.
    std::string peer = "x", own;
    EXPECT_EQ(peer_address_text(client.fd, peer), AF_INET);
    EXPECT_EQ(peer, "x127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    EXPECT_EQ(own_address_text(client.fd, own), AF_INET);
    // The client's own port is chosen by the kernel, so only the part before it is compared.
    EXPECT_EQ(own.rfind("127.0.0.1:", 0), 0u) << own;

    // An unnamed Unix-domain peer, and a descriptor that is no socket.
    int pair[2];
    // Neither end of a socketpair is bound to a path, hence the fixed text for an unnamed peer.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fd_t a{pair[0]}, b{pair[1]};
    std::string unix_peer;
    EXPECT_EQ(peer_address_text(a.fd, unix_peer), AF_UNIX);
    EXPECT_EQ(unix_peer, ":unn:");
    std::string none = "kept";
    EXPECT_EQ(peer_address_text(-1, none), -1);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    fd_t in{pipe_ends[0]}, out{pipe_ends[1]};
    EXPECT_EQ(own_address_text(in.fd, none), -1);
    EXPECT_EQ(none, "kept");
}

TEST(SockaddrText, RawAddresses)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(2193);
    std::string text;
    EXPECT_EQ(sockaddr_text(reinterpret_cast<sockaddr*>(&v6), sizeof v6, text), AF_INET6);
    EXPECT_EQ(text, "[::1]:2193");

    sockaddr_un named{};
    named.sun_family = AF_UNIX;
    std::strcpy(named.sun_path, "/tmp/agent.sock");
    text.clear();
    EXPECT_EQ(sockaddr_text(reinterpret_cast<sockaddr*>(&named), sizeof named, text), AF_UNIX);
    EXPECT_EQ(text, "/tmp/agent.sock");
    // Only the first byte is cleared; "tmp/agent.sock" still follows it, and the fixed text must
    // show none of that.
    named.sun_path[0] = '\0'; // an abstract name
    text.clear();
    sockaddr_text(reinterpret_cast<sockaddr*>(&named), sizeof named, text);
    EXPECT_EQ(text, ":lnx:");

    sockaddr other{};
    other.sa_family = AF_APPLETALK;
    text.clear();
    // A family without a text form of its own is still returned, and its number goes into the
    // text.
    EXPECT_EQ(sockaddr_text(&other, sizeof other, text), AF_APPLETALK);
    EXPECT_EQ(text, "family/#" + std::to_string(AF_APPLETALK));
}

} // namespace
