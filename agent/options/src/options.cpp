/*
 * Pairs local option names with the server's names and converts values between the two sides. A
 * store is first filled with exact options, patterns and section converters; a lookup then tries
 * the exact index, falls back to the patterns and copies the result into the caller's option_t.
 * That copy's to_local or to_remote runs the codec over the values and turns exceptions into a log
 * line and a false return. The predicates at the end answer yes-or-no questions about converted
 * sections and share one rule: a missing key gives false.
 */
#include <ov/options/options.hpp>

#include <ov/options/codecs.hpp>
#include <ov/options/config_reader.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace ov::conf {

// Section "Root" with key "Log" gives "Root.Log"; the stream operator writes the same form.
std::string option_name_t::text() const { return section + "." + key; }

std::ostream& operator<<(std::ostream& out, const option_name_t& name)
{
    return out << name.section << '.' << name.key;
}

// The other constructors without a check delegate here. The validator stays empty, so callers test
// it before calling it.
option_t::option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote,
                   std::uint32_t codec_number, std::uint32_t multi_flag)
    : app_id(app), local_name(local), remote_name(remote), codec(codec_number), multi(multi_flag)
{
}

option_t::option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote)
    : option_t(app, local, remote, 0, 0)
{
}

// The wrapper type tells a lone codec from a lone multi flag. Both are plain 32-bit numbers, and
// two overloads taking those could not coexist.
option_t::option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote,
                   option_codec_t codec_number)
    : option_t(app, local, remote, codec_number.value, 0)
{
}

option_t::option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote,
                   option_multi_t multi_flag)
    : option_t(app, local, remote, 0, multi_flag.value)
{
}

// One name serves both sides, for options that the server calls the same.
option_t::option_t(std::uint32_t app, const option_name_t& name) : option_t(app, name, name, 0, 0) {}

option_t::option_t(std::uint32_t app, const option_name_t& name, std::uint32_t codec_number)
    : option_t(app, name, name, codec_number, 0)
{
}

option_t::option_t(std::uint32_t app, const option_name_t& name, std::uint32_t codec_number, std::uint32_t multi_flag)
    : option_t(app, name, name, codec_number, multi_flag)
{
}

// Spells out all members because a delegating constructor may not initialise further members, and
// validator has to be set.
option_t::option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote,
                   std::uint32_t codec_number, std::uint32_t multi_flag, option_validator_t check)
    : app_id(app),
      local_name(local),
      remote_name(remote),
      codec(codec_number),
      multi(multi_flag),
      validator(std::move(check))
{
}

// Decides which values must not appear in logs. The match is on a part of the key and ignores
// case, so "RepackPassword" qualifies.
bool names_password(const std::string& key)
{
    std::string lower(key);
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("password") != std::string::npos || lower.find("passwd") != std::string::npos;
}

namespace {

// Raised inside the try blocks of to_local and to_remote, so a surplus value is logged and
// reported like a codec error.
[[noreturn]] void raise_not_list_option()
{
    throw boost::system::system_error(sx_make_error_code(zl::EC_NOT_LIST_OPTION));
}

void log_conversion_failure(const char* what, const option_t& option, const std::string& value, const std::exception& e)
{
    // Leaves early so that no text is built when errors are not logged.
    if (sx_log_threshold > SX_LOG_ERROR)
        return;
    // Checks both names, as the password may show in just one of them.
    const bool secret = names_password(option.local_name.key) || names_password(option.remote_name.key);
    sx_log_write(SX_LOG_ERROR,
                 std::string(what) + (secret ? std::string("***") : runtime::excerpt(value)) + ": " +
                     sx_exception_text(e));
}

} // namespace

// Appends the decoded items to out. On false, items from earlier values remain there, so the
// caller has to discard out.
bool option_t::to_local(const std::list<std::string>& values, zl::LexValue& out) const
{
    // Remembers the value in work for the catch block; it is still null if nothing had started.
    const std::string* current = nullptr;
    try {
        for (const auto& text : values) {
            current = &text;
            // The test comes before decoding, so it counts what earlier values produced, plus
            // anything out held at the call.
            if (multi == 0 && out.item_size() > 0)
                raise_not_list_option();
            decode_value(codec, text, [&out](const std::string& item) { out.add_item(item); });
        }
    } catch (const std::exception& e) {
        log_conversion_failure("Cannot decode option ", *this, current ? *current : std::string(), e);
        return false;
    }
    return true;
}

// Mirror of to_local, with the same handling of failures: texts encoded before the error stay in
// out.
bool option_t::to_remote(const zl::LexValue& value, std::list<std::string>& out) const
{
    const std::string* current = nullptr;
    try {
        for (const auto& item : value.item()) {
            current = &item;
            if (multi == 0 && !out.empty())
                raise_not_list_option();
            encode_value(codec, item, [&out](const std::string& text) { out.push_back(text); });
        }
    } catch (const std::exception& e) {
        log_conversion_failure("Cannot encode option ", *this, current ? *current : std::string(), e);
        return false;
    }
    return true;
}

bool pattern_option_t::matches(const option_name_t& name) const
{
    if (name.section != pattern.section)
        return false;
    // regex_match needs the whole key to match, so a pattern cannot hit on a mere part of a longer
    // key.
    return std::regex_match(name.key, pattern.key_regex);
}

// Registers an exact option. Both names must be new, and since has_local and has_remote also ask
// the patterns, an option covered by an earlier pattern is refused too.
void options_store_t::add(const option_t& option)
{
    if (has_local(option.local_name) || has_remote(option.remote_name))
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "options store");
    options.push_back(option);
    // The indexes point at the stored copy, so the container must keep its elements in place while
    // it grows.
    const option_t* added = &options.back();
    by_local.emplace(added->local_name, added);
    by_remote.emplace(added->remote_name, added);
}

// Patterns are not checked against exact options or each other; on overlap the exact option wins,
// then the pattern added first.
void options_store_t::add_pattern_option(const pattern_option_t& option) { patterns.push_back(option); }

void options_store_t::add_section_converter(const std::string& section, section_converter_t converter)
{
    // A second converter for the same section replaces the first.
    section_converters[section] = std::move(converter);
}

bool options_store_t::has(const std::map<option_name_t, const option_t*>& index, const option_name_t& name) const
{
    if (index.count(name) != 0)
        return true;
    for (const auto& pattern : patterns)
        if (pattern.matches(name))
            return true;
    return false;
}

bool options_store_t::find(const std::map<option_name_t, const option_t*>& index, const option_name_t& name,
                           option_t& out) const
{
    // Exact names go first, so they take priority over a pattern that also matches.
    if (auto it = index.find(name); it != index.end()) {
        out = *it->second;
        return true;
    }
    for (const auto& pattern : patterns) {
        if (!pattern.matches(name))
            continue;
        // Builds the option from the pattern, with the asked name on both sides. The validator is
        // not touched, so out should be a fresh option_t, as the converter passes.
        out.app_id = pattern.app_id;
        out.local_name = name;
        out.remote_name = name;
        out.codec = pattern.codec;
        out.multi = pattern.multi;
        return true;
    }
    return false;
}

bool options_store_t::has_local(const option_name_t& name) const { return has(by_local, name); }
bool options_store_t::has_remote(const option_name_t& name) const { return has(by_remote, name); }

bool options_store_t::find_by_local(const option_name_t& name, option_t& out) const
{
    return find(by_local, name, out);
}

bool options_store_t::find_by_remote(const option_name_t& name, option_t& out) const
{
    return find(by_remote, name, out);
}

// Returns a map with exactly one option, keyed by the section. Without a converter it has no data
// yet, and place_option_value turns it into a map when the first value arrives.
zl::LexMap options_store_t::build_section_map(const std::string& section,
                                              const network::proto::cfg::config_t& config) const
{
    zl::LexMap map;
    zl::LexOption* option = map.add_option();
    option->set_key(section);
    // The second test guards against an empty function, which would throw when called.
    if (auto it = section_converters.find(section); it != section_converters.end() && it->second)
        option->mutable_map()->CopyFrom(it->second(config));
    return map;
}

// Compares against the name in sx_component_names, so a number not listed there gives false.
bool is_section_of_app(std::uint32_t app_id, const zl::LexOption& option)
{
    std::string section;
    if (!section_name_of_app(app_id, section))
        return false;
    return option.key() == section;
}
bool is_lattor_section(const zl::LexOption& option) { return is_section_of_app(52, option); }
bool is_linux_gui_section(const zl::LexOption& option) { return is_section_of_app(200, option); }
bool is_linux_firewall_section(const zl::LexOption& option) { return is_section_of_app(203, option); }
bool is_linux_skarn_section(const zl::LexOption& option) { return is_section_of_app(201, option); }

namespace {

// True when the key holds a value at the top level of the map whose first item is `expected`.
bool first_item_is(const zl::LexMap& map, const char* key, const char* expected)
{
    const zl::LexValue* value = find_value_by_path(key, map);
    return value != nullptr && value->item_size() > 0 && value->item(0) == expected;
}

} // namespace

// One of the three is enough. A missing key or a value without items does not count as off, so an
// empty section gives false.
bool listen_or_channel_off(const zl::LexMap& section)
{
    const bool listen_off = first_item_is(section, "ListenAddress", "");
    const bool engine_off = first_item_is(section, "EngineChannel", "Off");
    const bool url_off = first_item_is(section, "UrlChannel", "Off");
    return listen_off || engine_off || url_off;
}

// Not the opposite of output_divert_on: both are false when the option is missing or holds some
// other text. start_off and start_on relate in the same way.
bool output_divert_off(const zl::LexMap& section) { return first_item_is(section, "OutputDivertEnable", "No"); }
bool output_divert_on(const zl::LexMap& section) { return first_item_is(section, "OutputDivertEnable", "Yes"); }
bool start_off(const zl::LexMap& section) { return first_item_is(section, "Start", "No"); }
bool start_on(const zl::LexMap& section) { return first_item_is(section, "Start", "Yes"); }

} // namespace ov::conf
