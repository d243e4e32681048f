#pragma once
// Helpers of the configuration tests: a log sink that keeps lines, a compact text form of
// lexical maps, configuration trees from attribute lists, and server traits over a code table.
//
// Map text: options separated by ','; "K" key-only, "K=v" one item, "K=a|b" several items,
// "K=()" a value without items, "K{...}" a map.

#include <ov/options/server_traits_iface.hpp>

#include <framework/log.hpp>

#include <lexmap.pb.h>

#include <network/proto/cfg/config.hpp>

#include <gtest/gtest.h>

#include <test_support/captured_log.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace conf_test {

using test_support::capture_log;
using test_support::memory_log_t;

namespace detail {

inline void parse_options(const std::string& text, std::size_t& at, zl::LexMap& map)
{
    while (at < text.size() && text[at] != '}') {
        auto* option = map.add_option();
        std::string key;
        while (at < text.size() && text[at] != '=' && text[at] != '{' && text[at] != ',' && text[at] != '}')
            key += text[at++];
        option->set_key(key);
        if (at < text.size() && text[at] == '{') {
            ++at;
            parse_options(text, at, *option->mutable_map());
            if (at >= text.size() || text[at] != '}')
                throw std::invalid_argument("unclosed map in " + text);
            ++at;
        } else if (at < text.size() && text[at] == '=') {
            ++at;
            std::string value;
            while (at < text.size() && text[at] != ',' && text[at] != '}')
                value += text[at++];
            auto* items = option->mutable_value();
            if (value != "()") {
                std::size_t start = 0;
                for (;;) {
                    const auto bar = value.find('|', start);
                    items->add_item(value.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
                    if (bar == std::string::npos)
                        break;
                    start = bar + 1;
                }
            }
        }
        if (at < text.size() && text[at] == ',')
            ++at;
    }
}

} // namespace detail

inline zl::LexMap lex(const std::string& text)
{
    zl::LexMap map;
    std::size_t at = 0;
    detail::parse_options(text, at, map);
    if (at != text.size())
        throw std::invalid_argument("stray text in " + text);
    return map;
}

inline std::string text(const zl::LexMap& map)
{
    std::string out;
    for (const auto& option : map.option()) {
        if (!out.empty())
            out += ",";
        out += option.key();
        if (option.has_map()) {
            out += "{" + text(option.map()) + "}";
        } else if (option.has_value()) {
            out += "=";
            if (option.value().item_size() == 0)
                out += "()";
            for (int i = 0; i < option.value().item_size(); ++i)
                out += (i ? "|" : "") + option.value().item(i);
        }
    }
    return out;
}

using attributes_t = std::map<std::string, std::vector<std::string>>;

// A tree whose only (master) section holds the attributes.
inline network::proto::cfg::config_t config(const attributes_t& attributes, const std::string& id = "s")
{
    network::proto::cfg::config_t tree;
    tree.masters.push_back(id);
    tree.slaves[id].attributes = attributes;
    return tree;
}

// The attributes of a tree's first master section, and its id.
inline std::pair<std::string, attributes_t> section(const network::proto::cfg::config_t& tree)
{
    if (tree.masters.empty())
        return {};
    const auto it = tree.slaves.find(tree.masters.front());
    if (it == tree.slaves.end())
        return {tree.masters.front(), {}};
    return {it->first, it->second.attributes};
}

// The server's code table used by the tests (codes differ from the application numbers).
inline ov::conf::code_table_t test_code_table()
{
    return {
        {1201, zl::APP_LINUX_SKARN}, {1203, zl::APP_LINUX_FIREWALL}, {1200, zl::APP_LINUX_GUI},
        {1040, zl::APP_SMB_SKARN},   {1041, zl::APP_GAVROD},         {1002, zl::APP_VORREL},
        {1042, zl::APP_BRANNIC},     {1052, zl::APP_LATTOR},
    };
}

// Server traits that answer from a code table.
class server_codes_t : public ov::conf::server_traits_iface {
public:
    ov::conf::code_table_t table = test_code_table();

    bool listed_config_app_code(unsigned code, zl::Application& app) const override
    {
        return ov::conf::find_app(table, code, app);
    }
    bool config_app_code(zl::Application app, unsigned& code) const override
    {
        return ov::conf::find_code(table, app, code);
    }
};

// "id:k=v|w;k2=x"
inline std::string describe(const network::proto::cfg::config_t& tree)
{
    const auto [id, attributes] = section(tree);
    std::string out = id + ":";
    bool first = true;
    for (const auto& [key, values] : attributes) {
        out += (first ? "" : ";") + key + "=";
        first = false;
        for (std::size_t i = 0; i < values.size(); ++i)
            out += (i ? "|" : "") + values[i];
    }
    return out;
}

} // namespace conf_test
