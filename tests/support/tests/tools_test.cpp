// The rule for a program a test needs: skipped where it is missing, failed there under CI=true,
// run where it is found. This program runs one of its own tests again as a child, with PATH
// naming an empty folder where the program is to be missing.
#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The test that needs sh, run only as a child of NeedsTool.SkipsOutsideCiAndFailsUnderIt.
TEST(NeedsToolChild, NeedsSh)
{
    if (std::getenv("TOOLS_TEST_CHILD") == nullptr)
        GTEST_SKIP() << "runs only as a child of NeedsTool.SkipsOutsideCiAndFailsUnderIt";
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"sh"}), "sh is not installed");
    std::printf("went on with sh\n");
}

TEST(NeedsTool, SkipsOutsideCiAndFailsUnderIt)
{
    const test_support::temp_dir_t empty{"tools-test-path"};
    struct case_t {
        bool found;     // PATH as the test has it, else the empty folder
        const char* ci; // nullptr: CI unset
        int status;
        const char* verdict;
        bool went_on;
    };
    const case_t cases[] = {
        {false, nullptr, 0, "[  SKIPPED ] NeedsToolChild.NeedsSh", false},
        {false, "false", 0, "[  SKIPPED ] NeedsToolChild.NeedsSh", false},
        {false, "true", 1, "[  FAILED  ] NeedsToolChild.NeedsSh", false},
        {true, "true", 0, "[       OK ] NeedsToolChild.NeedsSh", true},
    };
    for (const case_t& c : cases) {
        std::string command = "env -u CI TOOLS_TEST_CHILD=1";
        if (c.ci != nullptr)
            command += std::string(" CI=") + c.ci;
        if (!c.found)
            command += " PATH=" + empty.path();
        command += " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=NeedsToolChild.NeedsSh 2>&1";
        const test_support::command_result_t run = test_support::run_command(command);
        // What a failure here shows of the child: ctest would take its verdict line "[  SKIPPED ]"
        // for this test's own.
        std::string which = std::string(c.found ? "found" : "missing") + ", CI=" + (c.ci ? c.ci : "(unset)") + "\n";
        for (char ch : run.out)
            which += ch == '[' ? '<' : ch == ']' ? '>' : ch;
        EXPECT_EQ(run.status, c.status) << which;
        EXPECT_NE(run.out.find(c.verdict), std::string::npos) << which;
        EXPECT_EQ(run.out.find("went on with sh") != std::string::npos, c.went_on) << which;
        // What the child says of the missing program, with the note under CI=true.
        const std::string said = c.found ? ""
            : c.status == 0
            ? "sh is not installed\n"
            : "sh is not installed (CI=true: CI installs every program a test runs and runs the tests as root)\n";
        EXPECT_NE(run.out.find(said), std::string::npos) << which;
    }
}

} // namespace
