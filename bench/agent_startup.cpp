// Start-up of the agent program under a configuration daemon played by this program: the time
// from exec to the first GET_CONFIG_REQUEST frame, and from sending the settings to the end of
// the configuration pass (seen as the answer to a PUT_OV_CONFIG_REQUEST sent right behind the
// settings, since the agent handles the daemon's messages in order).  The first is set against a
// trivial C program that writes the same frame, and against the same program after the OpenSSL
// start-up the agent makes before that frame (what no change of the agent's own can take away);
// the ratios of wall times are printed at the end. Then the resident memory of the agent at its
// first frame, of the configured agent and of that second baseline, in all and by mapped file.
//
// With AGENT_BASELINE_BINARY naming another build of the agent (the one before a change), that
// agent is configured the same way in the same run, its repetitions interleaved with this one's:
// the ratio of the times from settings to configured, and both agents' memory once configured.
#include "agent_process.hpp"

#include <setrond_ovagent_ipc.pb.h>

#include <benchmark/benchmark.h>

#include "ratio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace bench_agent;

void BM_ExecToFirstConfigRequest(benchmark::State& state)
{
    const std::string path = agent_path();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        agent_process_t agent(path);
        const auto first = read_frame(agent.fd);
        const auto end = std::chrono::steady_clock::now();
        if (first.tag() != zl::OVAgent2SetrondMessage::GET_CONFIG_REQUEST)
            state.SkipWithError("the first frame is not GET_CONFIG_REQUEST");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_ExecToFirstConfigRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Sends the settings with a probe right behind them and waits for the probe's answer: the end of
// the configuration pass. Returns the time it took.
double configure(const agent_process_t& agent, const zl::Setrond2OVAgentMessage& settings)
{
    zl::Setrond2OVAgentMessage probe;
    probe.set_tag(zl::Setrond2OVAgentMessage::PUT_OV_CONFIG_REQUEST);
    const auto start = std::chrono::steady_clock::now();
    write_frame(agent.fd, settings);
    write_frame(agent.fd, probe);
    for (;;) {
        if (read_frame(agent.fd).tag() == zl::OVAgent2SetrondMessage::PUT_OV_CONFIG_RESPONSE)
            break;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Memory of a process from /proc/<pid>/smaps: resident, proportional and private dirty KiB (the
// pages it alone has written), in all and by mapped file ("[anon]" for the rest).
struct memory_t {
    struct amounts_t {
        double rss = 0, pss = 0, dirty = 0;
    };
    amounts_t total;
    std::map<std::string, amounts_t> by_file;
};

memory_t memory_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    if (!in)
        throw std::runtime_error("cannot read the agent's smaps");
    memory_t memory;
    std::string line, file = "[anon]";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty())
            continue;
        if (first.back() != ':' || first.find('-') != std::string::npos) {
            // A mapping's first line: address range, permissions, offset, device, inode, path.
            std::string skip, path;
            fields >> skip >> skip >> skip >> skip;
            std::getline(fields >> std::ws, path);
            file = path.empty() ? "[anon]" : path;
            continue;
        }
        double kib = 0;
        fields >> kib;
        auto& here = memory.by_file[file];
        if (first == "Rss:") {
            here.rss += kib;
            memory.total.rss += kib;
        } else if (first == "Pss:") {
            here.pss += kib;
            memory.total.pss += kib;
        } else if (first == "Private_Dirty:") {
            here.dirty += kib;
            memory.total.dirty += kib;
        }
    }
    return memory;
}

memory_t last_agent_memory;

// A program just linked or copied keeps its pages dirty in the page cache until they are written
// out, and smaps counts them as the private dirty memory of whoever maps them: written out first.
void write_out(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!written)
        throw std::runtime_error("cannot write out " + path);
}

// A baseline program beside this one, given the agent's first frame to write, started once an
// iteration; where `memory` is given, the memory of each, read once it has written its frame, is
// kept there (the last one's stays).
void baseline_first_frame(benchmark::State& state, const char* program, memory_t* memory)
{
    const std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
    zl::OVAgent2SetrondMessage request;
    request.set_tag(zl::OVAgent2SetrondMessage::GET_CONFIG_REQUEST);
    const std::string body = request.SerializeAsString();
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += body;
    std::string hex;
    for (const unsigned char c : frame) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    if (memory)
        write_out(path);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        agent_process_t baseline(path, hex);
        const auto first = read_frame(baseline.fd);
        const auto end = std::chrono::steady_clock::now();
        if (first.tag() != zl::OVAgent2SetrondMessage::GET_CONFIG_REQUEST)
            state.SkipWithError("the first frame is not GET_CONFIG_REQUEST");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (memory)
            *memory = memory_of(baseline.pid);
    }
}

// The baselines: a trivial C program that writes the same first frame, and the same program
// after the OpenSSL start-up that the agent makes before its first frame.
void BM_TrivialProgramFirstFrame(benchmark::State& state) { baseline_first_frame(state, "bench_one_frame", nullptr); }
BENCHMARK(BM_TrivialProgramFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

memory_t last_openssl_memory;

void BM_OpenSslProgramFirstFrame(benchmark::State& state)
{
    baseline_first_frame(state, "bench_one_frame_openssl", &last_openssl_memory);
}
BENCHMARK(BM_OpenSslProgramFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One agent started and configured an iteration, the configuration timed; with `memory`, the
// memory of the configured agent kept there.
void configured_agents(benchmark::State& state, const std::string& path, memory_t* memory)
{
    const std::string directory = make_directory();
    const auto settings = settings_message(directory);
    for (auto _ : state) {
        agent_process_t agent(path);
        read_frame(agent.fd);
        state.SetIterationTime(configure(agent, settings));
        if (memory)
            *memory = memory_of(agent.pid);
    }
    std::filesystem::remove_all(directory);
}

void BM_ResponseToConfigured(benchmark::State& state) { configured_agents(state, agent_path(), nullptr); }
BENCHMARK(BM_ResponseToConfigured)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident memory of a configured agent (counters in KiB: all resident pages, the proportional
// share of the shared ones, and the private dirty ones); by file after the table.
void resident_after_configuration(benchmark::State& state, const std::string& path, memory_t& memory)
{
    write_out(path);
    configured_agents(state, path, &memory);
    state.counters["rss_KiB"] = memory.total.rss;
    state.counters["pss_KiB"] = memory.total.pss;
    state.counters["dirty_KiB"] = memory.total.dirty;
}

void BM_ResidentAfterConfiguration(benchmark::State& state)
{
    resident_after_configuration(state, agent_path(), last_agent_memory);
}
BENCHMARK(BM_ResidentAfterConfiguration)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The other build named by AGENT_BASELINE_BINARY, registered only then (main).
memory_t last_baseline_agent_memory;

std::string baseline_agent_path()
{
    const char* path = std::getenv("AGENT_BASELINE_BINARY");
    return path ? path : "";
}

void BM_BaselineResponseToConfigured(benchmark::State& state)
{
    configured_agents(state, baseline_agent_path(), nullptr);
}

void BM_BaselineResidentAfterConfiguration(benchmark::State& state)
{
    resident_after_configuration(state, baseline_agent_path(), last_baseline_agent_memory);
}

memory_t last_first_frame_memory;

// Resident memory of the agent at its first frame (the same counters): the agent is stopped as
// soon as the frame is read, before it goes on building its components, and read while stopped.
void BM_ResidentAtFirstFrame(benchmark::State& state)
{
    const std::string path = agent_path();
    write_out(path);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        agent_process_t agent(path);
        read_frame(agent.fd);
        ::kill(agent.pid, SIGSTOP);
        int status = 0;
        ::waitpid(agent.pid, &status, WUNTRACED);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        last_first_frame_memory = memory_of(agent.pid);
    }
    state.counters["rss_KiB"] = last_first_frame_memory.total.rss;
    state.counters["pss_KiB"] = last_first_frame_memory.total.pss;
    state.counters["dirty_KiB"] = last_first_frame_memory.total.dirty;
}
BENCHMARK(BM_ResidentAtFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void print_memory_by_file(const char* what, const memory_t& memory)
{
    if (memory.by_file.empty())
        return;
    std::vector<std::pair<std::string, memory_t::amounts_t>> files(memory.by_file.begin(), memory.by_file.end());
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    std::printf("\nresident memory of %s: %.0f KiB (proportional %.0f KiB, private dirty %.0f KiB)\n", what,
                memory.total.rss, memory.total.pss, memory.total.dirty);
    std::printf("%10s %10s %10s  %s\n", "rss KiB", "pss KiB", "dirty", "mapping");
    for (const auto& [file, amounts] : files)
        if (amounts.rss >= 64)
            std::printf("%10.0f %10.0f %10.0f  %s\n", amounts.rss, amounts.pss, amounts.dirty, file.c_str());
}

} // namespace

BENCH_RATIO_WALL(BM_ExecToFirstConfigRequest, BM_TrivialProgramFirstFrame);
BENCH_RATIO_WALL(BM_ExecToFirstConfigRequest, BM_OpenSslProgramFirstFrame);
BENCH_RATIO_WALL(BM_OpenSslProgramFirstFrame, BM_TrivialProgramFirstFrame);
BENCH_RATIO_WALL(BM_ResponseToConfigured, BM_BaselineResponseToConfigured);

int main(int argc, char** argv)
{
    if (!baseline_agent_path().empty()) {
        benchmark::RegisterBenchmark("BM_BaselineResponseToConfigured", BM_BaselineResponseToConfigured)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
        benchmark::RegisterBenchmark("BM_BaselineResidentAfterConfiguration", BM_BaselineResidentAfterConfiguration)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    const int rc = bench_ratio::run_main(argc, argv);
    print_memory_by_file("the agent at its first frame", last_first_frame_memory);
    print_memory_by_file("the configured agent", last_agent_memory);
    print_memory_by_file("the configured agent of the baseline build", last_baseline_agent_memory);
    print_memory_by_file("the baseline with OpenSSL's start-up", last_openssl_memory);
    return rc;
}
