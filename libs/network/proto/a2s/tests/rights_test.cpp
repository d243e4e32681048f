// The rights list of the RIGHTS command.
#include <crypto/crypto_test_support.hpp>
#include <test_support/runtime_log.hpp>

#include <network/proto/a2s/rights.hpp>
#include <network/proto/a2s/rights_table.hpp>

#include <gtest/gtest.h>

using crypto_test::reason_of;
using network::proto::a2s::rights_map_t;

TEST(Rights, DecodeCases)
{
    const struct {
        std::string text;
        rights_map_t expected;
        std::string reason;
    } cases[] = {
        {"2 7 1 9 0", {{7, 1}, {9, 0}}, "no exception"},
        {"2 7 1 9 0 ", {{7, 1}, {9, 0}}, "no exception"},
        {"2 7 1 9 0 x", {{7, 1}, {9, 0}}, "not at EOS after all"},
        {"2 7 1", {{7, 1}}, "EOS before string detected"},
        {"2  7 1 9 0", {}, "empty quotted string"},
        {"1 7 1 7 0", {{7, 1}}, "not at EOS after all"},
        {"2 7 1 7 0", {{7, 0}}, "no exception"},
        {"0x2 010 0x1F 3 2", {{8, 31}, {3, 2}}, "no exception"},
        {"", {}, "EOS before string detected"},
        {"0", {}, "no exception"},
        {"1 x 1", {}, "unable to convert \"x\" to number"},
    };
    for (const auto& c : cases) {
        rights_map_t rights;
        EXPECT_EQ(reason_of([&] { network::proto::a2s::decode_rights(rights, c.text); }), c.reason) << c.text;
        EXPECT_EQ(rights, c.expected) << c.text;
    }
}

TEST(Rights, LogLinesAndNames)
{
    network::proto::a2s::rights_table();
    EXPECT_EQ(network::proto::a2s::rights_names().size(), 128u);
    EXPECT_EQ(network::proto::a2s::right_name(12), "obsolete_rights_change_local_policy");
    EXPECT_EQ(network::proto::a2s::right_name(1), "run_scanner");
    EXPECT_EQ(network::proto::a2s::right_name(146), "stop_exploit_prevention");
    EXPECT_EQ(network::proto::a2s::right_name(3), "#3");
    EXPECT_EQ(network::proto::a2s::right_name(123), "#123");
    EXPECT_EQ(network::proto::a2s::right_name(147), "#147");
    EXPECT_EQ(network::proto::a2s::right_name(0), "#0");
    EXPECT_EQ(network::proto::a2s::right_name(18446744073709551615ull), "#18446744073709551615");

    test_support::log_capture_t log("Runtime:DEBUG2");
    rights_map_t rights;
    network::proto::a2s::decode_rights(rights, "3 7 1 9 0 7 5");
    EXPECT_TRUE(log.contains("Serialized rights number is 3"));
    EXPECT_TRUE(log.contains("  right stop_skarn_nt                       -> OFF"));
    EXPECT_TRUE(log.contains("Something went wrong because of duplicate right #7, now it is #5 but was #1"));
    EXPECT_EQ(log.count("  right run_skarn_mail "), 2u);
}

TEST(Rights, Writers)
{
    const rights_map_t rights = {{7, 1}, {300, 0}};
    std::string text;
    network::proto::a2s::encode_rights(rights, text);
    EXPECT_EQ(text, "2 7 1 300 0");
    rights_map_t back;
    network::proto::a2s::decode_rights(back, text);
    EXPECT_EQ(back, rights);

    std::string bytes;
    network::proto::a2s::rights_to_bytes(rights, bytes);
    ASSERT_EQ(bytes.size(), 4u + 2 * 16);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(bytes.substr(20, 8), std::string("\x2c\x01\0\0\0\0\0\0", 8));

    std::uint64_t value = 9;
    EXPECT_TRUE(network::proto::a2s::find_right(rights, 300, value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(network::proto::a2s::find_right(rights, 8, value));
}
