/*
 * Exercises the functions that read a tree of scan reports: the walk itself, object paths of
 * detections, choice of the most severe virus, choice of the error to report, and the counters.
 * Trees are built in memory by small helpers, then handed to one reader at a time and compared
 * with literal expectations. The common rule behind the results is the walk order, parent first
 * and then items in order, since it decides which of several equal candidates is picked. Later
 * tests repeat the readers on very deep and very wide trees, where recursion or a path that is not
 * cut back would show.
 */
#include "test_trees.hpp"

#include <schema_rules/scan_report.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

using namespace schema_rules;
using rules_test::add_item;
using rules_test::report;
using rules_test::with_virus;

namespace {

// root /srv/a.zip (adware) -> doc/x.exe (known virus "K1") -> inner (error at level 3)
zl::ScanReport sample_tree()
{
    zl::ScanReport root = report("/srv/a.zip");
    with_virus(root, zl::VR_ADWARE, "A1");
    zl::ScanReport& doc = add_item(root, "doc/x.exe");
    with_virus(doc, zl::VR_KNOWN_VIRUS, "K1");
    add_item(doc, "inner");
    add_item(root, "second");
    return root;
}

} // namespace

TEST(ScanReportWalk, ParentBeforeChildrenInItemOrder)
{
    zl::ScanReport root = sample_tree();
    std::vector<std::string> seen;
    std::vector<std::size_t> depths;
    // The depth passed to the visitor is 0 for the root and drops again when a subtree ends:
    // "inner" is at 2, and "second" after it is back at 1.
    walk_reports(root, [&](const zl::ScanReport& r, std::size_t depth) {
        seen.push_back(r.object());
        depths.push_back(depth);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"/srv/a.zip", "doc/x.exe", "inner", "second"}));
    EXPECT_EQ(depths, (std::vector<std::size_t>{0, 1, 2, 1}));
}

// Two questions are kept apart: report_failed() is true for any error at any depth, while
// reportable_scan_error() passes over limits. A tree with only limits therefore has failed but has
// no error to report.
TEST(ScanReportWalk, FailedAtAnyDepthAndScanErrorPick)
{
    struct case_t {
        const char* name;
        std::vector<zl::ScanError> errors_by_level; // error of the report at level i (0 = none)
        bool failed;
        std::optional<zl::ScanError> reported;
    };
    const std::vector<case_t> cases = {
        {"clean", {}, false, std::nullopt},
        {"read error at the third level",
         {zl::ScanError(0), zl::ScanError(0), zl::VR_READ_ERROR},
         true,
         zl::VR_READ_ERROR},
        {"only limits", {zl::VR_ARCHIVE_LEVEL_LIMIT, zl::VR_SCAN_TIMEOUT}, true, std::nullopt},
        {"limit above a real error", {zl::VR_OBJECT_SIZE_LIMIT, zl::VR_NO_ACCESS}, true, zl::VR_NO_ACCESS},
        {"first in walk order", {zl::VR_FILE_BUSY, zl::VR_READ_ERROR}, true, zl::VR_FILE_BUSY},
    };
    for (const case_t& c : cases) {
        // Builds a single chain, one report per entry. For {VR_OBJECT_SIZE_LIMIT, VR_NO_ACCESS}
        // the root gets the limit and "level1" the access error, and the walk skips the first and
        // returns the second.
        zl::ScanReport root = report("/root");
        zl::ScanReport* at = &root;
        for (std::size_t i = 0; i < c.errors_by_level.size(); ++i) {
            if (i > 0)
                at = &add_item(*at, "level" + std::to_string(i));
            // Zero leaves the field unset, so such a level is a clean report.
            if (c.errors_by_level[i] != 0)
                at->set_error(c.errors_by_level[i]);
        }
        EXPECT_EQ(report_failed(root), c.failed) << c.name;
        EXPECT_EQ(reportable_scan_error(root), c.reported) << c.name;
    }
}

TEST(ScanReportWalk, ScanErrorWalkOrderIsDepthFirst)
{
    // root -> a -> a1 (NO_ACCESS); root -> b (READ_ERROR): a1 comes first in walk order.
    zl::ScanReport root = report("/r");
    // A level-by-level walk would meet b at depth 1 before a1 at depth 2 and give VR_READ_ERROR
    // instead.
    add_item(add_item(root, "a"), "a1").set_error(zl::VR_NO_ACCESS);
    add_item(root, "b").set_error(zl::VR_READ_ERROR);
    EXPECT_EQ(reportable_scan_error(root), zl::VR_NO_ACCESS);
}

TEST(ScanReportWalk, ReportableErrorsTable)
{
    // Goes through the whole enum so that a value added later is expected to be reportable unless
    // it is also listed as skipped here.
    for (int v = zl::ScanError_MIN; v <= zl::ScanError_MAX; ++v) {
        // Enum numbers may have gaps, and a number in a gap is no error value.
        if (!zl::ScanError_IsValid(v))
            continue;
        const auto e = static_cast<zl::ScanError>(v);
        const bool skipped = e == zl::VR_PACKER_LEVEL_LIMIT || e == zl::VR_ARCHIVE_LEVEL_LIMIT ||
            e == zl::VR_MAIL_LEVEL_LIMIT || e == zl::VR_CONTAINER_LEVEL_LIMIT || e == zl::VR_COMPRESSION_LIMIT ||
            e == zl::VR_OBJECT_SIZE_LIMIT || e == zl::VR_SCAN_TIMEOUT;
        EXPECT_EQ(is_reportable_scan_error(e), !skipped) << v;
    }
}

TEST(ScanReportNames, NestedObjectPathsJoinedBySlashes)
{
    zl::ScanReport root = sample_tree();
    // Reports without a virus give no entry, but their names still appear in the paths of what
    // lies below them. Here "inner" and "second" are absent from the result.
    const std::vector<detection_t> found = detections(root);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].virus->name(), "A1");
    EXPECT_EQ(found[0].object_path, "/srv/a.zip");
    EXPECT_TRUE(found[0].in_root);
    EXPECT_EQ(found[1].virus->name(), "K1");
    EXPECT_EQ(found[1].object_path, "/srv/a.zip//doc/x.exe");
    EXPECT_FALSE(found[1].in_root);
}

// There is one entry per virus, not per report, so two viruses in a1 give the same path twice.
// When the walk goes on to b, the path must be cut back to "/r" first, or the result would be
// "/r//a//b".
TEST(ScanReportNames, TwoDetectionsShareOnePathAndSiblingsDoNotLeak)
{
    zl::ScanReport root = report("/r");
    zl::ScanReport& a = add_item(root, "a");
    with_virus(with_virus(add_item(a, "a1"), zl::VR_JOKE, "J1"), zl::VR_JOKE, "J2");
    with_virus(add_item(root, "b"), zl::VR_DIALER, "D");
    const std::vector<detection_t> found = detections(root);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].object_path, "/r//a//a1");
    EXPECT_EQ(found[1].object_path, "/r//a//a1");
    EXPECT_EQ(found[2].object_path, "/r//b");
}

TEST(ScanReportNames, Utf8Repair)
{
    // Under the C locale (ASCII) the conversion cannot take non-ASCII bytes without loss, so
    // the bytes outside valid UTF-8 are escaped and valid UTF-8 stays as it is.
    std::setlocale(LC_ALL, "C");
    struct case_t {
        std::string in, out;
    };
    // In "\xE9t\xE9" the first byte announces a longer sequence, but "t" cannot continue it, so
    // just that byte is escaped and "t" is kept. A sequence cut off by the end of the text, as in
    // "cut\xC3", is escaped in the same way.
    const std::vector<case_t> cases = {
        {"plain.txt", "plain.txt"},     {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"}, {"bad\xFF", "bad\\xFF"},
        {"\xE9t\xE9", "\\xE9t\\xE9"},   {"cut\xC3", "cut\\xC3"},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;

    zl::ScanReport root = report("/srv/\xFF.zip");
    with_virus(add_item(root, "x\xFE"), zl::VR_HACKTOOL, "H");
    // Escaping is the default of detections() and works on the paths it returns; as_is hands out
    // the raw bytes. Both calls come before the tree is changed, as afterwards they would give
    // equal texts.
    EXPECT_EQ(detections(root)[0].object_path, "/srv/\\xFF.zip//x\\xFE");
    EXPECT_EQ(detections(root, object_text_t::as_is)[0].object_path, "/srv/\xFF.zip//x\xFE");
    // Rewrites the names inside the tree itself, nested items included.
    make_objects_valid_utf8(root);
    EXPECT_EQ(root.object(), "/srv/\\xFF.zip");
    EXPECT_EQ(root.item(0).object(), "x\\xFE");
}

// Rank decides first and walk order second: a later virus wins only when it is strictly more
// severe, so of two known viruses the first stays. With no virus at all the result is a null
// pointer.
TEST(ScanReportSeverity, MostSevereDetection)
{
    struct case_t {
        const char* name;
        std::vector<std::pair<int, zl::VirusType>> viruses; // (level, type) along one chain
        const char* expected;                               // index as text, or "" for none
    };
    const std::vector<case_t> cases = {
        {"none", {}, ""},
        {"known virus below adware", {{0, zl::VR_ADWARE}, {1, zl::VR_KNOWN_VIRUS}}, "1"},
        {"two known viruses in the root: the first", {{0, zl::VR_KNOWN_VIRUS}, {0, zl::VR_KNOWN_VIRUS}}, "0"},
        {"hacktool over unknown", {{0, zl::VR_UNKNOWN_VIRUS}, {1, zl::VR_HACKTOOL}}, "1"},
        {"modification over adware", {{0, zl::VR_ADWARE}, {0, zl::VR_VIRUS_MODIFICATION}}, "1"},
    };
    for (const case_t& c : cases) {
        zl::ScanReport root = report("/r");
        zl::ScanReport* at = &root;
        int level = 0;
        for (std::size_t i = 0; i < c.viruses.size(); ++i) {
            // Goes down until the wanted level is reached and never climbs back, so the levels of
            // a case must be listed in ascending order.
            while (level < c.viruses[i].first) {
                at = &add_item(*at, "l" + std::to_string(++level));
            }
            // The name is the index within the case, which lets the expected text tell apart two
            // viruses of the same type.
            with_virus(*at, c.viruses[i].second, std::to_string(i));
        }
        const zl::Virus* chosen = most_severe_detection(root);
        if (*c.expected == '\0') {
            EXPECT_EQ(chosen, nullptr) << c.name;
        } else {
            ASSERT_NE(chosen, nullptr) << c.name;
            EXPECT_EQ(chosen->name(), c.expected) << c.name;
        }
    }
    EXPECT_EQ(severity_rank(zl::VR_KNOWN_VIRUS), 1000);
    EXPECT_EQ(severity_rank(zl::VR_UNKNOWN_VIRUS), 10);
}

// An action meant for one object inside an archive or mail would hit the whole file, so deletion,
// and the cures that fall back to another action, become quarantine. A plain cure becomes just a
// report.
TEST(ScanReportSeverity, WholeArchiveDowngrade)
{
    struct case_t {
        // The action asked for, the one expected when nothing is downgraded, and the one expected
        // for an archive or mail.
        zl::ThreatOp in, plain, archive;
    };
    const std::vector<case_t> cases = {
        {zl::THREAT_OP_CURE, zl::THREAT_OP_CURE, zl::THREAT_OP_REPORT},
        {zl::THREAT_OP_CURE_OR_QUARANTINE, zl::THREAT_OP_CURE_OR_QUARANTINE, zl::THREAT_OP_QUARANTINE},
        {zl::THREAT_OP_CURE_OR_DELETE, zl::THREAT_OP_CURE_OR_DELETE, zl::THREAT_OP_QUARANTINE},
        {zl::THREAT_OP_DELETE, zl::THREAT_OP_DELETE, zl::THREAT_OP_QUARANTINE},
        {zl::THREAT_OP_QUARANTINE, zl::THREAT_OP_QUARANTINE, zl::THREAT_OP_QUARANTINE},
        {zl::THREAT_OP_REPORT, zl::THREAT_OP_REPORT, zl::THREAT_OP_REPORT},
        {zl::THREAT_OP_IGNORE, zl::THREAT_OP_IGNORE, zl::THREAT_OP_IGNORE},
    };
    for (zl::ArchiveType kind : {zl::VR_ARCHIVE, zl::VR_MAIL, zl::VR_CONTAINER}) {
        zl::ScanReport root = report("/a");
        root.mutable_archive()->set_type(kind);
        root.mutable_archive()->set_name("n");
        for (const case_t& c : cases) {
            // A container is treated like a plain file; only the other two types in this loop
            // downgrade.
            const zl::ThreatOp expected = kind == zl::VR_CONTAINER ? c.plain : c.archive;
            EXPECT_EQ(archive_downgrade(root, c.in), expected) << kind << " " << c.in;
        }
    }
    // With no archive part set, deletion stays deletion.
    zl::ScanReport plain = report("/p");
    EXPECT_EQ(archive_downgrade(plain, zl::THREAT_OP_DELETE), zl::THREAT_OP_DELETE);
}

TEST(ScanReportCounts, ProgressAndStatistics)
{
    zl::ScanReport root = report("/srv/a.zip");
    zl::ScanReport& a = add_item(root, "a");
    a.set_size(1000); // nested sizes are never added
    a.set_error(zl::VR_ARCHIVE_LEVEL_LIMIT);
    with_virus(a, zl::VR_UNKNOWN_VIRUS, "U");
    with_virus(with_virus(root, zl::VR_KNOWN_VIRUS, "K"), zl::VR_ADWARE, "A");
    with_virus(add_item(a, "b"), zl::VR_VIRUS_MODIFICATION, "M");
    add_item(root, "c").set_error(zl::VR_READ_ERROR);

    // The objects are the root, a, b and c. Both errors are counted, including the archive limit
    // that reportable_scan_error() would skip.
    scan_counts_t counts = count_report(root);
    EXPECT_EQ(counts.bytes, 0u); // a root without size adds nothing
    EXPECT_EQ(counts.objects, 4u);
    EXPECT_EQ(counts.errors, 2u);
    EXPECT_EQ(counts.detections_of(zl::VR_KNOWN_VIRUS), 1u);
    EXPECT_EQ(counts.detections_of(zl::VR_UNKNOWN_VIRUS), 1u);
    EXPECT_EQ(counts.detections_of(zl::VR_HACKTOOL), 0u);

    root.set_size(77);
    // Adds a second count of the same tree to the first: bytes go from 0 to 77 and objects from 4
    // to 8.
    counts += count_report(root);
    EXPECT_EQ(counts.bytes, 77u);
    EXPECT_EQ(counts.objects, 8u);

    // Known viruses and adware share one counter, so K and A give 2, while M and U go to counters
    // of their own.
    const virus_stat_counts_t stat = count_viruses(root);
    EXPECT_EQ(stat.known_or_adware, 2u);
    EXPECT_EQ(stat.modification, 1u);
    EXPECT_EQ(stat.unknown, 1u);
}

TEST(ScanReportDepth, DeepTreeOfFiftyLevels)
{
    const zl::ScanReport root = rules_test::deep_tree(50);
    std::size_t max_depth = 0, reports = 0;
    walk_reports(root, [&](const zl::ScanReport&, std::size_t depth) {
        ++reports;
        max_depth = std::max(max_depth, depth);
    });
    // The root is level 0, so a depth of 50 means 51 reports.
    EXPECT_EQ(reports, 51u);
    EXPECT_EQ(max_depth, 50u);
    const std::vector<detection_t> found = detections(root);
    ASSERT_EQ(found.size(), 1u);
    std::string expected = "d0";
    for (int i = 1; i <= 50; ++i)
        expected += "//d" + std::to_string(i);
    EXPECT_EQ(found[0].object_path, expected);
    EXPECT_FALSE(report_failed(root));
    EXPECT_EQ(count_report(root).objects, 51u);
}

TEST(ScanReportDepth, DeeperThanTheParserAllowsStillWalks)
{
    // Built in memory, a tree far deeper than any parse allows is walked by every reader
    // without recursion.
    zl::ScanReport root = rules_test::deep_tree(5000);
    EXPECT_EQ(count_report(root).objects, 5001u);
    EXPECT_EQ(detections(root).size(), 1u);
    EXPECT_NE(most_severe_detection(root), nullptr);
    EXPECT_FALSE(reportable_scan_error(root).has_value());
    // Release the chain without a deep recursive destructor.
    zl::ScanReport* at = &root;
    // Owns the detached levels. The vector may move its pointers as it grows, but the reports they
    // point to stay in place, so `at` remains valid.
    std::vector<std::unique_ptr<zl::ScanReport>> levels;
    while (at->item_size() > 0) {
        // Takes the child out of its parent, which leaves each report in the chain without items;
        // destroying it then goes no deeper than one level.
        levels.emplace_back(at->mutable_item()->ReleaseLast());
        at = levels.back().get();
    }
}

TEST(ScanReportDepth, WideTreeOfTenThousandItems)
{
    const zl::ScanReport root = rules_test::wide_tree(10000);
    const std::vector<detection_t> found = detections(root);
    ASSERT_EQ(found.size(), 10000u);
    EXPECT_EQ(found[0].object_path, "/srv/big.zip//member/0.bin");
    EXPECT_EQ(found[9999].object_path, "/srv/big.zip//member/9999.bin");
    const scan_counts_t counts = count_report(root);
    EXPECT_EQ(counts.objects, 10001u);
    EXPECT_EQ(counts.bytes, 12345u);
    EXPECT_EQ(counts.detections_of(zl::VR_ADWARE), 10000u);
    // Every virus here has the same type, so the first one wins. Comparing addresses shows that
    // the result points into the caller's tree and is not a copy; it must not be used after that
    // tree is gone.
    EXPECT_EQ(most_severe_detection(root), &root.item(0).virus(0));
}

TEST(ScanReportDepth, ParsedDeepTreeWithinTheNestingLimit)
{
    const zl::ScanReport built = rules_test::deep_tree(50);
    zl::ScanReport parsed;
    // The protobuf parser refuses messages nested deeper than its recursion limit, 100 by default,
    // and 51 nested reports stay below it.
    ASSERT_TRUE(parsed.ParseFromString(built.SerializeAsString()));
    EXPECT_EQ(detections(parsed)[0].object_path, detections(built)[0].object_path);
}
