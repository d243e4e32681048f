#include <framework/parse_cost.hpp>

#include <error.pb.h>
#include <scan_report.pb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

std::string items(std::size_t count, const std::string& object)
{
    zl::ScanReport report;
    report.set_object("/root");
    for (std::size_t i = 0; i < count; ++i)
        report.add_item()->set_object(object);
    return report.SerializeAsString();
}

std::string repeated_bytes(std::size_t count, char byte) { return std::string(count, byte); }

// Real shapes are counted at no less than the parser makes of them, and pass; shapes made to
// cost many times their bytes are refused before the parse; bytes that do not parse are told.
TEST(ParseCost, Table)
{
    struct case_t {
        const char* name;
        std::function<std::string()> bytes;
        sx_parse_result_t expected;
    };
    const case_t cases[] = {
        {"a report of long-named items", [] { return items(20000, std::string(64, 'n')); }, sx_parse_result_t::parsed},
        {"a small report of empty items", [] { return items(1000, ""); }, sx_parse_result_t::parsed},
        {"a large report of empty items", [] { return items(200000, ""); }, sx_parse_result_t::too_costly},
        // Field 20 (item) as a group of nothing: 3 bytes each, unknown to the parser.
        {"unknown groups",
         [] {
             return std::string("\x0a\x01/") + [] {
                 std::string s;
                 for (int i = 0; i < 300000; ++i)
                     s += "\xa3\x01\xa4\x01";
                 return s;
             }();
         },
         sx_parse_result_t::too_costly},
        // Field 7 (error) again and again, out of its enum: each kept as an unknown field.
        {"unknown varints",
         [] {
             return std::string("\x0a\x01/") + [] {
                 std::string s;
                 for (int i = 0; i < 400000; ++i)
                     s += std::string("\x38\x63", 2);
                 return s;
             }();
         },
         sx_parse_result_t::too_costly},
        {"packed varints of an enum",
         [] {
             // zl::ScanReport packer_type (50) packed: each byte a value.
             std::string run(2000000, '\x01');
             std::string s("\x0a\x01/\x92\x03", 5);
             std::uint32_t n = static_cast<std::uint32_t>(run.size());
             while (n >= 0x80) {
                 s += static_cast<char>((n & 0x7f) | 0x80);
                 n >>= 7;
             }
             s += static_cast<char>(n);
             return s + run;
         },
         sx_parse_result_t::parsed},
        {"a truncated length", [] { return std::string("\x0a\x05/a", 3); }, sx_parse_result_t::malformed},
        {"an end of group never opened", [] { return std::string("\x0a\x01/\xa4\x01", 5); },
         sx_parse_result_t::malformed},
        {"nesting past the parser's limit",
         [] {
             std::string s = std::string("\x0a\x00", 2);
             for (int i = 0; i < 120; ++i) {
                 std::string outer = "\x0a\x00";
                 outer += "\xa2\x01";
                 std::uint32_t n = static_cast<std::uint32_t>(s.size());
                 while (n >= 0x80) {
                     outer += static_cast<char>((n & 0x7f) | 0x80);
                     n >>= 7;
                 }
                 outer += static_cast<char>(n);
                 s = std::string(outer.data(), outer.size()) + s;
             }
             return s;
         },
         sx_parse_result_t::malformed},
        {"bytes of 0xff", [] { return repeated_bytes(4096, '\xff'); }, sx_parse_result_t::malformed},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        zl::ScanReport report;
        EXPECT_EQ(sx_parse_bounded(report, bytes.data(), bytes.size()), c.expected);
        const auto cost = sx_parse_cost(*zl::ScanReport::descriptor(), bytes.data(), bytes.size(), SIZE_MAX);
        EXPECT_EQ(cost.has_value(), c.expected != sx_parse_result_t::malformed);
        if (c.expected == sx_parse_result_t::parsed) {
            // An upper bound of what the parse made.
            EXPECT_GE(*cost, report.SpaceUsedLong());
            EXPECT_LE(*cost, parse_cost_limit(bytes.size()));
        } else {
            EXPECT_EQ(report.ByteSizeLong(), 0u);
        }
        if (c.expected == sx_parse_result_t::too_costly) {
            zl::ScanReport made;
            ASSERT_TRUE(made.ParseFromString(bytes));
            // What the refusal spared: more than the limit, as counted.
            EXPECT_GT(made.SpaceUsedLong(), parse_cost_limit(bytes.size()) / 2);
        }
    }
}

TEST(ParseCost, FailureTexts)
{
    EXPECT_EQ(sx_parse_failure_text(sx_parse_result_t::too_costly, 1000),
              "Message of 1000 bytes refused: its objects would take more than 1064576 bytes");
    EXPECT_EQ(sx_parse_failure_text(sx_parse_result_t::out_of_memory, 7),
              "Message of 7 bytes dropped: not enough memory to parse it");
    zl::Error error;
    const std::string missing_code = std::string("\x12\x01x", 3); // what, without the required code
    EXPECT_EQ(sx_parse_bounded(error, missing_code.data(), missing_code.size()), sx_parse_result_t::malformed);
    EXPECT_EQ(sx_parse_bounded(error, missing_code.data(), missing_code.size(), true), sx_parse_result_t::parsed);
}

} // namespace
