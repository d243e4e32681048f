#pragma once
// The table of managed options: every option of the suite's components that the server
// manages, the per-share pattern options of the SMB monitor and the section converters. The
// rows enter the store (`ov::conf::options_store_factory_t::create_options_store`) through the
// functions below.

#include <ov/options/options.hpp>

#include <lexmap.pb.h>

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <utility>

namespace ov::conf::table {

// Builds an option row with the option_t constructor that takes the same arguments and adds it
// to the store, which refuses a duplicate local or remote name.
template <class... Args> void add_option(options_store_t& store, std::uint32_t app_id, Args&&... args)
{
    store.add(option_t(app_id, std::forward<Args>(args)...));
}

// The pattern of a per-share key of the SMB monitor: section "SMBSkarn", key
// "Share." <share name of word characters> "." <key>, matched whole and with case.
option_pattern_t share_key_pattern(const std::string& key);
// A pattern option of the SMB monitor (application 40) for a per-share key: codec 0 and a single
// value, or the codec and multi-value flag given.
void add_share_option(options_store_t& store, const std::string& key);
void add_share_option(options_store_t& store, const std::string& key, std::uint32_t codec, std::uint32_t multi);

// True when every value is rule text that parses (all into one rule set); an empty list is
// valid. The first value that does not parse is logged at error level ("Cannot parse rule ")
// and ends the check with false.
bool validate_rule_set(const std::list<std::string>& values);

// ICAPD: RuleSet0 to RuleSet6 with empty values when the server's section has a RuleSet value.
zl::LexMap rule_set_section_converter(const network::proto::cfg::config_t& config);
// SMBSkarn: one option "Share" holding an empty map, whatever the section holds.
zl::LexMap share_section_converter(const network::proto::cfg::config_t& config);
// Brannic: <family>0 to <family>8 with empty values for each of MilterRuleSet, SpamdRuleSet and
// RspamdRuleSet that the server's section holds with a value.
zl::LexMap mail_rule_set_section_converter(const network::proto::cfg::config_t& config);

// Appends an option with the key holding a copy of the value (without looking for an existing
// option of that key).
void add_lex_value(zl::LexMap& map, const std::string& key, const zl::LexValue& value);

} // namespace ov::conf::table
