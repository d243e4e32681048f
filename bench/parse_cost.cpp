// A daemon message parsed within its cost bound (the wire counted first, then parsed) against the
// plain parse of the same bytes: scan information of 10,000 reports of real-looking paths, and a
// threat report of 100,000 archive members.
#include "ratio.hpp"

#include <framework/parse_cost.hpp>

#include <quarrox_client_ipc.pb.h>
#include <scan_report.pb.h>

#include <cstdint>
#include <string>

namespace {

// Puts all the reports under a single info entry, so the message has one outer level and the parse
// cost lies in the many small nested messages.
std::string scan_info(int reports)
{
    qx::ServerMessage message;
    message.set_tag(qx::ServerMessage::SCAN_INFO_NOTIFICATION);
    qx::ScanInfo* info = message.add_info();
    info->set_task_id(7);
    info->set_state(qx::SCAN_STATE_RUNNING);
    for (int i = 0; i < reports; ++i) {
        qx::ScanInfoReport* report = info->add_report();
        // Paths share 100 folders but no file name repeats: report 1234 becomes
        // /srv/share/projects/folder-34/file-1234.dat.
        report->mutable_scanreport()->set_object("/srv/share/projects/folder-" + std::to_string(i % 100) + "/file-" +
                                                 std::to_string(i) + ".dat");
        report->mutable_scanreport()->set_size(4096 + static_cast<unsigned>(i));
    }
    return message.SerializeAsString();
}

std::string archive_report(int members)
{
    zl::ScanReport root;
    root.set_object("/srv/archive/big.zip");
    // Each member is a direct child of the root, so the tree grows wide but stays one level deep.
    for (int i = 0; i < members; ++i)
        root.add_item()->set_object("folder/member-" + std::to_string(i) + ".bin");
    return root.SerializeAsString();
}

// Message has to be the type that bytes was serialised from. The callers build bytes as an
// argument, before the timed loop starts, and the temporary lives until this call returns.
template <class Message> void bounded_parse(benchmark::State& state, const std::string& bytes)
{
    for (auto _ : state) {
        // A fresh message each pass puts its allocations and destruction inside the timing, as in
        // plain_parse; a reused one could keep memory from the pass before.
        Message message;
        // A refusal marks the run as failed, and reporter_t leaves failed runs out, so a quick
        // refusal can't pass for a fast parse in the ratio.
        if (sx_parse_bounded(message, bytes.data(), bytes.size()) != sx_parse_result_t::parsed)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class Message> void plain_parse(benchmark::State& state, const std::string& bytes)
{
    for (auto _ : state) {
        Message message;
        if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
            state.SkipWithError("does not parse");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_BoundedScanInfo(benchmark::State& state)
{
    bounded_parse<qx::ServerMessage>(state, scan_info(static_cast<int>(state.range(0))));
}
void BM_PlainScanInfo(benchmark::State& state)
{
    plain_parse<qx::ServerMessage>(state, scan_info(static_cast<int>(state.range(0))));
}
void BM_BoundedArchiveReport(benchmark::State& state)
{
    bounded_parse<zl::ScanReport>(state, archive_report(static_cast<int>(state.range(0))));
}
void BM_PlainArchiveReport(benchmark::State& state)
{
    plain_parse<zl::ScanReport>(state, archive_report(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_BoundedScanInfo)->Arg(10000);
BENCHMARK(BM_PlainScanInfo)->Arg(10000);
BENCHMARK(BM_BoundedArchiveReport)->Arg(100000);
BENCHMARK(BM_PlainArchiveReport)->Arg(100000);

} // namespace

// The names are turned into text and looked up among the finished runs, so they must match the
// registered functions exactly; a pair with no match prints no row. Rows also need equal
// arguments, here 10000 on both sides.
BENCH_RATIO(BM_BoundedScanInfo, BM_PlainScanInfo);
BENCH_RATIO(BM_BoundedArchiveReport, BM_PlainArchiveReport);
BENCH_RATIO_MAIN();
