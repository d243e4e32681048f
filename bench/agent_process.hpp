/*
 * Runs a program as a child process holding one end of a Unix stream socket pair, while the caller
 * keeps the other end and plays the daemon. Both directions carry protobuf messages, each preceded
 * by a 4-byte length in the machine's own byte order. Failures of the link surface as exceptions,
 * and destroying the process object kills and reaps the child.
 */
#pragma once
// The agent program under a configuration daemon played by a benchmark: starting it on one end
// of a socket pair, its settings, and frames both ways.
#include <setrond_ovagent_ipc.pb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench_agent {

inline std::string agent_path()
{
    if (const char* path = std::getenv("AGENT_BINARY"))
        return path;
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        throw std::runtime_error("readlink /proc/self/exe");
    // Two levels up from the running program: /b/bench/x gives /b/agent/zelvor-ovagent.
    return (std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path().parent_path() /
            "agent" / "zelvor-ovagent")
        .string();
}

inline void read_exact(int fd, void* buffer, std::size_t count)
{
    auto* at = static_cast<char*>(buffer);
    while (count != 0) {
        pollfd p{fd, POLLIN, 0};
        // The 60 s limit applies to each wait for more bytes, not to the whole read.
        if (::poll(&p, 1, 60000) != 1)
            throw std::runtime_error("the agent did not answer within 60 s");
        // A stream read may return less than asked: with 10 bytes wanted and 4 received, the loop
        // goes on for the other 6.
        const ssize_t n = ::read(fd, at, count);
        if (n <= 0)
            throw std::runtime_error("the agent closed the link");
        at += n;
        count -= static_cast<std::size_t>(n);
    }
}

inline zl::OVAgent2SetrondMessage read_frame(int fd)
{
    std::uint32_t length = 0;
    read_exact(fd, &length, 4);
    std::string body(length, '\0');
    // A length of zero reads nothing, and the empty body is then parsed as a message with no
    // fields set.
    read_exact(fd, body.data(), length);
    zl::OVAgent2SetrondMessage message;
    if (!message.ParseFromString(body))
        throw std::runtime_error("bad frame from the agent");
    return message;
}

inline void write_frame(int fd, const google::protobuf::Message& message)
{
    const std::string body = message.SerializeAsString();
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    // Length and body are joined so that one write sends the frame; the length counts the body
    // alone, so a 2-byte body makes a 6-byte frame.
    std::string data(reinterpret_cast<const char*>(&length), 4);
    data += body;
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("write to the agent");
}

// One agent process with the daemon's end of its link.
struct agent_process_t {
    pid_t pid = -1;
    int fd = -1;

    // `argument`, when not empty, is the program's one argument.
    explicit agent_process_t(const std::string& path, const std::string& argument = {})
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        pid = ::fork();
        if (pid == 0) {
            // Both ends of the pair close on exec, so the new program holds only this duplicate,
            // whose number it gets through the environment.
            const int child = ::dup(pair[1]); // without close-on-exec
            const std::string monitor = std::to_string(child);
            ::setenv("COM_ZELVOR_MONITOR", monitor.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            if (argument.empty())
                ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(path.c_str(), path.c_str(), argument.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pair[1]);
        // With the child's end closed here, a read on this one reports end of file once the child
        // is gone.
        fd = pair[0];
        if (pid < 0)
            throw std::runtime_error("fork");
    }

    ~agent_process_t()
    {
        // A process already stopped and reaped by the caller has pid -1.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            // SIGKILL also ends a child stopped by SIGSTOP, so this wait does not hang on one.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(fd);
    }
};

inline zl::Setrond2OVAgentMessage settings_message(const std::string& directory)
{
    zl::Setrond2OVAgentMessage message;
    message.set_tag(zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
    message.set_config_revision(1);
    auto* config = message.mutable_config();
    config->set_log_level(zl::LOG_LEVEL_NOTICE);
    config->mutable_actual_log()->set_type(zl::Log::FILE);
    // The log goes to a file of the run's own folder, never to a device of the host.
    config->mutable_actual_log()->set_path(directory + "/agent.log");
    config->set_var_lib_dir(directory);
    config->set_cache_dir(directory);
    config->set_update_dir(directory);
    config->set_client_socket_path(directory + "/client.sock");
    return message;
}

inline std::string make_directory()
{
    // A writable array, because mkdtemp replaces the X characters in place; removing the directory
    // is left to the caller.
    char name[] = "/tmp/ovagent-bench-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("mkdtemp");
    return name;
}

} // namespace bench_agent
