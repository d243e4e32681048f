// The statistics counters of 1,000 running components fed 100 statistics messages a second
// (each naming ten components), ten seconds of traffic and then a period's end, against a
// plain std::map keyed by application and pid doing the same additions and the same walk.
#include <ov/stat/counters.hpp>

#include <schema_rules/check_stats.hpp>

#include <framework/log.hpp>

#include <quarrox_appstat.pb.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ratio.hpp"

namespace {

// The sizes fit together: 100 messages of 10 entries make 1,000 entries a second, so each of the
// 1,000 components is named exactly once per second. Changing one constant alone breaks this: with
// 2,000 components, half would be registered but never counted.
constexpr int component_count = 1000;
constexpr int per_message = 10;
constexpr int messages_per_second = 100;
constexpr int seconds_per_period = 10;

// Half the components are reported applications, half are not (they are counted and reset).
zl::Application app_of(int i) { return i % 2 == 0 ? zl::APP_LINUX_SKARN : zl::APP_VORREL; }

// Builds one second of traffic, which both benchmarks make before timing starts and replay ten
// times per iteration. Over a period the messages carry 30 files and 40,960 bytes for each
// component.
std::vector<zl::AppStat> one_second()
{
    std::vector<zl::AppStat> messages(messages_per_second);
    for (int m = 0; m < messages_per_second; ++m) {
        // The outer application and pid are the same in every message; the counts belong to the
        // origin and pid inside each scan entry.
        messages[m].set_app(zl::APP_QUARROX);
        messages[m].set_pid(1);
        auto* stat = messages[m].MutableExtension(zl::quarrox_stat);
        for (int k = 0; k < per_message; ++k) {
            // Message 3, entry 4 gives component 34, hence pid 10034. The benchmarks register
            // their runs with the same formula and app_of, so both halves of the key match.
            const int i = m * per_message + k;
            auto* scan = stat->add_scan();
            scan->set_origin(app_of(i));
            scan->set_pid(static_cast<std::uint32_t>(10000 + i));
            scan->set_scanned_files(3);
            scan->set_scanned_bytes(4096);
            auto* error = scan->add_error();
            error->set_code(zl::VR_READ_ERROR);
            error->set_count(1);
        }
    }
    return messages;
}

struct sink_t : ov::stat::counters_store_t::callback_t {
    void on_statistics(zl::Application, std::uint32_t, const std::string& run_id, const std::string&,
                       const ov::stat::counters_t& counters) override
    {
        // Formatting the counters is part of the measured work, and summing the lengths gives it a
        // result that is used.
        bytes += run_id.size() + counters.print().size();
    }
    std::size_t bytes = 0;
};

void BM_CountersStore(benchmark::State& state)
{
    sx_log_threshold = SX_LOG_ERROR + 1;
    const std::vector<zl::AppStat> messages = one_second();
    // Nothing runs this loop here; the period ends by the direct call to report().
    boost::asio::io_context io;
    sink_t sink;
    ov::stat::counters_store_t store(sink, io);
    for (int i = 0; i < component_count; ++i)
        store.begin(app_of(i), static_cast<std::uint32_t>(10000 + i), "00000000-0000-4000-8000-000000000000", "user");
    for (auto _ : state) {
        for (int s = 0; s < seconds_per_period; ++s)
            for (const zl::AppStat& message : messages)
                store.on_app_stat(message);
        // Timed together with the 1,000 messages before it, so one iteration is a whole period.
        store.report();
    }
    benchmark::DoNotOptimize(sink.bytes);
}

// The same work on a bare map: the additions of each message's entries, then the walk that
// prints and resets every reported run that counted something.
void BM_PlainMap(benchmark::State& state)
{
    const std::vector<zl::AppStat> messages = one_second();
    struct run_t {
        ov::stat::counters_t counters;
        std::string run_id, user;
    };
    std::map<std::pair<int, std::uint32_t>, run_t> runs;
    for (int i = 0; i < component_count; ++i)
        runs[{app_of(i), static_cast<std::uint32_t>(10000 + i)}] =
            run_t{{}, "00000000-0000-4000-8000-000000000000", "user"};
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int s = 0; s < seconds_per_period; ++s) {
            for (const zl::AppStat& message : messages) {
                for (const auto& delta : schema_rules::check_stat_deltas(message)) {
                    // find rather than operator[], so an entry for an unregistered run is skipped
                    // instead of creating one.
                    const auto found = runs.find({delta.origin, delta.pid});
                    if (found == runs.end())
                        continue;
                    auto& values = found->second.counters.values;
                    values[ov::stat::counters_t::files] += delta.scanned_files;
                    values[ov::stat::counters_t::bytes] += delta.scanned_bytes;
                    values[ov::stat::counters_t::scan_errors] += delta.scan_errors;
                }
            }
        }
        for (auto& [key, run] : runs) {
            if (ov::stat::is_reported_application(static_cast<zl::Application>(key.first)) &&
                run.counters.largest() != 0) {
                run.counters.stop();
                bytes += run.run_id.size() + run.counters.print().size();
            }
        }
        // A separate pass, because the walk above skips unreported applications. Without it their
        // counts would carry over, 60 files after the second iteration instead of 30.
        for (auto& [key, run] : runs)
            run.counters.reset();
    }
    benchmark::DoNotOptimize(bytes);
}

} // namespace

// The time shown is per period: 5 ms would mean 5 microseconds per message, with the report's
// share included.
BENCHMARK(BM_CountersStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainMap)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_CountersStore, BM_PlainMap);
BENCH_RATIO_MAIN();
