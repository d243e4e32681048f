// The same OpenSSH sftp batches against the REAL back-end (through tests/peers' sftp-bridge) and
// against OpenSSH's own sftp-server, on tmpfs: get and put of one big file with -B 32768 -R 64 and
// with big blocks (-B 262144 for get; 261120 for put, the client's own limit for what it sends),
// and ls -l of a directory of many entries. Each server runs under GNU time -v; the
// table shows MB/s, the server's CPU seconds and its peak RSS, and the ratios (bridge / OpenSSH)
// of wall time, CPU time and peak RSS follow it.
//
//   bench_sftp_transfer [--size_mb=1024] [--entries=100000] [benchmark options]
#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef SFTP_BRIDGE
#define SFTP_BRIDGE "sftp-bridge" // the build names the bridge it built
#endif

namespace {

std::uint64_t size_mb = 1024;
std::uint64_t entries = 100000;
const char* const openssh_server = "/usr/lib/openssh/sftp-server";

struct workspace_t {
    std::string dir;   // served: big, many/
    std::string local; // the client's side: big, received files
    bool ready = false;
};

workspace_t& workspace()
{
    static workspace_t w;
    if (w.ready)
        return w;
    char served[] = "/dev/shm/sftp-bench-served-XXXXXX";
    char local[] = "/dev/shm/sftp-bench-local-XXXXXX";
    w.dir = ::mkdtemp(served);
    w.local = ::mkdtemp(local);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 11);
    for (const std::string& path : {w.dir + "/big", w.local + "/big"}) {
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t i = 0; i < size_mb; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ::mkdir((w.dir + "/many").c_str(), 0755);
    for (std::uint64_t i = 0; i < entries; ++i)
        ::close(::creat((w.dir + "/many/entry-" + std::to_string(i)).c_str(), 0644));
    w.ready = true;
    return w;
}

struct usage_t {
    double cpu = 0;
    double peak_kib = 0;
};

usage_t read_usage(const std::string& path)
{
    usage_t u;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const char* key) {
            const std::size_t at = line.find(key);
            return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + std::strlen(key));
        };
        if (double v = value("User time (seconds): "); v >= 0)
            u.cpu += v;
        if (double v = value("System time (seconds): "); v >= 0)
            u.cpu += v;
        if (double v = value("Maximum resident set size (kbytes): "); v >= 0)
            u.peak_kib = v;
    }
    return u;
}

std::map<std::string, std::pair<double, double>>& cpu_by_run() // name -> (bridge, openssh)
{
    static std::map<std::string, std::pair<double, double>> m;
    return m;
}

enum scenario_t { get_small_blocks, get_big_blocks, put_small_blocks, put_big_blocks, list_many };

const char* scenario_name(int s)
{
    static const char* names[] = {"get -B 32768 -R 64", "get -B 262144", "put -B 32768 -R 64", "put -B 261120",
                                  "ls -l"};
    return names[s];
}

// Runs one batch: the bridge serves the directory as /t, OpenSSH's server the whole file system.
void run_batch(benchmark::State& state, bool bridge)
{
    workspace_t& w = workspace();
    const int scenario = static_cast<int>(state.range(0));
    const std::string remote = bridge ? "/t" : w.dir;
    const std::string stats = w.local + (bridge ? "/time-bridge" : "/time-openssh");
    const std::string server = std::string("/usr/bin/time -v -o ") + stats + " " +
        (bridge ? std::string(SFTP_BRIDGE) + " " + w.dir : std::string(openssh_server));
    std::string options;
    std::string batch;
    switch (scenario) {
    case get_small_blocks:
    case get_big_blocks:
        batch = "get " + remote + "/big " + w.local + "/got";
        break;
    case put_small_blocks:
    case put_big_blocks:
        batch = "put " + w.local + "/big " + remote + "/put";
        break;
    default:
        batch = "ls -l " + remote + "/many";
        break;
    }
    // The client refuses to send a WRITE packet beyond 256 KiB, so big-block puts use 255 KiB.
    if (scenario == get_small_blocks || scenario == put_small_blocks)
        options = "-B 32768 -R 64 ";
    else if (scenario == get_big_blocks)
        options = "-B 262144 ";
    else if (scenario == put_big_blocks)
        options = "-B 261120 ";
    const std::string command = "echo '" + batch + "' | sftp " + options + "-b - -D '" + server + "' > /dev/null";
    usage_t total;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the sftp batch failed");
            return;
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(wall.count());
        const usage_t u = read_usage(stats);
        total.cpu += u.cpu;
        total.peak_kib = std::max(total.peak_kib, u.peak_kib);
        ::unlink((w.local + "/got").c_str());
        ::unlink((w.dir + "/put").c_str());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["server_cpu_s"] = total.cpu / n;
    state.counters["peak_KiB"] = total.peak_kib;
    if (scenario != list_many)
        state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size_mb) * n, benchmark::Counter::kIsRate);
    auto& cpu = cpu_by_run()[scenario_name(scenario)];
    (bridge ? cpu.first : cpu.second) += total.cpu / n;
}

void BM_Bridge(benchmark::State& state) { run_batch(state, true); }
void BM_OpenSSH(benchmark::State& state) { run_batch(state, false); }

void scenarios(benchmark::internal::Benchmark* b)
{
    for (int s = get_small_blocks; s <= list_many; ++s)
        b->Arg(s);
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_Bridge)->Apply(scenarios);
BENCHMARK(BM_OpenSSH)->Apply(scenarios);
BENCH_RATIO_WALL(BM_Bridge, BM_OpenSSH);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size_mb=", 10) == 0)
            size_mb = std::strtoull(argv[i] + 10, nullptr, 10);
        else if (std::strncmp(argv[i], "--entries=", 10) == 0)
            entries = std::strtoull(argv[i] + 10, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    std::printf("arguments 0-4: %s, %s, %s, %s, %s; %llu MiB, %llu entries\n", scenario_name(0), scenario_name(1),
                scenario_name(2), scenario_name(3), scenario_name(4), static_cast<unsigned long long>(size_mb),
                static_cast<unsigned long long>(entries));
    const int status = bench_ratio::run_main(static_cast<int>(rest.size()), rest.data());
    std::printf("\n%-40s %10s %10s %8s\n", "server CPU seconds (sum over runs)", "bridge", "OpenSSH", "ratio");
    for (const auto& [name, cpu] : cpu_by_run())
        std::printf("%-40s %10.3f %10.3f %7.3fx\n", name.c_str(), cpu.first, cpu.second,
                    cpu.second > 0 ? cpu.first / cpu.second : 0.0);
    workspace_t& w = workspace();
    std::system(("rm -rf '" + w.dir + "' '" + w.local + "'").c_str());
    return status;
}
