// A burst of configuration changes from the configuration daemon against the saves they would
// cost one by one: 1,000 PUT_OV_CONFIG_REQUESTs sent at once to the agent program, beside 1,000
// bare saves of the same store and one save of it. The ratio of the burst to one save shows how
// many changes share a save.
#include "agent_process.hpp"

#include <ov/cache/store.hpp>

#include <framework/log.hpp>

#include <setrond_ovagent_ipc.pb.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace bench_agent;
using clock_type = std::chrono::steady_clock;

constexpr int burst_size = 1000;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::string put_frames(int count)
{
    std::string frames;
    for (int i = 0; i < count; ++i) {
        zl::Setrond2OVAgentMessage message;
        message.set_tag(zl::Setrond2OVAgentMessage::PUT_OV_CONFIG_REQUEST);
        auto* option = message.mutable_lexmap()->add_option();
        option->set_key("Key" + std::to_string(i));
        option->mutable_value()->add_item("value");
        const std::string body = message.SerializeAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        frames.append(reinterpret_cast<const char*>(&length), 4);
        frames += body;
    }
    return frames;
}

void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("write to the agent");
        done += static_cast<std::size_t>(n);
    }
}

void wait_answers(int fd, int count)
{
    for (int answered = 0; answered < count;)
        if (read_frame(fd).tag() == zl::OVAgent2SetrondMessage::PUT_OV_CONFIG_RESPONSE)
            ++answered;
}

void BM_PutConfigBurstAgainstSaves(benchmark::State& state)
{
    // The store's own debug lines would only pile up until the end.
    sx_log_threshold = SX_LOG_ERROR;
    const std::string path = agent_path();
    const std::string frames = put_frames(burst_size);
    for (auto _ : state) {
        const std::string directory = make_directory();
        const std::string log = directory + "/agent.log";
        auto settings = settings_message(directory);
        settings.mutable_config()->set_log_level(zl::LOG_LEVEL_DEBUG);
        settings.mutable_config()->mutable_actual_log()->set_path(log);

        // The burst: writing starts the clock, the last answer stops it. The agent writes the
        // frames' answers meanwhile, so they are read on the side while the burst goes out.
        double burst = 0;
        std::size_t saves = 0;
        {
            agent_process_t agent(path);
            read_frame(agent.fd);
            write_frame(agent.fd, settings);
            write_all(agent.fd, put_frames(1));
            wait_answers(agent.fd, 1);
            std::ifstream before_file(log);
            const std::string before{std::istreambuf_iterator<char>(before_file), {}};
            const auto start = clock_type::now();
            std::thread writer([&] { write_all(agent.fd, frames); });
            wait_answers(agent.fd, burst_size);
            burst = seconds_since(start);
            writer.join();
            std::ifstream after_file(log);
            const std::string after{std::istreambuf_iterator<char>(after_file), {}};
            saves = count_of(after, "Writing cache file: ") - count_of(before, "Writing cache file: ");
            ::kill(agent.pid, SIGTERM);
            int status = 0;
            ::waitpid(agent.pid, &status, 0);
            agent.pid = -1;
        }

        // The baselines: the same store saved by itself.
        ov::cache::store_t store("store");
        store.set_cache_directory(directory);
        store.state();
        auto start = clock_type::now();
        store.save();
        const double one_save = seconds_since(start);
        start = clock_type::now();
        for (int i = 0; i < burst_size; ++i)
            store.save();
        const double bare_saves = seconds_since(start);
        std::filesystem::remove_all(directory);

        state.SetIterationTime(burst);
        state.counters["burst_ms"] = burst * 1e3;
        state.counters["bare_1000_saves_ms"] = bare_saves * 1e3;
        state.counters["one_save_ms"] = one_save * 1e3;
        state.counters["saves_in_burst"] = static_cast<double>(saves);
        state.counters["changes_per_save"] = saves ? double(burst_size) / double(saves) : double(burst_size);
        state.counters["burst_to_one_save"] = burst / one_save;
        state.counters["bare_saves_to_burst"] = bare_saves / burst;
    }
}
BENCHMARK(BM_PutConfigBurstAgainstSaves)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
