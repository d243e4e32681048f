// Walking and naming the detections of a wide scan report against parsing the same bytes,
// and the deep-tree walk.
#include <benchmark/benchmark.h>

#include <schema_rules/scan_report.hpp>

#include <scan_report.pb.h>

#include <clocale>
#include <string>

namespace {

zl::ScanReport wide_report(int items)
{
    zl::ScanReport root;
    root.set_object("/srv/archive/big.zip");
    root.set_size(1u << 30);
    for (int i = 0; i < items; ++i) {
        zl::ScanReport* item = root.add_item();
        item->set_object("folder/member-" + std::to_string(i) + ".bin");
        zl::Virus* virus = item->add_virus();
        virus->set_type(i % 3 == 0 ? zl::VR_KNOWN_VIRUS : zl::VR_ADWARE);
        virus->set_name("Trojan.Sample." + std::to_string(i % 97));
    }
    return root;
}

zl::ScanReport deep_report(int depth)
{
    zl::ScanReport root;
    root.set_object("/srv/nested.tar");
    zl::ScanReport* at = &root;
    for (int i = 1; i <= depth; ++i) {
        at = at->add_item();
        at->set_object("level" + std::to_string(i));
    }
    zl::Virus* virus = at->add_virus();
    virus->set_type(zl::VR_KNOWN_VIRUS);
    virus->set_name("Deep.Sample");
    return root;
}

// Names every detection of the tree, as the threat reports do. Second argument 1: each object
// is made valid UTF-8 first (file reports); 0: objects taken as they are (repaired trees).
void BM_WalkAndName(benchmark::State& state)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    const zl::ScanReport root = wide_report(static_cast<int>(state.range(0)));
    const auto text = state.range(1) ? schema_rules::object_text_t::repaired : schema_rules::object_text_t::as_is;
    for (auto _ : state) {
        std::size_t bytes = 0;
        schema_rules::for_each_detection(root, text,
                                         [&](const schema_rules::detection_t& d) { bytes += d.object_path.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalkAndName)->Args({10000, 1})->Args({10000, 0});

// The counts and picks of one delivered report.
void BM_CountAndPick(benchmark::State& state)
{
    const zl::ScanReport root = wide_report(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(schema_rules::count_report(root));
        benchmark::DoNotOptimize(schema_rules::most_severe_detection(root));
        benchmark::DoNotOptimize(schema_rules::reportable_scan_error(root));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountAndPick)->Arg(10000);

// The baseline: parsing the serialised bytes of the same report.
void BM_ParseSameBytes(benchmark::State& state)
{
    const std::string bytes = wide_report(static_cast<int>(state.range(0))).SerializeAsString();
    for (auto _ : state) {
        zl::ScanReport parsed;
        benchmark::DoNotOptimize(parsed.ParseFromString(bytes));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseSameBytes)->Arg(10000);

// A chain of nested items, named down to the bottom.
void BM_DeepWalkAndName(benchmark::State& state)
{
    const zl::ScanReport root = deep_report(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t bytes = 0;
        schema_rules::for_each_detection(root, schema_rules::object_text_t::repaired,
                                         [&](const schema_rules::detection_t& d) { bytes += d.object_path.size(); });
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_DeepWalkAndName)->Arg(50);

} // namespace
