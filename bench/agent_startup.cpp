// Start-up of the agent program under a configuration daemon played by this program: the time
// from exec to the first GET_CONFIG_REQUEST frame, and from sending the settings to the end of
// the configuration pass (seen as the answer to a PUT_OV_CONFIG_REQUEST sent right behind the
// settings, since the agent handles the daemon's messages in order).
#include <setrond_ovagent_ipc.pb.h>

#include <benchmark/benchmark.h>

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

std::string agent_path()
{
    if (const char* path = std::getenv("AGENT_BINARY"))
        return path;
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        throw std::runtime_error("readlink /proc/self/exe");
    return (std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path().parent_path() /
            "agent" / "zelvor-ovagent")
        .string();
}

void read_exact(int fd, void* buffer, std::size_t count)
{
    auto* at = static_cast<char*>(buffer);
    while (count != 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1)
            throw std::runtime_error("the agent did not answer within 60 s");
        const ssize_t n = ::read(fd, at, count);
        if (n <= 0)
            throw std::runtime_error("the agent closed the link");
        at += n;
        count -= static_cast<std::size_t>(n);
    }
}

zl::OVAgent2SetrondMessage read_frame(int fd)
{
    std::uint32_t length = 0;
    read_exact(fd, &length, 4);
    std::string body(length, '\0');
    read_exact(fd, body.data(), length);
    zl::OVAgent2SetrondMessage message;
    if (!message.ParseFromString(body))
        throw std::runtime_error("bad frame from the agent");
    return message;
}

void write_frame(int fd, const google::protobuf::Message& message)
{
    const std::string body = message.SerializeAsString();
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::string data(reinterpret_cast<const char*>(&length), 4);
    data += body;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("write to the agent");
}

// One agent process with the daemon's end of its link.
struct agent_process_t {
    pid_t pid = -1;
    int fd = -1;

    explicit agent_process_t(const std::string& path)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        pid = ::fork();
        if (pid == 0) {
            const int child = ::dup(pair[1]); // without close-on-exec
            const std::string monitor = std::to_string(child);
            ::setenv("COM_ZELVOR_MONITOR", monitor.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pair[1]);
        fd = pair[0];
        if (pid < 0)
            throw std::runtime_error("fork");
    }

    ~agent_process_t()
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fd);
    }
};

zl::Setrond2OVAgentMessage settings_message(const std::string& directory)
{
    zl::Setrond2OVAgentMessage message;
    message.set_tag(zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
    message.set_config_revision(1);
    auto* config = message.mutable_config();
    config->set_log_level(zl::LOG_LEVEL_NOTICE);
    config->mutable_actual_log()->set_type(zl::Log::FILE);
    config->mutable_actual_log()->set_path("/dev/null");
    config->set_var_lib_dir(directory);
    config->set_cache_dir(directory);
    config->set_update_dir(directory);
    config->set_client_socket_path(directory + "/client.sock");
    return message;
}

std::string make_directory()
{
    char name[] = "/tmp/ovagent-bench-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("mkdtemp");
    return name;
}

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
