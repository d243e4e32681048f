// Connect-to-ready of the whole agent program against the stand-in central server
// (tests/peers/central_standin.py), beside the session layer alone (the client of the session
// layer's own tests) against the same stand-in run: the same login road at 3.63 with compression
// and encryption, the same signing helper on the server's side. The agent is asked by its
// configuration daemon (played here) to connect, and is ready when it logs "on_connected result:
// 0" (read from its extra log descriptor); between two rounds the daemon asks it to disconnect.
// The session layer is ready at its on_connected(0). Wall time from the request to ready; the
// ratio is printed at the end.
//
// BM_AgentIdleConnected (registered only when --benchmark_filter names it: it takes about two and
// a half minutes) leaves the agent idle on a ready session with a stand-in of its own, which sends
// a PING every 50 s: after the first minute it counts the voluntary context switches of all the
// agent's threads over a minute (wakeups_per_s), then traces the agent's opens for 20 s and counts
// those of the accounting database (utmp) per watcher pass (utmp_opens_per_tick; the passes are
// the bursts of opens, utmp_ticks).
#include "agent_process.hpp"
#include "ratio.hpp"
#include "session_outcome.hpp"

#include <network/proto/a2s/session_layer.hpp>

#include <runtime/crypto/x509.hpp>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

const char* const station = "station-1";
const char* const password = "s3cret";
// Enough connections for every round of both connect-to-ready benchmarks.
const int connections = 400;

std::string run_text(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen " + command);
    std::string out;
    char block[256];
    while (std::fgets(block, sizeof block, pipe))
        out += block;
    if (::pclose(pipe) != 0)
        throw std::runtime_error("failed: " + command);
    return out;
}

// One stand-in run serving `count` logins, each held at most `linger` seconds after its road and
// its `pings` PINGs 50 s apart (a live server's traffic: the agent ends a session that stays silent
// for two minutes).
class standin_t {
public:
    explicit standin_t(int count = connections, int linger = 5, int pings = 0) : dir_(bench_agent::make_directory())
    {
        const std::string script = std::string(CENTRAL_STANDIN_DIR) + "/central_standin.py";
        run_text("/usr/bin/python3 '" + script + "' pki '" + dir_ + "/pki' --sign-tool '" + CENTRAL_SIGN_TOOL + "'");
        // The login road; the agent's own configuration sections answered empty (the canned
        // answer would send it to another server); the stand-in then serves until the peer goes.
        const std::string empty = "7b226d737472223a5b5d2c22736c6176223a7b7d7d"; // {"mstr":[],"slav":{}}
        std::ostringstream steps;
        steps << "[[\"road\", \"login\", 3, 63, \"AGENT,FL:OVSUITE,COMP,CRYPT\"]";
        for (const char* code : {"30", "39", "145"})
            steps << ", [\"answer_with\", \"GETCONFIG\", \"" << code << "\", [[\"body\", \"CONFIG\", {\"hex\": \""
                  << empty << "\"}, \"41\", \"" << code << "\"]]]";
        for (int i = 0; i < pings; ++i)
            steps << ", [\"pause\", 50], [\"send\", \"PING\", \"7\"]";
        steps << "]";
        std::ofstream(dir_ + "/login.json") << steps.str();
        std::string command = "exec /usr/bin/python3 '" + script + "' serve --pki '" + dir_ + "/pki' --sign-tool '" +
            CENTRAL_SIGN_TOOL + "' --record /dev/null --password " + password + " --linger " + std::to_string(linger) +
            " --accept-timeout 60";
        for (int i = 0; i < count; ++i)
            command += " --scenario '" + dir_ + "/login.json'";
        pipe_ = ::popen(command.c_str(), "r");
        char line[64] = {};
        if (!pipe_ || !std::fgets(line, sizeof line, pipe_) || std::sscanf(line, "PORT %d", &port_) != 1)
            throw std::runtime_error("the stand-in central server did not start");
        std::ifstream in(dir_ + "/pki/central.crt");
        certificate_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    int port() const noexcept { return port_; }
    const std::string& certificate() const noexcept { return certificate_; }
    std::string pki() const { return dir_ + "/pki"; }

private:
    std::string dir_;
    FILE* pipe_ = nullptr;
    int port_ = 0;
    std::string certificate_;
};

// The stand-in of the connect-to-ready benchmarks, made once for the program.
standin_t& standin()
{
    static standin_t made;
    return made;
}

void BM_SessionLayerConnectToReady(benchmark::State& state)
{
    boost::asio::io_context loop;
    network::proto::c2s::connection_settings_t settings;
    auto central = std::make_shared<runtime::security::gost_certificate_t>();
    central->load_pem_file(runtime::lstr_t(standin().pki() + "/central.crt"));
    settings.certificates.insert(central);
    settings.login = station;
    settings.password = password;
    settings.try_next_server = false;
    const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(standin().port());
    bench_session::connect_to_ready_rounds(state, loop, endpoint, settings, std::chrono::seconds(30));
}
BENCHMARK(BM_SessionLayerConnectToReady)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The agent program under the daemon played here, its log lines on a pipe.
class agent_t {
public:
    explicit agent_t(standin_t& server = standin()) : dir_(bench_agent::make_directory()), server_(server)
    {
        int log[2];
        if (::pipe(log) != 0)
            throw std::runtime_error("pipe");
        ::fcntl(log[0], F_SETFD, FD_CLOEXEC);
        ::setenv("COM_ZELVOR_ADD_LOG_PIPE", std::to_string(log[1]).c_str(), 1);
        process_ = std::make_unique<bench_agent::agent_process_t>(bench_agent::agent_path());
        ::unsetenv("COM_ZELVOR_ADD_LOG_PIPE");
        ::close(log[1]);
        log_ = log[0];
        zl::Setrond2OVAgentMessage settings = bench_agent::settings_message(dir_);
        settings.mutable_config()->set_log_level(zl::LOG_LEVEL_DEBUG);
        bench_agent::write_frame(process_->fd, settings);
        wait_log("First GET_CONFIG_RESPONSE received");
    }
    ~agent_t() { ::close(log_); }

    void connect()
    {
        zl::Setrond2OVAgentMessage request;
        request.set_tag(zl::Setrond2OVAgentMessage::CONNECT_TO_OV_REQUEST);
        auto* c = request.mutable_ov_data();
        c->set_server("127.0.0.1:" + std::to_string(server_.port()));
        c->set_certificate(server_.certificate());
        c->set_login(station);
        c->set_password(password);
        bench_agent::write_frame(process_->fd, request);
    }
    void disconnect()
    {
        zl::Setrond2OVAgentMessage request;
        request.set_tag(zl::Setrond2OVAgentMessage::DISCONNECT_FROM_OV_REQUEST);
        bench_agent::write_frame(process_->fd, request);
    }
    // Reads the log until a line holds the text; the daemon's frames are read and dropped meanwhile.
    bool wait_log(const std::string& text) { return drain_until(clock_type::now() + std::chrono::seconds(30), &text); }
    // Reads and drops the log and the daemon's frames for the time given; false when the agent went.
    bool idle_for(clock_type::duration time) { return drain_until(clock_type::now() + time, nullptr); }

    pid_t pid() const noexcept { return process_->pid; }

private:
    // Until a log line holds *text (true), the deadline (true when text is null) or the agent's
    // end (false).
    bool drain_until(clock_type::time_point deadline, const std::string* text)
    {
        while (clock_type::now() < deadline) {
            for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (text && line.find(*text) != std::string::npos)
                    return true;
            }
            pollfd p[2] = {{log_, POLLIN, 0}, {process_->fd, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            char block[65536];
            if (p[0].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(log_, block, sizeof block);
                if (n <= 0)
                    return false;
                buffer_.append(block, static_cast<std::size_t>(n));
            }
            if (p[1].revents & POLLIN)
                if (::read(process_->fd, block, sizeof block) <= 0)
                    return false;
        }
        return !text;
    }

    std::string dir_;
    standin_t& server_;
    std::unique_ptr<bench_agent::agent_process_t> process_;
    int log_ = -1;
    std::string buffer_;
};

void BM_AgentConnectToReady(benchmark::State& state)
{
    agent_t agent;
    for (auto _ : state) {
        const auto start = clock_type::now();
        agent.connect();
        if (!agent.wait_log("[Connector] on_connected result: 0")) {
            state.SkipWithError("the agent did not become ready");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
        agent.disconnect();
        if (!agent.wait_log("[Connector] Connection progress event: 3")) {
            state.SkipWithError("the agent's session did not end");
            break;
        }
    }
}
BENCHMARK(BM_AgentConnectToReady)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The voluntary context switches of all the process's threads so far.
double voluntary_switches(pid_t pid)
{
    double total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stod(line.substr(line.find(':') + 1));
    }
    return total;
}

// The agent's opens of the accounting database over `time` (strace on all its threads), and the
// passes that made them: opens more than a second apart belong to different passes.
std::pair<int, int> utmp_opens(agent_t& agent, std::chrono::seconds time, const std::string& trace)
{
    const std::string command = "exec timeout -s INT " + std::to_string(time.count()) +
        " strace -f -qq -ttt -e trace=open,openat -o '" + trace + "' -p " + std::to_string(agent.pid());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen strace");
    agent.idle_for(time + std::chrono::seconds(1));
    ::pclose(pipe);
    std::ifstream in(trace);
    std::string line;
    int opens = 0, passes = 0;
    double last = -10;
    while (std::getline(in, line)) {
        if (line.find("utmp") == std::string::npos)
            continue;
        std::istringstream fields(line);
        int thread = 0;
        double at = 0;
        fields >> thread >> at;
        ++opens;
        if (at - last > 1)
            ++passes;
        last = at;
    }
    return {opens, passes};
}

void BM_AgentIdleConnected(benchmark::State& state)
{
    standin_t server(1, 300, 4);
    agent_t agent(server);
    agent.connect();
    if (!agent.wait_log("[Connector] on_connected result: 0")) {
        state.SkipWithError("the agent did not become ready");
        return;
    }
    agent.idle_for(std::chrono::seconds(60));
    double wakeups = 0, seconds = 0;
    for (auto _ : state) {
        const double before = voluntary_switches(agent.pid());
        const auto start = clock_type::now();
        if (!agent.idle_for(std::chrono::seconds(60))) {
            state.SkipWithError("the agent ended");
            return;
        }
        wakeups += voluntary_switches(agent.pid()) - before;
        seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    }
    state.counters["wakeups_per_s"] = wakeups / seconds;
    const std::string trace = bench_agent::make_directory() + "/opens.trace";
    const auto [opens, passes] = utmp_opens(agent, std::chrono::seconds(20), trace);
    std::filesystem::remove_all(std::filesystem::path(trace).parent_path());
    state.counters["utmp_opens_per_tick"] = passes ? static_cast<double>(opens) / passes : 0;
    state.counters["utmp_ticks"] = passes;
}

} // namespace

BENCH_RATIO_WALL(BM_AgentConnectToReady, BM_SessionLayerConnectToReady);

int main(int argc, char** argv)
{
    // The idle row runs for minutes: it is there only when a filter names it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--benchmark_filter=") && arg.find("AgentIdleConnected") != std::string_view::npos)
            benchmark::RegisterBenchmark("BM_AgentIdleConnected", BM_AgentIdleConnected)
                ->Iterations(1)
                ->Repetitions(1)
                ->Unit(benchmark::kSecond);
    }
    return bench_ratio::run_main(argc, argv);
}
