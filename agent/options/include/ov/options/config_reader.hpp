#pragma once
// Read access to the server's configuration of one component (the attributes of its first
// master section), the builder of such configurations, and the lookups between a component's
// application number and its configuration section name.

#include <network/proto/cfg/config.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace ov::conf {

// Typed getters over the first master section of a configuration tree (an empty section when
// the tree has none). The tree must outlive the reader; the section is chosen once, at
// construction.
//
// Every getter returns false and leaves its out argument untouched when the key is absent or
// has no value; otherwise it fills the out argument and returns true (or raises).
class config_reader_t {
public:
    using attributes_t = std::map<std::string, std::vector<std::string>>;

    explicit config_reader_t(const network::proto::cfg::config_t& config);
    config_reader_t(const config_reader_t& other);
    config_reader_t& operator=(const config_reader_t&) = delete;

    // The read section's attributes, in key order.
    const attributes_t& attributes() const noexcept;
    // True when the read section has no attributes.
    bool empty() const noexcept;
    // True when the key is present with at least one value.
    bool has(const std::string& key) const;

    // The first value, as stored (it may be empty).
    bool get_string(const std::string& key, std::string& out) const;
    // The out flag is true only when the first value is exactly "1".
    bool get_bool(const std::string& key, bool& out) const;
    // The first value with the protocol quoting undone; a malformed text raises
    // exceptions_namespace::quoted_format_exception.
    bool get_unquoted(const std::string& key, std::string& out) const;
    // Every value, unquoted, appended to the out list (which is not cleared first); a malformed
    // text raises, the values before it stay appended.
    bool get_unquoted_list(const std::string& key, std::list<std::string>& out) const;
    // The out list is replaced by the values as stored.
    bool get_list(const std::string& key, std::list<std::string>& out) const;
    // The first value as an unsigned 64-bit decimal number with an optional leading '+'.
    // A text that is not such a number raises boost::bad_lexical_cast. A negative number is
    // refused: it is logged at error level and raises boost::bad_lexical_cast as well ("-0"
    // reads as 0). The out number is unchanged whenever it raises.
    bool get_uint64(const std::string& key, std::uint64_t& out) const;

private:
    const std::vector<std::string>* values(const std::string& key) const;

    network::proto::cfg::node_t own_section_;
    const network::proto::cfg::config_t& config_;
    // The first master section of the tree, or null when the reader reads its own section.
    const network::proto::cfg::node_t* master_ = nullptr;
};

// Collects value lists per application number and key, and makes one configuration tree per
// application: one section (id `section_id`, no children) that is also the only master.
class config_builder_t {
public:
    explicit config_builder_t(const std::string& section_id);

    // Replaces (never appends to) the key's value list in the application's section.
    void add(std::uint32_t app, const std::string& key, const std::list<std::string>& values);
    // One tree per application number, ascending by number.
    std::map<std::uint32_t, network::proto::cfg::config_t> to_configs() const;

    std::string section_id;
    std::map<std::uint32_t, network::proto::cfg::node_t> sections;
};

// The section name of an application number: the first pair of the component table with that
// number. False (out unchanged) when the table has none.
bool section_name_of_app(std::uint32_t app, std::string& out);
// The application number of a section name (byte-for-byte, case-sensitive): the first pair of
// the component table with that name. False (out unchanged) when the table has none.
bool app_of_section_name(const std::string& name, std::uint32_t& out);

} // namespace ov::conf
