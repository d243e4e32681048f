// Read access to the server's configuration, its builder and the section-name lookups.

#include <ov/options/config_reader.hpp>

#include <framework/utils.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/text/quote.hpp>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <limits>
#include <typeinfo>

namespace ov::conf {

namespace {

// Malformed numbers leave through this exception, while a missing key makes get_uint64 return
// false, so a caller can tell the two apart. boost::bad_lexical_cast derives from std::bad_cast.
[[noreturn]] void bad_number() { throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint64_t)); }

// Unsigned decimal digits (at least one) into 64 bits; anything else raises.
std::uint64_t parse_digits(const std::string& text, std::size_t from)
{
    // Catches an empty text and also a lone sign: "-" has size 1 and is read from index 1.
    if (from >= text.size())
        bad_number();
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            bad_number();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because the unsigned product would wrap silently. With number
        // 1844674407370955161, digit 5 still fits and gives the maximum 18446744073709551615,
        // while digit 6 raises.
        if (number > (max - digit) / 10)
            bad_number();
        number = number * 10 + digit;
    }
    return number;
}

} // namespace

// ---- config_reader_t ------------------------------------------------------------------------

config_reader_t::config_reader_t(const network::proto::cfg::config_t& config) : config_(config)
{
    // Only the first master is looked up. The pointer goes into the caller's config, so that
    // object must outlive the reader and keep its slaves unchanged.
    if (!config.masters.empty()) {
        const auto found = config.slaves.find(config.masters.front());
        if (found != config.slaves.end())
            master_ = &found->second;
    }
}

// The copy takes over the same master_ pointer, so it depends on the lifetime of the same
// configuration as the source does.
config_reader_t::config_reader_t(const config_reader_t& other)
    : own_section_(other.own_section_), config_(other.config_), master_(other.master_)
{
}

const config_reader_t::attributes_t& config_reader_t::attributes() const noexcept
{
    // Lookups pass through this choice: the resolved master section if there is one, otherwise the
    // reader's own section.
    return master_ ? master_->attributes : own_section_.attributes;
}

bool config_reader_t::empty() const noexcept { return attributes().empty(); }

const std::vector<std::string>* config_reader_t::values(const std::string& key) const
{
    const attributes_t& attrs = attributes();
    const auto found = attrs.find(key);
    // A key with an empty value list counts as absent. The getters rely on this when they call
    // front() without a check.
    if (found == attrs.end() || found->second.empty())
        return nullptr;
    return &found->second;
}

bool config_reader_t::has(const std::string& key) const { return values(key) != nullptr; }

// Takes the first value and ignores further ones. On false, out keeps its content, so a caller can
// preset a default.
bool config_reader_t::get_string(const std::string& key, std::string& out) const
{
    const auto* list = values(key);
    if (!list)
        return false;
    out = list->front();
    return true;
}

bool config_reader_t::get_bool(const std::string& key, bool& out) const
{
    const auto* list = values(key);
    if (!list)
        return false;
    // Exactly "1" is true; other texts, such as "true" or "yes", give false in out while the call
    // still returns true.
    out = list->front() == "1";
    return true;
}

bool config_reader_t::get_unquoted(const std::string& key, std::string& out) const
{
    const auto* list = values(key);
    if (!list)
        return false;
    // Unquotes into a local first, so out stays unchanged should unquote raise.
    std::string text;
    runtime::unquote(runtime::lstr_t(list->front()), text);
    out = std::move(text);
    return true;
}

bool config_reader_t::get_unquoted_list(const std::string& key, std::list<std::string>& out) const
{
    const auto* list = values(key);
    if (!list)
        return false;
    for (const std::string& value : *list) {
        std::string text;
        runtime::unquote(runtime::lstr_t(value), text);
        // Appends to out, unlike get_list, which replaces the content. Items already in the
        // caller's list stay in front.
        out.push_back(std::move(text));
    }
    return true;
}

bool config_reader_t::get_list(const std::string& key, std::list<std::string>& out) const
{
    const auto* list = values(key);
    if (!list)
        return false;
    out.assign(list->begin(), list->end());
    return true;
}

bool config_reader_t::get_uint64(const std::string& key, std::uint64_t& out) const
{
    const auto* list = values(key);
    if (!list)
        return false;
    const std::string& text = list->front();
    // One sign may lead; minus gives the two's complement, so "-1" is the largest value (a server
    // writes it for "never").
    const bool negative = !text.empty() && text.front() == '-';
    const bool sign = negative || (!text.empty() && text.front() == '+');
    const std::uint64_t number = parse_digits(text, sign ? 1 : 0);
    // Unsigned arithmetic makes this well defined: "-5" gives 18446744073709551611, and "-0" wraps
    // back to 0.
    out = negative ? ~number + 1 : number;
    return true;
}

// ---- config_builder_t -----------------------------------------------------------------------

config_builder_t::config_builder_t(const std::string& section) : section_id(section) {}

void config_builder_t::add(std::uint32_t app, const std::string& key, const std::list<std::string>& values)
{
    network::proto::cfg::node_t& section = sections[app];
    // Adding the same key again for one app replaces the earlier values and does not extend them.
    section.attributes[key].assign(values.begin(), values.end());
}

// Each app gets a configuration with one slave, named section_id and listed as the only master.
// This is the shape the config_reader_t constructor resolves, so a built configuration can be read
// back.
std::map<std::uint32_t, network::proto::cfg::config_t> config_builder_t::to_configs() const
{
    std::map<std::uint32_t, network::proto::cfg::config_t> configs;
    for (const auto& [app, section] : sections) {
        network::proto::cfg::config_t& config = configs[app];
        config.slaves.emplace(section_id, section);
        config.masters.push_back(section_id);
    }
    return configs;
}

// ---- section names --------------------------------------------------------------------------

bool section_name_of_app(std::uint32_t app, std::string& out)
{
    // Linear search where the first match wins; out is left alone when the number is not listed.
    for (const auto& [number, name] : sx_component_names) {
        if (static_cast<std::uint32_t>(number) == app) {
            out = name;
            return true;
        }
    }
    return false;
}

// Reverse of section_name_of_app, with an exact, case-sensitive comparison. converter_t needs it
// to succeed for the remote section of each option it sends.
bool app_of_section_name(const std::string& name, std::uint32_t& out)
{
    for (const auto& [number, section] : sx_component_names) {
        if (section == name) {
            out = static_cast<std::uint32_t>(number);
            return true;
        }
    }
    return false;
}

} // namespace ov::conf
