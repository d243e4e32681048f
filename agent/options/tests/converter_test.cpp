// The configuration converter and the corrections, over the real table of managed options.
#include <ov/options/converter.hpp>

#include "options_test_support.hpp"

#include <error.pb.h>

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using conf_test::attributes_t;
using conf_test::config;
using conf_test::lex;
using conf_test::text;

// Gives each test its own converter over its own table of codes. The converter works on server
// itself and not on a copy: tests change server.table after construction and expect the change to
// count, so server must be declared first and outlive it.
class Converter : public ::testing::Test {
protected:
    conf_test::server_codes_t server;
    ov::conf::converter_t converter{server};
    std::shared_ptr<conf_test::memory_log_t> log = conf_test::capture_log();
};

TEST_F(Converter, ServerConfigurationToMap)
{
    struct row_t {
        unsigned code;
        attributes_t attributes;
        std::string expected;
        // Empty means that the log is not checked for this row, not that nothing was logged.
        std::string log_line;
    };
    const std::vector<row_t> rows = {
        // Keys the table does not list still leave the section, key-only.
        {1201, {{"Nope", {"1"}}}, "LinuxSkarn", "Unknown remote option LinuxSkarn.Nope"},
        {1201, {{"Start", {"Yes"}}, {"Log", {"syslog"}}}, "LinuxSkarn{Log=syslog,Start=Yes}", ""},
        // A second value of a single-value option drops the key.
        {1201, {{"Start", {"Yes", "No"}}}, "LinuxSkarn", "Cannot decode option No"},
        // A multi-value path option drops the relative path only.
        {1201, {{"ExcludedPath", {"/a", "rel", "/b"}}}, "LinuxSkarn{ExcludedPath=/a|/b}", ""},
        // The section converter gives the first options; share keys nest.
        {1040, {}, "SMBSkarn{Share{}}", ""},
        {1040,
         {{"Share.a.AlertFiles", {"x"}}, {"Share.a.ScanTimeout", {"5"}}},
         "SMBSkarn{Share{a{AlertFiles=x,ScanTimeout=5}}}",
         ""},
        // Server keys of one section may land in another local section.
        {1041,
         {{"StartSkarnGate", {"Yes"}}, {"Log", {"l"}}},
         "Gavrod{Log=l},LinuxFirewall{OutputDivertEnable=Yes}",
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        log->clear();
        // The old entry is gone from every expected text: for a known component the result
        // replaces the map instead of being merged into it.
        zl::LexMap out = lex("Old=1");
        converter.enterprise_config_to_lexmap(row.code, config(row.attributes), out);
        EXPECT_EQ(text(out), row.expected);
        if (!row.log_line.empty()) {
            EXPECT_TRUE(log->contains(row.log_line)) << log->text();
        }
    }
}

// Every line that quotes the server's configuration is one line of a bounded size: a key or a value
// with a line feed, an ESC and 100 KB is escaped and cut with its length.
TEST_F(Converter, PeerTextsReachTheLogAsOneBoundedLine)
{
    // The text is 18 bytes plus 102400, so the cut mark must read 102418 bytes: the length of the
    // original, not of the escaped form. Unescaped, the line feed would start a second line that
    // looks like a log entry of its own.
    const std::string value = "a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    const std::string shown = "a\\x0AERROR forged\\x1B[2J";
    // The same text comes in as a key, as a surplus second value and as a relative path, which
    // covers three different messages.
    const struct {
        attributes_t attributes;
        std::string line;
    } rows[] = {
        {{{value, {"1"}}}, "Unknown remote option LinuxSkarn." + shown},
        {{{"Start", {"Yes", value}}}, "Cannot decode option " + shown},
        {{{"ExcludedPath", {value}}}, "Absolute path decoding: relative path: \"" + shown},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        log->clear();
        zl::LexMap out;
        converter.enterprise_config_to_lexmap(1201, config(row.attributes), out);
        bool seen = false;
        for (const auto& line : log->take()) {
            // Control characters and length are checked on every captured line, not just on the
            // expected one; substr keeps a failure report short.
            EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
            EXPECT_LE(line.size(), 1024u) << line.substr(0, 80);
            if (line.find(row.line) != std::string::npos)
                seen = line.find("... (" + std::to_string(value.size()) + " bytes)") != std::string::npos;
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(Converter, UnlistedComponentLeavesTheMap)
{
    // Two ways to miss: 999 has no application in the table, while 1999 has one that no section
    // name belongs to. In both cases the caller's earlier options survive.
    server.table.emplace_back(1999, zl::Application(99)); // an application without a section
    for (const auto& [code, line] : std::vector<std::pair<unsigned, std::string>>{
             {999, "4|Configuration for component 999 ignored: application unknown"},
             {1999, "4|Configuration for component 1999 ignored: unknown INI section"}}) {
        zl::LexMap out = lex("Old=1");
        converter.enterprise_config_to_lexmap(code, config({{"Start", {"Yes"}}}), out);
        EXPECT_EQ(text(out), "Old=1");
        EXPECT_TRUE(log->contains(line)) << log->text();
    }
}

TEST_F(Converter, PasswordValuesNeverReachTheLog)
{
    zl::LexMap out;
    // Two values for a single-value option fail in both directions. The message shows *** and the
    // reason, whereas for an option like Start the refused value itself is quoted.
    converter.enterprise_config_to_lexmap(1042, config({{"RepackPassword", {"s3cret", "t0p"}}}), out);
    EXPECT_EQ(text(out), "Brannic{}"); // the section converter's (empty) map
    ov::conf::server_configs_t configs;
    converter.lexmap_to_enterprise_config(lex("Brannic{RepackPassword=s3cret|t0p}"), configs);
    // The one option cannot be encoded, so no tree is made for code 1042, not even an empty one.
    EXPECT_TRUE(configs.empty());
    EXPECT_TRUE(log->contains("4|Cannot decode option ***: Only one value allowed")) << log->text();
    EXPECT_TRUE(log->contains("4|Cannot encode option ***: Only one value allowed")) << log->text();
    EXPECT_FALSE(log->contains("s3cret"));
    EXPECT_FALSE(log->contains("t0p"));

    // A single value passes unchanged both ways.
    converter.enterprise_config_to_lexmap(1042, config({{"RepackPassword", {"s3cret"}}}), out);
    EXPECT_EQ(text(out), "Brannic{RepackPassword=s3cret}");
    converter.lexmap_to_enterprise_config(out, configs);
    // Nothing stands before the colon because this test sets no station id.
    EXPECT_EQ(conf_test::describe(configs.at(1042)), ":RepackPassword=s3cret");
    // The match works inside a longer name and in capitals, but Pass alone is too little.
    EXPECT_TRUE(ov::conf::names_password("SmtpPASSWD"));
    EXPECT_FALSE(ov::conf::names_password("Pass"));
}

TEST(PlaceOptionValue, DottedKeysNest)
{
    zl::LexValue value;
    value.add_item("v");
    zl::LexOption option;
    option.set_key("T");
    option.mutable_value()->add_item("old"); // a value becomes a map
    // Each dot opens one level: Share, then a, then X. The second call must go into the Share and
    // a that the first one made, or X would be lost.
    ov::conf::place_option_value(option, "Share.a.X", value);
    ov::conf::place_option_value(option, "Share.a.Y", value);
    zl::LexMap holder;
    *holder.add_option() = option;
    EXPECT_EQ(text(holder), "T{Share{a{X=v,Y=v}}}");
    // A plain key equal to the prefix replaces the nested map by its value.
    ov::conf::place_option_value(*holder.mutable_option(0), "Share.a", value);
    EXPECT_EQ(text(holder), "T{Share{a=v}}");
}

TEST_F(Converter, MapToServerConfigurations)
{
    // The station id names the section in each tree that is built, so it has to be set before the
    // conversion.
    converter.set_station_id("station-1");
    ov::conf::server_configs_t configs;
    configs[5]; // replaced
    // Start=No overwrites Start=Yes, 30s is encoded as 30, and Key, having no value, is left out.
    // OutputDivertEnable=No goes to 1041 as StartSkarnGate=No though the input has no Gavrod
    // section, and the nested Share map is joined back into one dotted key.
    converter.lexmap_to_enterprise_config(
        lex("Top=1,LinuxSkarn{Start=Yes,Log=l,Start=No,ScanTimeout=30s,ExcludedPath=/a|/b,Key},"
            "LinuxFirewall{OutputDivertEnable=No},Unknown{X=1},SMBSkarn{Share{docs{AlertFiles=y}}}"),
        configs);
    std::vector<std::string> described;
    for (const auto& [code, tree] : configs)
        described.push_back(std::to_string(code) + " " + conf_test::describe(tree));
    // The local option walked last wins; codecs encode; Gavrod holds the firewall's keys.
    EXPECT_EQ(described,
              (std::vector<std::string>{
                  "1040 station-1:Share.docs.AlertFiles=y",
                  "1041 station-1:StartSkarnGate=No",
                  "1201 station-1:ExcludedPath=/a|/b;Log=l;ScanTimeout=30;Start=No",
              }));
    // An unlisted key inside a section is reported and skipped; Top, a plain value outside a
    // section, is passed over without a line.
    EXPECT_TRUE(log->contains("Unknown local option Unknown.X"));
    EXPECT_FALSE(log->contains("Top"));
}

TEST_F(Converter, MapWithoutServerCodeRaises)
{
    // LinuxSkarn is still a known section, but no code leads to it any more. That raises, where an
    // unlisted option is just logged, and the caller's map keeps its one entry.
    server.table.clear();
    ov::conf::server_configs_t configs;
    configs[5];
    // A try block instead of EXPECT_THROW, as both the error code and the start of the text are
    // checked; rfind from position 0 matches at the front or not at all.
    try {
        converter.lexmap_to_enterprise_config(lex("LinuxSkarn{Start=Yes}"), configs);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), zl::EC_INVALID_STATE);
        EXPECT_EQ(std::string(e.what()).rfind("app", 0), 0u) << e.what();
    }
    EXPECT_EQ(configs.size(), 1u);
}

TEST_F(Converter, AgentSection)
{
    struct row_t {
        attributes_t attributes;
        std::string expected;
        std::string ini;
    };
    // zelvor.ini goes to the separate ini argument, not to the map, and Other is dropped. Quotes
    // come off only as a pair: a lone quote must not serve as both ends, so it stays. A quoted
    // empty value clears ini, whereas an empty one leaves it alone.
    const std::vector<row_t> rows = {
        {{{"ShowIconInTray", {"1"}}, {"Discovery", {"x"}}, {"Other", {"1"}}, {"zelvor.ini", {"\"/etc/a.ini\""}}},
         "OVAgent{Discovery=x,ShowIconInTray=1}",
         "/etc/a.ini"},
        {{{"zelvor.ini", {"\""}}}, "", "\""},
        {{{"zelvor.ini", {"\"a"}}}, "", "\"a"},
        {{{"zelvor.ini", {"\"\""}}}, "", ""},
        {{{"zelvor.ini", {""}}, {"LogLevel", {}}}, "", "keep"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected + " / " + row.ini);
        zl::LexMap out;
        std::string ini = "keep";
        converter.agent_config_to_lexmap(config(row.attributes), out, ini);
        EXPECT_EQ(text(out), row.expected);
        EXPECT_EQ(ini, row.ini);
    }
}

TEST(Corrections, IncomingAndOutgoing)
{
    auto log = conf_test::capture_log();
    const ov::conf::corrections_t corrections(ov::conf::make_incoming_corrections(),
                                              ov::conf::make_outgoing_corrections());
    struct row_t {
        bool incoming;
        std::string input;
        std::string expected;
        std::string log_line;
    };
    // Incoming, the two HttpCheck keys become one InspectHttp, placed last: No with Yes gives On,
    // No with No gives Off, and HttpCheckAddress by itself is left alone. A MaxForks that is zero
    // or does not parse loses its value; 4294967296 is 2^32, one past 32 bits unsigned, while -3
    // stays. A period of 60 becomes 60000. Outgoing, InspectHttp splits back into both keys and
    // MaxForks=0 is kept.
    const std::vector<row_t> rows = {
        {true, "Gavrod{HttpCheckAddress=No,X=1,HttpCheckContent=Yes}", "Gavrod{X=1,InspectHttp=On}",
         "Options Gavrod.HttpCheckAddress & Gavrod.HttpCheckContent corrected"},
        {true, "Gavrod{HttpCheckContent=No,HttpCheckAddress=No}", "Gavrod{InspectHttp=Off}", ""},
        {true, "Gavrod{HttpCheckAddress=Yes}", "Gavrod{HttpCheckAddress=Yes}", ""},
        {true, "Gavrod=1,Vorrel=0", "Gavrod=1,Vorrel=0", ""},
        {true, "Vorrel{MaxForks=0}", "Vorrel{MaxForks}", "Option Vorrel.MaxForks corrected"},
        {true, "Vorrel{MaxForks=-0}", "Vorrel{MaxForks}", ""},
        {true, "Vorrel{MaxForks=+0}", "Vorrel{MaxForks}", ""},
        {true, "Vorrel{MaxForks=abc}", "Vorrel{MaxForks}", "4|Invalid Vorrel.MaxForks value: abc"},
        {true, "Vorrel{MaxForks=4294967296}", "Vorrel{MaxForks}", "Invalid Vorrel.MaxForks value: 4294967296"},
        {true, "Vorrel{MaxForks=-3}", "Vorrel{MaxForks=-3}", ""},
        {true, "OVAgent{OldBasesNotificationPeriod=60}", "OVAgent{OldBasesNotificationPeriod=60000}",
         "Option OVAgent.OldBasesNotificationPeriod corrected"},
        {true, "OVAgent{OldBasesNotificationPeriod=x60}", "OVAgent{OldBasesNotificationPeriod=x60}", ""},
        {false, "Gavrod{InspectHttp=On,Y=2}", "Gavrod{Y=2,HttpCheckAddress=Yes,HttpCheckContent=Yes}",
         "Options Gavrod.InspectHttp corrected"},
        {false, "Gavrod{InspectHttp=off}", "Gavrod{HttpCheckAddress=No,HttpCheckContent=No}", ""},
        {false, "Vorrel{MaxForks=0}", "Vorrel{MaxForks=0}", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        log->clear();
        zl::LexMap map = lex(row.input);
        if (row.incoming)
            corrections.apply_incoming(map);
        else
            corrections.apply_outgoing(map);
        EXPECT_EQ(text(map), row.expected);
        if (!row.log_line.empty()) {
            EXPECT_TRUE(log->contains(row.log_line)) << log->text();
        }
        // An empty log_line checks nothing, so the row whose period is not a number gets its own
        // check that no correction is reported.
        if (row.input == "OVAgent{OldBasesNotificationPeriod=x60}") {
            EXPECT_FALSE(log->contains("corrected"));
        }
    }
}

} // namespace
