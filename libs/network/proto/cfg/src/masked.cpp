#include <network/proto/cfg/masked.hpp>

#include <runtime/sys/env.hpp>

namespace network::proto::cfg {

config_t masked_config(const config_t& config)
{
    config_t masked = config;
    for (auto& [section, node] : masked.slaves)
        for (auto& [name, values] : node.attributes)
            for (auto& value : values)
                value = runtime::masked_env_value(runtime::lstr_t(name.data(), name.size()), value.c_str());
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
            out.append(line, 0, equals + 1);
            out += runtime::masked_env_value(runtime::lstr_t(line.data(), equals), line.c_str() + equals + 1);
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
