// The table of managed options: its figures, its rows, its pattern options and its section
// converters.
#include <ov/options/options.hpp>
#include <ov/options/options_table.hpp>

#include "options_test_support.hpp"

#include <framework/log.hpp>

#include <gtest/gtest.h>

#include <test_support/captured_log.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using network::proto::cfg::config_t;
using ov::conf::option_name_t;
using ov::conf::option_t;
using ov::conf::options_store_factory_t;
using ov::conf::options_store_t;
using strings_t = std::list<std::string>;

using test_support::memory_log_t;

// Each call builds a new store through the factory and hands its ownership to the caller, so no
// test sees what another one did to its table.
std::unique_ptr<options_store_t> make_table()
{
    const conf_test::server_codes_t traits;
    return options_store_factory_t::create_options_store(traits);
}

// Splits on blanks. The key lists rely on the blank at the end of a literal line: adjacent
// literals are joined without a separator, so without it "BlockChats" and
// "BlockCryptocurrencyMiningPools" on the next line would come out as one key.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The sections in the order of the table, with their application and their keys in order.
struct section_rows_t {
    // Serves as the local section name and as the first half of the "section.key" text by which
    // the maps and sets below are searched.
    const char* section;
    // The app_id that the rows of this section must carry.
    std::uint32_t app;
    // Keys separated by blanks; words() splits them when the test runs, and their order is the
    // expected order of the rows.
    const char* keys;
};

// The lists hold 8, 3, 8, 5, 38, 13, 21, 44, 26, 23 and 21 keys, which makes the 210 rows demanded
// below. Rows are compared by position, so the order matters: Brannic begins with LogLevel before
// Log and must not be sorted. A new row in the table needs its key here at the same place, and the
// totals in the tests raised.
const std::vector<section_rows_t> expected_sections = {
    {"Root", 1, "AdminSocketPath DefaultLogLevel Log LogLevel PublicSocketPath RunDir TempDir VersionDir"},
    {"Gavrod", 41, "DebugSocketPath Log LogLevel"},
    {"Quarrox", 3, "DebugCache DebugClientIpc DebugFlowScan DebugScan Log LogLevel MaxCacheSize RescanInterval"},
    {"Vorrel", 2, "FixedSocketPath Log LogLevel MaxForks WatchdogInterval"},
    {"LinuxFirewall", 203,
     "ArchiveMaxLevel Blacklist BlockAdultContent BlockAdware BlockAnonymizers BlockChats "
     "BlockCryptocurrencyMiningPools BlockDialers BlockDrugs BlockDueToCopyrightNotice BlockFreeEmail "
     "BlockGambling BlockHacktools BlockInfectionSource BlockJobs BlockJokes BlockKnownVirus "
     "BlockNotRecommended BlockObsceneLanguage BlockOnlineGames BlockRiskware BlockSocialNetworks "
     "BlockSuspicious BlockTerrorism BlockUnchecked BlockViolence BlockWeapons ContainerMaxLevel "
     "HeuristicAnalysis InspectHttp InspectPop3 InspectSmtp MailMaxLevel MaxCompressionRatio "
     "OutputDivertEnable PackerMaxLevel ScanTimeout Whitelist"},
    {"LinuxGUI", 200,
     "AutoApplying CheckArchives CheckEmails ExcludedPath OnAdware OnDialers OnHacktools OnIncurable OnJokes "
     "OnKnownVirus OnRiskware OnSuspicious ScanTimeout"},
    {"LinuxSkarn", 201,
     "ArchiveMaxLevel ContainerMaxLevel ExcludedPath ExcludedProc HeuristicAnalysis Log LogLevel MailMaxLevel "
     "MaxCompressionRatio Mode OnAdware OnDialers OnHacktools OnIncurable OnJokes OnKnownVirus OnRiskware "
     "OnSuspicious PackerMaxLevel ScanTimeout Start"},
    {"ICAPD", 21,
     "AdList AllowEarlyResponse ArchiveMaxLevel Blacklist BlockAdultContent BlockAdware BlockAnonymizers "
     "BlockChats BlockCryptocurrencyMiningPools BlockDialers BlockDrugs BlockDueToCopyrightNotice BlockFreeEmail "
     "BlockGambling BlockHacktools BlockInfectionSource BlockJobs BlockJokes BlockKnownVirus BlockNotRecommended "
     "BlockObsceneLanguage BlockOnlineGames BlockRiskware BlockSocialNetworks BlockSuspicious BlockTerrorism "
     "BlockUnchecked BlockViolence BlockWeapons ContainerMaxLevel HeuristicAnalysis ListenAddress Log LogLevel "
     "MailMaxLevel MaxCompressionRatio PackerMaxLevel RuleSet0 RunAsUser ScanTimeout Start Use204 UsePreview "
     "Whitelist"},
    {"SMBSkarn", 40,
     "ActionDelay AlertFiles ArchiveMaxLevel BlockOnError ContainerMaxLevel ExcludedPath HeuristicAnalysis "
     "IncludedPath Log LogLevel MailMaxLevel MaxCacheSize MaxCompressionRatio OnAdware OnDialers OnHacktools "
     "OnIncurable OnJokes OnKnownVirus OnRiskware OnSuspicious PackerMaxLevel SambaChrootDir ScanTimeout "
     "SmbSocketPath Start"},
    {"NSS", 202,
     "ArchiveMaxLevel ContainerMaxLevel ExcludedPath HeuristicAnalysis IncludedPath Log LogLevel LogProtocol "
     "MailMaxLevel MaxCompressionRatio OnAdware OnDialers OnError OnHacktools OnIncurable OnJokes OnKnownVirus "
     "OnRiskware OnSuspicious PackerMaxLevel ProtectedVolumes ScanTimeout Start"},
    {"Brannic", 42,
     "LogLevel Log FixedSocketPath ReportLanguages RepackPassword TemplateContacts RunAsUser DnsResolverConfPath "
     "ScanTimeout HeuristicAnalysis PackerMaxLevel ArchiveMaxLevel MailMaxLevel ContainerMaxLevel "
     "MaxCompressionRatio MilterSocket MilterRuleSet0 SpamdSocket SpamdRuleSet0 RspamdSocket RspamdRuleSet0"},
};

// Rows whose server key differs from the local key (local section.key → server key).
const std::map<std::string, std::string> expected_renames = {
    {"LinuxFirewall.BlockCryptocurrencyMiningPools", "BlockMiners"},
    {"LinuxFirewall.BlockJobs", "BlockEmploymentWebsites"},
    {"LinuxFirewall.InspectHttp", "HttpCheckContent"},
    {"LinuxFirewall.InspectPop3", "Pop3CheckContent"},
    {"LinuxFirewall.InspectSmtp", "SmtpCheckContent"},
    {"LinuxFirewall.OutputDivertEnable", "StartSkarnGate"},
    {"ICAPD.BlockCryptocurrencyMiningPools", "BlockMiners"},
    {"ICAPD.BlockJobs", "BlockEmploymentWebsites"},
    {"ICAPD.RuleSet0", "RuleSet"},
    {"Brannic.ScanTimeout", "MilterScanTimeout"},
    {"Brannic.HeuristicAnalysis", "MilterHeuristicAnalysis"},
    {"Brannic.PackerMaxLevel", "MilterPackerMaxLevel"},
    {"Brannic.ArchiveMaxLevel", "MilterArchiveMaxLevel"},
    {"Brannic.MailMaxLevel", "MilterMailMaxLevel"},
    {"Brannic.ContainerMaxLevel", "MilterContainerMaxLevel"},
    {"Brannic.MaxCompressionRatio", "MilterMaxCompressionRatio"},
    {"Brannic.MilterRuleSet0", "MilterRuleSet"},
    {"Brannic.SpamdRuleSet0", "SpamdRuleSet"},
    {"Brannic.RspamdRuleSet0", "RspamdRuleSet"},
};

// Rows with a codec other than 0.
const std::map<std::string, std::uint32_t> expected_codecs = {
    {"Root.AdminSocketPath", 1},
    {"Root.PublicSocketPath", 1},
    {"Root.RunDir", 1},
    {"Root.TempDir", 1},
    {"Root.VersionDir", 1},
    {"Gavrod.DebugSocketPath", 1},
    {"Quarrox.MaxCacheSize", 5},
    {"Quarrox.RescanInterval", 4},
    {"Vorrel.FixedSocketPath", 1},
    {"Vorrel.WatchdogInterval", 4},
    {"LinuxFirewall.ScanTimeout", 4},
    {"LinuxGUI.ExcludedPath", 1},
    {"LinuxGUI.ScanTimeout", 4},
    {"LinuxSkarn.ExcludedPath", 1},
    {"LinuxSkarn.ExcludedProc", 1},
    {"LinuxSkarn.ScanTimeout", 4},
    {"SMBSkarn.ActionDelay", 4},
    {"SMBSkarn.ScanTimeout", 4},
    {"NSS.ScanTimeout", 4},
    {"Brannic.FixedSocketPath", 1},
    {"Brannic.DnsResolverConfPath", 1},
    {"Brannic.ScanTimeout", 4},
};

// Rows with the multi-value flag.
const std::set<std::string> expected_multi = {
    "LinuxFirewall.Blacklist", "LinuxFirewall.Whitelist", "LinuxGUI.ExcludedPath",
    "LinuxSkarn.ExcludedPath", "LinuxSkarn.ExcludedProc", "ICAPD.AdList",
    "ICAPD.Blacklist",         "ICAPD.RuleSet0",          "ICAPD.Whitelist",
    "SMBSkarn.ExcludedPath",   "SMBSkarn.IncludedPath",   "NSS.ExcludedPath",
    "NSS.IncludedPath",        "Brannic.ReportLanguages", "Brannic.MilterRuleSet0",
    "Brannic.SpamdRuleSet0",   "Brannic.RspamdRuleSet0",
};

// The rows that must carry a validator. All four also stand in expected_multi: they are lists of
// rules, and a validator receives the list of values as a whole.
const std::set<std::string> expected_validators = {"ICAPD.RuleSet0", "Brannic.MilterRuleSet0", "Brannic.SpamdRuleSet0",
                                                   "Brannic.RspamdRuleSet0"};

// Checks the totals by counting over the rows. They can be recomputed from the expected tables
// above, so a change to the catalogue has to touch both places.
TEST(options_table, figures_match_the_catalogue)
{
    const auto store = make_table();
    EXPECT_EQ(store->options.size(), 210u);
    EXPECT_EQ(store->by_local.size(), 210u);  // no two rows share a local name
    EXPECT_EQ(store->by_remote.size(), 210u); // nor a remote name
    // Pattern options are kept in a list of their own and are not part of the 210 rows.
    EXPECT_EQ(store->patterns.size(), 19u);
    // A size of three together with the three names found below leaves no room for a converter on
    // another section.
    EXPECT_EQ(store->section_converters.size(), 3u);
    EXPECT_EQ(store->section_converters.count("ICAPD"), 1u);
    EXPECT_EQ(store->section_converters.count("SMBSkarn"), 1u);
    EXPECT_EQ(store->section_converters.count("Brannic"), 1u);

    std::map<std::uint32_t, int> codecs;
    int multi = 0, renamed = 0, validators = 0;
    for (const auto& o : store->options) {
        ++codecs[o.codec];
        // The comparison yields 0 or 1, so this counts rows and does not add up the stored
        // numbers. The two lines after it work the same way.
        multi += o.multi != 0;
        renamed += o.local_name != o.remote_name;
        validators += static_cast<bool>(o.validator);
    }
    // Five rows in Root, two each in LinuxSkarn and Brannic, and one each in Gavrod, Vorrel and
    // LinuxGUI.
    EXPECT_EQ(codecs[1], 12);
    EXPECT_EQ(codecs[4], 9);
    EXPECT_EQ(codecs[5], 1);
    // The remaining 188 rows; a row moved to another codec changes two of these four figures.
    EXPECT_EQ(codecs[0], 210 - 12 - 9 - 1);
    // The subscripts above would insert a missing codec, but with a count of 0, which fails its
    // own check. Reading a further one before this line, say codecs[2], would itself raise the
    // size to 5.
    EXPECT_EQ(codecs.size(), 4u); // no row uses codecs 2, 3 or 6
    EXPECT_EQ(multi, 17);
    // All 38 rows of LinuxFirewall count, because their server section is Gavrod, and 3 of ICAPD
    // and 10 of Brannic join them. expected_renames has just 19 entries, since the other 32
    // LinuxFirewall rows keep their key and change the section alone.
    EXPECT_EQ(renamed, 51);
    EXPECT_EQ(validators, 4);
}

// Walks the expected lists and the stored rows in step, with one iterator that runs on from
// section to section. A row that is missing or out of place shifts the rows after it and makes
// them fail too, so the first trace reported is the one that shows where to look.
TEST(options_table, every_row_in_order_field_by_field)
{
    const auto store = make_table();
    auto it = store->options.begin();
    std::size_t rows = 0;
    for (const auto& section : expected_sections) {
        for (const auto& key : words(section.keys)) {
            // Has to come before the dereference: when the store runs out of rows it ends the
            // test, whereas reading through the end iterator would be undefined behaviour.
            ASSERT_NE(it, store->options.end()) << "table ends before " << section.section << "." << key;
            // Takes the current row and steps on at once, so a check that fails further down does
            // not make the walk lose its place.
            const option_t& o = *it++;
            ++rows;
            const std::string local = std::string(section.section) + "." + key;
            SCOPED_TRACE(local);
            EXPECT_EQ(o.app_id, section.app);
            EXPECT_EQ(o.local_name, option_name_t(section.section, key));

            // The expected server name is put together from a section and a key.
            // LinuxFirewall.InspectHttp gets the section Gavrod and, from the rename map, the key
            // HttpCheckContent; LinuxFirewall.Whitelist has no entry there and becomes
            // Gavrod.Whitelist.
            std::string remote_section = section.section;
            if (remote_section == "LinuxFirewall")
                remote_section = "Gavrod";
            // The search uses the local name, which still has the section as it was before the
            // swap above.
            const auto rename = expected_renames.find(local);
            EXPECT_EQ(o.remote_name,
                      option_name_t(remote_section, rename == expected_renames.end() ? key : rename->second));

            // A row without an entry must have codec 0. ICAPD.ScanTimeout is such a row, although
            // the ScanTimeout rows of the other sections have codec 4.
            const auto codec = expected_codecs.find(local);
            EXPECT_EQ(o.codec, codec == expected_codecs.end() ? 0u : codec->second);
            EXPECT_EQ(o.multi != 0, expected_multi.count(local) == 1);
            // The field is a number, and the check above accepts any value but 0 as a set flag;
            // this one pins it to exactly 1.
            if (o.multi != 0) {
                EXPECT_EQ(o.multi, 1u);
            }
            EXPECT_EQ(static_cast<bool>(o.validator), expected_validators.count(local) == 1);
        }
    }
    // Finds rows left over after the last expected key, which the check inside the loop cannot
    // notice.
    EXPECT_EQ(it, store->options.end());
    EXPECT_EQ(rows, 210u);
}

// These are the keys of SMBSkarn that can also be set for a single share. Seven rows of that
// section have no pattern: ActionDelay, Log, LogLevel, MaxCacheSize, SambaChrootDir, SmbSocketPath
// and Start.
TEST(options_table, pattern_options_in_order)
{
    const auto store = make_table();
    const auto keys =
        words("AlertFiles ArchiveMaxLevel BlockOnError ContainerMaxLevel ExcludedPath HeuristicAnalysis IncludedPath "
              "MailMaxLevel MaxCompressionRatio OnAdware OnDialers OnHacktools OnIncurable OnJokes OnKnownVirus "
              "OnRiskware OnSuspicious PackerMaxLevel ScanTimeout");
    ASSERT_EQ(keys.size(), 19u);
    // Must stop the test on a difference, because the loop below steps through the patterns
    // without looking for their end.
    ASSERT_EQ(store->patterns.size(), keys.size());
    auto it = store->patterns.begin();
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        const auto& p = *it++;
        EXPECT_EQ(p.app_id, 40u);
        EXPECT_EQ(p.pattern.section, "SMBSkarn");
        // There is no expected expression to compare with, so the pattern is tried on a sample
        // name, for instance Share.s1.OnJokes for the key OnJokes.
        EXPECT_TRUE(p.matches({"SMBSkarn", "Share.s1." + key}));
        // The two path keys have codec 1 for a share, while the plain rows SMBSkarn.ExcludedPath
        // and SMBSkarn.IncludedPath have codec 0. The difference is expected and must survive a
        // change to either side.
        const std::uint32_t codec = key == "ExcludedPath" || key == "IncludedPath" ? 1 : key == "ScanTimeout" ? 4 : 0;
        EXPECT_EQ(p.codec, codec);
        EXPECT_EQ(p.multi, key == "ExcludedPath" || key == "IncludedPath" ? 1u : 0u);
    }
}

// Two builds from two traits objects must give the same content in the same order, so a build may
// not depend on what an earlier one left behind.
TEST(options_table, two_builds_are_equal_entry_by_entry)
{
    const auto a = make_table();
    conf_test::server_codes_t other_traits;
    const auto b = options_store_factory_t::create_options_store(other_traits);
    // The loop looks for the end of the first list alone; with unequal sizes the second iterator
    // could run past its own end.
    ASSERT_EQ(a->options.size(), b->options.size());
    for (auto x = a->options.begin(), y = b->options.begin(); x != a->options.end(); ++x, ++y) {
        EXPECT_EQ(x->app_id, y->app_id);
        EXPECT_EQ(x->local_name, y->local_name);
        EXPECT_EQ(x->remote_name, y->remote_name);
        EXPECT_EQ(x->codec, y->codec);
        EXPECT_EQ(x->multi, y->multi);
        // Callables cannot be compared with each other, so the check is whether both rows have one
        // or both have none.
        EXPECT_EQ(static_cast<bool>(x->validator), static_cast<bool>(y->validator));
    }
    ASSERT_EQ(a->patterns.size(), b->patterns.size());
    for (auto x = a->patterns.begin(), y = b->patterns.begin(); x != a->patterns.end(); ++x, ++y) {
        EXPECT_EQ(x->app_id, y->app_id);
        // std::regex has no equality operator, so the key expressions are not compared here;
        // pattern_options_in_order tries them on sample names.
        EXPECT_EQ(x->pattern.section, y->pattern.section);
        EXPECT_EQ(x->codec, y->codec);
        EXPECT_EQ(x->multi, y->multi);
    }
    // The names are collected in the order in which the containers yield them, so the comparison
    // covers the order as well as the set of sections.
    std::vector<std::string> sa, sb;
    for (const auto& [name, converter] : a->section_converters)
        sa.push_back(name);
    for (const auto& [name, converter] : b->section_converters)
        sb.push_back(name);
    EXPECT_EQ(sa, sb);
}

// Lookups that the catalogue singles out.

struct lookup_t {
    // Chooses the question: true asks by server name, false by local name.
    bool by_remote;
    option_name_t asked;
    // When false, the fields after it are not compared and hold zeros and empty names as fillers.
    bool found;
    std::uint32_t app;
    option_name_t local;
    option_name_t remote;
    std::uint32_t codec;
    std::uint32_t multi;
    // Whether the option handed out has a validator; what the validator accepts is tested further
    // down.
    bool validator;
};

// Puts names side by side that are easily confused. LinuxFirewall.ScanTimeout exists as a local
// name but not as a server name, because the server calls it Gavrod.ScanTimeout. Within the server
// section Gavrod, Log belongs to application 41 and StartSkarnGate to 203.
TEST(options_table, sample_lookups)
{
    const auto store = make_table();
    // The initialisers go by position, so the order of the fields in lookup_t is part of this
    // table. ICAPD.RuleSet1 is expected to be missing: RuleSet0 is the one rule-set row of that
    // section, though its converter lays out RuleSet0 to RuleSet6. A share key is expected back
    // unchanged as both the local and the remote name.
    const std::vector<lookup_t> cases = {
        {true,
         {"Gavrod", "StartSkarnGate"},
         true,
         203,
         {"LinuxFirewall", "OutputDivertEnable"},
         {"Gavrod", "StartSkarnGate"},
         0,
         0,
         false},
        {true, {"Gavrod", "Log"}, true, 41, {"Gavrod", "Log"}, {"Gavrod", "Log"}, 0, 0, false},
        {true, {"ICAPD", "RuleSet"}, true, 21, {"ICAPD", "RuleSet0"}, {"ICAPD", "RuleSet"}, 0, 1, true},
        {false, {"ICAPD", "RuleSet1"}, false, 0, {}, {}, 0, 0, false},
        {false, {"ICAPD", "RuleSet"}, false, 0, {}, {}, 0, 0, false},
        {true,
         {"Gavrod", "BlockMiners"},
         true,
         203,
         {"LinuxFirewall", "BlockCryptocurrencyMiningPools"},
         {"Gavrod", "BlockMiners"},
         0,
         0,
         false},
        {true,
         {"ICAPD", "BlockMiners"},
         true,
         21,
         {"ICAPD", "BlockCryptocurrencyMiningPools"},
         {"ICAPD", "BlockMiners"},
         0,
         0,
         false},
        {false,
         {"LinuxFirewall", "ScanTimeout"},
         true,
         203,
         {"LinuxFirewall", "ScanTimeout"},
         {"Gavrod", "ScanTimeout"},
         4,
         0,
         false},
        {true, {"LinuxFirewall", "ScanTimeout"}, false, 0, {}, {}, 0, 0, false},
        {false, {"ICAPD", "ScanTimeout"}, true, 21, {"ICAPD", "ScanTimeout"}, {"ICAPD", "ScanTimeout"}, 0, 0, false},
        {false,
         {"Quarrox", "MaxCacheSize"},
         true,
         3,
         {"Quarrox", "MaxCacheSize"},
         {"Quarrox", "MaxCacheSize"},
         5,
         0,
         false},
        {false,
         {"SMBSkarn", "MaxCacheSize"},
         true,
         40,
         {"SMBSkarn", "MaxCacheSize"},
         {"SMBSkarn", "MaxCacheSize"},
         0,
         0,
         false},
        {false,
         {"SMBSkarn", "ExcludedPath"},
         true,
         40,
         {"SMBSkarn", "ExcludedPath"},
         {"SMBSkarn", "ExcludedPath"},
         0,
         1,
         false},
        {false,
         {"LinuxSkarn", "ExcludedProc"},
         true,
         201,
         {"LinuxSkarn", "ExcludedProc"},
         {"LinuxSkarn", "ExcludedProc"},
         1,
         1,
         false},
        {true,
         {"Brannic", "MilterScanTimeout"},
         true,
         42,
         {"Brannic", "ScanTimeout"},
         {"Brannic", "MilterScanTimeout"},
         4,
         0,
         false},
        {true,
         {"Brannic", "SpamdRuleSet"},
         true,
         42,
         {"Brannic", "SpamdRuleSet0"},
         {"Brannic", "SpamdRuleSet"},
         0,
         1,
         true},
        {false,
         {"Brannic", "RepackPassword"},
         true,
         42,
         {"Brannic", "RepackPassword"},
         {"Brannic", "RepackPassword"},
         0,
         0,
         false},
        {false,
         {"Root", "AdminSocketPath"},
         true,
         1,
         {"Root", "AdminSocketPath"},
         {"Root", "AdminSocketPath"},
         1,
         0,
         false},
        {false,
         {"Vorrel", "WatchdogInterval"},
         true,
         2,
         {"Vorrel", "WatchdogInterval"},
         {"Vorrel", "WatchdogInterval"},
         4,
         0,
         false},
        {false,
         {"NSS", "ProtectedVolumes"},
         true,
         202,
         {"NSS", "ProtectedVolumes"},
         {"NSS", "ProtectedVolumes"},
         0,
         0,
         false},
        {false,
         {"LinuxGUI", "ExcludedPath"},
         true,
         200,
         {"LinuxGUI", "ExcludedPath"},
         {"LinuxGUI", "ExcludedPath"},
         1,
         1,
         false},
        {false, {"OVAgent", "Log"}, false, 0, {}, {}, 0, 0, false},
        // Per-share keys.
        {false,
         {"SMBSkarn", "Share.docs.AlertFiles"},
         true,
         40,
         {"SMBSkarn", "Share.docs.AlertFiles"},
         {"SMBSkarn", "Share.docs.AlertFiles"},
         0,
         0,
         false},
        {true,
         {"SMBSkarn", "Share.docs.ExcludedPath"},
         true,
         40,
         {"SMBSkarn", "Share.docs.ExcludedPath"},
         {"SMBSkarn", "Share.docs.ExcludedPath"},
         1,
         1,
         false},
        {true,
         {"SMBSkarn", "Share.docs_2.ScanTimeout"},
         true,
         40,
         {"SMBSkarn", "Share.docs_2.ScanTimeout"},
         {"SMBSkarn", "Share.docs_2.ScanTimeout"},
         4,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.by_remote ? "remote " : "local ") + c.asked.text());
        // A new option for each case: a failed lookup leaves it as it was and a pattern match
        // leaves its validator alone, so a shared one would carry values over from the case
        // before.
        option_t out;
        const bool found = c.by_remote ? store->find_by_remote(c.asked, out) : store->find_by_local(c.asked, out);
        ASSERT_EQ(found, c.found);
        // The yes-or-no query must give the same answer as the lookup that copies the option out.
        EXPECT_EQ(c.by_remote ? store->has_remote(c.asked) : store->has_local(c.asked), c.found);
        if (!found)
            continue;
        EXPECT_EQ(out.app_id, c.app);
        EXPECT_EQ(out.local_name, c.local);
        EXPECT_EQ(out.remote_name, c.remote);
        EXPECT_EQ(out.codec, c.codec);
        EXPECT_EQ(out.multi, c.multi);
        EXPECT_EQ(static_cast<bool>(out.validator), c.validator);
    }
}

TEST(options_table, share_keys_that_match_nothing)
{
    const auto store = make_table();
    // In order: an empty share name, a share name with a point in it, a prefix in lower case, a
    // key in lower case, a key without a pattern, text after the key, no key at all, a blank in
    // the share name, and a key cut short.
    for (const char* key : {"Share..AlertFiles", "Share.a.b.AlertFiles", "share.docs.AlertFiles",
                            "Share.docs.alertfiles", "Share.docs.Log", "Share.docs.AlertFiles.x", "Share.docs",
                            "Share.do cs.AlertFiles", "Share.docs.AlertFile"}) {
        EXPECT_FALSE(store->has_local({"SMBSkarn", key})) << key;
        EXPECT_FALSE(store->has_remote({"SMBSkarn", key})) << key;
    }
    // The same key is found in SMBSkarn, so a miss here is due to the section name, which has to
    // be equal in full and in case.
    for (const char* section : {"NSS", "ICAPD", "smbskarn", "SMBSkarn2"})
        EXPECT_FALSE(store->has_local({section, "Share.docs.AlertFiles"})) << section;
}

// Tries one expression directly, apart from the store. A share name may hold letters, digits and
// the underscore, as in A_9z; the hyphen in a-b is refused.
TEST(options_table, share_key_pattern_is_whole_key_and_case_sensitive)
{
    const auto p = ov::conf::table::share_key_pattern("OnJokes");
    EXPECT_EQ(p.section, "SMBSkarn");
    // regex_match succeeds only when the entire string fits, which is why the X at the end and the
    // x in front are refused below.
    EXPECT_TRUE(std::regex_match("Share.A_9z.OnJokes", p.key_regex));
    EXPECT_FALSE(std::regex_match("Share.a.OnJokesX", p.key_regex));
    EXPECT_FALSE(std::regex_match("xShare.a.OnJokes", p.key_regex));
    EXPECT_FALSE(std::regex_match("Share.a-b.OnJokes", p.key_regex));
}

// Rule-set validation

class rule_log_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Read before the next line overwrites it, so that TearDown can put the old threshold
        // back.
        saved_ = sx_log_threshold.load();
        // With the threshold at debug level, an empty log means that no message was written, not
        // that one was filtered out.
        sx_log_threshold = SX_LOG_DEBUG;
        // A new sink starts without lines. The fixture keeps a shared pointer of its own so that
        // it can read what the logger writes to the same object.
        log_ = std::make_shared<memory_log_t>();
        sx_log_set_sink(log_);
    }
    void TearDown() override { sx_log_threshold = saved_; }
    // Copies the lines under the sink's mutex, so the caller can look through them without holding
    // the lock. The copy shows the state at the time of the call and does not grow afterwards.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->lines;
    }
    std::shared_ptr<memory_log_t> log_;
    int saved_ = 0;
};

TEST_F(rule_log_test, empty_list_is_valid)
{
    // With no rule to parse there is nothing to refuse, so the result is true and the log stays
    // empty.
    EXPECT_TRUE(ov::conf::table::validate_rule_set({}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(rule_log_test, valid_rules_pass)
{
    // Covers a bare action, a condition with an action, and an empty string, which passes as a
    // rule as well.
    EXPECT_TRUE(ov::conf::table::validate_rule_set({"reject", "sni_host in ('a', 'b') : pass", ""}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(rule_log_test, first_bad_value_is_logged_and_ends_the_check)
{
    // The second value is refused and ends the check. The third, with its open quote, would add a
    // line of its own if the check went on.
    EXPECT_FALSE(ov::conf::table::validate_rule_set({"reject", "reject $", "reject 'x"}));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u); // the third value is not parsed
    // rfind with position 0 can match at the start of the line and nowhere else, so a result of 0
    // means "begins with". The text quotes the refused value itself.
    EXPECT_EQ(logged[0].rfind("4|Cannot parse rule reject $: ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("Invalid option value"), std::string::npos) << logged[0];
}

// Reaches the check through the row found by its server name. This shows that MilterRuleSet0 is
// tied to a check of rule text and not merely to some callable.
TEST_F(rule_log_test, table_validator_refuses_bad_rule_text)
{
    const auto store = make_table();
    option_t option;
    ASSERT_TRUE(store->find_by_remote({"Brannic", "MilterRuleSet"}, option));
    ASSERT_TRUE(option.validator);
    EXPECT_TRUE(option.validator({"reject"}));
    EXPECT_FALSE(option.validator({"reject $"}));
}

// Section converters

config_t section_config(const std::map<std::string, std::vector<std::string>>& attributes)
{
    config_t config;
    // The same name goes into masters and serves as the key in slaves, where the attributes hang.
    // The converter tests use this form beside a bare config_t(), to which nothing is added.
    config.masters.push_back("station");
    config.slaves["station"].attributes = attributes;
    return config;
}

// Keeps the order of the options and any repeated key, so a comparison of the result checks these
// too.
std::vector<std::string> keys_of(const zl::LexMap& map)
{
    std::vector<std::string> keys;
    for (const auto& o : map.option())
        keys.push_back(o.key());
    return keys;
}

// Numbers from 0 to count - 1: family("RuleSet", 7) gives RuleSet0 to RuleSet6. A count of 0 gives
// an empty list.
std::vector<std::string> family(const std::string& name, int count)
{
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back(name + std::to_string(i));
    return keys;
}

// Expects options that hold a value without items. Both checks are needed, because value() of an
// option that has none returns a default message, whose item count is 0 too. A map without options
// passes unchecked, so callers compare the keys first.
void expect_empty_values(const zl::LexMap& map)
{
    for (const auto& o : map.option()) {
        EXPECT_TRUE(o.has_value()) << o.key();
        EXPECT_EQ(o.value().item_size(), 0) << o.key();
    }
}

TEST(section_converters, icapd_rule_sets)
{
    using ov::conf::table::rule_set_section_converter;
    EXPECT_EQ(rule_set_section_converter(config_t()).option_size(), 0);
    EXPECT_EQ(rule_set_section_converter(section_config({{"Start", {"Yes"}}})).option_size(), 0);
    // An attribute that is present with an empty list counts the same as one that is absent.
    EXPECT_EQ(rule_set_section_converter(section_config({{"RuleSet", {}}})).option_size(), 0);
    // One value is enough to lay out all seven slots. The rule text itself does not go into the
    // map; the slots stay empty.
    const zl::LexMap map = rule_set_section_converter(section_config({{"RuleSet", {"reject"}}}));
    EXPECT_EQ(keys_of(map), family("RuleSet", 7));
    expect_empty_values(map);
}

TEST(section_converters, mail_rule_sets)
{
    using ov::conf::table::mail_rule_set_section_converter;
    EXPECT_EQ(mail_rule_set_section_converter(section_config({})).option_size(), 0);

    // A family is laid out when its own attribute has a value, so this config gives the nine Spamd
    // keys and nothing of Milter or Rspamd.
    const zl::LexMap spamd = mail_rule_set_section_converter(section_config({{"SpamdRuleSet", {"pass"}}}));
    EXPECT_EQ(keys_of(spamd), family("SpamdRuleSet", 9));
    expect_empty_values(spamd);

    // The attributes sit in a std::map, which sorts RspamdRuleSet before SpamdRuleSet, yet the
    // result must run Milter, Spamd, Rspamd: the order is the converter's own. The plain RuleSet
    // attribute adds nothing here, which leaves 3 times 9, that is 27 keys.
    const zl::LexMap all = mail_rule_set_section_converter(section_config(
        {{"RspamdRuleSet", {"a"}}, {"SpamdRuleSet", {"b"}}, {"MilterRuleSet", {"c"}}, {"RuleSet", {"d"}}}));
    std::vector<std::string> expected = family("MilterRuleSet", 9);
    for (const auto& k : family("SpamdRuleSet", 9))
        expected.push_back(k);
    for (const auto& k : family("RspamdRuleSet", 9))
        expected.push_back(k);
    EXPECT_EQ(keys_of(all), expected);
    expect_empty_values(all);

    // The families are judged one by one: Milter has an empty list and adds nothing, Rspamd has a
    // value and adds its nine.
    EXPECT_EQ(mail_rule_set_section_converter(section_config({{"MilterRuleSet", {}}, {"RspamdRuleSet", {"x"}}}))
                  .option_size(),
              9);
}

TEST(section_converters, share_section_is_one_empty_map_whatever_the_input)
{
    using ov::conf::table::share_section_converter;
    // A bare config, one with an empty attribute map and one with a share attribute must all lead
    // to the same result.
    for (const config_t& config : {config_t(), section_config({}), section_config({{"Share.a.Log", {"x"}}})}) {
        const zl::LexMap map = share_section_converter(config);
        ASSERT_EQ(map.option_size(), 1);
        EXPECT_EQ(map.option(0).key(), "Share");
        // Needed before the count below, since map() of an option without a map returns an empty
        // default message and the count would be 0 as well.
        ASSERT_TRUE(map.option(0).has_map());
        EXPECT_EQ(map.option(0).map().option_size(), 0);
    }
}

TEST(section_converters, store_builds_sections_with_the_table_converters)
{
    const auto store = make_table();
    // The store wraps the converter's result in an option named after the section: SMBSkarn holds
    // a map, and the map holds the key Share. A bare config will do, as this converter gives the
    // same answer for any of those tried above.
    const zl::LexMap smb = store->build_section_map("SMBSkarn", config_t());
    ASSERT_EQ(smb.option_size(), 1);
    EXPECT_EQ(smb.option(0).key(), "SMBSkarn");
    ASSERT_TRUE(smb.option(0).has_map());
    EXPECT_EQ(keys_of(smb.option(0).map()), std::vector<std::string>{"Share"});

    const zl::LexMap icapd = store->build_section_map("ICAPD", section_config({{"RuleSet", {"reject"}}}));
    ASSERT_TRUE(icapd.option(0).has_map());
    EXPECT_EQ(icapd.option(0).map().option_size(), 7);

    // NSS has no converter, so the attribute that filled seven slots for ICAPD leaves a key
    // without data here.
    const zl::LexMap nss = store->build_section_map("NSS", section_config({{"RuleSet", {"reject"}}}));
    EXPECT_EQ(nss.option(0).data_case(), zl::LexOption::DATA_NOT_SET);
}

TEST(add_lex_value, appends_a_value_option_without_looking_for_the_key)
{
    zl::LexMap map;
    zl::LexValue value;
    value.add_item("a");
    ov::conf::table::add_lex_value(map, "K", value);
    // Changing the value after the first call must not reach the option already added. The item
    // counts 1 and 2 below show that each option holds its own copy.
    value.add_item("b");
    ov::conf::table::add_lex_value(map, "K", value);
    // The second call with the same key adds an option instead of replacing the first, so a caller
    // that wants unique keys has to see to that itself.
    ASSERT_EQ(map.option_size(), 2);
    EXPECT_EQ(map.option(0).key(), "K");
    EXPECT_EQ(map.option(0).value().item_size(), 1);
    EXPECT_EQ(map.option(1).value().item_size(), 2);
    EXPECT_TRUE(map.option(1).has_value());
}

} // namespace
