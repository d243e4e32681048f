// The configuration payload's JSON reader on 1 and 4 MB payloads of one attribute per section,
// against nlohmann's own parse of the same bytes into a document (no callback). The reader's cost
// per byte should stay flat as the payload grows: the growth rows give 4 MB's time over 1 MB's.
#include "ratio.hpp"

#include <network/proto/cfg/config_payload.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace {

// About `bytes` of {"mstr":[...],"slav":{"SectionN":{"attr":{"KeyN":["value N"]}}, ...}}.
const std::string& payload(std::size_t bytes)
{
    static std::map<std::size_t, std::string> made;
    auto& text = made[bytes];
    if (!text.empty())
        return text;
    network::proto::cfg::config_t config;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        const std::string name = "Section" + std::to_string(i);
        config.masters.push_back(name);
        config.slaves[name].attributes["Key" + std::to_string(i)] = {"value " + std::to_string(i)};
        if (i % 1024 == 0) {
            text.clear();
            network::proto::cfg::config_payload::write(config, text, 2);
        }
    }
    return text;
}

std::size_t megabytes(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

void BM_read_json(benchmark::State& state)
{
    const auto& text = payload(megabytes(state));
    for (auto _ : state) {
        network::proto::cfg::config_t config;
        network::proto::cfg::config_payload::read(config, text, 2);
        benchmark::DoNotOptimize(config.slaves.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_nlohmann_parse(benchmark::State& state)
{
    const auto& text = payload(megabytes(state));
    for (auto _ : state) {
        auto document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_read_json)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_read_json, BM_nlohmann_parse);
BENCH_GROWTH(BM_read_json, "4", "1");
BENCH_GROWTH(BM_nlohmann_parse, "4", "1");
BENCH_RATIO_MAIN();
