// The weekly schedule: week points against python3's datetime, the slot operations and their
// errors, the text form.
#include <network/proto/shaper/channel.hpp>
#include <network/proto/shaper/week_map.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/time/time.hpp>
#include <test_support/child_process.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using network::proto::shaper::week_map_t;

namespace {

// The text of the BUG_exception that fn raises, or "" when it raises none.
std::string error_of(const std::function<void()>& fn)
{
    // Only BUG_exception becomes text; any other exception leaves the helper and fails the test.
    // The tables below therefore use "" for "no error expected".
    try {
        fn();
    } catch (const ::exceptions_namespace::BUG_exception::shell& e) {
        return e.what();
    }
    return {};
}

std::vector<std::uint32_t> set_slots(const week_map_t& map)
{
    std::vector<std::uint32_t> slots;
    for (std::uint32_t p = 0; p < week_map_t::slots; ++p)
        if (map.test(p))
            slots.push_back(p);
    return slots;
}

} // namespace

TEST(WeekMap, PointsAndTheirErrors)
{
    // A point is day * 96 + hour * 4 + minute / 15, so day 2 at 13:30 is 192 + 52 + 2 = 246 and
    // the last one, day 6 at 23:59, is 576 + 92 + 3 = 671. With several bad fields the day is
    // reported first, and it is printed as a signed number, hence -1 for 0xFFFFFFFF.
    const struct {
        std::uint32_t day, hour, minute;
        std::uint32_t point;
        const char* error;
    } cases[] = {
        {0, 0, 0, 0, ""},
        {0, 0, 14, 0, ""},
        {0, 0, 15, 1, ""},
        {6, 23, 59, 671, ""},
        {2, 13, 30, 246, ""},
        {7, 0, 0, 0, "invalid day 7"},
        {0, 24, 0, 0, "invalid hour 24"},
        {0, 0, 60, 0, "invalid minute 60"},
        {7, 24, 60, 0, "invalid day 7"},
        {0xFFFFFFFFu, 0, 0, 0, "invalid day -1"},
    };
    for (const auto& c : cases) {
        // A raise skips the assignment, so the error rows expect the 0 set here.
        std::uint32_t point = 0;
        EXPECT_EQ(error_of([&] { point = week_map_t::point(c.day, c.hour, c.minute); }), c.error);
        EXPECT_EQ(point, c.point) << c.day << ' ' << c.hour << ' ' << c.minute;
    }

    week_map_t map;
    EXPECT_FALSE(map.test(671));
    // The limit itself is refused too: valid points are 0 to 671.
    EXPECT_EQ(error_of([&] { map.test(672); }), "point 672 greater than 672 limit");
    EXPECT_EQ(error_of([&] { map.set(1000); }), "point 1000 greater than 672 limit");
    EXPECT_EQ(error_of([&] { map.clear(672); }), "point 672 greater than 672 limit");
    // Minute 44 still belongs to the quarter that starts at 13:30, slot 246; 13:45 opens slot 247,
    // which must stay clear.
    map.set(2, 13, 44);
    EXPECT_TRUE(map.test(246));
    EXPECT_TRUE(map.test(2, 13, 30));
    EXPECT_TRUE(map.is_clear(2, 13, 45));
    map.clear(246);
    EXPECT_TRUE(map.all_clear());
}

// The shaper's week point of a local time against python3's weekday(), hour and minute, in UTC
// and in a zone three hours east.
TEST(WeekMap, PointsAgreeWithPythonDatetime)
{
    // The fixed seed gives the same moments on every run.
    std::mt19937_64 random(20261216);
    // The edges: the epoch, both sides of the start of 2000, the leap day 29 February 2000, and
    // the last second of 2099.
    std::vector<std::int64_t> seconds = {0, 946684799, 946684800, 951782400, 4102444799};
    for (int i = 0; i < 400; ++i)
        seconds.push_back(static_cast<std::int64_t>(random() % 4102444800ULL));
    for (const int east_hours : {0, 3}) {
        std::ostringstream list;
        for (const auto s : seconds)
            list << s << ' ';
        const std::string script = "import sys, datetime\n"
                                   "zone = datetime.timezone(datetime.timedelta(hours=" +
            std::to_string(east_hours) +
            "))\n"
            "for s in sys.argv[1].split():\n"
            "    t = datetime.datetime.fromtimestamp(int(s), zone)\n"
            "    print(t.weekday() * 96 + t.hour * 4 + t.minute // 15)\n";
        // All moments travel as one argument that the script splits; it prints one point per line
        // in the same order, which the loop below relies on.
        const auto result = test_support::run_program({"/usr/bin/python3", "-c", script, list.str()});
        ASSERT_EQ(result.status, 0) << result.err;
        std::istringstream expected(result.out);
        for (const auto s : seconds) {
            // No week point is -1, so output that ends too early shows up as a mismatch.
            std::int32_t python_point = -1;
            expected >> python_point;
            // The offset is negative for zones east of UTC, the opposite sign to Python's
            // timedelta. Second 0 at +3 is Thursday 03:00, point 3 * 96 + 12 = 300.
            const runtime::localtime_t local(
                runtime::timestamp_t(runtime::unix_epoch_time + s * 1000 * runtime::ticks_per_millisecond),
                -east_hours * runtime::ticks_per_hour);
            EXPECT_EQ(network::proto::shaper::week_point(local), python_point) << s << " at +" << east_hours;
        }
    }
}

TEST(WeekMap, TextForms)
{
    // Slot 672 does not exist, so {672} can stand for a full map without clashing with a real
    // expectation.
    const std::string ones(672, '1');
    const struct {
        std::string text;
        std::vector<std::uint32_t> set; // the slots set afterwards; {672} stands for all
        const char* error;
    } cases[] = {
        {"nan", {672}, ""},
        {"NaN", {672}, ""},
        {"-nAn", {672}, ""},
        {"+NAN", {672}, ""},
        {"inf", {672}, ""},
        {"+Inf", {672}, ""},
        {"-INF", {672}, ""},
        {"", {}, ""},
        {"0011", {2, 3}, ""},
        {"01x", {1}, "invalid character %78 at position 2"},
        {std::string("1\x01"), {0}, "invalid character %01 at position 1"},
        {"1 ", {0}, "invalid character %20 at position 1"},
        {"infinity", {}, "invalid character %69 at position 0"},
        {ones, {672}, ""},
        {std::string(671, '0') + "1", {671}, ""},
    };
    for (const auto& c : cases) {
        week_map_t map;
        // Slot 100 is set beforehand to show that parsing replaces the old content: it is gone
        // even after "" and after text that fails at position 0. Slots read before a bad character
        // stay, so "01x" leaves slot 1.
        map.set(100);
        EXPECT_EQ(error_of([&] { map.parse(c.text.c_str()); }), c.error) << c.text;
        if (c.set == std::vector<std::uint32_t>{672})
            EXPECT_EQ(map.to_text(), ones) << c.text;
        else
            EXPECT_EQ(set_slots(map), c.set) << c.text;
    }

    // Too long: refused before any slot changes.
    week_map_t map;
    // Slot 5 alone must survive; had any of the 673 ones been applied, other slots would be set.
    map.set(5);
    const std::string long_text(673, '1');
    EXPECT_EQ(error_of([&] { map.parse(runtime::lstr_t(long_text)); }), "map length 673 greater than 672 limit");
    EXPECT_EQ(set_slots(map), std::vector<std::uint32_t>{5});

    // A short text clears the slots it does not reach, so slot 5 goes and only slot 0 is set.
    map.parse("1");
    EXPECT_EQ(map.to_text(), "1" + std::string(671, '0'));
    map.parse("+inf");
    EXPECT_EQ(map.to_text(), ones);
}

TEST(WeekMap, WordWiseOperations)
{
    week_map_t a, b;
    // The first character is slot 0: a holds slots 0 and 1, b holds 0 and 2.
    a.parse("1100");
    b.parse("1010");
    EXPECT_EQ(set_slots(week_map_t::and_of(a, b)), std::vector<std::uint32_t>{0});
    EXPECT_EQ(set_slots(week_map_t::or_of(a, b)), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(set_slots(week_map_t::xor_of(a, b)), (std::vector<std::uint32_t>{1, 2}));
    const auto inverse = week_map_t::not_of(a);
    // 672 slots less the two set in a.
    EXPECT_EQ(set_slots(inverse).size(), 670u);
    EXPECT_TRUE(week_map_t::and_of(a, inverse).all_clear());
    week_map_t all;
    all.fill(true);
    EXPECT_EQ(week_map_t::or_of(a, inverse), all);
    EXPECT_NE(a, b);
    week_map_t c = a;
    // The operations change c in place and chain from left to right: {0, 1} xor {0, 2} is {1, 2},
    // and with a leaves {1}, or with b gives {0, 1, 2}.
    c.xor_with(b).and_with(a).or_with(b);
    EXPECT_EQ(set_slots(c), (std::vector<std::uint32_t>{0, 1, 2}));
    // One bit per slot and nothing else: 672 / 8 = 84 bytes.
    EXPECT_EQ(sizeof(week_map_t), 84u);
}
