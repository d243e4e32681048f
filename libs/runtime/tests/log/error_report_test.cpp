// Error reports: message lines, cause chains and call stacks in the log.
#include "runtime/log/error_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "runtime/log/log_target.hpp"
#include "runtime/log/logging_core.hpp"

namespace {

namespace lg = runtime::logging;
namespace E = exceptions_namespace;

// Keeps each record as a formatted string in memory, so a test can compare the report after the
// logging calls return. The mutex guards the writing side; the tests read the vector directly once
// their own calls are done.
class capture_t : public lg::logger {
public:
    capture_t() : logger("ALL", false) {}
    void message(param& record) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The line formatted this way starts with the three-letter tag and has no time in front,
        // which both the header pattern in texts() and the check for "ERR" rely on.
        lines.push_back(record.format_line(false, true));
    }
    std::string name() override { return "capture://"; }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The lines without the header up to the subsystem.
std::vector<std::string> texts(const std::vector<std::string>& lines)
{
    // Turns "ERR [00001 00002] noname [Runtime] text" into "text"; a third, two-digit number
    // inside the first brackets is optional. A line that does not match is kept whole, so a
    // changed header shows up as a failed comparison.
    static const std::regex header(R"(^\w{3} \[\d{5} \d{5}( \d{2})?\] noname +\[[^\]]+\] )");
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(std::regex_replace(l, header, ""));
    return out;
}

// Targets, repeat suppression and the stack switch belong to the whole process. Each test
// therefore starts with the capture as its one target, and TearDown() puts back the saved switch,
// suppression and a target on descriptor 2 for the tests that follow.
class ErrorReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        lg::startup();
        lg::remove_all_targets();
        lg::set_repeat_suppression(false);
        capture = std::make_shared<capture_t>();
        lg::add_logger(capture);
        saved = exceptions::impl::stack_trace;
        // The expected lists are exact, and lines of a call stack would add to them. The old value
        // is saved first, so a switch that was on before the test comes back.
        exceptions::impl::stack_trace = false;
    }
    void TearDown() override
    {
        exceptions::impl::stack_trace = saved;
        lg::remove_all_targets();
        lg::set_repeat_suppression(true);
        lg::add_fd_logger(nullptr, 2, true, true);
    }
    std::shared_ptr<capture_t> capture;
    bool saved = false;
};

void open_config()
{
    // The innermost reason is plain text, not an exception, so this link of the chain has no cause
    // object.
    E::raise_noent_exception("unable to open file \"%s\" because of %s", "/etc/x.conf", "no such file");
}

void read_config()
{
    try {
        open_config();
    } catch (const exceptions::impl::exception::shell& e) {
        // The caught shell is passed twice for two purposes: as an object it links the chain, and
        // through what() its text becomes the tail of the new message.
        E::raise_io_error_exception_because(e, "unable to read configuration because of %s", e.what());
    }
}

void start_service()
{
    try {
        read_config();
    } catch (const exceptions::impl::exception::shell& e) {
        E::raise_parse_exception_because(e, "unable to start service because of %s", e.what());
    }
}

TEST_F(ErrorReports, ThreeDeepCauseChain)
{
    try {
        start_service();
    } catch (const exceptions::impl::exception::shell& e) {
        // The last argument is the address of the error itself, not a string; the report works out
        // the text for the final %s from it.
        exceptions::log_error(0, lg::subsystems::runtime, "Service %s failed because of %s", "agent", &e);
    }
    // The message is cut after each "because of", which gives five lines, the later four marked
    // with a backslash. Then comes one line for each of the three exceptions, outermost first,
    // with one more space of indent per level. "no such file" was only text, so it gets no class
    // line.
    const std::vector<std::string> expected = {
        "Service agent failed because of ",
        "\\ unable to start service because of ",
        "\\ unable to read configuration because of ",
        "\\ unable to open file \"/etc/x.conf\" because of ",
        "\\ no such file",
        "exceptions_namespace::parse_exception: unable to start service because of unable to read configuration "
        "because of unable to open file \"/etc/x.conf\" because of no such file",
        " exceptions_namespace::io_error_exception: unable to read configuration because of unable to open file "
        "\"/etc/x.conf\" because of no such file",
        "  exceptions_namespace::noent_exception: unable to open file \"/etc/x.conf\" because of no such file",
    };
    EXPECT_EQ(texts(capture->lines), expected);
    EXPECT_EQ(capture->lines[0].substr(0, 3), "ERR");
}

TEST_F(ErrorReports, MessageWithoutBecauseIsOneLine)
{
    // A plain standard exception adds no class line, and the text has no "because of" to cut at,
    // so one line is left. Compare StackSwitch, where a shell adds a line with its class.
    std::runtime_error plain("plain failure");
    exceptions::impl::log_exception(0, lg::subsystems::filesys, "Unable to go on: %s", &plain);
    EXPECT_EQ(texts(capture->lines), (std::vector<std::string>{"Unable to go on: plain failure"}));
}

TEST_F(ErrorReports, StandardAndUnknownErrors)
{
    std::bad_alloc memory;
    exceptions::impl::log_exception(0, lg::subsystems::runtime, "Out: %s", &memory);
    // This class derives from std::bad_alloc, yet the report has to tell them apart: the derived
    // one is named inside the parentheses, the base is not.
    std::bad_array_new_length length;
    exceptions::impl::log_exception(0, lg::subsystems::runtime, "Out: %s", &length);
    std::bad_weak_ptr weak;
    exceptions::impl::log_exception(0, lg::subsystems::runtime, "Weak: %s", &weak);
    // A null error is allowed and reads as "general error". This message has a "because of" and
    // takes two lines, so the five calls here give six lines.
    exceptions::log_error(0, lg::subsystems::runtime, "Thing %s failed because of %s", "x", nullptr);
    exceptions::log_error_code(0, lg::subsystems::runtime, "Code %ld: %s", 42, nullptr);
    const auto lines = texts(capture->lines);
    ASSERT_EQ(lines.size(), 6u);
    // The memory figures differ from run to run, so only their form is matched.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Out: no enough memory \(\d+KB VM and \d+KB RSS used\))")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(Out: no enough memory \(std::bad_array_new_length, \d+KB VM and \d+KB RSS used\))")))
        << lines[1];
    EXPECT_EQ(lines[2], "Weak: bad weak pointer (used in constructor?)");
    EXPECT_EQ(lines[3], "Thing x failed because of ");
    EXPECT_EQ(lines[4], "\\ general error");
    EXPECT_EQ(lines[5], "Code 42: general error");
}

TEST_F(ErrorReports, FallbackTexts)
{
    // With no format, argument or error, a fixed text is written, so the call still leaves a line.
    // An error alone is quoted in a general sentence, and an argument alone becomes the whole
    // message.
    pretty_print_exception(nullptr, 0, 0, lg::make_key(lg::subsystems::runtime, 2), nullptr, nullptr, nullptr);
    std::runtime_error error("what text");
    pretty_print_exception(nullptr, 0, 9, lg::make_key(lg::subsystems::runtime, 2), nullptr, nullptr, &error);
    pretty_print_exception(nullptr, 0, 0, lg::make_key(lg::subsystems::runtime, 2), nullptr, "argument only", nullptr);
    ASSERT_EQ(capture->lines.size(), 3u);
    EXPECT_EQ(texts(capture->lines)[0], "BUG! pretty_print_exception() without any message");
    // Searched in the raw line because texts() would strip "[Runtime/9] " with the header; the 9
    // is the third argument of the call.
    EXPECT_NE(capture->lines[1].find("[Runtime/9] General error \"what text\" detected"), std::string::npos);
    EXPECT_EQ(texts(capture->lines)[2], "argument only");
}

TEST_F(ErrorReports, NothingWhenTheErrorLevelIsOff)
{
    // The level is lowered on one subsystem and the error is logged under another; nothing may be
    // written in this case either.
    lg::set_level(lg::subsystems::runtime, lg::levels::crit);
    std::runtime_error error("x");
    exceptions::log_error(0, lg::subsystems::filesys, "%s %s", "a", &error);
    EXPECT_TRUE(capture->lines.empty());
}

TEST_F(ErrorReports, StackSwitch)
{
    // Off: a raised error has no stack and no stack lines are written.
    try {
        E::raise_api_exception("no stack");
    } catch (const exceptions::impl::exception::shell& e) {
        // With the switch off the stack is an empty object, not a null pointer, so depth() can be
        // called without a check.
        EXPECT_EQ(e.held()->callstack()->depth(), 0u);
        exceptions::impl::log_exception(0, lg::subsystems::runtime, "%s", &e);
    }
    EXPECT_EQ(texts(capture->lines),
              (std::vector<std::string>{"no stack", "exceptions_namespace::api_exception: no stack"}));
    // On, but empty: one line says so.
    capture->lines.clear();
    exceptions::impl::stack_trace = true;
    exceptions::impl::callstack_t empty;
    exceptions::impl::print_callstack(empty, 0, lg::make_key(lg::subsystems::runtime, 2), 0);
    EXPECT_EQ(texts(capture->lines),
              (std::vector<std::string>{"Last message cought with no hardware stack information"}));
}

TEST(ErrorReportPieces, PrefixesOffsetsAndAddresses)
{
    // The number is the width of the indent including the two characters of the mark, so 2 adds no
    // spaces and 4 adds two. The first flag picks "at" or "by"; without the second flag a bar and
    // blanks of the same length keep the columns aligned.
    EXPECT_EQ(exceptions::impl::stack_line_prefix(2, true, true), "\\ at ");
    EXPECT_EQ(exceptions::impl::stack_line_prefix(2, false, true), "\\ by ");
    EXPECT_EQ(exceptions::impl::stack_line_prefix(2, false, false), "|    ");
    EXPECT_EQ(exceptions::impl::stack_line_prefix(4, true, true), "  \\ at ");
    // The offset is the first address minus the second, 0x1234 - 0x1200 = 0x34; a zero offset
    // gives no text at all.
    EXPECT_EQ(exceptions::impl::offset_text(0x1234, 0x1200), "+0x34");
    EXPECT_EQ(exceptions::impl::offset_text(5, 5), "");
    // Addresses are padded to 16 upper-case hexadecimal digits, so they line up whatever their
    // value.
    EXPECT_EQ(runtime::address_to_string(reinterpret_cast<const void*>(0xABCDEF)), "0x0000000000ABCDEF");
    std::string text = "at ";
    exceptions::impl::append_address(text, 255);
    EXPECT_EQ(text, "at 0x00000000000000FF");
}

} // namespace
