// The configuration overlay's work as the sizes grow: merging local users' maps into the
// layers and the merged map, and converting a server configuration through the table of
// managed options. Google Benchmark fits the growth (BigO) over the varied sizes.
#include <ov/options/codecs.hpp>
#include <ov/options/converter.hpp>
#include <ov/options/server_traits_iface.hpp>

#include <framework/log.hpp>

#include <lexmap.pb.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// The share keys of the file-server monitor's table: each share brings this many options.
const std::vector<std::string> share_keys = {
    "AlertFiles",          "ArchiveMaxLevel", "BlockOnError", "ContainerMaxLevel", "HeuristicAnalysis", "MailMaxLevel",
    "MaxCompressionRatio", "OnAdware",        "OnDialers",    "OnHacktools",       "OnIncurable",       "OnJokes",
    "OnKnownVirus",        "OnRiskware",      "OnSuspicious", "PackerMaxLevel",
};

// A user map of n options: sections of `per_section` options each, every option a one-item
// value.
zl::LexMap user_map(std::int64_t n, const std::string& value, std::int64_t per_section = 50)
{
    zl::LexMap map;
    zl::LexMap* section = nullptr;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i % per_section == 0) {
            auto* option = map.add_option();
            option->set_key("Section" + std::to_string(i / per_section));
            section = option->mutable_map();
        }
        auto* option = section->add_option();
        option->set_key("Option" + std::to_string(i));
        option->mutable_value()->add_item(value);
    }
    return map;
}

// What the overlay does with a user map: merge it into the stored layer, drop the values a
// server configuration also holds, and build the merged map of the layers.
// range(1) is the number of options per section; one section of every option is the worst case
// for finding options by key.
void BM_MergeUserMaps(benchmark::State& state)
{
    const std::int64_t per_section = state.range(1);
    const zl::LexMap incoming = user_map(state.range(0), "new", per_section);
    const zl::LexMap stored = user_map(state.range(0), "old", per_section);
    const zl::LexMap server = user_map(state.range(0) / 2, "server", per_section);
    for (auto _ : state) {
        zl::LexMap layer = stored;
        benchmark::DoNotOptimize(ov::conf::merge_options(incoming, layer));
        ov::conf::erase_common_values(server, layer);
        zl::LexMap merged;
        ov::conf::overwrite_options(layer, merged);
        ov::conf::overwrite_options(server, merged);
        benchmark::DoNotOptimize(merged.option_size());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MergeUserMaps)->ArgsProduct({{250, 500, 1000, 2000, 4000, 8000}, {50}})->Complexity();
BENCHMARK(BM_MergeUserMaps)->ArgsProduct({{250, 500, 1000, 2000, 4000, 8000}, {1 << 20}})->Complexity();

// The server's table of codes for the converter: the file-server monitor's section.
class table_t : public ov::conf::server_traits_iface {
public:
    bool listed_config_app_code(unsigned code, zl::Application& app) const override
    {
        app = zl::APP_SMB_SKARN;
        return code == 40;
    }
    bool config_app_code(zl::Application app, unsigned& code) const override
    {
        code = 40;
        return app == zl::APP_SMB_SKARN;
    }
};

// A full server configuration of the file-server monitor: its section-wide options and n
// options spread over shares; converted to a map and back.
void BM_ConvertServerConfiguration(benchmark::State& state)
{
    sx_log_threshold = SX_LOG_ERROR;
    table_t table;
    ov::conf::converter_t converter(table);
    converter.set_station_id("station");
    network::proto::cfg::config_t config;
    config.masters.push_back("station");
    auto& attributes = config.slaves["station"].attributes;
    for (const char* key : {"ActionDelay", "AlertFiles", "ArchiveMaxLevel", "Log", "LogLevel", "Start"})
        attributes[key] = {"1"};
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const std::string share = "share" + std::to_string(i / static_cast<std::int64_t>(share_keys.size()));
        attributes["Share." + share + "." + share_keys[static_cast<std::size_t>(i) % share_keys.size()]] = {"Yes"};
    }
    for (auto _ : state) {
        zl::LexMap map;
        converter.enterprise_config_to_lexmap(40, config, map);
        ov::conf::server_configs_t configs;
        converter.lexmap_to_enterprise_config(map, configs);
        benchmark::DoNotOptimize(configs.size());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConvertServerConfiguration)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Complexity();

} // namespace
