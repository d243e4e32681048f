// Start-up of the agent program under a configuration daemon played by this program: the time
// from exec to the first GET_CONFIG_REQUEST frame, and from sending the settings to the end of
// the configuration pass (seen as the answer to a PUT_OV_CONFIG_REQUEST sent right behind the
// settings, since the agent handles the daemon's messages in order).  The first is set against a
// trivial C program that writes the same frame; the ratio of wall times is printed at the end.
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

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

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

// The baseline: a trivial C program beside this one that writes the same first frame.
void BM_TrivialProgramFirstFrame(benchmark::State& state)
{
    const std::string path =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_one_frame").string();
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
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        agent_process_t program(path, hex);
        const auto first = read_frame(program.fd);
        const auto end = std::chrono::steady_clock::now();
        if (first.tag() != zl::OVAgent2SetrondMessage::GET_CONFIG_REQUEST)
            state.SkipWithError("the first frame is not GET_CONFIG_REQUEST");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_TrivialProgramFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ResponseToConfigured(benchmark::State& state)
{
    const std::string path = agent_path();
    const std::string directory = make_directory();
    const auto settings = settings_message(directory);
    zl::Setrond2OVAgentMessage probe;
    probe.set_tag(zl::Setrond2OVAgentMessage::PUT_OV_CONFIG_REQUEST);
    for (auto _ : state) {
        agent_process_t agent(path);
        read_frame(agent.fd);
        const auto start = std::chrono::steady_clock::now();
        write_frame(agent.fd, settings);
        write_frame(agent.fd, probe);
        for (;;) {
            if (read_frame(agent.fd).tag() == zl::OVAgent2SetrondMessage::PUT_OV_CONFIG_RESPONSE)
                break;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_ResponseToConfigured)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCH_RATIO_WALL(BM_ExecToFirstConfigRequest, BM_TrivialProgramFirstFrame);
BENCH_RATIO_MAIN()
