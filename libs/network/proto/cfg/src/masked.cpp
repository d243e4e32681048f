#include <network/proto/cfg/masked.hpp>

#include <runtime/sys/env.hpp>

#include <algorithm>

namespace network::proto::cfg {

std::string masked_value(const std::string& key, const std::string& value)
{
    // A value may itself be lines of "name = value" (an ini text): those are masked too.
    return masked_lines(runtime::masked_env_value(runtime::lstr_t(key.data(), key.size()), value.c_str()));
}

config_t masked_config(const config_t& config)
{
    config_t masked = config;
    for (auto& [section, node] : masked.slaves)
        for (auto& [name, values] : node.attributes)
            for (auto& value : values)
                value = masked_value(name, value);
    return masked;
}

std::string masked_lines(runtime::lstr_t text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = from;
        while (end < text.size() && text.data()[end] != '\n')
            ++end;
        const std::string line(text.data() + from, end - from);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            // The blanks after the sign stay, as in "name = value".
            const std::size_t value = std::min(line.find_first_not_of(" \t", equals + 1), line.size());
            out.append(line, 0, value);
            out += runtime::masked_env_value(runtime::lstr_t(line.data(), equals), line.c_str() + value);
        } else {
            out += runtime::masked_env_value(runtime::lstr_t(), line.c_str());
        }
        if (end < text.size())
            out += '\n';
        from = end + 1;
    }
    return out;
}

} // namespace network::proto::cfg
