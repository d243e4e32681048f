#pragma once
// Managed options: the link between a setting's name and values in the suite's lexical option
// maps and its name and values in the server's configuration, the store that holds every
// managed option of the agent, and the predicates with which per-user configurations are
// filtered.

#include <lexmap.pb.h>

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>

namespace ov::conf {

class server_traits_iface;

// The name of an option: a section and a key within it. Ordered by section, then key, both
// byte-wise; printed as section "." key.
struct option_name_t {
    std::string section;
    std::string key;

    option_name_t() = default;
    option_name_t(std::string section_name, std::string key_name)
        : section(std::move(section_name)), key(std::move(key_name))
    {
    }

    // section "." key, for log lines.
    std::string text() const;

    friend bool operator==(const option_name_t&, const option_name_t&) = default;
    friend bool operator<(const option_name_t& a, const option_name_t& b) noexcept
    {
        if (int c = a.section.compare(b.section); c != 0)
            return c < 0;
        return a.key.compare(b.key) < 0;
    }
};

std::ostream& operator<<(std::ostream& out, const option_name_t& name);

// A predicate over the server's value list of an option.
using option_validator_t = std::function<bool(const std::list<std::string>&)>;

// Constructor arguments that tell a codec number from a multi-value flag where both would
// otherwise stand in the same place.
struct option_codec_t {
    std::uint32_t value = 0;
};
struct option_multi_t {
    std::uint32_t value = 0;
};

// One managed option.
struct option_t {
    // The zl::Application number of the owning component.
    std::uint32_t app_id = 0;
    // Section and key in the suite's option maps.
    option_name_t local_name;
    // Section and key in the server's configuration.
    option_name_t remote_name;
    // The value codec number (0 to 6); any larger number makes every value vanish.
    std::uint32_t codec = 0;
    // 0 for a single-value option, anything else when several values are allowed.
    std::uint32_t multi = 0;
    // May be empty; the converter asks it before decoding the server's values.
    option_validator_t validator;

    option_t() = default;
    // Every field but the validator.
    option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote, std::uint32_t codec_number,
             std::uint32_t multi_flag);
    // Two names.
    option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote);
    // Two names and a codec.
    option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote, option_codec_t codec_number);
    // Two names and a multi-value flag.
    option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote, option_multi_t multi_flag);
    // One name, used as local and remote name.
    option_t(std::uint32_t app, const option_name_t& name);
    // One name and a codec.
    option_t(std::uint32_t app, const option_name_t& name, std::uint32_t codec_number);
    // One name, a codec and a multi-value flag.
    option_t(std::uint32_t app, const option_name_t& name, std::uint32_t codec_number, std::uint32_t multi_flag);
    // Every field; the validator is moved in.
    option_t(std::uint32_t app, const option_name_t& local, const option_name_t& remote, std::uint32_t codec_number,
             std::uint32_t multi_flag, option_validator_t check);

    option_t(const option_t&) = default;
    option_t(option_t&&) = default;
    option_t& operator=(const option_t&) = default;
    option_t& operator=(option_t&&) = default;

    // Decodes the server's value texts into items appended to `out` (which is never cleared).
    // False when a second value meets a single-value option or conversion raised; the reason
    // is logged.
    bool to_local(const std::list<std::string>& values, zl::LexValue& out) const;
    // Encodes the items of a local value into texts appended to `out` (never cleared).
    bool to_remote(const zl::LexValue& value, std::list<std::string>& out) const;
};

// A section and a regular expression that must match a whole key.
struct option_pattern_t {
    std::string section;
    std::regex key_regex;
};

// A row whose key is given by a regular expression; its local and remote names are the same.
struct pattern_option_t {
    std::uint32_t app_id = 0;
    option_pattern_t pattern;
    std::uint32_t codec = 0;
    std::uint32_t multi = 0;

    // True when the section is the pattern's exactly and the expression matches the whole key.
    bool matches(const option_name_t& name) const;
};

// Builds the first content of a whole section from the server's configuration of it.
using section_converter_t = std::function<zl::LexMap(const network::proto::cfg::config_t&)>;

// Every managed option, indexed by local and by remote name, plus pattern options and section
// converters. Built once, then only read. Change it only through the add operations; the
// indexes point into `options`, so a store is not copied.
class options_store_t {
public:
    options_store_t() = default;
    options_store_t(const options_store_t&) = delete;
    options_store_t& operator=(const options_store_t&) = delete;
    options_store_t(options_store_t&&) = default;
    options_store_t& operator=(options_store_t&&) = default;

    // The options in the order of adding; list nodes never move.
    std::list<option_t> options;
    std::map<option_name_t, const option_t*> by_local;
    std::map<option_name_t, const option_t*> by_remote;
    // Section converters by local section name.
    std::map<std::string, section_converter_t> section_converters;
    // Pattern options in the order of adding.
    std::list<pattern_option_t> patterns;

    // Appends an option and indexes both names; a name that the store already knows (by index
    // or pattern) raises system_error EC_INVALID_STATE "options store" and changes nothing.
    void add(const option_t& option);
    void add_pattern_option(const pattern_option_t& option);
    // A second registration for the same section replaces the first.
    void add_section_converter(const std::string& section, section_converter_t converter);

    bool has_local(const option_name_t& name) const;
    bool has_remote(const option_name_t& name) const;
    // Fills `out` and returns true when the name is known (by index, else by the first
    // matching pattern option); otherwise false with `out` unchanged.
    bool find_by_local(const option_name_t& name, option_t& out) const;
    bool find_by_remote(const option_name_t& name, option_t& out) const;

    // A map with one option named after the section, holding the section converter's result as
    // its map, or no data when the section has no converter.
    zl::LexMap build_section_map(const std::string& section, const network::proto::cfg::config_t& config) const;

private:
    bool has(const std::map<option_name_t, const option_t*>& index, const option_name_t& name) const;
    bool find(const std::map<option_name_t, const option_t*>& index, const option_name_t& name, option_t& out) const;
};

// Fills the store with the table of managed options.
struct options_store_factory_t {
    // The table does not depend on the traits; every call gives the same entries in the same
    // order.
    static std::unique_ptr<options_store_t> create_options_store(const server_traits_iface& traits);
};

// True when an option key names a password (any case): its values are never written to a log.
bool names_password(const std::string& key);

// Per-user configuration predicates. An option is a component's section when its key is the
// component's section name.
bool is_section_of_app(std::uint32_t app_id, const zl::LexOption& option);
bool is_lattor_section(const zl::LexOption& option);
bool is_linux_gui_section(const zl::LexOption& option);
bool is_linux_firewall_section(const zl::LexOption& option);
bool is_linux_skarn_section(const zl::LexOption& option);

// Over a section's map: the first item of a top-level value compared exactly.
// "ListenAddress" empty, or "EngineChannel" or "UrlChannel" "Off".
bool listen_or_channel_off(const zl::LexMap& section);
// "OutputDivertEnable" "No" / "Yes".
bool output_divert_off(const zl::LexMap& section);
bool output_divert_on(const zl::LexMap& section);
// "Start" "No" / "Yes".
bool start_off(const zl::LexMap& section);
bool start_on(const zl::LexMap& section);

} // namespace ov::conf
