// Report trees written by the Python protobuf runtime, read by the walk.

#include <schema_rules/scan_report.hpp>

#include <gtest/gtest.h>

#include <test_support/child_process.hpp>
#include <test_support/tools.hpp>

#include <string>

using namespace schema_rules;

namespace {

// The bytes that the script writes to standard output; empty when it cannot run.
std::string run_python(const std::string& script)
{
    const std::string path = SCHEMA_RULES_PYTHON_DIR;
    // The script is passed inside single quotes, so it must not contain a single quote itself; its
    // Python strings use double quotes for that reason.
    const std::string command = "PYTHONPATH='" + path + "' /usr/bin/python3 -c '" + script + "'";
    // Starts as a failure, so an unset status is not taken for success.
    int status = -1;
    std::string out = test_support::run_shell(command, &status);
    return status == 0 ? out : std::string();
}

} // namespace

TEST(PythonPeer, DeepAndWideTreesFromPython)
{
    // The chain of 50 is added before the 10000 siblings, which makes it item 0 of the root and
    // puts its virus first in walk order. The doubled backslash lets Python, not C++, turn \xff
    // into a byte.
    const std::string script = "import sys, scan_report_pb2 as s\n"
                               "r = s.ScanReport(object=b\"/srv/p\\xff.zip\", size=5)\n"
                               "at = r\n"
                               "for i in range(1, 51):\n"
                               "    at = at.item.add(object=(\"d%d\" % i).encode())\n"
                               "at.virus.add(type=s.VR_RISKWARE, name=\"Deep\")\n"
                               "at.error = s.VR_READ_ERROR\n"
                               "for i in range(10000):\n"
                               "    it = r.item.add(object=(\"w%d\" % i).encode())\n"
                               "    it.virus.add(type=s.VR_KNOWN_VIRUS if i == 9999 else s.VR_JOKE, name=\"W%d\" % i)\n"
                               "sys.stdout.buffer.write(r.SerializeToString())\n";
    const std::string bytes = run_python(script);
    // A serialized tree with a named root is never empty, so empty output means the script did not
    // run.
    TEST_SUPPORT_NEEDS_TOOL(!bytes.empty(), "the Python peer is not available");
    zl::ScanReport root;
    ASSERT_TRUE(root.ParseFromString(bytes));
    const std::vector<detection_t> found = detections(root);
    // One detection at the bottom of the chain plus one in each of the 10000 siblings.
    ASSERT_EQ(found.size(), 10001u);
    std::string deep = "/srv/p\\xFF.zip";
    for (int i = 1; i <= 50; ++i)
        deep += "//d" + std::to_string(i);
    EXPECT_EQ(found[0].object_path, deep);
    EXPECT_EQ(found[10000].object_path, "/srv/p\\xFF.zip//w9999");
    // W9999 is the sole known virus; the others are jokes and one riskware.
    EXPECT_EQ(most_severe_detection(root)->name(), "W9999");
    EXPECT_EQ(reportable_scan_error(root), zl::VR_READ_ERROR);
    const scan_counts_t counts = count_report(root);
    EXPECT_EQ(counts.objects, 1u + 50u + 10000u);
    EXPECT_EQ(counts.bytes, 5u);
    EXPECT_EQ(counts.errors, 1u);
}
