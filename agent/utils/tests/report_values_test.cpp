// Threat type codes and scan comments for the server.

#include <ov/utils/report_values.hpp>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(ReportValues, VirusTypeCodes)
{
    struct row_t {
        zl::VirusType type;
        std::uint8_t code;
    };
    const std::vector<row_t> rows = {
        {zl::VR_KNOWN_VIRUS, 1},   {zl::VR_VIRUS_MODIFICATION, 2},
        {zl::VR_UNKNOWN_VIRUS, 4}, {zl::VR_ADWARE, 5},
        {zl::VR_DIALER, 6},        {zl::VR_JOKE, 7},
        {zl::VR_RISKWARE, 8},      {zl::VR_HACKTOOL, 9},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(ov_convert_virus_type(row.type), row.code) << static_cast<int>(row.type);

    // The code 3 is never produced; values outside the table count as unknown viruses.
    for (int value = -1; value <= 20; ++value) {
        const std::uint8_t code = ov_convert_virus_type(static_cast<zl::VirusType>(value));
        EXPECT_NE(code, 3) << value;
        if (value < 1 || value > 8) {
            EXPECT_EQ(code, 4) << value;
        }
    }
}

TEST(ReportValues, ScanComments)
{
    struct row_t {
        zl::OvscanType type;
        std::string text;
    };
    const std::vector<row_t> rows = {
        {zl::OVSCAN_FAST, R"({"type":"OVSCAN_FAST"})"},
        {zl::OVSCAN_FULL, R"({"type":"OVSCAN_FULL"})"},
        {zl::OVSCAN_CUSTOM, R"({"type":"OVSCAN_CUSTOM"})"},
        {zl::OVSCAN_SCHEDULED, R"({"type":"OVSCAN_SCHEDULED"})"},
    };
    for (const row_t& row : rows) {
        const std::string text = ov_make_ovscan_comment(row.type);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;

        // The comment reads back as the same message.
        zl::OvscanComment back;
        ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text, &back).ok()) << text;
        EXPECT_EQ(back.type(), row.type);
    }

    // Not a scan type: no member at all.
    EXPECT_EQ(ov_make_ovscan_comment(static_cast<zl::OvscanType>(0)), "{}");
    EXPECT_EQ(ov_make_ovscan_comment(static_cast<zl::OvscanType>(5)), "{}");
}

} // namespace
