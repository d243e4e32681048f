// Baselines in the same run: a benchmark program names pairs of a measured
// benchmark and its baseline, runs three repetitions unless told otherwise
// (interleaved with the other benchmarks' repetitions),
// and prints after the usual table, for every argument both were run with,
// the ratio of their CPU times (wall times with BENCH_RATIO_WALL) per iteration: the median over the
// repetitions and the spread (lowest and highest).
//
//   BENCH_RATIO(BM_Wrapper, BM_RawLibrary);
//   BENCH_GROWTH(BM_Wrapper, "4", "1"); // the same benchmark at argument 4 over argument 1
//   BENCH_RATIO_MAIN();
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_ratio {

// The console output, and the time per iteration of each run kept by benchmark name (wall
// time, or processor time when asked), for programs that work out their own ratios.
class per_run_reporter : public benchmark::ConsoleReporter {
public:
    explicit per_run_reporter(bool cpu_time = false) : cpu_time_(cpu_time) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                seconds[run.benchmark_name()] = (cpu_time_ ? run.cpu_accumulated_time : run.real_accumulated_time) /
                    static_cast<double>(run.iterations);
    }

    std::map<std::string, double> seconds;

private:
    bool cpu_time_;
};

struct pair_t {
    std::string measured;
    std::string baseline;
    bool real_time; // wall time instead of CPU time (benchmarks that time another process)
    // Both at one argument each (a growth row); empty: at every argument both were run with.
    std::string measured_args = {};
    std::string baseline_args = {};
};

inline std::vector<pair_t>& pairs()
{
    static std::vector<pair_t> list;
    return list;
}

inline bool add_pair(const char* measured, const char* baseline, bool real_time = false)
{
    pairs().push_back({measured, baseline, real_time});
    return true;
}

inline bool add_growth(const char* benchmark, const char* larger, const char* smaller)
{
    pairs().push_back({benchmark, benchmark, false, larger, smaller});
    return true;
}

// Collects the CPU time per iteration of every repetition while the console
// reporter prints as usual.
class reporter_t : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            times_[run.run_name.function_name][run.run_name.args].push_back(run.GetAdjustedCPUTime());
            real_times_[run.run_name.function_name][run.run_name.args].push_back(run.GetAdjustedRealTime());
            if (const auto peak = run.counters.find("peak_KiB"); peak != run.counters.end())
                peaks_[run.run_name.function_name][run.run_name.args].push_back(peak->second.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& [measured, baseline, real_time, measured_args, baseline_args] : pairs()) {
            const auto& times = real_time ? real_times_ : times_;
            const auto m = times.find(measured);
            const auto b = times.find(baseline);
            if (m == times.end() || b == times.end())
                continue;
            if (!measured_args.empty()) {
                const auto larger = m->second.find(measured_args);
                const auto smaller = b->second.find(baseline_args);
                if (larger != m->second.end() && smaller != b->second.end())
                    print_ratio(measured + "/" + measured_args + " / " + baseline + "/" + baseline_args, larger->second,
                                smaller->second);
                continue;
            }
            for (const auto& [args, measured_times] : m->second) {
                const auto base = b->second.find(args);
                if (base == b->second.end())
                    continue;
                const std::string name =
                    measured + (args.empty() ? "" : "/" + args) + " / " + baseline + (real_time ? " (wall)" : "");
                if (print_ratio(name, measured_times, base->second))
                    print_peak_ratio(measured, baseline, args);
            }
        }
        std::fflush(stdout);
    }

private:
    // The median and spread of the repetitions' ratios; false when there is none.
    bool print_ratio(const std::string& name, const std::vector<double>& measured, const std::vector<double>& base)
    {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < measured.size() && i < base.size(); ++i)
            if (base[i] > 0)
                ratios.push_back(measured[i] / base[i]);
        if (ratios.empty())
            return false;
        std::sort(ratios.begin(), ratios.end());
        if (!header_) {
            std::printf("\n%-60s %8s  %s\n", "ratio against the baseline (CPU time unless wall)", "median", "spread");
            header_ = true;
        }
        std::printf("%-60s %7.3fx  %.3f-%.3f (%zu runs)\n", name.c_str(), ratios[ratios.size() / 2], ratios.front(),
                    ratios.back(), ratios.size());
        return true;
    }

    // The peak heap of both (the counter "peak_KiB"), when they report one.
    void print_peak_ratio(const std::string& measured, const std::string& baseline, const std::string& args)
    {
        const auto m = peaks_.find(measured);
        const auto b = peaks_.find(baseline);
        if (m == peaks_.end() || b == peaks_.end() || !m->second.count(args) || !b->second.count(args))
            return;
        auto highest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        const double ours = highest(m->second.at(args)), theirs = highest(b->second.at(args));
        if (theirs > 0)
            std::printf("%-60s %7.3fx  (%.0f KiB against %.0f KiB)\n", "  peak heap", ours / theirs, ours, theirs);
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> times_;
    std::map<std::string, std::map<std::string, std::vector<double>>> real_times_;
    std::map<std::string, std::map<std::string, std::vector<double>>> peaks_;
    bool header_ = false;
};

inline int run_main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false, interleaving = false;
    for (int i = 1; i < argc; ++i) {
        repetitions = repetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        interleaving = interleaving || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    static char three[] = "--benchmark_repetitions=3";
    if (!repetitions)
        args.push_back(three);
    // Repetitions of different benchmarks alternate, so a busy spell of the
    // machine falls on both sides of a ratio.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!interleaving)
        args.push_back(interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_ratio

#define BENCH_RATIO_CAT2(a, b) a##b
#define BENCH_RATIO_CAT(a, b) BENCH_RATIO_CAT2(a, b)
#define BENCH_RATIO(measured, baseline)                                                                                \
    [[maybe_unused]] static const bool BENCH_RATIO_CAT(bench_ratio_pair_, __LINE__) =                                  \
        bench_ratio::add_pair(#measured, #baseline)
// The same with wall time, for benchmarks that time other processes (manual time).
#define BENCH_RATIO_WALL(measured, baseline)                                                                           \
    [[maybe_unused]] static const bool BENCH_RATIO_CAT(bench_ratio_pair_, __LINE__) =                                  \
        bench_ratio::add_pair(#measured, #baseline, true)
// The same benchmark at a larger argument over a smaller one: how its cost grows.
#define BENCH_GROWTH(benchmark, larger, smaller)                                                                       \
    [[maybe_unused]] static const bool BENCH_RATIO_CAT(bench_ratio_pair_, __LINE__) =                                  \
        bench_ratio::add_growth(#benchmark, larger, smaller)
#define BENCH_RATIO_MAIN()                                                                                             \
    int main(int argc, char** argv) { return bench_ratio::run_main(argc, argv); }
