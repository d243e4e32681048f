// The plain forms (formats 0 and 1): quoted key, blank, quoted value, blank, ... without a
// trailing blank. Format 0 writes each key once with its values joined by commas; format 1 writes
// one pair per value.
#include <network/proto/cfg/config_payload.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/quote.hpp>

#include <cstring>
#include <iterator>

namespace network::proto::cfg::detail {

namespace {
namespace logging = runtime::logging;

// A value of a list is written between double quotes when it would not read back as one item.
bool needs_list_quotes(const std::string& value)
{
    static constexpr char special[] = " \t\r\n\f\v*,;#@$%^()-+{}[]'?<>`~=|";
    return value.empty() || value.find_first_of(special, 0, sizeof special - 1) != std::string::npos;
}

std::string value_list(const std::vector<std::string>& values)
{
    std::string list;
    for (const auto& raw : values) {
        std::size_t begin = 0, end = raw.size();
        while (begin < end && raw[begin] == '"')
            ++begin;
        while (end > begin && raw[end - 1] == '"')
            --end;
        const std::string value = raw.substr(begin, end - begin);
        if (!list.empty())
            list += ',';
        if (needs_list_quotes(value))
            list += '"' + value + '"';
        else
            list += value;
    }
    if (list == "\"\"")
        list.clear();
    return list;
}

bool is_white(char c) { return std::memchr(" \t\r\n\f\v", c, 6) != nullptr; }

bool is_separator(char c) { return c == ',' || is_white(c); }

// The items of a format-0 value: commas and white space separate them, double quotes enclose an
// item (which may then be empty or hold separators); an item still open at the end counts too.
// Stops after more than `most` items.
std::vector<std::string> list_items(const std::string& value, std::size_t most)
{
    std::vector<std::string> items;
    const std::size_t n = value.size();
    std::size_t i = 0;
    while (i < n && items.size() <= most) {
        if (is_separator(value[i])) {
            ++i;
        } else if (value[i] == '"') {
            std::size_t close = value.find('"', i + 1);
            if (close == std::string::npos)
                close = n;
            items.push_back(value.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            std::size_t end = i;
            while (end < n && !is_separator(value[end]))
                ++end;
            items.push_back(value.substr(i, end - i));
            i = end;
        }
    }
    return items;
}

// Cuts the text up to the next white-space character, which is consumed too.
runtime::lstr_t cut_token(runtime::lstr_t& text)
{
    std::size_t n = 0;
    while (n < text.size() && !is_white(text[n]))
        ++n;
    const runtime::lstr_t token(text.data(), n);
    text.take_front(n < text.size() ? n + 1 : n);
    return token;
}

} // namespace

void read_plain(config_t& out, runtime::lstr_t text, bool value_lists)
{
    if (const auto key = debug_key())
        logging::print(key, "Read as plain text key-value%s", value_lists ? "list" : "");
    out = config_t();
    node_t node;
    text = text.trim();
    std::string key, value;
    // The attributes and values read so far: the master and its section count too.
    std::size_t entries = 2;
    const auto count = [&entries](std::size_t more) {
        entries += more;
        if (entries > config_payload::max_entries)
            ::exceptions_namespace::raise_parse_exception(
                "%s", too_many_entries("attributes and values in key-value config").c_str());
    };
    while (!text.empty()) {
        runtime::unquote(cut_token(text), key);
        const runtime::lstr_t quoted_value = cut_token(text);
        text.skip_any(runtime::white_space);
        if (quoted_value.empty())
            ::exceptions_namespace::raise_parse_exception("no value in key-value config");
        runtime::unquote(quoted_value, value);
        if (!value_lists) {
            auto [at, added] = node.attributes.try_emplace(key);
            count(added + 1);
            at->second.push_back(value);
            continue;
        }
        auto items = list_items(value, config_payload::max_entries - entries);
        if (items.empty())
            continue;
        auto [at, added] = node.attributes.try_emplace(key);
        count(added + items.size());
        auto& values = at->second;
        values.insert(values.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    out.slaves.emplace(std::string(), std::move(node));
    out.masters.emplace_back();
}

void write_plain(const config_t& config, std::string& out, bool value_lists)
{
    if (const auto key = debug_key())
        logging::print(key, "Write as plain text key-value%s", value_lists ? "list" : "");
    if (config.masters.empty())
        return;
    auto warn = logging::is_enabled(logging::subsystems::text_protocol_config, logging::levels::warning);
    if (config.masters.size() > 1 && warn)
        logging::print(warn, "Multiple config nodes cannot be used for old formats");
    const auto found = config.slaves.find(config.masters.front());
    if (found == config.slaves.end())
        return;
    const node_t& node = found->second;
    if (!node.children.empty() && warn)
        logging::print(warn, "Configuration tree cannot be used for old formats");
    const std::size_t start = out.size();
    for (const auto& [key, values] : node.attributes) {
        if (value_lists) {
            runtime::quote_append(key.data(), key.size(), out);
            out += ' ';
            const std::string list = value_list(values);
            runtime::quote_append(list.data(), list.size(), out);
            out += ' ';
            continue;
        }
        for (const auto& value : values) {
            runtime::quote_append(key.data(), key.size(), out);
            out += ' ';
            runtime::quote_append(value.data(), value.size(), out);
            out += ' ';
        }
    }
    if (out.size() > start)
        out.pop_back();
}

} // namespace network::proto::cfg::detail
