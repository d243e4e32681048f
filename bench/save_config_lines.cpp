// SAVECONFIGDIFF lines per second, written by the command's build_cmd on a 3.49 session (the plain
// payload as a raw parameter) and on a 3.50 session (the JSON payload as the body), against the
// floor of the same run: the keyword, the section and the same payload text quoted with
// runtime::quote into one pre-sized buffer.
#include "ratio.hpp"

#include <network/proto/a2s/commands.hpp>
#include <network/proto/cfg/config_payload.hpp>

#include <runtime/text/quote.hpp>

#include <string>

namespace {

namespace commands = network::proto::a2s::commands;

// One section of 40 settings with two values each, as the configuration manager sends them.
network::proto::cfg::config_t tree()
{
    network::proto::cfg::config_t config;
    config.masters = {"Agent"};
    auto& node = config.slaves["Agent"];
    for (int i = 0; i < 40; ++i)
        node.attributes["Setting" + std::to_string(i)] = {"value " + std::to_string(i),
                                                          "/opt/zelvor/path" + std::to_string(i)};
    return config;
}

std::shared_ptr<commands::save_config_base_t> command(std::uint32_t minor)
{
    auto made = std::static_pointer_cast<commands::save_config_base_t>(commands::save_configdiff(11, tree(), {}));
    made->stamp_version(3, minor);
    return made;
}

void BM_save_configdiff(benchmark::State& state)
{
    const auto diff = command(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto line = diff->build_cmd();
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_quote_floor(benchmark::State& state)
{
    std::string payload;
    network::proto::cfg::config_payload::write(tree(), payload, state.range(0) >= 50 ? 2 : 0);
    std::string line;
    for (auto _ : state) {
        line.clear();
        line.reserve(32 + runtime::quoted_length(runtime::lstr_t(payload)));
        line += "SAVECONFIGDIFF 11 ";
        runtime::quote_append(payload.data(), payload.size(), line);
        line += "\r\n";
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(BM_save_configdiff)->Arg(49)->Arg(50);
BENCHMARK(BM_quote_floor)->Arg(49)->Arg(50);
BENCH_RATIO(BM_save_configdiff, BM_quote_floor);
BENCH_RATIO_MAIN();
