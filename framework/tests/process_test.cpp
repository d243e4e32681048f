/*
 * Most cases run code in a child process and compare its standard output, standard error and exit
 * status here, because that code ends the process or changes state shared by a whole process: the
 * environment, the log threshold, the log sink, the terminate handler. The version parser and the
 * executable records are checked directly in the test process. The expected strings are exact, so
 * a change of wording, level or exit status in the library has to be matched here.
 */
#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/process.hpp>

#include <scan_report.pb.h>

#include <boost/filesystem/exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;

TEST(Version, Parse)
{
    // Only the first two numbers count. The tail may hold a number too large for int, as
    // 2607201746 is, because it is not converted.
    EXPECT_EQ(sx_parse_version("11.1.21.2607201746"), std::make_pair(11, 1));
    // A leading plus is accepted, and the minor part is a plain decimal integer: "03" gives 3.
    EXPECT_EQ(sx_parse_version("+2.03"), std::make_pair(2, 3));
    EXPECT_EQ(sx_parse_version("-1.-2"), std::make_pair(-1, -2));
    EXPECT_EQ(sx_parse_version("2147483647.0"), std::make_pair(2147483647, 0));
    // After the minor number only the end or another dot may follow, so "1.2x" fails while
    // "11.1.21" passes. 2147483648 is one above the largest int, and the space in "1. 2" is
    // refused, not skipped.
    for (const char* bad : {"1..2", "11", "", ".1", "1.", "a.1", "1.2x", "+.1", "2147483648.0", "1. 2"}) {
        try {
            sx_parse_version(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid version format: ") + bad);
        }
    }
    EXPECT_THROW(sx_parse_version("1..2"), std::runtime_error);
}

TEST(Version, Compatibility)
{
    const auto r = test_support::run_child([] {
        // Prints 1, 0, 0, 1: a differing third number is ignored, a differing minor or major is
        // not, and a version that cannot be parsed counts as compatible.
        std::cout << sx_check_compatibility("11.1.21", "11.1.3") << sx_check_compatibility("11.1", "11.2")
                  << sx_check_compatibility("10.1", "11.1") << sx_check_compatibility("11", "11.1") << '\n';
        sx_log_threshold = SX_LOG_INFO;
        std::cout << sx_check_compatibility("x", "1.1") << '\n';
        sx_log_threshold = SX_LOG_DEBUG;
        return 0;
    });
    EXPECT_EQ(r.out, "1001\n1\n");
    // Only the first failure is logged: the second happened above the Debug threshold.
    EXPECT_EQ(r.err,
              "Debug: Flushing log...\nDebug: Cannot check component compatibility: Invalid version format: 11\n");
}

TEST(Process, Banners)
{
    // The whole text is pinned, version and platform included, so a new version number has to be
    // entered here as well.
    EXPECT_STREQ(sx_runtime_version_banner(),
                 "Zelvor Portable Runtime Library Version 13.00.1.202607200 (HEAD, Linux/ppc64le)");
    EXPECT_STREQ(sx_network_version_banner(),
                 "Zelvor Portable Network Access Module Version 13.00.1.202607200 (HEAD, Linux/ppc64le)");
}

TEST(Process, DefaultLocale)
{
    auto r = test_support::run_child([] {
        ::setenv("LC_ALL", "", 1);
        ::setenv("LC_CTYPE", "ru_RU.UTF-8", 1);
        ::setenv("LANG", "en_US.UTF-8", 1);
        // The operands of << are evaluated from left to right, so the getenv calls see the
        // environment as sx_default_locale left it: all three variables set to "C". The returned
        // name is the one from LC_CTYPE, which wins over LANG.
        std::cout << sx_default_locale() << ' ' << ::getenv("LC_ALL") << ::getenv("LC_CTYPE") << ::getenv("LANG");
        return 0;
    });
    EXPECT_EQ(r.out, "ru_RU.UTF-8 CCC");
    r = test_support::run_child([] {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_CTYPE");
        ::unsetenv("LANG");
        // At this threshold the Debug lines stay out of standard error, which is compared whole
        // below.
        sx_log_threshold = SX_LOG_WARNING;
        // The variables were unset, so getenv gives strings here only because the call has set
        // them to "C".
        std::cout << sx_default_locale() << ' ' << ::getenv("LC_ALL") << ::getenv("LC_CTYPE") << ::getenv("LANG");
        return 0;
    });
    EXPECT_EQ(r.out, "C CCC");
    EXPECT_EQ(r.err,
              "Warning: Unable to get default locale: LC_ALL, LC_CTYPE and LANG variables are not set, "
              "assuming \"C\"\n");
}

TEST(Process, ExitLogsStatusText)
{
    struct row_t {
        // The status passed to sx_exit and the one the parent sees differ above 255, as the system
        // keeps only the low eight bits: 999 & 0xff is 231. The log line still shows 999, and
        // repeats the number where there is no text for it.
        int status;
        int exit_code;
        const char* text;
    };
    const row_t rows[] = {
        {0, 0, "Notice: Exit with status 0 (Success)\n"},
        {107, 107, "Notice: Exit with status 107 (Process terminated by signal)\n"},
        {999, 999 & 0xff, "Notice: Exit with status 999 (999)\n"},
    };
    for (const auto& row : rows) {
        const auto r = test_support::run_child([&] {
            // This call must not return. If it did, the child would end with 0 and the rows with
            // another exit code would fail.
            sx_exit(row.status);
            return 0;
        });
        EXPECT_EQ(r.status, row.exit_code);
        EXPECT_EQ(r.err, row.text);
    }
    // Held lines of Notice and above are written out first.
    const auto r = test_support::run_child([] {
        sx_log_write(SX_LOG_DEBUG, "held debug");
        sx_log_write(SX_LOG_NOTICE, "OVAgent 1.2.3.4");
        sx_exit(125);
        return 0;
    });
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "Notice: OVAgent 1.2.3.4\nNotice: Exit with status 125 (Unexpected error)\n");
}

// Runs raise in a child with the terminate handler installed. A return from raise would give
// status 0, so the nonzero statuses expected by the callers show that the handler ended the
// process.
template <class Fn> test_support::child_result_t terminate_with(Fn&& raise)
{
    return test_support::run_child([&] {
        sx_install_terminate_handler();
        raise();
        return 0;
    });
}

TEST(Process, TerminateHandler)
{
    // No exception is being handled here, so the handler has nothing to describe and falls back to
    // its general text and status 125.
    auto r = terminate_with([] { std::terminate(); });
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "Error: Unexpected exception\n");

    r = terminate_with([] {
        try {
            // A bare enum value is not a std::exception. The handler reports it like no exception
            // at all and does not use the code. Calling std::terminate inside the catch block
            // keeps the exception current, so that the handler can look at it.
            throw zl::EC_APP_TERMINATED;
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "Error: Unexpected exception\n");

    r = terminate_with([] {
        try {
            // Running out of memory has its own status and text in place of what().
            throw std::bad_alloc();
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(r.status, 21);
    EXPECT_EQ(r.err, "Error: Not enough memory\n");

    r = terminate_with([] {
        try {
            // The report is built from the parts of the error: the operation, the system text with
            // category and value (ENOENT is 2), then the quoted path.
            throw boost::filesystem::filesystem_error(
                "status", "/x", boost::system::error_code(ENOENT, boost::system::system_category()));
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "Error: status: No such file or directory [system:2]: \"/x\"\n");

    r = terminate_with([] {
        try {
            // Any text from what() is passed on, but a type without a mapping of its own keeps the
            // general status 125.
            throw std::logic_error("broken");
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "Error: broken\n");

    // Held messages reach standard error before the report; nothing runs after it.
    r = terminate_with([] {
        // The expected output lacks this text, so the test fails if the handler leaves by a route
        // that runs the exit handlers.
        std::atexit([] { std::fputs("at-exit ran\n", stderr); });
        sx_log_write(SX_LOG_NOTICE, "held");
        try {
            // This exception carries its own code, and the status follows it: 102, not 125.
            throw sx_proto_exception_t(zl::EC_BAD_CONFIG, "bad settings");
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(r.status, 102);
    EXPECT_EQ(r.err, "Notice: held\nError: bad settings\n");
}

TEST(Process, ProtobufLogHandler)
{
    const auto r = test_support::run_child([] {
        // The direct calls below pin the level mapping and the filter; the failed parse at the end
        // reaches the handler only through this installation.
        sx_install_protobuf_log_handler();
        sx_log_set_sink(std::make_shared<test_support::printed_log_t>());
        using namespace google::protobuf;
        sx_protobuf_log_handler(LOGLEVEL_INFO, "f", 1, "info text");
        // A warning with this beginning is dropped, while the next one comes out at level 3.
        sx_protobuf_log_handler(LOGLEVEL_WARNING, "f", 1, "Reading dangerously large protocol message. Really");
        sx_protobuf_log_handler(LOGLEVEL_WARNING, "f", 1, "other warning");
        sx_protobuf_log_handler(LOGLEVEL_ERROR, "f", 1, "error text");
        // The warning below is now dropped, but the parse failure is an Error and still passes.
        sx_log_threshold = SX_LOG_ERROR;
        sx_protobuf_log_handler(LOGLEVEL_WARNING, "f", 1, "below threshold");
        // A real diagnostic of the library: a message missing a required field.
        zl::Error incomplete;
        if (incomplete.ParseFromString(std::string()))
            return 2;
        return 0;
    });
    EXPECT_EQ(r.out,
              "1|info text\n3|other warning\n4|error text\n4|Can't parse message of type "
              "\"zl.Error\" because it is missing required fields: code\n");
}

// What the library says about a peer's message of many items lacking a required field names
// every item: it reaches the log as one excerpt, and a flood of them is counted under its own
// source, so that the other lines at Error still come.
TEST(Process, ProtobufLinesAreExcerptsWithASourceOfTheirOwn)
{
    const auto r = test_support::run_child([] {
        sx_install_protobuf_log_handler();
        sx_log_set_sink(std::make_shared<test_support::printed_log_t>());
        runtime::logging::volume_budget_t::limits_t limits;
        // Three lines are allowed for a source, so of ten failed parses three are printed and 10 -
        // 3 = 7 are counted as left out.
        limits.per_source[1] = {3, 1 << 20};
        sx_log_set_budget(limits);
        zl::ScanReport many;
        many.set_object("/x");
        for (int i = 0; i < 10000; ++i)
            many.add_virus();
        // The partial form skips the check for required fields, which the added items lack.
        const std::string wire = many.SerializePartialAsString();
        for (int i = 0; i < 10; ++i) {
            zl::ScanReport parsed;
            if (parsed.ParseFromString(wire))
                return 2;
        }
        // Written after the protobuf lines have used up their share, so it appears only if the
        // budget is kept separately for each source.
        sx_log_write(SX_LOG_ERROR, "own error");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line))
        seen.push_back(line);
    // The checks below index seen, so a wrong count has to stop the test here.
    ASSERT_EQ(seen.size(), 4u) << r.out;
    for (int i = 0; i < 3; ++i) {
        // The extra 64 leaves room for the "4|" prefix and the closing note that ends in "
        // bytes)".
        EXPECT_LE(seen[i].size(), protobuf_log_limit + 64);
        EXPECT_THAT(seen[i],
                    ::testing::StartsWith("4|Can't parse message of type \"zl.ScanReport\" because it is "
                                          "missing required fields: virus[0].type, virus[0].name, "));
        EXPECT_THAT(seen[i], ::testing::EndsWith(" bytes)"));
    }
    EXPECT_EQ(seen[3], "4|own error");
    // The summary of the dropped lines goes to standard error, not through the sink that prints to
    // standard output.
    EXPECT_THAT(r.err, HasSubstr("Log budget: 7 lines at Error ("));
    EXPECT_THAT(r.err, HasSubstr(" left out: protobuf"));
}

TEST(ExeInfo, RecordOfAFile)
{
    test_support::temp_dir_t dir("exe-info");
    const std::string path = dir.file("prog");
    std::ofstream(path) << "abc";
    // The change of owner has to come before the record is taken, since it also moves the ctime
    // that install_time is compared with.
    if (::chown(path.c_str(), 54321, 0) != 0) { // only root may give the file away
        ASSERT_NE(::geteuid(), 0u);
    }
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
    // The record describes the file behind the link: the size 3 is that of "abc", not the length
    // of the link's target path.
    const auto info = sx_exe_info("1.2.3", dir.path() + "/./link");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(info.version(), "1.2.3");
    EXPECT_EQ(info.exe_size(), 3u);
    EXPECT_EQ(info.install_time(), static_cast<std::uint64_t>(st.st_ctime));
    EXPECT_EQ(info.modification_time(), static_cast<std::uint64_t>(st.st_mtime));
    // The digest is kept as 16 raw bytes, not as hex text, hence the explicit length.
    EXPECT_EQ(info.exe_md5(), std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
    // The owner is known only if the chown above succeeded, which the test requires of root.
    if (::geteuid() == 0) {
        EXPECT_EQ(info.exe_owner(), "54321");
    }

    try {
        sx_exe_info("1", dir.path());
        FAIL() << "directory accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
    }
    EXPECT_THROW(sx_exe_info("1", dir.file("missing")), boost::filesystem::filesystem_error);
    try {
        // With no arguments argv is null, so the count has to be checked before argv is read.
        sx_app_exe_info("1", 0, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown exe path");
    }
    // The program the first argument names, not the one that runs.
    std::string named = dir.path() + "/./link";
    // argv takes pointers to writable characters, so the names live in a std::string and an array,
    // not in literals.
    char* argv[] = {named.data(), nullptr};
    EXPECT_EQ(sx_app_exe_info("1", 1, argv).exe_md5(), info.exe_md5());
    char name[] = "no-such-program";
    argv[0] = name;
    EXPECT_THROW(sx_app_exe_info("1", 1, argv), boost::filesystem::filesystem_error);
}

TEST(ExeInfo, Json)
{
    zl::AppExeInfo info;
    std::ostringstream empty;
    sx_print_json(empty, info);
    EXPECT_EQ(empty.str(), "{}");
    info.set_version("1.2");
    info.set_install_time(5);
    // Bytes fields come out in base64, so 01 02 03 becomes "AQID", and exe_owner is encoded the
    // same way. The 64-bit install_time is printed as a quoted string, and unset fields are left
    // out.
    info.set_exe_md5(std::string("\x01\x02\x03", 3));
    info.set_exe_owner("root");
    std::ostringstream out;
    sx_print_json(out, info);
    EXPECT_EQ(out.str(), R"({"version":"1.2","installTime":"5","exeMd5":"AQID","exeOwner":"cm9vdA=="})");
}

} // namespace
