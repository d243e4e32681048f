/*
 * Checks the socket address value type: building it from IP addresses, raw sockaddr pointers and
 * Unix paths, its length and port, its ordering, and how addresses are matched. No socket is
 * opened; the tests make addresses from literals and look at the stored bytes by casting data() to
 * the system structures. The last test covers two helpers beside it, one that words error codes
 * and one that bounds a count of readable bytes.
 */
#include "network/ip/sockaddr.hpp"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <boost/system/system_error.hpp>

#include <cstring>
#include <string>

#include "runtime/log/exceptions.hpp"

namespace {

using boost::asio::ip::make_address;

TEST(SockaddrValue, UnixPathsFitTheFieldOrAreRefused)
{
    // sun_path holds 108 bytes on Linux, so 107 is the longest path with room for a terminating
    // null and 108 fills the field with none.
    for (const std::size_t n : {std::size_t{1}, std::size_t{107}, std::size_t{108}}) {
        const std::string path(n, 'p');
        const auto a = network::stream::make_unix_address(path);
        // The length is that of the whole structure, 2 bytes of family plus 108 of path, however
        // short the path is.
        EXPECT_EQ(a.length(), 110u);
        EXPECT_EQ(a.family(), AF_UNIX);
        const auto* un = reinterpret_cast<const sockaddr_un*>(a.data());
        // strnlen stops at the field's end, which matters for the 108-byte path that has no null
        // to stop at.
        EXPECT_EQ(std::string(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path)), path) << n;
    }
    // A path cut to the field would name another socket.
    for (const std::size_t n : {std::size_t{109}, std::size_t{200}}) {
        // The error code matters as well as the throw, so the exception is caught by hand and a
        // call that returns is reported as a failure.
        try {
            network::stream::make_unix_address(std::string(n, 'p'));
            ADD_FAILURE() << n;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), ENAMETOOLONG);
        }
    }
}

TEST(SockaddrValue, MakersPortsAndOrder)
{
    const network::sockaddr_t v4(make_address("192.0.2.10"));
    const network::sockaddr_t v6(make_address("fe80::1%3"));
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
    EXPECT_EQ(v4.length(), 16u);
    EXPECT_EQ(v6.length(), 28u);
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(v6.data())->sin6_scope_id, 3u);
    EXPECT_EQ(v4.port(), 0);
    EXPECT_EQ(network::sockaddr_t(static_cast<const sockaddr*>(nullptr)).length(), 0u);
    // Only a pointer is passed here, so the length has to be derived from the family stored in the
    // address.
    EXPECT_EQ(network::sockaddr_t(v6.data()).length(), 28u);

    const auto unix_address = network::stream::make_unix_address("/tmp/x");
    // The two ways to ask for a port differ on a family without one: the member throws, the free
    // function answers 0.
    EXPECT_THROW(unix_address.port(), exceptions_namespace::network_exception::shell);
    EXPECT_EQ(network::utils::sockaddr_port(unix_address), 0);
    EXPECT_THROW(network::sockaddr_t::size_for_family(AF_PACKET), exceptions_namespace::BUG_exception::shell);
    network::sockaddr_t s;
    EXPECT_THROW(s.set_length(113), exceptions_namespace::BUG_exception::shell);

    // An address made from text has port 0, so the port is written straight into the structure, in
    // network byte order. The cast suits IPv4 texts, which are the only ones passed.
    auto with_port = [](const char* text, unsigned short port) {
        network::sockaddr_t a(make_address(text));
        reinterpret_cast<sockaddr_in*>(a.data())->sin_port = htons(port);
        return a;
    };
    // An empty address sorts before a filled one and is not less than itself, as a strict ordering
    // requires.
    const network::sockaddr_t none;
    EXPECT_TRUE(none.less(v4, false));
    EXPECT_FALSE(none.less(none, false));
    EXPECT_TRUE(v4.less(v6, false));                                                // by family first
    EXPECT_TRUE(with_port("192.0.2.2", 9).less(with_port("192.0.2.10", 1), false)); // numeric, not bytewise text
    EXPECT_TRUE(with_port("192.0.2.2", 1).less(with_port("192.0.2.2", 2), false));
    // With true as the second argument the ports are ignored, so these two count as equal and
    // neither is less.
    EXPECT_FALSE(with_port("192.0.2.2", 1).less(with_port("192.0.2.2", 2), true));
    EXPECT_TRUE(network::sockaddr_t(make_address("fe80::1%2")).less(v6, true)); // scope last
}

TEST(SockaddrValue, AddressOfAndMatching)
{
    const network::sockaddr_t scoped(make_address("fe80::1%3"));
    EXPECT_EQ(network::ip::address_of(scoped.data()).to_v6().scope_id(), 3u);
    // An address without a scope matches a scoped one, but two different scopes do not match. An
    // IPv4-mapped IPv6 address is not taken for the plain IPv4 address, in either direction.
    const struct {
        const char* a;
        const char* s;
        bool match;
    } cases[] = {
        {"fe80::1", "fe80::1%3", true},           {"fe80::1%2", "fe80::1%3", false},
        {"fe80::1%3", "fe80::1%3", true},         {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},        {"::ffff:192.0.2.1", "192.0.2.1", false},
        {"192.0.2.1", "::ffff:192.0.2.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(network::ip::address_matches(make_address(c.a), network::sockaddr_t(make_address(c.s)).data()),
                  c.match)
            << c.a << " vs " << c.s;
    const auto unix_address = network::stream::make_unix_address("/tmp/x");
    EXPECT_THROW(network::ip::address_of(unix_address.data()), exceptions_namespace::BUG_exception::shell);
}

TEST(SockaddrValue, ErrorTextAndAvailableInput)
{
    // The system's message gets a lower-case first letter and the numeric code behind it; 111 is
    // ECONNREFUSED on Linux.
    EXPECT_EQ(network::error_text(boost::system::error_code(ECONNREFUSED, boost::system::system_category())),
              "connection refused (code: 111)");
    // The wording for an unknown code is the C library's choice, so the expected letter is
    // computed from the category's own message.
    EXPECT_EQ(network::error_text(boost::system::error_code(-3, boost::system::system_category())).substr(0, 1),
              std::string(1,
                          static_cast<char>(std::tolower(
                              boost::system::error_code(-3, boost::system::system_category()).message()[0]))));
    EXPECT_NE(network::error_text(boost::system::error_code(-3, boost::system::system_category())).find("(code: -3)"),
              std::string::npos);

    const boost::system::error_code ok, failed(EBADF, boost::system::system_category());
    // Arguments are the reported count, the error, a substitute and a limit. The error gives 0
    // despite the count of 100, a count of 0 is replaced by the 7, 70000 is cut to 65536, and a
    // limit of 0 means no cut.
    EXPECT_EQ(network::available_input(100, failed, 0, 65536), 0u);
    EXPECT_EQ(network::available_input(0, ok, 7, 65536), 7u);
    EXPECT_EQ(network::available_input(70000, ok, 0, 65536), 65536u);
    EXPECT_EQ(network::available_input(70000, ok, 0, 0), 70000u);
    EXPECT_EQ(network::available_input(65535, ok, 0, 65536), 65535u);
}

} // namespace
