// Address ranges inside the DNS lab's namespace: host items and ranges are
// looked up first (only dnsmasq is asked), so nothing leaves the namespace.
#include "network/ip/address_range.hpp"

#include <boost/system/system_error.hpp>

#include <limits>
#include <sstream>

#include "dns_lab_fixture.hpp"
#include "runtime/log/exceptions.hpp"
#include <test_support/runtime_log.hpp>

namespace {

using network::utils::address_range;

class AddressRange : public dns_test::lab_test {
protected:
    void SetUp() override
    {
        lab_test::SetUp();
        // The base SetUp() can skip the test or fail fatally, and both only return from that
        // function, so each is checked here before the name server is replaced.
        if (!IsSkipped() && !HasFatalFailure())
            dns::set_servers("127.0.0.2");
    }
};

// The error report puts the reason on a line of its own.
bool logged(test_support::log_capture_t& log, const std::string& item, const std::string& reason)
{
    std::string all;
    for (const auto& line : log.lines())
        all += line + "|";
    return all.find("Unable to parse ip-range \"" + item + "\" because of |\\ " + reason) != std::string::npos;
}

// Rewinds first, so the result does not depend on where the cursor stood, and leaves the cursor at
// the end when the range holds no more than limit addresses. The limit keeps a huge range from
// being walked in full.
std::string walk(address_range& range, std::size_t limit = 64)
{
    std::string out;
    for (range.rewind(); !range.at_end() && limit-- > 0; range.next())
        out += (out.empty() ? "" : " ") + range.current().to_string();
    return out;
}

TEST_F(AddressRange, ItemsSizesAndWalks)
{
    const struct {
        const char* text;
        std::uint64_t size;
        const char* addresses;
    } cases[] = {
        {"192.0.2.1, 192.0.2.10-192.0.2.12, 198.51.100.0/30", 8,
         "192.0.2.1 192.0.2.10 192.0.2.11 192.0.2.12 198.51.100.0 198.51.100.1 198.51.100.2 198.51.100.3"},
        {"2001:db8::fffe-2001:db8::1:1", 4, "2001:db8::fffe 2001:db8::ffff 2001:db8::1:0 2001:db8::1:1"},
        {"[2001:db8::7], 203.0.113.5/32, 2001:db8::8/127", 4, "2001:db8::7 203.0.113.5 2001:db8::8 2001:db8::9"},
        {"203.0.113.77/255.255.255.254", 2, "203.0.113.76 203.0.113.77"},
        // Names: IPv6 answers first; a name with a dash is a name, not a range.
        {"www.test, servfail-ok.test", 3, "2001:db8::1 192.0.2.1 192.0.2.7"},
        {"\"v4only.test\" , localhost", 3, "192.0.2.5 ::1 127.0.0.1"},
        {"", 0, ""},
        {" , \t,\n", 0, ""},
    };
    for (const auto& c : cases) {
        address_range range(c.text);
        EXPECT_EQ(range.size(), c.size) << c.text;
        EXPECT_EQ(walk(range), c.addresses) << c.text;
        EXPECT_EQ(range.rejected_text(), "") << c.text;
        // Every row is shorter than the limit of walk(), so the cursor is already at the end here;
        // one more next() must leave it there.
        range.next();
        EXPECT_TRUE(range.at_end());
    }
    // Both spellings of the mask leave 12 host bits, and 2^12 = 4096, although the address given
    // is not the first of its network.
    EXPECT_EQ(address_range("10.1.17.200/20").size(), 4096u);
    EXPECT_EQ(address_range("10.1.17.200/255.255.240.0").size(), 4096u);
}

TEST_F(AddressRange, BadItemsAreLoggedAndSetAside)
{
    // The capture has to exist before the range is built, or the reports about bad items would be
    // missed.
    test_support::log_capture_t log("Network:ERROR");
    address_range range("192.0.2.1, 192.0.2.0/33, 2001:db8::/129, 192.0.2.10-2001:db8::1, 192.0.2.12-192.0.2.10, "
                        "nosuch.test, \", 192.0.2.1-x.y-z, 2001:db8::5");
    // Good and bad items are split into two texts, each keeping the input order and joined with ",
    // ". One bad item does not spoil the ones after it.
    EXPECT_EQ(range.text(), "192.0.2.1, 2001:db8::5");
    EXPECT_EQ(range.rejected_text(),
              "192.0.2.0/33, 2001:db8::/129, 192.0.2.10-2001:db8::1, 192.0.2.12-192.0.2.10, nosuch.test, \", "
              "192.0.2.1-x.y-z");
    EXPECT_EQ(range.size(), 2u);
    const struct {
        const char* item;
        const char* reason;
    } lines[] = {
        {"192.0.2.0/33", "invalid mask in ip-range \"192.0.2.0/33\""},
        {"2001:db8::/129", "invalid mask in ip-range \"2001:db8::/129\""},
        {"192.0.2.10-2001:db8::1", "address family mismatch for ip-range \"192.0.2.10-2001:db8::1\""},
        {"192.0.2.12-192.0.2.10", "invalid order of addresses in ip-range \"192.0.2.12-192.0.2.10\""},
        {"nosuch.test", "unable to resolve \"nosuch.test\""},
        {"\"", "unable to resolve \"\"\""},
        {"192.0.2.1-x.y-z", "Invalid argument"},
    };
    for (const auto& l : lines)
        EXPECT_TRUE(logged(log, l.item, l.reason)) << l.item;

    auto copy = range; // shares the cursor
    range.rewind();
    copy.next();
    EXPECT_EQ(range.current().to_string(), "2001:db8::5");
    range.next();
    EXPECT_THROW(copy.current(), exceptions_namespace::BUG_exception::shell);
}

TEST_F(AddressRange, Membership)
{
    // The /126 covers ::0 to ::3, so ::3 is inside and ::4 is not. An IPv4-mapped IPv6 address
    // does not match the plain IPv4 range, and a scoped address matches only with its scope.
    address_range range("192.0.2.10-192.0.2.12, 2001:db8::/126, [fe80::1%1], 198.51.100.7");
    const struct {
        const char* address;
        bool inside;
    } cases[] = {
        {"192.0.2.9", false},    {"192.0.2.10", true},   {"192.0.2.12", true},         {"192.0.2.13", false},
        {"[2001:db8::3]", true}, {"2001:db8::4", false}, {"::ffff:192.0.2.10", false}, {"fe80::1%1", true},
        {"fe80::1", false},      {"198.51.100.7", true}, {"198.51.100.8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(range.contains(std::string(c.address)), c.inside) << c.address;
    EXPECT_TRUE(range.contains(boost::asio::ip::make_address("192.0.2.11")));
    // Membership takes literal addresses only: a host name raises an error instead of being looked
    // up or answered with false.
    EXPECT_THROW(range.contains(std::string("www.test")), boost::system::system_error);
}

TEST_F(AddressRange, SizeSaturates)
{
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(address_range("2001:db8::-2001:db8:0:1::").size(), max);
    EXPECT_EQ(address_range("2001:db8::/64, 192.0.2.1").size(), max);
    EXPECT_EQ(address_range("2001:db8::/96").size(), std::uint64_t{1} << 32);
    EXPECT_EQ(address_range("0.0.0.0/0, ::/96").size(), std::uint64_t{1} << 33);
}

// Networks against python's ipaddress: first and last address, and the count
// where it fits.
TEST_F(AddressRange, NetworksAgreeWithPython)
{
    const char* networks[] = {
        "10.1.17.200/20",  "198.51.100.77/30",   "192.0.2.255/24",  "203.0.113.9/0",   "203.0.113.9/32",
        "2001:db8::1/120", "2001:db8:0:7::1/64", "2001:db8::ff/97", "2001:db8::1/128", "::/0"};
    // The script is passed to the shell inside double quotes, so the strings in it use single
    // quotes.
    std::string script = "import ipaddress\nfor t in [";
    for (const char* n : networks)
        script += std::string("'") + n + "',";
    // strict=False accepts networks with host bits set. Exact counts are printed up to 32 host
    // bits; larger networks print 2**64 - 1, the value at which size() saturates.
    script += "]:\n n = ipaddress.ip_network(t, strict=False)\n"
              " print(n.network_address, n.broadcast_address, n.num_addresses if n.prefixlen >= n.max_prefixlen - 32 "
              "else 2**64 - 1)\n";
    const auto lines = dns_test::command_lines("python3 -c \"" + script + "\"");
    // The loop pairs lines with networks by index, so a failed or short script run must stop the
    // test here.
    ASSERT_EQ(lines.size(), std::size(networks));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string first, last;
        std::uint64_t count = 0;
        fields >> first >> last >> count;
        address_range range(networks[i]);
        range.rewind();
        EXPECT_EQ(range.current().to_string(), first) << networks[i];
        EXPECT_EQ(range.size(), count) << networks[i];
        EXPECT_TRUE(range.contains(last)) << networks[i];
        EXPECT_TRUE(range.contains(first)) << networks[i];
        const auto after = boost::asio::ip::make_address(last);
        if (after.is_v4() && after.to_v4().to_uint() != 0xffffffffu) {
            EXPECT_FALSE(range.contains(boost::asio::ip::address_v4(after.to_v4().to_uint() + 1))) << networks[i];
        }
        const auto before = boost::asio::ip::make_address(first);
        if (before.is_v4() && before.to_v4().to_uint() != 0) {
            EXPECT_FALSE(range.contains(boost::asio::ip::address_v4(before.to_v4().to_uint() - 1))) << networks[i];
        }
    }
}

} // namespace
