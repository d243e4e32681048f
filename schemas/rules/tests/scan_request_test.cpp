/*
 * Checks how a scan order is made from a settings text of name and value pairs, a colon-separated
 * directory list and a process id. The text is first split into pairs, and the pairs then fill the
 * request, the actions on threats and the report flags. Settings depend on one another: some count
 * only when another one allows it, and paths come from a fallback when no list is given. Bad
 * values end in an exception, which the tests read as text.
 */
#include <schema_rules/scan_request.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using namespace schema_rules;

namespace {

// Copies into a vector so that the order of the paths is compared too.
std::vector<std::string> paths(const google::protobuf::RepeatedPtrField<std::string>& field)
{
    return {field.begin(), field.end()};
}

// Gives the message of the exception, or "no error" when the order was built. Exceptions not
// derived from std::runtime_error pass through and fail the test.
std::string error_of(const std::string& text)
{
    try {
        scan_order_from_text(text, "/usr/bin", 1);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(ScanRequest, SettingsTextPairs)
{
    // The first value of a repeated name is kept, so A stays "1", and the last word is dropped
    // because it has no value.
    const auto settings = parse_scan_settings("A 1 \"B C\" \"x y\" A 2 Last");
    EXPECT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.at("A"), "1");
    EXPECT_EQ(settings.at("B C"), "x y");
}

TEST(ScanRequest, CustomScanOfTwoDirectories)
{
    // A comma separates the paths, and %S stands for a space within one.
    const scan_order_t order =
        scan_order_from_text("OvScanPaths /home,/srv%Sdata ScanInteractive 1 ScanType custom", "/usr/bin", 4321);
    EXPECT_EQ(paths(order.request.included_path()), (std::vector<std::string>{"/home", "/srv data"}));
    EXPECT_TRUE(order.report_clean && order.report_errors && order.report_threats && order.report);
    EXPECT_EQ(order.request.comment(), "{\"type\":\"OVSCAN_CUSTOM\"}");
    EXPECT_EQ(order.request.origin(), zl::APP_OVSCAN);
    EXPECT_EQ(order.request.origin_pid(), 4321u);
    EXPECT_TRUE(order.request.scan_processes());
    EXPECT_TRUE(order.request.IsInitialized());
}

TEST(ScanRequest, PathsWithoutAList)
{
    // Without a path list, neither text is enough; the cases below succeed with both ScanRemovable
    // and ScanFixed given.
    EXPECT_NE(error_of("ScanType fast"), "no error");
    EXPECT_NE(error_of("ScanFixed 0"), "no error");

    const scan_order_t fixed = scan_order_from_text("ScanRemovable 0 ScanFixed 1", "/usr/bin", 1);
    EXPECT_EQ(paths(fixed.request.included_path()), (std::vector<std::string>{"/"}));

    // The second argument splits into "/opt/tools", "/usr/bin" and an empty piece after the last
    // colon. "/usr/bin" is already in the fixed set, so only two entries are added to it.
    const scan_order_t none = scan_order_from_text("ScanRemovable 0 ScanFixed 0", "/opt/tools:/usr/bin:", 1);
    const std::vector<std::string> got = paths(none.request.included_path());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    for (const char* dir : {"/bin", "/var/tmp", "/opt/tools", "/usr/bin", "/boot", ""})
        EXPECT_NE(std::find(got.begin(), got.end(), dir), got.end()) << dir;
    EXPECT_EQ(got.size(), 14u + 2u); // the fixed set, /opt/tools and the empty piece
}

TEST(ScanRequest, ActionsAndLimits)
{
    struct case_t {
        const char* text;
        zl::FileAction known, incurable;
    };
    // The action for incurable files is taken over only when infected files are to be cured: with
    // code 1 the 4 gives deletion, with code 2 the same 4 is ignored and report remains.
    const std::vector<case_t> cases = {
        {"OvScanPaths / InfectedFiles 2 IncurableFiles 4", zl::FILE_ACTION_QUARANTINE, zl::FILE_ACTION_REPORT},
        {"OvScanPaths / InfectedFiles 1 IncurableFiles 4", zl::FILE_ACTION_CURE, zl::FILE_ACTION_DELETE},
        {"OvScanPaths / InfectedFiles 8", zl::FILE_ACTION_IGNORE, zl::FILE_ACTION_REPORT},
        {"OvScanPaths /", zl::FILE_ACTION_REPORT, zl::FILE_ACTION_REPORT},
    };
    for (const case_t& c : cases) {
        const scan_order_t order = scan_order_from_text(c.text, "", 1);
        EXPECT_EQ(order.actions.on_known_virus(), c.known) << c.text;
        EXPECT_EQ(order.actions.on_incurable(), c.incurable) << c.text;
    }
    // Codes are single values and not bits to be combined, so 3 is not read as 1 and 2 together.
    EXPECT_EQ(error_of("OvScanPaths / InfectedFiles 3"), "unknown action");
    EXPECT_NE(error_of("OvScanPaths / ScanHeuristic yes"), "no error");
    EXPECT_NE(error_of("OvScanPaths / MaxTimeMills 1x"), "no error");

    // MaxArchLevel reaches the packer level, but CheckArchives 0 forces the archive level to 0.
    // Mail and containers, not mentioned in the text, keep the default of 8.
    const scan_order_t levels = scan_order_from_text("OvScanPaths / CheckArchives 0 MaxArchLevel 5", "", 1);
    EXPECT_EQ(levels.request.packer_max_level(), 5u);
    EXPECT_EQ(levels.request.archive_max_level(), 0u);
    EXPECT_EQ(levels.request.mail_max_level(), 8u);
    EXPECT_EQ(levels.request.container_max_level(), 8u);
    EXPECT_FALSE(levels.report);

    // With CheckEMailFiles on, mail does follow MaxArchLevel. The timeout of -1 wraps to the
    // largest 32-bit value, and the empty piece between the two commas is dropped from the
    // excluded paths.
    const scan_order_t more = scan_order_from_text(
        "OvScanPaths / CheckEMailFiles 1 MaxArchLevel 3 ScanBoot 1 MaxTimeMills -1 ScanHeuristic 0 "
        "ExcludeFileAndPaths /proc,,/sys FollowSymbolicLinks 1 ActionHacktools 4",
        "", 1);
    EXPECT_EQ(more.request.mail_max_level(), 3u);
    EXPECT_EQ(paths(more.request.boot_dev_path()), (std::vector<std::string>{"*"}));
    EXPECT_EQ(more.request.scan_timeout_ms(), 0xFFFFFFFFu);
    EXPECT_FALSE(more.request.heuristic_analysis());
    EXPECT_EQ(paths(more.request.excluded_path()), (std::vector<std::string>{"/proc", "/sys"}));
    EXPECT_TRUE(more.request.follow_symlinks());
    EXPECT_EQ(more.actions.on_hacktools(), zl::FILE_ACTION_DELETE);
    EXPECT_FALSE(more.request.has_comment());
}

TEST(ScanRequest, DefaultsAndSubscription)
{
    qx::ScanRequest request;
    // The largest 64-bit value, so by default size does not hold any object back.
    EXPECT_EQ(request.max_size_to_scan(), 18446744073709551615ull);
    EXPECT_EQ(request.archive_max_level(), 8u);
    EXPECT_EQ(request.max_compression_ratio(), 500u);
    EXPECT_TRUE(request.heuristic_analysis());
    const qx::ScanInfoOptions options = agent_scan_info_options();
    EXPECT_EQ(options.progress_interval_ms(), 3000u);
    EXPECT_TRUE(options.report_clean() && options.report_errors() && options.report_threats());
    EXPECT_EQ(ovscan_comment_json(zl::OVSCAN_FAST), "{\"type\":\"OVSCAN_FAST\"}");
    EXPECT_EQ(file_action_from_code(0), zl::FILE_ACTION_REPORT);
    EXPECT_THROW(file_action_from_code(16), std::runtime_error);
}
