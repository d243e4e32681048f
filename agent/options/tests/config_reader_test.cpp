// The configuration reader, the configuration builder and the section-name lookups.

#include <ov/options/config_reader.hpp>

#include <test_support/captured_log.hpp>

#include <framework/log.hpp>
#include <runtime/log/exceptions.hpp>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace {

using network::proto::cfg::config_t;
using network::proto::cfg::node_t;
using ov::conf::config_builder_t;
using ov::conf::config_reader_t;

using attrs_t = std::map<std::string, std::vector<std::string>>;

// A tree whose first master section holds the attributes; a second master follows it.
config_t make_config(const attrs_t& attributes)
{
    // A reader should see the section named first and nothing else: Other sits under the second
    // master and Child in a section that first lists as its child, so merging masters or walking
    // children would show up.
    config_t config;
    config.masters = {"first", "second"};
    config.slaves["first"].attributes = attributes;
    config.slaves["second"].attributes = {{"Other", {"x"}}};
    config.slaves["child"].attributes = {{"Child", {"y"}}};
    config.slaves["first"].children = {"child"};
    return config;
}

// Every getter misses the key and leaves its out argument alone.
void expect_all_getters_miss(const config_reader_t& reader, const std::string& key)
{
    // The starting values make a write on a miss visible: a getter that stored false, 0 or an
    // empty string would fail the checks at the end.
    std::string text = "keep";
    bool flag = true;
    std::uint64_t number = 42;
    std::list<std::string> list = {"keep"};
    EXPECT_FALSE(reader.has(key));
    EXPECT_FALSE(reader.get_string(key, text));
    EXPECT_FALSE(reader.get_bool(key, flag));
    EXPECT_FALSE(reader.get_unquoted(key, text));
    EXPECT_FALSE(reader.get_unquoted_list(key, list));
    EXPECT_FALSE(reader.get_list(key, list));
    EXPECT_FALSE(reader.get_uint64(key, number));
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(flag);
    EXPECT_EQ(number, 42u);
    EXPECT_EQ(list, std::list<std::string>{"keep"});
}

TEST(ConfigReader, TreeWithoutMastersReadsNothing)
{
    config_t config;
    config.slaves["lonely"].attributes = {{"Key", {"1"}}};
    const config_reader_t reader(config);
    EXPECT_TRUE(reader.empty());
    EXPECT_TRUE(reader.attributes().empty());
    expect_all_getters_miss(reader, "Key");

    // A copy keeps reading its own empty section.
    const config_reader_t copy(reader);
    EXPECT_TRUE(copy.empty());
}

TEST(ConfigReader, MasterNameWithoutSectionReadsNothing)
{
    config_t config;
    // A master is named but slaves has no entry for it. Construction must not raise, and the
    // reader must not fall back to the section called other.
    config.masters = {"missing"};
    config.slaves["other"].attributes = {{"Key", {"1"}}};
    const config_reader_t reader(config);
    EXPECT_TRUE(reader.empty());
    EXPECT_FALSE(reader.has("Key"));
}

TEST(ConfigReader, ReadsOnlyTheFirstMasterChosenOnce)
{
    config_t config = make_config({{"Key", {"a", "b"}}});
    const config_reader_t reader(config);
    EXPECT_FALSE(reader.empty());
    EXPECT_TRUE(reader.has("Key"));
    EXPECT_FALSE(reader.has("Other"));
    EXPECT_FALSE(reader.has("Child"));
    EXPECT_FALSE(reader.has("key")); // keys are exact

    // Now second is the first master, yet the answers stay those of first: the section is picked
    // when the reader is built, not at each call.
    config.masters.insert(config.masters.begin(), "second");
    EXPECT_TRUE(reader.has("Key"));
    EXPECT_FALSE(reader.has("Other"));

    // Asserted rather than expected, since the next line dereferences begin() and needs an
    // element.
    ASSERT_EQ(reader.attributes().size(), 1u);
    EXPECT_EQ(reader.attributes().begin()->first, "Key");
}

TEST(ConfigReader, KeyWithoutValuesCountsAsAbsent)
{
    const config_t config = make_config({{"Empty", {}}});
    const config_reader_t reader(config);
    // The section holds a key and so is not empty; has() and the getters go by whether the key has
    // a value, which makes Empty behave just like Missing.
    EXPECT_FALSE(reader.empty());
    expect_all_getters_miss(reader, "Empty");
    expect_all_getters_miss(reader, "Missing");
}

TEST(ConfigReader, StringAndListAsStored)
{
    // get_string takes the first of the two Server values and get_list takes both, and neither
    // turns %S into a space. Blank has one value, an empty string, which counts as present, unlike
    // a key with no values.
    const config_t config = make_config({{"Server", {"a%Sb", "c"}}, {"Blank", {""}}});
    const config_reader_t reader(config);
    std::string text;
    EXPECT_TRUE(reader.get_string("Server", text));
    EXPECT_EQ(text, "a%Sb");
    EXPECT_TRUE(reader.get_string("Blank", text));
    EXPECT_EQ(text, "");

    // Three old entries against two stored values: get_list replaces the list, where
    // get_unquoted_list adds to it.
    std::list<std::string> list = {"old1", "old2", "old3"};
    EXPECT_TRUE(reader.get_list("Server", list));
    EXPECT_EQ(list, (std::list<std::string>{"a%Sb", "c"}));
}

TEST(ConfigReader, BoolIsTrueOnlyForOne)
{
    struct row_t {
        std::vector<std::string> values;
        bool expected;
    };
    // The first value decides, so 1 followed by 0 is true and 0 followed by 1 is false. The match
    // is exact: a leading space gives false.
    const std::vector<row_t> rows = {
        {{"1"}, true},    {{"1", "0"}, true}, {{"0", "1"}, false}, {{"true"}, false},
        {{"Yes"}, false}, {{"2"}, false},     {{""}, false},       {{" 1"}, false},
    };
    for (const row_t& row : rows) {
        const config_t config = make_config({{"Flag", row.values}});
        const config_reader_t reader(config);
        // Starting from the opposite value proves that the getter writes false as well as true.
        // Its return value tells that the key was found, not what the flag is.
        bool flag = !row.expected;
        EXPECT_TRUE(reader.get_bool("Flag", flag)) << row.values.front();
        EXPECT_EQ(flag, row.expected) << row.values.front();
    }
}

TEST(ConfigReader, UnquotedValues)
{
    // %S gives a space, %P a percent sign, %L a carriage return with a line feed and %Z nothing,
    // so a%Sb%P%L becomes a, space, b, percent, CR, LF.
    const config_t config = make_config({{"One", {"a%Sb%P%L"}}, {"Empty", {"%Z"}}, {"Two", {"a%Sb", "%Z"}}});
    const config_reader_t reader(config);
    std::string text;
    EXPECT_TRUE(reader.get_unquoted("One", text));
    EXPECT_EQ(text, "a b%\r\n");
    text = "x";
    EXPECT_TRUE(reader.get_unquoted("Empty", text));
    EXPECT_EQ(text, "");

    // The old entry stays in front and the decoded values follow in stored order; %Z adds an empty
    // element and is not skipped.
    std::list<std::string> list = {"kept"};
    EXPECT_TRUE(reader.get_unquoted_list("Two", list));
    EXPECT_EQ(list, (std::list<std::string>{"kept", "a b", ""}));
}

TEST(ConfigReader, BadQuotingRaisesAndKeepsEarlierValues)
{
    for (const std::string bad : {"ab%", "ab%4", "%zz"}) {
        // The bad value stands between two good ones. x%Sy is decoded and appended before the
        // exception and z is not reached, so a caller that catches it holds a partly filled list.
        const config_t config = make_config({{"List", {"x%Sy", bad, "z"}}, {"One", {bad}}});
        const config_reader_t reader(config);
        std::list<std::string> list;
        EXPECT_THROW(reader.get_unquoted_list("List", list), exceptions_namespace::quoted_format_exception::shell)
            << bad;
        EXPECT_EQ(list, std::list<std::string>{"x y"}) << bad;
        std::string text = "keep";
        EXPECT_THROW(reader.get_unquoted("One", text), exceptions_namespace::quoted_format_exception::shell) << bad;
    }
}

TEST(ConfigReader, Uint64Numbers)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct row_t {
        std::string text;
        std::optional<std::uint64_t> expected; // none: raises bad_lexical_cast
    };
    // An optional sign and decimal digits are accepted, leading zeros included.
    // 18446744073709551615 is 2^64 - 1 and fits; one more raises instead of wrapping to 0.
    const std::vector<row_t> rows = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", max},
        {"+18446744073709551615", max},
        {"-0", 0},
        {"-000", 0},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1a", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"-x", std::nullopt},
    };
    for (const row_t& row : rows) {
        // The second value is a valid number, so a getter that skipped a bad first value and went
        // on to 5 would be caught.
        const config_t config = make_config({{"Number", {row.text, "5"}}});
        const config_reader_t reader(config);
        std::uint64_t number = 12345;
        if (row.expected) {
            EXPECT_TRUE(reader.get_uint64("Number", number)) << row.text;
            EXPECT_EQ(number, *row.expected) << row.text;
        } else {
            EXPECT_THROW(reader.get_uint64("Number", number), boost::bad_lexical_cast) << '"' << row.text << '"';
            EXPECT_EQ(number, 12345u) << row.text;
        }
    }
}

TEST(ConfigReader, NegativeUint64IsTheTwosComplementWithoutALogLine)
{
    // "-1" is how a server says "never": the largest value, and the section is read on.
    auto log = test_support::capture_log();
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each expected value is 2^64 minus the number after the sign: for -7 that is
    // 18446744073709551609, or max - 6. 2^63 is its own complement, so the last row gives back its
    // own digits.
    const std::vector<std::pair<std::string, std::uint64_t>> rows = {
        {"-1", max},
        {"-7", max - 6},
        {"-01", max},
        {"-18446744073709551615", 1},
        {"-9223372036854775808", 9223372036854775808ull},
    };
    for (const auto& [text, expected] : rows) {
        const config_t config = make_config({{"EnvironmentPeriod", {text}}});
        std::uint64_t number = 12345;
        EXPECT_TRUE(config_reader_t(config).get_uint64("EnvironmentPeriod", number)) << text;
        EXPECT_EQ(number, expected) << text;
    }
    // Beyond 64 bits, or not a number: refused as any other.
    for (const std::string text : {"-18446744073709551616", "-99999999999999999999", "-1x", "--1"}) {
        // The first text has the magnitude 2^64, which would wrap to 0 if it were let through; the
        // digits must fit 64 bits before the sign is applied.
        const config_t config = make_config({{"EnvironmentPeriod", {text}}});
        std::uint64_t number = 12345;
        EXPECT_THROW(config_reader_t(config).get_uint64("EnvironmentPeriod", number), boost::bad_lexical_cast) << text;
        EXPECT_EQ(number, 12345u) << text;
    }
    EXPECT_TRUE(log->lines.empty());
}

TEST(ConfigBuilder, OneSectionPerApplicationAscending)
{
    config_builder_t builder("station-1");
    // Added in the order 200, 5, so that the ascending order checked below cannot come from the
    // order of the calls.
    builder.add(200, "Key", {"a"});
    builder.add(5, "Server", {"s1", "s2"});
    builder.add(200, "Key", {"b", "c"}); // replaces, does not append
    builder.add(200, "Empty", {});

    const auto configs = builder.to_configs();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs.begin()->first, 5u);
    EXPECT_EQ(std::next(configs.begin())->first, 200u);

    const config_t& gui = configs.at(200);
    ASSERT_EQ(gui.masters, std::vector<std::string>{"station-1"});
    ASSERT_EQ(gui.slaves.size(), 1u);
    const node_t& section = gui.slaves.at("station-1");
    EXPECT_TRUE(section.children.empty());
    // A key added with no values stays in the tree, although a reader would report it as absent.
    EXPECT_EQ(section.attributes, (attrs_t{{"Empty", {}}, {"Key", {"b", "c"}}}));

    // The builder makes its name both the master and the key of the section, which is what lets a
    // reader find the values again.
    const config_reader_t reader(configs.at(5));
    std::list<std::string> servers;
    EXPECT_TRUE(reader.get_list("Server", servers));
    EXPECT_EQ(servers, (std::list<std::string>{"s1", "s2"}));

    EXPECT_TRUE(config_builder_t("x").to_configs().empty());
}

TEST(SectionNames, LookupsBothWays)
{
    struct row_t {
        std::uint32_t app;
        std::string name;
    };
    const std::vector<row_t> rows = {
        {1, "Root"},    {2, "Vorrel"},     {3, "Quarrox"}, {5, "OVAgent"},   {21, "ICAPD"},
        {52, "Lattor"}, {200, "LinuxGUI"}, {202, "NSS"},   {500, "PamAuth"},
    };
    // One row drives both directions, so number and name must map one to one. app starts at 0,
    // which is no row's number, so a lookup that wrote nothing would be noticed.
    for (const row_t& row : rows) {
        std::string name;
        EXPECT_TRUE(ov::conf::section_name_of_app(row.app, name)) << row.app;
        EXPECT_EQ(name, row.name);
        std::uint32_t app = 0;
        EXPECT_TRUE(ov::conf::app_of_section_name(row.name, app)) << row.name;
        EXPECT_EQ(app, row.app);
    }
}

TEST(SectionNames, MissesLeaveTheOutArgument)
{
    std::string name = "keep";
    EXPECT_FALSE(ov::conf::section_name_of_app(999, name));
    EXPECT_FALSE(ov::conf::section_name_of_app(0, name));
    EXPECT_EQ(name, "keep");

    std::uint32_t app = 77;
    // Names are compared exactly: other letter case, a trailing space and the empty text miss, and
    // app keeps 77 through the whole loop.
    for (const std::string miss : {"ovagent", "OVAGENT", "root", "", "OVAgent "}) {
        EXPECT_FALSE(ov::conf::app_of_section_name(miss, app)) << miss;
        EXPECT_EQ(app, 77u);
    }
}

} // namespace
