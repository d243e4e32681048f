/*
 * Checks small socket helpers on real descriptors: naming the kind of socket, telling whether it
 * listens, setting options and closing. It also covers percent escaping and the conversion of IPv6
 * text to a big number and back. That conversion is compared with Python's ipaddress module and
 * with inet_pton, so its two directions are not judged only by each other; the test therefore
 * needs python3 on the path.
 */
#include "network/ip/socket_helpers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(SocketHelpers, KindTexts)
{
    const struct {
        int family;
        int type;
        const char* text;
    } cases[] = {
        {AF_INET, SOCK_STREAM, "TCP "},         {AF_INET, SOCK_DGRAM, "UDP "},      {AF_INET6, SOCK_STREAM, "TCP6 "},
        {AF_INET6, SOCK_DGRAM, "UDP6 "},        {AF_UNIX, SOCK_STREAM, "UNIX/ST "}, {AF_UNIX, SOCK_DGRAM, "UNIX/DG "},
        {AF_UNIX, SOCK_SEQPACKET, "UNIX/SEQ "},
    };
    for (const auto& c : cases) {
        const int fd = ::socket(c.family, c.type, 0);
        if (fd < 0)
            continue; // no IPv6 here
        int type = -1;
        // The ">" shows that the kind text is appended to what the string already holds.
        std::string text = ">";
        EXPECT_TRUE(network::utils::socket_kind_text(fd, &type, &text));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(text, std::string(">") + c.text);
        EXPECT_FALSE(network::utils::is_listening(fd, c.type));
        // These sockets were never connected. A shutdown on such a TCP socket fails with ENOTCONN,
        // and that must not become the result of the close.
        EXPECT_EQ(network::utils::shutdown_and_close(fd), 0);
    }
    std::string text;
    EXPECT_FALSE(network::utils::socket_kind_text(-1, nullptr, &text));
    EXPECT_TRUE(text.empty());

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_TRUE(network::utils::is_listening(listener, SOCK_STREAM));
    // The type passed in counts too: the same listening descriptor is not reported as listening
    // when it is called a datagram socket.
    EXPECT_FALSE(network::utils::is_listening(listener, SOCK_DGRAM));
    EXPECT_TRUE(network::utils::set_keepalive(listener, true, 30));
    EXPECT_TRUE(network::utils::set_no_delay_fd(listener, true));
    EXPECT_TRUE(network::utils::set_linger_fd(listener, true, 0));
    ::close(listener);
    // The descriptor is closed by now, so the option cannot be set and the helper has to say so.
    EXPECT_FALSE(network::utils::set_no_delay_fd(listener, true));
}

TEST(SocketHelpers, PercentEscape)
{
    std::string out = "x";
    // The explicit length 9 keeps the final null byte in the view. Printable characters such as
    // "!" and "~" pass unchanged, while the blank, 0x7f, bytes from 0x80 up and the null become
    // "%" with two upper-case hex digits.
    network::utils::percent_escape(out, std::string_view("a b\x7f\x80\xff!~\0", 9));
    EXPECT_EQ(out, "xa%20b%7F%80%FF!~%00");
}

TEST(SocketHelpers, Ipv6NumbersAgreeWithPython)
{
    const char* texts[] = {
        "::", "::1", "2001:db8::ff00:42:8329", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "fe80::1:2:3:4", "8000::"};
    // One interpreter for all texts: each line the high and low 64 bits.
    std::string command = "python3 -c \"import ipaddress,sys\nfor t in sys.argv[1:]:\n n=int(ipaddress.IPv6Address(t));"
                          "print(n>>64, n&((1<<64)-1))\"";
    // The texts hold only hex digits and colons, so the shell needs no quoting around them.
    for (const char* text : texts)
        command += std::string(" ") + text;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Python prints its lines in argument order, so walking the same array keeps each line with
    // its text; "::1" gives "0 1".
    for (const char* text : texts) {
        unsigned long long high = 0, low = 0;
        ASSERT_EQ(std::fscanf(pipe, "%llu %llu", &high, &low), 2) << text;
        runtime::security::bignum_t number;
        // Starting from 7 shows that a text without a scope sets the output to 0 and does not just
        // leave it alone.
        std::uint32_t scope = 7;
        ASSERT_TRUE(network::ip::parse_v6_bignum(std::string("[") + text + "]", number, scope)) << text;
        EXPECT_EQ(scope, 0u);
        // top_word gives the low 64 bits here, and a right shift by 64 brings the high half into
        // its place. For 2001:db8::ff00:42:8329 the halves are 0xff0000428329 and
        // 0x20010db800000000.
        EXPECT_EQ(number.top_word(), low) << text;
        EXPECT_EQ(number.rshifted(64).top_word(), high) << text;
        struct in6_addr expected {};
        ::inet_pton(AF_INET6, text, &expected);
        const auto back = network::ip::bignum_to_v6(number);
        EXPECT_EQ(std::memcmp(&back, &expected, 16), 0) << text;
    }
    ::pclose(pipe);
    runtime::security::bignum_t number;
    std::uint32_t scope = 0;
    EXPECT_FALSE(network::ip::parse_v6_bignum("", number, scope));
    EXPECT_FALSE(network::ip::parse_v6_bignum("1.2.3.4", number, scope));
    // The brackets are optional, and a numeric zone after "%" becomes the scope.
    EXPECT_TRUE(network::ip::parse_v6_bignum("fe80::1%5", number, scope));
    EXPECT_EQ(scope, 5u);
}

} // namespace
