// Conversion between the server's configurations and the suite's lexical option maps.
#include <ov/options/converter.hpp>

#include <ov/options/codecs.hpp>
#include <ov/options/server_traits_iface.hpp>

#include <framework/error.hpp>
#include <framework/lex/units.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>

#include <runtime/text/excerpt.hpp>
#include <runtime/text/quote.hpp>

#include <application.pb.h>
#include <error.pb.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <list>

namespace ov::conf {

namespace {

// Stands in log lines for the value, and for the option name, when a key names a password.
const char* const masked_value = "***";

const sx_component_log_t log_line;

std::string app_name(zl::Application app)
{
    // The descriptor returns null for a number outside the enum; such an application is shown as
    // its decimal number.
    const auto* value = zl::Application_descriptor()->FindValueByNumber(app);
    if (value)
        return sx_enum_lex(value);
    return std::to_string(static_cast<int>(app));
}

// The protocol-quoted form of a text (keys are UTF-8 already).
std::string quoted_utf8(const std::string& text)
{
    std::string out;
    runtime::quote_append(text.data(), text.size(), out);
    return out;
}

// The same error text that option_t raises for a second value, so masked and plain conversions
// report this case alike.
std::string not_list_text() { return sx_make_error_code(zl::EC_NOT_LIST_OPTION).message(); }

// The server's values of an option whose key names a password, decoded without any log line
// showing a value: the same steps as option_t::to_local, with the value masked in messages.
bool decode_secret(const option_t& option, const std::list<std::string>& values, zl::LexValue& out)
{
    for (const auto& text : values) {
        // Counts items already decoded, not texts: with multi 0, the values "a" and "b" fail at
        // "b" once "a" has produced an item. A first value that was dropped leaves room for the
        // next one.
        if (option.multi == 0 && out.item_size() > 0) {
            log_line(SX_LOG_ERROR, std::string("Cannot decode option ") + masked_value + ": " + not_list_text());
            return false;
        }
        // The path codec would name a relative path in its message: drop it here instead.
        if (option.codec == codec_absolute_path && !text.empty() && text.front() != '/')
            continue;
        decode_value(option.codec, text, [&out](const std::string& item) { out.add_item(item); });
    }
    return true;
}

// The same for encoding: the duration and size codecs would name a text they refuse.
bool encode_secret(const option_t& option, const zl::LexValue& value, std::list<std::string>& out)
{
    for (const auto& text : value.item()) {
        if (option.multi == 0 && !out.empty()) {
            log_line(SX_LOG_ERROR, std::string("Cannot encode option ") + masked_value + ": " + not_list_text());
            return false;
        }
        // The parse is only a trial and its result is discarded. Doing it here means a refused
        // text gets logged masked, before encode_value could put it in a message.
        if (option.codec == codec_duration || option.codec == codec_size) {
            try {
                // Negative texts are refused before either parser sees them.
                if (!text.empty() && text.front() == '-')
                    throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE));
                if (option.codec == codec_duration)
                    sx_parse_duration(text);
                else
                    sx_parse_size(text);
            } catch (const std::exception& e) {
                log_line(SX_LOG_ERROR,
                         std::string("Cannot encode value: \"") + masked_value + "\": " + sx_exception_text(e));
                // Skips this text only; the remaining ones are still encoded and the function can
                // still return true with fewer texts.
                continue;
            }
        }
        encode_value(option.codec, text, [&out](const std::string& item) { out.push_back(item); });
    }
    return true;
}

bool is_secret(const option_t& option)
{
    // One match is enough, because the local and remote keys of an option may differ and either
    // could give the secret away.
    return names_password(option.local_name.key) || names_password(option.remote_name.key);
}

// The index of the first option with the key that holds a value; -1 when none.
int value_option_index(const zl::LexMap& map, const std::string& key)
{
    for (int i = 0; i < map.option_size(); ++i) {
        const auto& option = map.option(i);
        if (option.key() == key && option.has_value())
            return i;
    }
    return -1;
}

// The first item of a value option; an option whose value has no items reads as the empty text.
std::string value_text(const zl::LexOption& option)
{
    return option.value().item_size() > 0 ? option.value().item(0) : std::string();
}

// Does not look for an existing option with the key, so callers that replace an option must remove
// the old one first.
void append_value_option(zl::LexMap& map, const std::string& key, const std::string& text)
{
    auto* option = map.add_option();
    option->set_key(key);
    option->mutable_value()->add_item(text);
}

// Deleting shifts later options down by one, so indexes above this one are stale afterwards.
void remove_option(zl::LexMap& map, int index) { map.mutable_option()->DeleteSubrange(index, 1); }

// A decimal number after an optional sign; the magnitude must fit the given bits.
bool read_decimal(const std::string& text, bool allow_minus, std::uint64_t limit, std::uint64_t& magnitude,
                  bool& negative)
{
    std::size_t i = 0;
    negative = false;
    // A plus is accepted in every case, a minus only if the caller allows it.
    if (i < text.size() && (text[i] == '+' || (allow_minus && text[i] == '-'))) {
        negative = text[i] == '-';
        ++i;
    }
    // Rejects an empty text as well as a sign without digits.
    if (i == text.size())
        return false;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks the limit before multiplying. With limit 4294967295 and value 429496729, digit 5
        // is accepted and digit 6 is refused.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // Written on success only, whereas negative may already have changed when the function returns
    // false.
    magnitude = value;
    return true;
}

// Folds the two server options for HTTP checks into the single local InspectHttp. It acts only if
// both hold a value; with just one present the map stays as it is.
void correct_gavrod_incoming(zl::LexMap& map)
{
    zl::LexMap* section = find_map_by_path("Gavrod", map);
    if (!section)
        return;
    const int address = value_option_index(*section, "HttpCheckAddress");
    const int content = value_option_index(*section, "HttpCheckContent");
    if (address < 0 || content < 0)
        return;
    // Either "Yes" switches the result on: address "No" with content "Yes" gives "On".
    const bool on = value_text(section->option(address)) == "Yes" || value_text(section->option(content)) == "Yes";
    // The higher index goes first. With indexes 3 and 5, removing 3 first would move the other
    // option to 4, and the second call would then hit the wrong one.
    remove_option(*section, std::max(address, content));
    remove_option(*section, std::min(address, content));
    append_value_option(*section, "InspectHttp", on ? "On" : "Off");
    log_line(SX_LOG_DEBUG, "Options Gavrod.HttpCheckAddress & Gavrod.HttpCheckContent corrected");
}

// Takes the value away when MaxForks is zero or unreadable, and leaves other numbers untouched.
// The option itself stays in the section with its key.
void correct_vorrel_max_forks(zl::LexMap& map)
{
    zl::LexMap* section = find_map_by_path("Vorrel", map);
    if (!section)
        return;
    const int index = value_option_index(*section, "MaxForks");
    if (index < 0)
        return;
    const std::string text = value_text(section->option(index));
    std::uint64_t number = 0;
    bool negative = false;
    // The sign is allowed and only the magnitude is used below, so "-5" is kept and "-0" is
    // treated like "0".
    if (!read_decimal(text, true, 0xffffffffULL, number, negative)) {
        log_line(SX_LOG_ERROR, "Invalid Vorrel.MaxForks value: " + runtime::excerpt(text));
        // Sends an unreadable text down the same path as zero, after logging it.
        number = 0;
    }
    if (number != 0)
        return;
    // Clears the data but not the key, so has_value() is false afterwards and walk_local_map
    // passes over the option.
    section->mutable_option(index)->clear_data();
    log_line(SX_LOG_DEBUG, "Option Vorrel.MaxForks corrected");
}

void correct_old_bases_period(zl::LexMap& map)
{
    zl::LexMap* section = find_map_by_path("OVAgent", map);
    if (!section)
        return;
    const int index = value_option_index(*section, "OldBasesNotificationPeriod");
    if (index < 0)
        return;
    const std::string text = value_text(section->option(index));
    std::uint64_t number = 0;
    bool negative = false;
    // Empty or malformed text is left unchanged and without a log line, unlike in
    // correct_vorrel_max_forks.
    if (text.empty() || !read_decimal(text, true, UINT64_MAX, number, negative))
        return;
    // Turns the magnitude into its 64-bit two's complement, the convention get_uint64 follows too.
    if (negative)
        number = 0 - number;
    // Scales the server's number for local use: "24" becomes "24000".
    number *= 1000;
    // The largest 64-bit number has 20 digits, so the text and its terminator fit.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, number);
    auto* value = section->mutable_option(index)->mutable_value();
    // Clearing first leaves exactly one item, even if the server sent several.
    value->clear_item();
    value->add_item(buffer);
    log_line(SX_LOG_DEBUG, "Option OVAgent.OldBasesNotificationPeriod corrected");
}

// Reverse of correct_gavrod_incoming: one InspectHttp becomes both server options with the same
// text. "On" gives "Yes" twice, and anything else gives "No" twice, so a former difference between
// the two is not restored.
void correct_gavrod_outgoing(zl::LexMap& map)
{
    zl::LexMap* section = find_map_by_path("Gavrod", map);
    if (!section)
        return;
    const int index = value_option_index(*section, "InspectHttp");
    if (index < 0)
        return;
    const std::string text = value_text(section->option(index)) == "On" ? "Yes" : "No";
    remove_option(*section, index);
    append_value_option(*section, "HttpCheckAddress", text);
    append_value_option(*section, "HttpCheckContent", text);
    log_line(SX_LOG_DEBUG, "Options Gavrod.InspectHttp corrected");
}

} // namespace

// Walks the dotted key below option, creating maps on the way. "Share.docs.OnAdware" reuses or
// adds the map Share, then docs inside it, and sets the value under OnAdware.
void place_option_value(zl::LexOption& option, const std::string& key, const zl::LexValue& value)
{
    zl::LexOption* current = &option;
    std::string rest = key;
    for (;;) {
        zl::LexMap* map = current->mutable_map(); // keeps a map, turns any other data into one
        const auto dot = rest.find('.');
        // Without a dot, substr gets npos as its length and returns the whole rest, which makes
        // this the last step.
        const std::string name = rest.substr(0, dot);
        // Reusing an existing option keeps keys unique and lets values fill the placeholders that
        // build_section_map created.
        zl::LexOption* next = find_option(name, *map);
        if (!next) {
            next = map->add_option();
            next->set_key(name);
        }
        if (dot == std::string::npos) {
            // Replaces a value already stored under the name; items are not merged.
            next->mutable_value()->CopyFrom(value);
            return;
        }
        current = next;
        rest = rest.substr(dot + 1);
    }
}

converter_t::converter_t(const server_traits_iface& traits) : traits_(traits) { rebuild_options_store(); }

converter_t::~converter_t() = default;

// The new store is complete before it replaces the old one. Lookups copy the option out, so the
// conversion methods hold no pointer into the store between calls.
void converter_t::rebuild_options_store() { store_ = options_store_factory_t::create_options_store(traits_); }

// The id becomes the section name in each configuration lexmap_to_enterprise_config builds, so it
// has to be set before that call.
void converter_t::set_station_id(const std::string& station_id) { station_id_ = station_id; }

// Converts one component's configuration into a local map. An unlisted code or a section without a
// name is logged and leaves out untouched; past those checks a bad option costs only itself, and
// out is replaced as a whole at the end.
void converter_t::enterprise_config_to_lexmap(std::uint32_t code, const network::proto::cfg::config_t& config,
                                              zl::LexMap& out) const
{
    zl::Application app{};
    if (!traits_.listed_config_app_code(code, app)) {
        log_line(SX_LOG_ERROR, "Configuration for component " + std::to_string(code) + " ignored: application unknown");
        return;
    }
    std::string section;
    if (!section_name_of_app(static_cast<std::uint32_t>(app), section)) {
        log_line(SX_LOG_ERROR, "Configuration for component " + std::to_string(code) + " ignored: unknown INI section");
        return;
    }
    if (sx_log_threshold <= SX_LOG_DEBUG)
        sx_log_write(SX_LOG_DEBUG,
                     "Converting enterprise configuration for component " + std::to_string(code) + " (" +
                         app_name(app) + ")");

    // Starts from the section's own entry, including any placeholders from its converter, so these
    // exist even when no value arrives for them.
    zl::LexMap result = store_->build_section_map(section, config);
    const config_reader_t reader(config);
    for (const auto& [key, texts] : reader.attributes()) {
        option_t option;
        // The section comes from the component and the key from the attribute; together they form
        // the remote name.
        if (!store_->find_by_remote(option_name_t(section, key), option)) {
            log_line(SX_LOG_DEBUG, "Unknown remote option " + section + "." + runtime::excerpt(key));
            continue;
        }
        const std::list<std::string> values(texts.begin(), texts.end());
        // Validation sees the raw server texts, before decoding. A refusal drops this option and
        // the loop goes on.
        if (option.validator && !option.validator(values))
            continue;
        zl::LexValue value;
        // Password options take the masking path because option_t::to_local hands the text to the
        // codec, whose own messages could show it.
        const bool decoded = is_secret(option) ? decode_secret(option, values, value) : option.to_local(values, value);
        if (!decoded)
            continue;
        // The local section can differ from the server's: remote Gavrod.BlockAdware lands in
        // LinuxFirewall. One configuration may therefore fill several top-level sections.
        zl::LexOption* top = find_option(option.local_name.section, result);
        if (!top) {
            top = result.add_option();
            top->set_key(option.local_name.section);
        }
        place_option_value(*top, option.local_name.key, value);
    }
    // Gives the finished map to the caller; what out held before is destroyed together with
    // result.
    out.Swap(&result);
}

void converter_t::convert_local_value(const std::string& section, const std::string& name, const zl::LexValue& value,
                                      config_builder_t& builder) const
{
    option_t option;
    if (!store_->find_by_local(option_name_t(section, name), option)) {
        log_line(SX_LOG_DEBUG, "Unknown local option " + runtime::excerpt(section) + "." + runtime::excerpt(name));
        return;
    }
    std::uint32_t app = 0;
    // An unknown option is only logged, but a table entry whose remote section has no number is an
    // inconsistency in the program, so it raises.
    if (!app_of_section_name(option.remote_name.section, app))
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "key");
    unsigned code = 0;
    // The code used on the server side is asked from the traits, not assumed equal to the
    // application number.
    if (!traits_.config_app_code(static_cast<zl::Application>(app), code))
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "app");
    std::list<std::string> texts;
    const bool encoded = is_secret(option) ? encode_secret(option, value, texts) : option.to_remote(value, texts);
    if (!encoded)
        return;
    // A value without items still adds its key, with an empty list, which config_reader_t::values
    // reports as absent.
    builder.add(code, quoted_utf8(option.remote_name.key), texts);
}

// Recurses into maps and joins the keys with dots, the reverse of place_option_value. Share, docs
// and OnAdware below SMBSkarn become "Share.docs.OnAdware". An option holding neither map nor
// value is passed over.
void converter_t::walk_local_map(const zl::LexMap& map, const std::string& section, const std::string& prefix,
                                 config_builder_t& builder) const
{
    for (const auto& option : map.option()) {
        const std::string name = prefix.empty() ? option.key() : prefix + "." + option.key();
        if (option.has_map())
            walk_local_map(option.map(), section, name, builder);
        else if (option.has_value())
            convert_local_value(section, name, option.value(), builder);
    }
}

void converter_t::lexmap_to_enterprise_config(const zl::LexMap& map, server_configs_t& out) const
{
    config_builder_t builder(station_id_);
    for (const auto& option : map.option()) {
        // Top-level options that are not maps are skipped, since the top-level key serves as the
        // section name.
        if (option.has_map())
            walk_local_map(option.map(), option.key(), std::string(), builder);
    }
    // The builder groups by server code, so local sections that share a remote section, such as
    // Gavrod and LinuxFirewall, end up in one configuration.
    auto configs = builder.to_configs();
    // Cleared only after the conversion, so out keeps its old content if convert_local_value
    // raises.
    out.clear();
    for (auto& [code, config] : configs)
        out.emplace(code, std::move(config));
}

// Takes a fixed set of keys as they are, without the options store or its codecs. The section is
// appended to out, and ini is written only if the server sent a text that is not empty.
void converter_t::agent_config_to_lexmap(const network::proto::cfg::config_t& config, zl::LexMap& out,
                                         std::string& ini) const
{
    static const char* const keys[] = {
        "Discovery", "Log", "LogLevel", "DebugIpc", "MobileMode", "OldBasesNotificationPeriod", "ShowIconInTray"};
    const config_reader_t reader(config);
    zl::LexMap section;
    for (const char* key : keys) {
        std::string text;
        if (reader.get_string(key, text))
            append_value_option(section, key, text);
    }
    std::string name;
    // No section is added when none of the keys was present.
    if (section.option_size() > 0 && section_name_of_app(zl::APP_OVAGENT, name)) {
        auto* option = out.add_option();
        option->set_key(name);
        option->mutable_map()->Swap(&section);
    }
    std::string text;
    if (reader.get_string("zelvor.ini", text) && !text.empty()) {
        // Strips one enclosing pair of quotes and leaves inner escapes alone. The size test keeps
        // a single quote character from counting as both ends.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        ini = text;
    }
}

corrections_t::corrections_t(correction_list_t incoming, correction_list_t outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing))
{
}

void corrections_t::apply_incoming(zl::LexMap& map) const
{
    // Runs in list order, and each correction sees the changes of those before it.
    for (const auto& correction : incoming_)
        correction(map);
}

void corrections_t::apply_outgoing(zl::LexMap& map) const
{
    for (const auto& correction : outgoing_)
        correction(map);
}

correction_list_t make_incoming_corrections()
{
    // The order is free at present, as each function edits a different section and returns at once
    // if that section is missing.
    return {correct_gavrod_incoming, correct_vorrel_max_forks, correct_old_bases_period};
}

correction_list_t make_outgoing_corrections() { return {correct_gavrod_outgoing}; }

} // namespace ov::conf
