/*
 * Checks the agent's helper functions against independent sources where there are any: Python's
 * uuid module for identifiers, the system's account databases for names and the date command for
 * timestamps. The text helpers and the code mappings are compared with tables of expected values
 * instead. The tests share no fixture and can run in any order, but they need a shell with python3
 * and date, and the text test changes the locale of the whole process.
 */
#include <ov/utils/utils.hpp>

#include <runtime/time/time.hpp>
#include <test_support/child_process.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace {

using test_support::run_shell;

// The output without its trailing line feed.
std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(AgentUtils, UuidIsRandomVersion4)
{
    const std::string a = ov::utils::make_uuid();
    const std::string b = ov::utils::make_uuid();
    EXPECT_NE(a, b);
    // The fixed 4 is the version digit, and [89ab] holds the variant, whose top two bits are 10.
    // regex_match must cover the whole string, so extra characters fail too.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;

    // Python's own parser agrees on the version and the variant.
    int status = -1;
    // The identifier goes into the command unquoted, which works because it holds just hex digits
    // and hyphens.
    const std::string parsed = run_shell("python3 -c 'import uuid,sys; u=uuid.UUID(sys.argv[1]); "
                                         "print(u.version, u.variant == uuid.RFC_4122, str(u) == sys.argv[1])' " +
                                             a,
                                         &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(trimmed(parsed), "4 True True");
}

TEST(AgentUtils, UserAndGroupNames)
{
    EXPECT_EQ(ov::utils::user_name(0), "root");
    EXPECT_EQ(ov::utils::group_name(0), "root");
    // An id without a database entry is written as "#" and the number.
    for (std::uint32_t id : {4321u, 4294967294u}) {
        // The machine may have an account with this id, in which case the fallback cannot be
        // tested. The larger id also shows that the number is printed unsigned: as a signed value
        // it would read -2.
        if (!::getpwuid(id)) {
            EXPECT_EQ(ov::utils::user_name(id), "#" + std::to_string(id));
        }
        if (!::getgrgid(id)) {
            EXPECT_EQ(ov::utils::group_name(id), "#" + std::to_string(id));
        }
    }
}

TEST(AgentUtils, Utf8AndQuoting)
{
    // Under the C locale non-ASCII bytes cannot be converted without loss: only the bytes that
    // are no part of valid UTF-8 are escaped.
    std::setlocale(LC_ALL, "C");
    struct case_t {
        // An empty quoted field means that the quoting checks are skipped for the row, as for the
        // two inputs that are not valid UTF-8.
        std::string in, valid, quoted;
    };
    // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence that is cut off here;
    // each becomes four plain characters such as \xFF. The complete pair C3 A9 passes unchanged.
    // Empty text is quoted as %Z, so it still takes up a visible place.
    const std::vector<case_t> cases = {
        {"", "", "%Z"},
        {"a b%c", "a b%c", "a%Sb%Pc"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf%C3%A9"},
        {"bad\xFF", "bad\\xFF", ""},
        {"cut\xC3", "cut\\xC3", ""},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(ov::utils::to_valid_utf8(c.in), c.valid) << c.in;
        std::string in_place = c.in;
        ov::utils::make_valid_utf8(in_place);
        EXPECT_EQ(in_place, c.valid) << c.in;
        if (!c.quoted.empty()) {
            EXPECT_EQ(ov::utils::quoted_utf8(c.in), c.quoted) << c.in;
            EXPECT_EQ(ov::utils::unquote(runtime::lstr_t(c.quoted)), c.in) << c.quoted;
        }
    }
    // An unknown escape is an error and is not passed through as text.
    EXPECT_ANY_THROW(ov::utils::unquote(runtime::lstr_t("%Q")));
}

TEST(AgentUtils, ComponentKinds)
{
    struct case_t {
        std::uint32_t app;
        unsigned kind;
    };
    // The rows cover both sides of the borders, such as 46 and 47 or 199 and 201, and numbers in
    // the range with and without a case of their own: 99 gives 8, 100 gives 4.
    const std::vector<case_t> cases = {
        {400, 1}, {200, 4}, {300, 4}, {50, 8},  {52, 8},  {60, 8},  {99, 8},          {102, 8}, {103, 8},
        {104, 8}, {47, 4},  {48, 4},  {53, 4},  {100, 4}, {199, 4}, {0, 8},           {3, 8},   {46, 8},
        {201, 8}, {299, 8}, {301, 8}, {399, 8}, {401, 8}, {500, 8}, {4294967295u, 8},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(ov::utils::app_component_kind(c.app), c.kind) << c.app;
}

TEST(AgentUtils, ScanErrorFlags)
{
    struct case_t {
        // Kept as a plain number so that codes without a case, such as 1, 35 and 100, can be cast
        // and shown to reach the default.
        int error;
        std::uint32_t flags;
    };
    const std::vector<case_t> cases = {
        {1, 0xFFFFFFFF},  {2, 0x800020},    {3, 0xFFFFFFFF},   {6, 0x20},        {7, 0x20},        {8, 0x40},
        {9, 0x20},        {10, 0x40},       {20, 0x80},        {21, 0x100},      {22, 0x3000},     {23, 0x5000},
        {24, 0x11000},    {25, 0x21000},    {26, 0x10},        {30, 0x20000000}, {31, 0x20001000}, {32, 0x20000000},
        {33, 0x20000000}, {34, 0x2000000},  {35, 0xFFFFFFFF},  {36, 0x4001000},  {37, 0x2000000},  {40, 0x40000000},
        {41, 0x80000000}, {42, 0x80000000}, {43, 0x10000000},  {44, 0x80000000}, {46, 0xFFFFFFFF}, {47, 0x400000},
        {48, 0x20001000}, {50, 0xFFFFFFFF}, {100, 0xFFFFFFFF},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(ov::utils::scan_error_to_flags(static_cast<zl::ScanError>(c.error)), c.flags) << c.error;
}

TEST(AgentUtils, TimestampAgreesWithDate)
{
    // Among the values are the leap day 29 February 2000 (951782400), the last second of 2099
    // (4102444799) and a day before the epoch.
    for (std::int64_t seconds : {0ll, 1ll, 59ll, 951782400ll, 1700000000ll, 4102444799ll, -86400ll}) {
        int status = -1;
        // Without -u, date would use the local time zone and differ from the UTC result on many
        // machines.
        const std::string date = run_shell("date -u -d @" + std::to_string(seconds) + " +%Y%m%d%H%M%S", &status);
        ASSERT_EQ(status, 0);
        // The input has whole seconds, so the three millisecond digits that date does not print
        // are zeros.
        EXPECT_EQ(ov::utils::timestamp_from_time_t(seconds), trimmed(date) + "000") << seconds;
    }
    EXPECT_EQ(ov::utils::timestamp_from_time_t(0), "19700101000000000");
    // Beyond the scale: its last instant; before its start: its first.
    const std::string last = runtime::compact_time_string(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ov::utils::timestamp_from_time_t(std::numeric_limits<std::int64_t>::max()), last);
    // This is 92233720368 seconds, far below the integer's limit yet already past the end of the
    // scale.
    EXPECT_EQ(ov::utils::timestamp_from_time_t(std::numeric_limits<std::int64_t>::max() / 100000000), last);
    const std::string first = runtime::compact_time_string(0);
    // One second before the start of year 1.
    EXPECT_EQ(ov::utils::timestamp_from_time_t(-62135596801ll), first);
    // The extreme value shows that conversion is clamped and does not overflow into a
    // valid-looking date.
    EXPECT_EQ(ov::utils::timestamp_from_time_t(std::numeric_limits<std::int64_t>::min()), first);
}

} // namespace
