// The configuration payload's JSON reader on 1 and 4 MB payloads of one attribute per section,
// against nlohmann's own parse of the same bytes into a document (no callback). The reader's cost
// per byte should stay flat as the payload grows: the growth rows give 4 MB's time over 1 MB's.
// Then payloads of 64 MiB, the most a body may hold, of more entries than any real configuration
// ({"mstr":["s0",...],"slav":{"s0":{"attr":{"k":["v"]}},...}}, one section of as many keys, and
// the sections again behind a wrong master that leaves them to the checked reader):
// the reader's peak heap (peak_KiB) and its multiple of the payload (expansion), against a bare
// scan of the same bytes (nlohmann's accept). Last, the tree written back as the Debug trace
// writes it (write_rows).
#include "heap_peak.hpp"
#include "ratio.hpp"

#include <network/proto/cfg/config_payload.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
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

// 64 MiB of small sections (0), of keys of one section (1), or of small sections after a master
// that is no name (2), which the checked reader reads as it keeps the document's shape.
const std::string& hostile_payload(std::int64_t shape)
{
    static std::map<std::int64_t, std::string> made;
    auto& text = made[shape];
    if (!text.empty())
        return text;
    constexpr std::size_t size = 64u << 20;
    if (shape != 1) {
        std::string masters = shape == 0 ? "{\"mstr\":[" : "{\"mstr\":[null,", sections = "],\"slav\":{";
        for (std::size_t i = 0; masters.size() + sections.size() + 2 < size; ++i) {
            const std::string name = (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
            masters += name;
            sections += name + ":{\"attr\":{\"k\":[\"v\"]}}";
        }
        text = masters + sections + "}}";
    } else {
        text = "{\"mstr\":[\"s\"],\"slav\":{\"s\":{\"attr\":{";
        for (std::size_t i = 0; text.size() + 4 < size; ++i)
            text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[\"v\"]";
        text += "}}}}";
    }
    return text;
}

void BM_read_hostile_json(benchmark::State& state)
{
    const auto& text = hostile_payload(state.range(0));
    long long peak = 0;
    bool refused = false;
    for (auto _ : state)
        peak = std::max(peak, bench_heap::peak_of([&] {
                            network::proto::cfg::config_t config;
                            try {
                                network::proto::cfg::config_payload::read(config, text, 2);
                            } catch (const std::exception&) {
                                refused = true;
                            }
                            benchmark::DoNotOptimize(config.slaves.size());
                        }));
    state.counters["peak_KiB"] = double(peak) / 1024;
    state.counters["expansion"] = double(peak) / double(text.size());
    state.counters["refused"] = refused;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_accept_hostile_json(benchmark::State& state)
{
    const auto& text = hostile_payload(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::accept(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The 4 MB tree written as the received payload's trace writes it at Debug (its values masked,
// straight into the line), against the library's document of the same tree and its dump, as the
// writer was before: time and peak heap (peak_KiB, and its multiple of the text: expansion).
template <typename Write> void write_rows(benchmark::State& state, Write write)
{
    const auto& text = payload(megabytes(state));
    network::proto::cfg::config_t config;
    network::proto::cfg::config_payload::read(config, text, 2);
    long long peak = 0;
    for (auto _ : state)
        peak = std::max(peak, bench_heap::peak_of([&] {
                            std::string out;
                            write(config, out);
                            benchmark::DoNotOptimize(out.size());
                        }));
    state.counters["peak_KiB"] = double(peak) / 1024;
    state.counters["expansion"] = double(peak) / double(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_write_masked_json(benchmark::State& state)
{
    write_rows(state, [](const network::proto::cfg::config_t& config, std::string& out) {
        network::proto::cfg::config_payload::write_masked(config, out, 2);
    });
}

void BM_nlohmann_dump(benchmark::State& state)
{
    write_rows(state, [](const network::proto::cfg::config_t& config, std::string& out) {
        nlohmann::json slaves = nlohmann::json::object();
        for (const auto& [name, node] : config.slaves) {
            nlohmann::json value;
            if (!node.attributes.empty()) {
                nlohmann::json& attributes = value["attr"] = nlohmann::json::object();
                for (const auto& [key, values] : node.attributes)
                    attributes[key] = values;
            }
            if (!node.children.empty())
                value["chld"] = node.children;
            slaves[name] = std::move(value);
        }
        out += nlohmann::json{{"mstr", config.masters}, {"slav", std::move(slaves)}}.dump(-1, ' ', false);
    });
}

} // namespace

BENCHMARK(BM_read_json)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_hostile_json)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_accept_hostile_json)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_write_masked_json)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_dump)->Arg(4)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_read_json, BM_nlohmann_parse);
BENCH_RATIO(BM_write_masked_json, BM_nlohmann_dump);
BENCH_RATIO(BM_read_hostile_json, BM_accept_hostile_json);
BENCH_GROWTH(BM_read_json, "4", "1");
BENCH_GROWTH(BM_nlohmann_parse, "4", "1");
BENCH_RATIO_MAIN();
