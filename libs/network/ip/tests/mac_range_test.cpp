/*
 * Checks how MAC addresses are parsed and how a comma-separated list of addresses and ranges is
 * filtered, counted and walked. A bad list item does not stop construction: it is kept apart in
 * rejected_text() and reported in the log, which logged() searches. Iteration runs on a cursor
 * from rewind() to at_end(), and walk() turns a whole pass into one string to compare.
 */
#include "network/ip/mac_range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "network/ip/interfaces.hpp"
#include "runtime/log/exceptions.hpp"
#include <test_support/runtime_log.hpp>

namespace {

std::string parsed(const std::string& text)
{
    try {
        const auto bytes = network::utils::parse_mac(text);
        return network::utils::mac_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } catch (const exceptions_namespace::parse_exception::shell& e) {
        return std::string("parse: ") + e.what();
    }
}

// The error report puts the reason on a line of its own.
bool logged(test_support::log_capture_t& log, const std::string& item, const std::string& reason)
{
    std::string all;
    // Joining the lines with '|' lets one search demand that the reason stands on the line right
    // after the item.
    for (const auto& line : log.lines())
        all += line + "|";
    return all.find("Unable to parse ip-range \"" + item + "\" because of |\\ " + reason) != std::string::npos;
}

std::string walk(network::utils::mac_range& range)
{
    std::string out;
    for (range.rewind(); !range.at_end(); range.next())
        out += (out.empty() ? "" : " ") + range.current();
    return out;
}

TEST(MacRange, ParseMac)
{
    // An empty octet counts as zero, even after a trailing colon, so "a:" gives two octets. An
    // error quotes what follows the offending character: in "00:1g:22" that is 'g', which leaves
    // ":22".
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"0:1:2:3:4:5", "00:01:02:03:04:05"},
        {"AA:bb::f", "aa:bb:00:0f"},
        {"a:", "0a:00"},
        {"", "00"},
        {"001:2", "parse: invalid mac-address \":2\""},
        {"00:1g:22", "parse: invalid mac-address \":22\""},
        {"00-11", "parse: invalid mac-address \"11\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(MacRange, CountsWalksAndRejects)
{
    test_support::log_capture_t log("Network:ERROR");
    network::utils::mac_range range(" 00:11:22:33:44:00-00:11:22:33:44:ff ,, 0:1:2:3:4:5, 001:2, 00:11-00:11:22, "
                                    "00:00:00:00:00:02-00:00:00:00:00:01,\t\n");
    EXPECT_EQ(range.text(), "00:11:22:33:44:00-00:11:22:33:44:ff, 0:1:2:3:4:5");
    EXPECT_EQ(range.rejected_text(), "001:2, 00:11-00:11:22, 00:00:00:00:00:02-00:00:00:00:00:01");
    // The range holds 256 addresses and the single item adds one; rejected items do not count.
    EXPECT_EQ(range.size(), 257u);
    EXPECT_TRUE(logged(log, "001:2", "invalid mac-address \":2\""));
    EXPECT_TRUE(logged(log, "00:11-00:11:22", "mac address bounds size is different"));
    EXPECT_TRUE(logged(log, "00:00:00:00:00:02-00:00:00:00:00:01", "mac address left bound greater than right bound"));

    range.rewind();
    EXPECT_EQ(range.current(), "00:11:22:33:44:00");
    for (int i = 0; i < 255; ++i)
        range.next();
    EXPECT_EQ(range.current(), "00:11:22:33:44:ff");
    range.next();
    EXPECT_EQ(range.current(), "00:01:02:03:04:05");
    auto copy = range; // shares the cursor
    // The cursor stood on the last address, so one step through the copy takes the original to its
    // end as well.
    copy.next();
    EXPECT_TRUE(range.at_end());
    EXPECT_THROW(range.current(), exceptions_namespace::BUG_exception::shell);
    range.next();
    EXPECT_TRUE(range.at_end());

    // Stepping from fe:ff to ff:00 needs a carry into the next octet.
    network::utils::mac_range carry("00:00:00:00:fe:ff-00:00:00:00:ff:01");
    EXPECT_EQ(carry.size(), 3u);
    EXPECT_EQ(walk(carry), "00:00:00:00:fe:ff 00:00:00:00:ff:00 00:00:00:00:ff:01");
}

TEST(MacRange, SizeLimits)
{
    // The first range alone has 2^40 + 1 addresses. That would fit in 64 bits, yet size() is
    // expected to answer with the maximum value, while the 2^32 addresses below are still counted
    // exactly.
    EXPECT_EQ(network::utils::mac_range("00:00:00:00:00:00-01:00:00:00:00:00, 00:00:00:00:00:01").size(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(network::utils::mac_range("00:00:00:00:00:00-00:00:ff:ff:ff:ff").size(), std::uint64_t{1} << 32);
    // Two-octet bounds can be walked but not counted: size() throws for them.
    network::utils::mac_range short_bounds("0:1-0:2, 00:11:22:33:44:55");
    EXPECT_EQ(walk(short_bounds), "00:01 00:02 00:11:22:33:44:55");
    try {
        short_bounds.size();
        ADD_FAILURE();
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "unsupported mac format");
    }
    network::utils::mac_range empty(" , ,");
    EXPECT_EQ(empty.size(), 0u);
    empty.rewind();
    EXPECT_TRUE(empty.at_end());
    EXPECT_EQ(empty.text(), "");
}

} // namespace
