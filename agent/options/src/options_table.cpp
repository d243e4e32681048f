// The table of managed options.
#include <ov/options/options_table.hpp>

#include <ov/options/codecs.hpp>
#include <ov/options/config_reader.hpp>

#include <application.pb.h>
#include <rules.pb.h>

#include <framework/lex/rules.hpp>
#include <framework/log.hpp>
#include <runtime/text/excerpt.hpp>

#include <stdexcept>

namespace ov::conf::table {

namespace {

// Any nonzero flag lifts the check in option_t that refuses a second value.
constexpr std::uint32_t multi_values = 1;

// A name in one section.
struct section_t {
    const char* name;
    // Lets the tables write root("Log") for the pair "Root" and "Log". The section used on the
    // remote side has to be listed in sx_component_names, or sending such an option raises in
    // convert_local_value.
    option_name_t operator()(const char* key) const { return option_name_t{name, key}; }
};

// Registers the options of section Root under the same name on both sides. Equal keys in other
// sections, such as Log, do not clash, because the index compares section and key together.
void add_root_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_SETROND;
    const section_t root{"Root"};
    add_option(store, app, root("AdminSocketPath"), codec_absolute_path);
    add_option(store, app, root("DefaultLogLevel"));
    add_option(store, app, root("Log"));
    add_option(store, app, root("LogLevel"));
    add_option(store, app, root("PublicSocketPath"), codec_absolute_path);
    add_option(store, app, root("RunDir"), codec_absolute_path);
    add_option(store, app, root("TempDir"), codec_absolute_path);
    add_option(store, app, root("VersionDir"), codec_absolute_path);
}

// This server section is shared with the firewall. A key listed here must not reappear as a remote
// key in add_linux_firewall_options, since the store refuses a remote name used twice.
void add_gavrod_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_GAVROD;
    const section_t gavrod{"Gavrod"};
    add_option(store, app, gavrod("DebugSocketPath"), codec_absolute_path);
    add_option(store, app, gavrod("Log"));
    add_option(store, app, gavrod("LogLevel"));
}

void add_quarrox_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_QUARROX;
    const section_t quarrox{"Quarrox"};
    add_option(store, app, quarrox("DebugCache"));
    add_option(store, app, quarrox("DebugClientIpc"));
    add_option(store, app, quarrox("DebugFlowScan"));
    add_option(store, app, quarrox("DebugScan"));
    add_option(store, app, quarrox("Log"));
    add_option(store, app, quarrox("LogLevel"));
    // Goes through the size codec, so on the way to the server option_t::to_remote reports a text
    // the codec refuses and the option is left out.
    add_option(store, app, quarrox("MaxCacheSize"), codec_size);
    add_option(store, app, quarrox("RescanInterval"), codec_duration);
}

void add_vorrel_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_VORREL;
    const section_t vorrel{"Vorrel"};
    add_option(store, app, vorrel("FixedSocketPath"), codec_absolute_path);
    add_option(store, app, vorrel("Log"));
    add_option(store, app, vorrel("LogLevel"));
    // correct_vorrel_max_forks finds this option by its local section and key, and reads the text
    // itself. Renaming the key here means changing it there as well.
    add_option(store, app, vorrel("MaxForks"));
    add_option(store, app, vorrel("WatchdogInterval"), codec_duration);
}

// The firewall's options travel in the server's Gavrod section.
void add_linux_firewall_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_LINUX_FIREWALL;
    const section_t local{"LinuxFirewall"};
    // With differing sections, one incoming Gavrod configuration splits in two: Log goes to the
    // local Gavrod section and BlockAdware to LinuxFirewall. On the way back both are merged under
    // one server code.
    const section_t remote{"Gavrod"};
    // For keys spelled alike on both sides; only the section differs. Renamed keys and those with
    // a codec or several values are written out below.
    auto same = [&](const char* key) { add_option(store, app, local(key), remote(key)); };
    same("ArchiveMaxLevel");
    // The wrapper selects the constructor that sets only the multi flag, leaving the codec at 0.
    add_option(store, app, local("Blacklist"), remote("Blacklist"), option_multi_t{multi_values});
    same("BlockAdultContent");
    same("BlockAdware");
    same("BlockAnonymizers");
    same("BlockChats");
    // The server knows this one by a shorter key: local BlockCryptocurrencyMiningPools is sent as
    // BlockMiners, and BlockMiners is what an incoming lookup has to find.
    add_option(store, app, local("BlockCryptocurrencyMiningPools"), remote("BlockMiners"));
    same("BlockDialers");
    same("BlockDrugs");
    same("BlockDueToCopyrightNotice");
    same("BlockFreeEmail");
    same("BlockGambling");
    same("BlockHacktools");
    same("BlockInfectionSource");
    add_option(store, app, local("BlockJobs"), remote("BlockEmploymentWebsites"));
    same("BlockJokes");
    same("BlockKnownVirus");
    same("BlockNotRecommended");
    same("BlockObsceneLanguage");
    same("BlockOnlineGames");
    same("BlockRiskware");
    same("BlockSocialNetworks");
    same("BlockSuspicious");
    same("BlockTerrorism");
    same("BlockUnchecked");
    same("BlockViolence");
    same("BlockWeapons");
    same("ContainerMaxLevel");
    same("HeuristicAnalysis");
    // The rename is done by this entry alone. The Gavrod corrections look in the local section
    // Gavrod, while this value is placed in LinuxFirewall.
    add_option(store, app, local("InspectHttp"), remote("HttpCheckContent"));
    add_option(store, app, local("InspectPop3"), remote("Pop3CheckContent"));
    add_option(store, app, local("InspectSmtp"), remote("SmtpCheckContent"));
    same("MailMaxLevel");
    same("MaxCompressionRatio");
    // output_divert_on and output_divert_off look for the local key, so they work on a converted
    // section and not on the server's attributes.
    add_option(store, app, local("OutputDivertEnable"), remote("StartSkarnGate"));
    same("PackerMaxLevel");
    // Same name on both sides, but the sections differ, so both are given and the codec comes in
    // its wrapper.
    add_option(store, app, local("ScanTimeout"), remote("ScanTimeout"), option_codec_t{codec_duration});
    add_option(store, app, local("Whitelist"), remote("Whitelist"), option_multi_t{multi_values});
}

// Registers the desktop program's section. Name, codec and flag are the same in both directions,
// so nothing is renamed between server and station.
void add_linux_gui_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_LINUX_GUI;
    const section_t gui{"LinuxGUI"};
    add_option(store, app, gui("AutoApplying"));
    add_option(store, app, gui("CheckArchives"));
    add_option(store, app, gui("CheckEmails"));
    // Takes several paths; each value goes through the path codec on its own and all end up as
    // items of one option.
    add_option(store, app, gui("ExcludedPath"), codec_absolute_path, multi_values);
    add_option(store, app, gui("OnAdware"));
    add_option(store, app, gui("OnDialers"));
    add_option(store, app, gui("OnHacktools"));
    add_option(store, app, gui("OnIncurable"));
    add_option(store, app, gui("OnJokes"));
    add_option(store, app, gui("OnKnownVirus"));
    add_option(store, app, gui("OnRiskware"));
    add_option(store, app, gui("OnSuspicious"));
    add_option(store, app, gui("ScanTimeout"), codec_duration);
}

// Registers the LinuxSkarn section. The On... keys repeat those of other sections on purpose: each
// section carries its own setting, and the section name keeps the entries apart in the store.
void add_linux_skarn_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_LINUX_SKARN;
    const section_t skarn{"LinuxSkarn"};
    add_option(store, app, skarn("ArchiveMaxLevel"));
    add_option(store, app, skarn("ContainerMaxLevel"));
    add_option(store, app, skarn("ExcludedPath"), codec_absolute_path, multi_values);
    // Like ExcludedPath, a list of absolute paths; without the flag, a second value would make the
    // whole option fail.
    add_option(store, app, skarn("ExcludedProc"), codec_absolute_path, multi_values);
    add_option(store, app, skarn("HeuristicAnalysis"));
    add_option(store, app, skarn("Log"));
    add_option(store, app, skarn("LogLevel"));
    add_option(store, app, skarn("MailMaxLevel"));
    add_option(store, app, skarn("MaxCompressionRatio"));
    add_option(store, app, skarn("Mode"));
    add_option(store, app, skarn("OnAdware"));
    add_option(store, app, skarn("OnDialers"));
    add_option(store, app, skarn("OnHacktools"));
    add_option(store, app, skarn("OnIncurable"));
    add_option(store, app, skarn("OnJokes"));
    add_option(store, app, skarn("OnKnownVirus"));
    add_option(store, app, skarn("OnRiskware"));
    add_option(store, app, skarn("OnSuspicious"));
    add_option(store, app, skarn("PackerMaxLevel"));
    add_option(store, app, skarn("ScanTimeout"), codec_duration);
    // start_on and start_off look for exactly this key at the top level of a section and compare
    // its first item with "Yes" or "No".
    add_option(store, app, skarn("Start"));
}

// Registers the ICAPD section. Its blocking keys resemble the firewall's, but here they stay in a
// section of their own on the server, so the same remote keys can be used again.
void add_icapd_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_ICAPD;
    const section_t icapd{"ICAPD"};
    // The codec is spelled out because the flag for several values follows it in the argument
    // list.
    add_option(store, app, icapd("AdList"), codec_text, multi_values);
    add_option(store, app, icapd("AllowEarlyResponse"));
    add_option(store, app, icapd("ArchiveMaxLevel"));
    add_option(store, app, icapd("Blacklist"), codec_text, multi_values);
    add_option(store, app, icapd("BlockAdultContent"));
    add_option(store, app, icapd("BlockAdware"));
    add_option(store, app, icapd("BlockAnonymizers"));
    add_option(store, app, icapd("BlockChats"));
    // Renamed on the server as in the firewall table; BlockJobs below is the other such blocking
    // key.
    add_option(store, app, icapd("BlockCryptocurrencyMiningPools"), icapd("BlockMiners"));
    add_option(store, app, icapd("BlockDialers"));
    add_option(store, app, icapd("BlockDrugs"));
    add_option(store, app, icapd("BlockDueToCopyrightNotice"));
    add_option(store, app, icapd("BlockFreeEmail"));
    add_option(store, app, icapd("BlockGambling"));
    add_option(store, app, icapd("BlockHacktools"));
    add_option(store, app, icapd("BlockInfectionSource"));
    add_option(store, app, icapd("BlockJobs"), icapd("BlockEmploymentWebsites"));
    add_option(store, app, icapd("BlockJokes"));
    add_option(store, app, icapd("BlockKnownVirus"));
    add_option(store, app, icapd("BlockNotRecommended"));
    add_option(store, app, icapd("BlockObsceneLanguage"));
    add_option(store, app, icapd("BlockOnlineGames"));
    add_option(store, app, icapd("BlockRiskware"));
    add_option(store, app, icapd("BlockSocialNetworks"));
    add_option(store, app, icapd("BlockSuspicious"));
    add_option(store, app, icapd("BlockTerrorism"));
    add_option(store, app, icapd("BlockUnchecked"));
    add_option(store, app, icapd("BlockViolence"));
    add_option(store, app, icapd("BlockWeapons"));
    add_option(store, app, icapd("ContainerMaxLevel"));
    add_option(store, app, icapd("HeuristicAnalysis"));
    // One of the keys that listen_or_channel_off examines.
    add_option(store, app, icapd("ListenAddress"));
    add_option(store, app, icapd("Log"));
    add_option(store, app, icapd("LogLevel"));
    add_option(store, app, icapd("MailMaxLevel"));
    add_option(store, app, icapd("MaxCompressionRatio"));
    add_option(store, app, icapd("PackerMaxLevel"));
    // The server has one RuleSet, stored locally as RuleSet0. Its texts must all parse as rules
    // before decoding starts. RuleSet1 to RuleSet6 come only from the section converter and have
    // no entry here, so on the way out they count as unknown options and are not sent.
    add_option(store, app, icapd("RuleSet0"), icapd("RuleSet"), codec_text, multi_values,
               option_validator_t(validate_rule_set));
    add_option(store, app, icapd("RunAsUser"));
    // Passed as written here, unlike the other sections' durations.
    add_option(store, app, icapd("ScanTimeout"));
    add_option(store, app, icapd("Start"));
    add_option(store, app, icapd("Use204"));
    add_option(store, app, icapd("UsePreview"));
    add_option(store, app, icapd("Whitelist"), codec_text, multi_values);
}

// Registers the settings that hold for the SMBSkarn section as a whole. Settings for a single
// share live in the same section but are matched by pattern, see add_share_options.
void add_smb_skarn_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_SMB_SKARN;
    const section_t smb{"SMBSkarn"};
    add_option(store, app, smb("ActionDelay"), codec_duration);
    add_option(store, app, smb("AlertFiles"));
    add_option(store, app, smb("ArchiveMaxLevel"));
    add_option(store, app, smb("BlockOnError"));
    add_option(store, app, smb("ContainerMaxLevel"));
    // Plain text here, so a path need not be absolute; the key of the same name for a single share
    // uses the path codec.
    add_option(store, app, smb("ExcludedPath"), codec_text, multi_values);
    add_option(store, app, smb("HeuristicAnalysis"));
    add_option(store, app, smb("IncludedPath"), codec_text, multi_values);
    add_option(store, app, smb("Log"));
    add_option(store, app, smb("LogLevel"));
    add_option(store, app, smb("MailMaxLevel"));
    // A text here, unlike the file-check daemon's size.
    add_option(store, app, smb("MaxCacheSize"));
    add_option(store, app, smb("MaxCompressionRatio"));
    add_option(store, app, smb("OnAdware"));
    add_option(store, app, smb("OnDialers"));
    add_option(store, app, smb("OnHacktools"));
    add_option(store, app, smb("OnIncurable"));
    add_option(store, app, smb("OnJokes"));
    add_option(store, app, smb("OnKnownVirus"));
    add_option(store, app, smb("OnRiskware"));
    add_option(store, app, smb("OnSuspicious"));
    add_option(store, app, smb("PackerMaxLevel"));
    add_option(store, app, smb("SambaChrootDir"));
    add_option(store, app, smb("ScanTimeout"), codec_duration);
    add_option(store, app, smb("SmbSocketPath"));
    add_option(store, app, smb("Start"));
}

// Per-share keys: Share.<share>.<key> in the SMBSkarn section.
void add_share_options(options_store_t& store)
{
    // These are patterns, not exact options, because share names are known only at run time. A
    // lookup of "Share.docs.AlertFiles" yields an option with that same name on both sides.
    add_share_option(store, "AlertFiles");
    add_share_option(store, "ArchiveMaxLevel");
    add_share_option(store, "BlockOnError");
    add_share_option(store, "ContainerMaxLevel");
    add_share_option(store, "ExcludedPath", codec_absolute_path, multi_values);
    add_share_option(store, "HeuristicAnalysis");
    add_share_option(store, "IncludedPath", codec_absolute_path, multi_values);
    add_share_option(store, "MailMaxLevel");
    add_share_option(store, "MaxCompressionRatio");
    add_share_option(store, "OnAdware");
    add_share_option(store, "OnDialers");
    add_share_option(store, "OnHacktools");
    add_share_option(store, "OnIncurable");
    add_share_option(store, "OnJokes");
    add_share_option(store, "OnKnownVirus");
    add_share_option(store, "OnRiskware");
    add_share_option(store, "OnSuspicious");
    add_share_option(store, "PackerMaxLevel");
    // The flag is given as 0 because the overload with a codec expects both arguments.
    add_share_option(store, "ScanTimeout", codec_duration, 0);
}

// Registers the NSS section under equal names on both sides. A new key here needs no further
// change unless it takes a codec, a validator or placeholders.
void add_nss_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_LINUX_NSS;
    const section_t nss{"NSS"};
    add_option(store, app, nss("ArchiveMaxLevel"));
    add_option(store, app, nss("ContainerMaxLevel"));
    // Both path lists of this section pass as plain text, as in SMBSkarn and unlike the lists of
    // LinuxSkarn.
    add_option(store, app, nss("ExcludedPath"), codec_text, multi_values);
    add_option(store, app, nss("HeuristicAnalysis"));
    add_option(store, app, nss("IncludedPath"), codec_text, multi_values);
    add_option(store, app, nss("Log"));
    add_option(store, app, nss("LogLevel"));
    add_option(store, app, nss("LogProtocol"));
    add_option(store, app, nss("MailMaxLevel"));
    add_option(store, app, nss("MaxCompressionRatio"));
    add_option(store, app, nss("OnAdware"));
    add_option(store, app, nss("OnDialers"));
    add_option(store, app, nss("OnError"));
    add_option(store, app, nss("OnHacktools"));
    add_option(store, app, nss("OnIncurable"));
    add_option(store, app, nss("OnJokes"));
    add_option(store, app, nss("OnKnownVirus"));
    add_option(store, app, nss("OnRiskware"));
    add_option(store, app, nss("OnSuspicious"));
    add_option(store, app, nss("PackerMaxLevel"));
    add_option(store, app, nss("ProtectedVolumes"));
    add_option(store, app, nss("ScanTimeout"), codec_duration);
    add_option(store, app, nss("Start"));
}

// Registers the mail component. Several local keys drop the prefix that the server uses, so look
// at both names of an entry before adding another: neither the local nor the remote one may
// repeat.
void add_brannic_options(options_store_t& store)
{
    const std::uint32_t app = zl::APP_BRANNIC;
    const section_t brannic{"Brannic"};
    add_option(store, app, brannic("LogLevel"));
    add_option(store, app, brannic("Log"));
    add_option(store, app, brannic("FixedSocketPath"), codec_absolute_path);
    add_option(store, app, brannic("ReportLanguages"), codec_text, multi_values);
    // The key contains "Password", so the converter handles the value through decode_secret and
    // encode_secret and masks it in the log.
    add_option(store, app, brannic("RepackPassword"));
    add_option(store, app, brannic("TemplateContacts"));
    add_option(store, app, brannic("RunAsUser"));
    add_option(store, app, brannic("DnsResolverConfPath"), codec_absolute_path);
    // The first of seven entries where the server's key has the prefix Milter and the local one
    // does not: local ScanTimeout is sent as MilterScanTimeout.
    add_option(store, app, brannic("ScanTimeout"), brannic("MilterScanTimeout"), option_codec_t{codec_duration});
    add_option(store, app, brannic("HeuristicAnalysis"), brannic("MilterHeuristicAnalysis"));
    add_option(store, app, brannic("PackerMaxLevel"), brannic("MilterPackerMaxLevel"));
    add_option(store, app, brannic("ArchiveMaxLevel"), brannic("MilterArchiveMaxLevel"));
    add_option(store, app, brannic("MailMaxLevel"), brannic("MilterMailMaxLevel"));
    add_option(store, app, brannic("ContainerMaxLevel"), brannic("MilterContainerMaxLevel"));
    add_option(store, app, brannic("MaxCompressionRatio"), brannic("MilterMaxCompressionRatio"));
    add_option(store, app, brannic("MilterSocket"));
    // Each of the three rule families follows the ICAPD scheme: the server's list goes to the
    // local key ending in 0, after the validator has accepted all of its texts.
    add_option(store, app, brannic("MilterRuleSet0"), brannic("MilterRuleSet"), codec_text, multi_values,
               option_validator_t(validate_rule_set));
    add_option(store, app, brannic("SpamdSocket"));
    add_option(store, app, brannic("SpamdRuleSet0"), brannic("SpamdRuleSet"), codec_text, multi_values,
               option_validator_t(validate_rule_set));
    add_option(store, app, brannic("RspamdSocket"));
    add_option(store, app, brannic("RspamdRuleSet0"), brannic("RspamdRuleSet"), codec_text, multi_values,
               option_validator_t(validate_rule_set));
}

// Appends <family>0 .. <family><count - 1> with empty values when the section holds the family's
// key with a value.
void add_rule_set_family(zl::LexMap& map, const network::proto::cfg::config_t& config, const std::string& family,
                         int count)
{
    const config_reader_t reader(config);
    // has() is also false for a key with an empty list, so no placeholders appear unless the
    // server sent at least one rule text.
    if (!reader.has(family))
        return;
    const zl::LexValue empty;
    // Family "RuleSet" with count 7 gives RuleSet0 to RuleSet6. The entry ending in 0 is later
    // overwritten with the server's texts, while the others stay as values without items.
    for (int i = 0; i < count; ++i)
        add_lex_value(map, family + std::to_string(i), empty);
}

} // namespace

// Matches "Share.docs.OnAdware" for key OnAdware. "Share.my-docs.OnAdware" does not match because
// of the hyphen, nor does "Share.a.b.OnAdware" because of the extra dot. The key goes into the
// expression unescaped.
option_pattern_t share_key_pattern(const std::string& key)
{
    // The key is a plain name; the share name is one or more word characters (never a '.').
    return option_pattern_t{"SMBSkarn", std::regex("Share\\.\\w+\\." + key)};
}

void add_share_option(options_store_t& store, const std::string& key) { add_share_option(store, key, codec_text, 0); }

// The expression is compiled once here and then stored with the pattern. A pattern carries no
// validator, so options found through it are not checked beyond their codec.
void add_share_option(options_store_t& store, const std::string& key, std::uint32_t codec, std::uint32_t multi)
{
    pattern_option_t option;
    option.app_id = zl::APP_SMB_SKARN;
    option.pattern = share_key_pattern(key);
    option.codec = codec;
    option.multi = multi;
    store.add_pattern_option(option);
}

// Tells whether all texts parse as rules. One bad text rejects the whole list, and the converter
// then skips the option, so placeholders already made stay empty. An empty list is accepted.
bool validate_rule_set(const std::list<std::string>& values)
{
    // Shared by all values and thrown away at the end; only the success of parsing matters.
    zl::RuleSet rules;
    for (const auto& value : values) {
        try {
            sx_rule_parse(value, rules);
        } catch (const std::runtime_error& e) {
            if (sx_log_threshold <= SX_LOG_ERROR)
                sx_log_write(SX_LOG_ERROR,
                             "Cannot parse rule " + runtime::excerpt(value) + ": " + runtime::excerpt(e.what()));
            return false;
        }
    }
    return true;
}

// Supplies the numbered rule sets for ICAPD. build_section_map copies the result under the
// section's key, so the keys here carry no section prefix.
zl::LexMap rule_set_section_converter(const network::proto::cfg::config_t& config)
{
    zl::LexMap map;
    add_rule_set_family(map, config, "RuleSet", 7);
    return map;
}

// Does the same for three independent families of nine sets each; a family the server did not send
// adds nothing.
zl::LexMap mail_rule_set_section_converter(const network::proto::cfg::config_t& config)
{
    zl::LexMap map;
    add_rule_set_family(map, config, "MilterRuleSet", 9);
    add_rule_set_family(map, config, "SpamdRuleSet", 9);
    add_rule_set_family(map, config, "RspamdRuleSet", 9);
    return map;
}

// Ignores the configuration, so a converted SMBSkarn section contains a Share map even if no share
// has settings of its own.
zl::LexMap share_section_converter(const network::proto::cfg::config_t&)
{
    zl::LexMap map;
    zl::LexOption* share = map.add_option();
    share->set_key("Share");
    // Called for its side effect: it makes the option hold an empty map. With the key alone, the
    // option would have no data.
    share->mutable_map();
    return map;
}

// Appends without looking for the key, so calling it twice for one key leaves two options. The
// value is copied, which lets one empty value serve many calls.
void add_lex_value(zl::LexMap& map, const std::string& key, const zl::LexValue& value)
{
    zl::LexOption* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->CopyFrom(value);
}

} // namespace ov::conf::table

namespace ov::conf {

// Builds the complete store; the traits are not consulted. An exception from a duplicate name
// leaves through here, and the unique_ptr then frees the partly filled store.
std::unique_ptr<options_store_t> options_store_factory_t::create_options_store(const server_traits_iface&)
{
    auto store = std::make_unique<options_store_t>();
    table::add_root_options(*store);
    table::add_gavrod_options(*store);
    table::add_quarrox_options(*store);
    table::add_vorrel_options(*store);
    table::add_linux_firewall_options(*store);
    table::add_linux_gui_options(*store);
    table::add_linux_skarn_options(*store);
    table::add_icapd_options(*store);
    // The text must equal the section name that section_name_of_app yields, because
    // build_section_map looks the converter up by it. A mismatch raises no error; the placeholders
    // would just be missing.
    store->add_section_converter("ICAPD", table::rule_set_section_converter);
    table::add_smb_skarn_options(*store);
    // Comes after the exact SMBSkarn options. None of those begins with "Share.", so patterns and
    // exact names do not overlap.
    table::add_share_options(*store);
    store->add_section_converter("SMBSkarn", table::share_section_converter);
    table::add_nss_options(*store);
    table::add_brannic_options(*store);
    store->add_section_converter("Brannic", table::mail_rule_set_section_converter);
    return store;
}

} // namespace ov::conf
