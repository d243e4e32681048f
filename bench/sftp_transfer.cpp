// The same OpenSSH sftp batches against the REAL back-end (through tests/peers' sftp-bridge) and
// against OpenSSH's own sftp-server, each server talking over a TCP connection on the loopback
// (its standard input and output are the accepted socket; the client reaches it through
// `socat - TCP:127.0.0.1:<port>` as its -D command), files on tmpfs: get and put of one file with
// -B 32768 -R 64 and with 255 KiB blocks (get -B 261120 -R 16, the largest READ both servers
// serve; put -B 261120, the client's own limit for a WRITE), and ls -l of a directory of many
// entries, the bridge answering READDIR with up to 100 names as OpenSSH's server does, and again
// with its default of 10 names a reply, and a session that only starts and ends (pwd: what each
// server's start-up adds to every other row); for ls -l each server runs with a preloaded heap counter
// (bench_heap_preload). The time is the server's wall time, from its start to its end (the client has connected before
// and left at the end), its CPU time and peak RSS are what the system reports for it (wait4). The table shows MB/s, the
// server's CPU seconds and peak RSS, and for ls -l the peak heap of the process (process_heap_KiB) and what the listing
// took over the peak of an idle session of the same server (peak_KiB: the bridge's idle session holds the runtime's and
// OpenSSL's start-up, about 420 KiB, OpenSSH's server about 10 KiB). After it come the ratios (bridge / OpenSSH) of
// wall time and of the listing's heap, and of the server's CPU time, each the median and spread over the interleaved
// repetitions.
//
//   bench_sftp_transfer [--size_mb=100] [--entries=100000] [benchmark options]
#include "ratio.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef SFTP_BRIDGE
#define SFTP_BRIDGE "sftp-bridge" // the build names the bridge it built
#endif
#ifndef BENCH_HEAP_PRELOAD
#define BENCH_HEAP_PRELOAD "" // the build names the heap counter it built
#endif

namespace {

std::uint64_t size_mb = 100;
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
    double rss_kib = 0;
    double heap_kib = -1; // -1: not measured
};

// The peak heap the preloaded counter wrote, -1 without one.
double read_heap(const std::string& heap_path)
{
    double kib = -1;
    std::ifstream heap(heap_path);
    if (heap >> kib)
        return kib;
    return -1;
}

// The server's CPU seconds of every repetition, by scenario: (bridge, OpenSSH).
std::map<std::string, std::pair<std::vector<double>, std::vector<double>>>& cpu_by_run()
{
    static std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> m;
    return m;
}

enum scenario_t {
    get_small_blocks,
    get_big_blocks,
    put_small_blocks,
    put_big_blocks,
    list_many,
    list_many_10,
    session_only
};

const char* scenario_name(int s)
{
    static const char* names[] = {
        "get -B 32768 -R 64",      "get -B 261120 -R 16",     "put -B 32768 -R 64", "put -B 261120", "ls -l",
        "ls -l, 10 names a reply", "pwd (start and end only)"};
    return names[s];
}

// Runs the sftp client with the batch against a server that is started, with the accepted TCP
// connection as its standard input and output, by `sh -c 'exec <server>'`. The client's exit
// status, or -1 when nothing connected. In `usage`: the server's wall time (from its start, once
// the client has connected, to its end, after the client has gone; the start of the client and of
// its relay left out), its CPU time and its peak RSS.
int run_over_loopback(const std::string& client_options, const std::string& batch, const std::string& server,
                      double& wall, usage_t& usage)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    const std::string command = "echo '" + batch + "' | sftp " + client_options +
        "-b - -D 'socat -b 262144 - TCP:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "' > /dev/null";
    int client_status = -1;
    std::thread client([&] { client_status = std::system(command.c_str()); });
    pollfd waiting{listener, POLLIN, 0};
    const int connection = ::poll(&waiting, 1, 30000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (connection < 0) {
        client.join();
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(connection, 0);
        ::dup2(connection, 1);
        ::execl("/bin/sh", "sh", "-c", ("exec " + server).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(connection);
    client.join();
    int server_status = 0;
    rusage used{};
    if (child > 0)
        ::wait4(child, &server_status, 0, &used);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
        static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    usage.rss_kib = static_cast<double>(used.ru_maxrss);
    return client_status;
}

// The command of a server: the bridge serves the directory as /t (answering READDIR with up to
// `bundle` names when given), OpenSSH's server the whole file system; with the heap counter when
// `heap` names its output file.
std::string server_command(bool bridge, const std::string& bundle, const std::string& heap)
{
    return "env " + (bundle.empty() ? std::string() : "ZLVSRD_SFTP_NAME_BUNDLE_SIZE=" + bundle + " ") +
        (heap.empty() ? std::string()
                      : "LD_PRELOAD=" + std::string(BENCH_HEAP_PRELOAD) + " BENCH_HEAP_PEAK_FILE=" + heap + " ") +
        (bridge ? std::string(SFTP_BRIDGE) + " " + workspace().dir : std::string(openssh_server));
}

// The peak heap of a session that only starts (pwd): what the server holds before any work.
double idle_heap(bool bridge)
{
    static double kib[2] = {-2, -2};
    double& known = kib[bridge ? 1 : 0];
    if (known > -2)
        return known;
    const std::string heap = workspace().local + "/heap-idle";
    ::unlink(heap.c_str());
    double wall = 0;
    usage_t u;
    known = run_over_loopback("", "pwd", server_command(bridge, "", heap), wall, u) == 0 ? read_heap(heap) : -1;
    return known;
}

// Runs one batch.
void run_batch(benchmark::State& state, bool bridge)
{
    workspace_t& w = workspace();
    const int scenario = static_cast<int>(state.range(0));
    const std::string remote = bridge ? "/t" : w.dir;
    const bool listing = scenario == list_many || scenario == list_many_10;
    const std::string heap =
        listing && *BENCH_HEAP_PRELOAD ? w.local + (bridge ? "/heap-bridge" : "/heap-openssh") : std::string();
    const double idle = heap.empty() ? -1 : idle_heap(bridge);
    // OpenSSH's server answers READDIR with up to 100 names; the bridge is set to the same for
    // ls -l, and left at its default of 10 for the other listing.
    const std::string bundle = !bridge ? "" : scenario == list_many ? "100" : "10";
    const std::string server = server_command(bridge, bundle, heap);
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
    case session_only:
        batch = "pwd";
        break;
    default:
        batch = "ls -l " + remote + "/many";
        break;
    }
    // Both servers serve at most 255 KiB a READ, and the client sends no WRITE beyond 256 KiB.
    if (scenario == get_small_blocks || scenario == put_small_blocks)
        options = "-B 32768 -R 64 ";
    else if (scenario == get_big_blocks)
        options = "-B 261120 -R 16 ";
    else if (scenario == put_big_blocks)
        options = "-B 261120 ";
    usage_t total;
    total.heap_kib = 0;
    for (auto _ : state) {
        if (!heap.empty())
            ::unlink(heap.c_str());
        double wall = 0;
        usage_t u;
        if (run_over_loopback(options, batch, server, wall, u) != 0) {
            state.SkipWithError("the sftp batch failed");
            return;
        }
        state.SetIterationTime(wall);
        u.heap_kib = heap.empty() ? -1 : read_heap(heap);
        total.cpu += u.cpu;
        total.rss_kib = std::max(total.rss_kib, u.rss_kib);
        total.heap_kib = u.heap_kib < 0 ? -1 : std::max(total.heap_kib, u.heap_kib);
        ::unlink((w.local + "/got").c_str());
        ::unlink((w.dir + "/put").c_str());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["server_cpu_s"] = total.cpu / n;
    state.counters["rss_KiB"] = total.rss_kib;
    // The heap the work takes over an idle session's (start-up, configuration, libraries), and the
    // process's whole peak.
    if (!heap.empty() && total.heap_kib >= 0 && idle >= 0) {
        state.counters["peak_KiB"] = total.heap_kib - idle;
        state.counters["process_heap_KiB"] = total.heap_kib;
    }
    if (!listing && scenario != session_only)
        state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size_mb) * n, benchmark::Counter::kIsRate);
    auto& cpu = cpu_by_run()[scenario_name(scenario)];
    (bridge ? cpu.first : cpu.second).push_back(total.cpu / n);
}

void BM_Bridge(benchmark::State& state) { run_batch(state, true); }
void BM_OpenSSH(benchmark::State& state) { run_batch(state, false); }

void scenarios(benchmark::internal::Benchmark* b)
{
    for (int s = get_small_blocks; s <= session_only; ++s)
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
    std::printf("arguments 0-6: %s, %s, %s, %s, %s, %s, %s; %llu MiB, %llu entries\n", scenario_name(0),
                scenario_name(1), scenario_name(2), scenario_name(3), scenario_name(4), scenario_name(5),
                scenario_name(6), static_cast<unsigned long long>(size_mb), static_cast<unsigned long long>(entries));
    const int status = bench_ratio::run_main(static_cast<int>(rest.size()), rest.data());
    std::printf("\n%-40s %8s  %-22s %s\n", "server CPU time, bridge / OpenSSH", "median", "spread",
                "seconds a run (bridge, OpenSSH)");
    for (const auto& [name, cpu] : cpu_by_run()) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < cpu.first.size() && i < cpu.second.size(); ++i)
            if (cpu.second[i] > 0)
                ratios.push_back(cpu.first[i] / cpu.second[i]);
        if (ratios.empty())
            continue;
        std::sort(ratios.begin(), ratios.end());
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("%-40s %7.3fx  %.3f-%.3f (%zu runs)   %.3f, %.3f\n", name.c_str(), ratios[ratios.size() / 2],
                    ratios.front(), ratios.back(), ratios.size(), median(cpu.first), median(cpu.second));
    }
    workspace_t& w = workspace();
    std::error_code ignored;
    std::filesystem::remove_all(w.dir, ignored);
    std::filesystem::remove_all(w.local, ignored);
    return status;
}
