// The JSON form (format 2): {"mstr": [names], "slav": {name: node}}, a node being null or
// {"attr": {key: [values]}, "chld": [names]} with either key left out when empty. Objects are
// written with their keys in byte order, non-ASCII text as it is.
#include <network/proto/cfg/config_payload.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

namespace network::proto::cfg::detail {

namespace {
namespace logging = runtime::logging;
using json = nlohmann::json;

int printed(const std::string& text) { return static_cast<int>(text.size()); }

void ignored_key(const std::string& key, const char* where)
{
    if (const auto debug = debug_key())
        logging::print(debug, "Unknown key \"%.*s\" in %s ignored", printed(key), key.data(), where);
}

// Reads one node object; its children are collected as (parent, child) links.
void read_node(const std::string& name, const json& value, node_t& node,
               std::vector<std::pair<std::string, std::string>>& links)
{
    if (value.is_null())
        return;
    if (!value.is_object())
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: slave \"%.*s\" is %s instead of object expected",
                                                      printed(name), name.data(), value.type_name());
    for (const auto& [key, item] : value.items()) {
        if (key == "attr") {
            if (!item.is_object())
                ::exceptions_namespace::raise_parse_exception(
                    "Invalid JSON: attributes is %s instead of object expected", item.type_name());
            for (const auto& [attribute, list] : item.items()) {
                if (!list.is_array())
                    ::exceptions_namespace::raise_parse_exception(
                        "Invalid JSON: attribute \"%.*s\" is %s instead of array expected", printed(attribute),
                        attribute.data(), list.type_name());
                auto& values = node.attributes[attribute];
                for (const auto& entry : list) {
                    if (!entry.is_string())
                        ::exceptions_namespace::raise_parse_exception(
                            "Invalid JSON: attribute \"%.*s\" item is %s instead of string expected",
                            printed(attribute), attribute.data(), entry.type_name());
                    values.push_back(entry.get<std::string>());
                }
            }
        } else if (key == "chld") {
            if (!item.is_array())
                ::exceptions_namespace::raise_parse_exception("Invalid JSON: children is %s instead of array expected",
                                                              item.type_name());
            std::set<std::string> seen;
            for (const auto& entry : item) {
                if (!entry.is_string())
                    ::exceptions_namespace::raise_parse_exception(
                        "Invalid JSON: child is %s instead of string expected", entry.type_name());
                const auto& child = entry.get_ref<const std::string&>();
                if (!seen.insert(child).second)
                    ::exceptions_namespace::raise_parse_exception(
                        "Invalid JSON: child \"%.*s\" listed twice in node \"%.*s\"", printed(child), child.data(),
                        printed(name), name.data());
                links.emplace_back(name, child);
            }
        } else {
            ignored_key(key, "node");
        }
    }
}

} // namespace

void read_json(config_t& out, runtime::lstr_t text)
{
    if (const auto debug = debug_key())
        logging::print(debug, "Read as %s", "JSON");
    out = config_t();

    // The parser keeps the last of two equal keys: the callback sees every key of the root.
    int masters_seen = 0, slaves_seen = 0;
    const char* duplicate = nullptr;
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (key == "mstr" && ++masters_seen == 2 && !duplicate)
                duplicate = "duplicate master section";
            else if (key == "slav" && ++slaves_seen == 2 && !duplicate)
                duplicate = "duplicate slave section";
        }
        return true;
    };
    json root;
    try {
        root = json::parse(text.begin(), text.end(), watch);
    } catch (const std::exception& e) {
        if (auto key = logging::is_enabled(logging::subsystems::text_protocol_config, logging::levels::error))
            logging::print(key, "Unable to process JSON config because of %s", e.what());
        ::exceptions_namespace::raise_parse_exception("Invalid JSON because of %s", e.what());
    } catch (...) {
        if (auto key = logging::is_enabled(logging::subsystems::text_protocol_config, logging::levels::error))
            logging::print(key, "Unable to process JSON config because of %s", "general error");
        ::exceptions_namespace::raise_parse_exception("Invalid JSON because of %s", "general error");
    }
    if (!root.is_object())
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: config is %s instead of object expected",
                                                      root.type_name());
    if (duplicate)
        ::exceptions_namespace::raise_parse_exception("%s", duplicate);

    const json* masters = nullptr;
    const json* slaves = nullptr;
    static const json empty_array = json::array();
    static const json empty_object = json::object();
    for (const auto& [key, item] : root.items()) {
        const bool empty_text = item.is_string() && item.get_ref<const std::string&>().empty();
        if (key == "mstr") {
            masters = empty_text ? &empty_array : &item;
            if (!masters->is_array())
                ::exceptions_namespace::raise_parse_exception("Invalid JSON: master is %s instead of array expected",
                                                              item.type_name());
        } else if (key == "slav") {
            slaves = empty_text ? &empty_object : &item;
            if (!slaves->is_object())
                ::exceptions_namespace::raise_parse_exception("Invalid JSON: slave is %s instead of object expected",
                                                              item.type_name());
        } else {
            ignored_key(key, "config");
        }
    }
    if (!masters)
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: missed master section");
    if (!slaves)
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: missed slave section");

    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [name, value] : slaves->items())
        read_node(name, value, out.slaves[name], links);
    for (const auto& item : *masters) {
        if (!item.is_string())
            ::exceptions_namespace::raise_parse_exception("Invalid JSON: master item is %s instead of string expected",
                                                          item.type_name());
        const auto& name = item.get_ref<const std::string&>();
        if (!out.slaves.count(name))
            ::exceptions_namespace::raise_parse_exception("unable to found master node \"%s\" in slaves", name.c_str());
        out.masters.push_back(name);
    }
    for (auto& [parent, child] : links) {
        if (!out.slaves.count(child))
            ::exceptions_namespace::raise_parse_exception("unable to found child node \"%.*s\"", printed(child),
                                                          child.data());
        out.slaves[parent].children.push_back(std::move(child));
    }
}

void write_json(const config_t& config, std::string& out)
{
    if (const auto debug = debug_key())
        logging::print(debug, "Write as %s", "JSON");
    json slaves = json::object();
    for (const auto& [name, node] : config.slaves) {
        json value; // null for a node without attributes and children
        if (!node.attributes.empty()) {
            json& attributes = value["attr"] = json::object();
            for (const auto& [key, values] : node.attributes)
                attributes[key] = values;
        }
        if (!node.children.empty())
            value["chld"] = node.children;
        slaves[name] = std::move(value);
    }
    json root = json::object();
    root["mstr"] = config.masters;
    root["slav"] = std::move(slaves);
    out += root.dump(runtime::switches().proto_cfg_pretty ? 2 : -1, ' ', false);
}

} // namespace network::proto::cfg::detail
