// Verification of an update component over about 2 GB of ".vdb" files (one of 1 GB, four of
// 192 MB, sixteen of 16 MB) beside md5sum over the same files, each run in a child process of
// its own so that its time and its peak resident memory are its own. The page cache is warmed
// first; the two then alternate. BENCH_UPDATE_TOTAL_MB scales the set (default 2048).
#include <ov/update/component_factory.hpp>

#include <ov/options/config.hpp>

#include <framework/log.hpp>

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// Generates one set of files, measures two ways of reading it through, and prints how they
// compare. main calls files() before anything forks, so each child inherits a finished set. run()
// passes a body to in_child and turns the returned cost into the iteration's time and a counter.
// reporter_t gathers those samples until Finalize prints the ratios of their medians. The
// directory belongs to the parent: children leave through _Exit or exec, which skip its
// destructor.
struct bench_files_t {
    bench_files_t()
    {
        const char* total_mb = std::getenv("BENCH_UPDATE_TOTAL_MB");
        // With 512 the scale is 0.25, giving one file of 256 MB, four of 48 and sixteen of 4, 512
        // in all. Text that is not a number reads as 0.
        const double scale = (total_mb ? std::atof(total_mb) : 2048.0) / 2048.0;
        fs::create_directories(dir);
        std::vector<std::size_t> sizes = {std::size_t(1024 * scale)};
        sizes.insert(sizes.end(), 4, std::size_t(192 * scale));
        sizes.insert(sizes.end(), 16, std::size_t(16 * scale));
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::size_t n = 0; n < sizes.size(); ++n) {
            const fs::path path = dir / ("base" + std::to_string(n) + ".vdb");
            FILE* out = std::fopen(path.c_str(), "wb");
            // A size that truncates to 0 still gets one block, so a very small total is exceeded:
            // 32 asks for 0.25 MB in each of the last sixteen files and writes 1 MB.
            for (std::size_t mb = 0; mb < std::max<std::size_t>(sizes[n], 1); ++mb) {
                // Stamping the file and block numbers makes the contents differ between files. The
                // block number is cut to one byte, so it repeats after 256 blocks.
                block[0] = static_cast<char>(n);
                block[1] = static_cast<char>(mb);
                std::fwrite(block.data(), 1, block.size(), out);
            }
            std::fclose(out);
            paths.push_back(path.string());
        }
    }
    ~bench_files_t()
    {
        // The error_code overload reports failure without throwing, as a destructor must not
        // throw.
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Initialised before the constructor body runs, which already creates and fills the directory.
    fs::path dir = fs::temp_directory_path() / fs::unique_path("update-verify-bench-%%%%-%%%%");
    std::vector<std::string> paths;
};

bench_files_t& files()
{
    static bench_files_t set;
    return set;
}

struct cost_t {
    double wall = 0;
    long max_rss_kb = 0;
    bool ok = false;
};

// Runs the body in a child process; its wall time and peak resident memory.
cost_t in_child(const std::function<void()>& body)
{
    // Taken before the fork, so the wall time includes starting the child and waiting for its end.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        // A normal exit would run the static destructors on the child's copy of the set and delete
        // the files the parent still needs.
        std::_Exit(0);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    cost_t cost;
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Linux gives this value in kilobytes.
    cost.max_rss_kb = usage.ru_maxrss;
    // Death by a signal and a non-zero exit both count as failure.
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

void component_verify()
{
    // This runs in the child, so the parent's threshold is unchanged.
    sx_log_threshold = SX_LOG_ERROR + 1;
    zl::OVAgentConfig settings;
    settings.set_virus_base_dir(files().dir.string());
    auto config = ov_config_t::create();
    config->set_config(settings);
    auto vdb = ov::update::component_factory_t::create_vdb();
    vdb->apply_configuration(*config);
    // Nothing committed: the whole directory is scanned and hashed, then found different.
    benchmark::DoNotOptimize(vdb->verify());
}

void md5sum_all()
{
    std::vector<char*> argv = {const_cast<char*>("md5sum")};
    for (auto& path : files().paths)
        argv.push_back(const_cast<char*>(path.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // Standard output goes to /dev/null so that the digests do not mix with the benchmark table.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("md5sum", argv.data());
    // Reached only when execvp fails; the non-zero status makes cost.ok false.
    std::_Exit(127);
}

void run(benchmark::State& state, void (*body)())
{
    for (auto _ : state) {
        const cost_t cost = in_child(body);
        if (!cost.ok)
            state.SkipWithError("child failed");
        // The benchmarks use manual time, so this value is what gets reported.
        state.SetIterationTime(cost.wall);
        state.counters["peak_rss_kb"] = static_cast<double>(cost.max_rss_kb);
    }
    // Summed from the files on disk, since rounding can make the set differ from the requested
    // total.
    std::uintmax_t bytes = 0;
    for (auto& path : files().paths)
        bytes += fs::file_size(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_ComponentVerify(benchmark::State& state) { run(state, component_verify); }
void BM_Md5sum(benchmark::State& state) { run(state, md5sum_all); }

// The fixed count stops the library from choosing its own; further samples come from repetitions.
BENCHMARK(BM_ComponentVerify)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5sum)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints, after the table, our time and peak memory as ratios to md5sum's (median of the runs).
class reporter_t : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Aggregate rows such as the mean would otherwise count as extra samples, and failed
            // runs have no valid cost.
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            // function_name leaves out suffixes such as the iteration count, so the keys match the
            // plain names Finalize looks up.
            auto& kept = kept_[run.run_name.function_name];
            kept.times.push_back(run.GetAdjustedRealTime());
            const auto rss = run.counters.find("peak_rss_kb");
            if (rss != run.counters.end())
                kept.rss.push_back(rss->second.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Indexing creates an empty entry for a benchmark that was filtered out, which the check
        // below catches.
        const auto& ours = kept_["BM_ComponentVerify"];
        const auto& base = kept_["BM_Md5sum"];
        if (ours.times.empty() || base.times.empty())
            return;
        std::printf("\nBM_ComponentVerify / BM_Md5sum (median of %zu and %zu runs)\n", ours.times.size(),
                    base.times.size());
        std::printf("  time      %7.3fx\n", median(ours.times) / median(base.times));
        std::printf("  peak RSS  %7.3fx  (%.0f kB / %.0f kB)\n", median(ours.rss) / median(base.rss), median(ours.rss),
                    median(base.rss));
        std::fflush(stdout);
    }

private:
    // Takes a copy, so sorting leaves the kept samples in order. An even count yields the upper
    // middle value: 1, 2, 3, 4 gives 3.
    static double median(std::vector<double> values)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    struct kept_t {
        std::vector<double> times, rss;
    };
    std::map<std::string, kept_t> kept_;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=3";
    bool told = false;
    // Matching the prefix accepts any value, so a count given by the caller replaces the default
    // of three.
    for (int i = 1; i < argc; ++i)
        told = told || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!told)
        args.push_back(repetitions);
    int count = static_cast<int>(args.size());
    // Removes the flags it recognises and lowers count, so what remains after the program name is
    // unrecognised.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    // Made and read once before any run, so every run meets a warm page cache.
    files();
    in_child(md5sum_all);
    reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
