// One large file read through the agent's file service on a plain channel, beside OpenSSH's
// sftp-server reading the same file, in the same run. The same driver does both: it writes SFTP
// packets (INIT, OPEN, READs of 32 KiB with 64 outstanding, as `sftp -B 32768 -R 64`, CLOSE) and
// reads the replies over a TCP connection on the loopback. To the agent the packets go as the
// bodies of SFTP commands for the REAL back-end, after a plain log-in of the session layer with
// the protocol client on top, in this process on an event loop of its own thread; OpenSSH's server
// runs as a process of its own with the accepted connection as its standard input and output.
// The agent reads with the base client layer's block size (8,192) and with block size 0, the
// batching rule's cost beside the rest.
//
// The same read over TLS with a GOST cipher suite: the agent starts its TLS right after the
// signature, with the driver as the TLS server (a self-signed GOST certificate of the server's key,
// with the server purpose, trusted by the agent). OpenSSH's server is then behind a TLS terminator
// of its own, a process with the same certificate and cipher suites that relays between the TLS
// connection and the server's standard input and output, so that both sides pay the same cipher.
//
// Wall time is from the first READ to the last DATA. The server's CPU time: for the agent the
// process's minus the driver thread's over the same span, for OpenSSH's server what the system
// reports for its whole life (wait4). After the table come the ratios (agent / OpenSSH) of wall
// time and of the server's CPU time, each the median and spread over the interleaved repetitions;
// over TLS the terminator's CPU time counts with OpenSSH's server (wait4 reports both), and the
// negotiated cipher suites are named.
//
//   bench_file_service_read [--size_mb=256] [benchmark options]
#include "scripted_login.hpp"

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/session_layer.hpp>
#include <network/proto/sftp/vfs/real.hpp>

#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/x509.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/time/time.hpp>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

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
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::uint64_t size_mb = 256;
constexpr std::uint32_t read_length = 32768;
constexpr std::size_t outstanding = 64;
const char* const openssh_server = "/usr/lib/openssh/sftp-server";

struct workspace_t {
    std::string dir;
    bool ready = false;
};

workspace_t& workspace()
{
    static workspace_t w;
    if (w.ready)
        return w;
    char served[] = "/dev/shm/file-service-bench-XXXXXX";
    w.dir = ::mkdtemp(served);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 2654435761u >> 11);
    std::ofstream out(w.dir + "/big", std::ios::binary);
    for (std::uint64_t i = 0; i < size_mb; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    w.ready = true;
    return w;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_of(int who)
{
    rusage used{};
    ::getrusage(who, &used);
    return seconds_of(used.ru_utime) + seconds_of(used.ru_stime);
}

// ---- TLS

// The server's key (its SIGNATURE, and the key of its certificate), the certificate, and the
// OpenSSL contexts of the driver's and the terminator's ends: TLS 1.2, where the GOST suites are.
struct tls_t {
    std::shared_ptr<runtime::security::gost_signature_t> key = std::make_shared<runtime::security::gost_signature_t>();
    std::shared_ptr<runtime::security::gost_certificate_t> certificate =
        std::make_shared<runtime::security::gost_certificate_t>();
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
    // The suites negotiated last, by the agent and by the terminator's client.
    std::string agent_cipher, openssh_cipher;

    tls_t()
    {
        key->generate();
        certificate->create(*key, "/CN=bench/O=Zelvor");
        certificate->sign(*certificate, *key, "zelvorServerAuth", runtime::ticks_per_day);
        server = ::SSL_CTX_new(::TLS_server_method());
        client = ::SSL_CTX_new(::TLS_client_method());
        EVP_PKEY* pkey = key->to_pkey();
        for (SSL_CTX* ctx : {server, client})
            ::SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (::SSL_CTX_use_certificate(server, certificate->x509()) != 1 || ::SSL_CTX_use_PrivateKey(server, pkey) != 1)
            ::ERR_print_errors_fp(stderr);
        ::EVP_PKEY_free(pkey);
    }
};

tls_t& tls()
{
    static tls_t* made = new tls_t; // lives for the program
    return *made;
}

std::string cipher_of(SSL* ssl) { return ::SSL_get_cipher_name(ssl) ? ::SSL_get_cipher_name(ssl) : "?"; }

// ---- SFTP packets

void put32(std::string& out, std::uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}
void put64(std::string& out, std::uint64_t v)
{
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}
void put_text(std::string& out, const std::string& text)
{
    put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}
std::uint32_t get32(const std::string& in, std::size_t at)
{
    const auto* b = reinterpret_cast<const unsigned char*>(in.data() + at);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
        static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}
std::string packet(unsigned char kind, const std::string& payload)
{
    std::string out;
    put32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out += static_cast<char>(kind);
    out += payload;
    return out;
}

// How the driver reaches a server: whole SFTP packets both ways.
class channel_t {
public:
    virtual ~channel_t() = default;
    virtual bool send(const std::string& packet) = 0;
    // The next reply packet, length field included; empty when the connection ended.
    virtual std::string receive() = 0;
};

// Raw packets, as OpenSSH's server takes them; through `tls` when given.
class raw_channel_t final : public channel_t {
public:
    raw_channel_t(int fd, SSL* tls) : in_(fd)
    {
        if (tls)
            in_.use_tls(tls);
    }
    bool send(const std::string& p) override { return in_.write(p); }
    std::string receive() override
    {
        std::string head = in_.bytes(4);
        if (head.size() < 4)
            return {};
        return head + in_.bytes(get32(head, 0));
    }

private:
    bench_login::line_reader_t in_;
};

// Packets as the bodies of SFTP commands for REAL; the agent's other commands are passed over.
class command_channel_t final : public channel_t {
public:
    explicit command_channel_t(bench_login::line_reader_t& in) : in_(in) {}
    bool send(const std::string& p) override
    {
        return in_.write(std::to_string(number_++) + " SFTP T" + std::to_string(p.size()) + " REAL\r\n" + p + "\r\n");
    }
    std::string receive() override
    {
        for (;;) {
            const std::string line = in_.next();
            if (line.empty())
                return {};
            // "<number> <keyword> T<length> ..." or "<number> <keyword> N ..." or no body slot.
            const auto first = line.find(' ');
            const auto second = line.find(' ', first + 1);
            const std::string keyword = line.substr(first + 1, second - first - 1);
            std::size_t body = 0;
            if (second != std::string::npos && line[second + 1] == 'T')
                body = std::strtoull(line.c_str() + second + 2, nullptr, 10);
            std::string bytes = body ? in_.bytes(body + 2) : std::string();
            if (keyword == "SFTP") {
                bytes.resize(body);
                return bytes;
            }
        }
    }

private:
    bench_login::line_reader_t& in_;
    std::uint32_t number_ = 4;
};

// INIT, OPEN, the READs, CLOSE. Wall seconds of the READs in `wall`; false on a wrong answer.
bool read_file(channel_t& channel, const std::string& path, double& wall)
{
    std::string init;
    put32(init, 3);
    if (!channel.send(packet(1, init)) || channel.receive().size() < 9)
        return false;
    std::string open;
    put32(open, 1);
    put_text(open, path);
    put32(open, 1); // read
    put32(open, 0); // no attributes
    if (!channel.send(packet(3, open)))
        return false;
    const std::string opened = channel.receive();
    if (opened.size() < 13 || opened[4] != 102)
        return false;
    const std::string handle = opened.substr(13, get32(opened, 9));
    const std::uint64_t size = size_mb << 20;
    std::uint64_t next = 0, received = 0;
    std::uint32_t id = 2;
    std::deque<std::uint64_t> asked;
    const auto ask = [&] {
        std::string read;
        put32(read, id++);
        put_text(read, handle);
        put64(read, next);
        put32(read, read_length);
        asked.push_back(next);
        next += read_length;
        return channel.send(packet(5, read));
    };
    const auto started = clock_type::now();
    while (received < size) {
        while (asked.size() < outstanding && next < size)
            if (!ask())
                return false;
        const std::string data = channel.receive();
        if (data.size() < 13 || data[4] != 103)
            return false;
        received += get32(data, 9);
        asked.pop_front();
    }
    wall = std::chrono::duration<double>(clock_type::now() - started).count();
    std::string close;
    put32(close, id++);
    put_text(close, handle);
    return channel.send(packet(4, close)) && channel.receive().size() >= 9;
}

int listen_on_loopback(int& port)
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
    port = ntohs(address.sin_port);
    return listener;
}

int accept_one(int listener)
{
    pollfd waiting{listener, POLLIN, 0};
    const int fd = ::poll(&waiting, 1, 30000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd >= 0)
        bench_login::no_delay(fd);
    return fd;
}

// ---- the agent's side

struct agent_run_t {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

agent_run_t read_through_agent(std::uint64_t block_size, bool over_tls)
{
    const auto& key = tls().key;
    static const bool rooted = [] {
        network::proto::sftp::vfs::impl::real_t::add_root("t", workspace().dir, "bench");
        return true;
    }();
    (void)rooted;
    agent_run_t run;
    int port = 0;
    const int listener = listen_on_loopback(port);
    if (listener < 0)
        return run;

    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    auto session = network::proto::a2s::session_layer::make(loop.get_executor(), block_size);
    auto client = network::proto::a2s::client::make(loop.get_executor(), session);
    network::proto::c2s::connection_settings_t settings;
    settings.public_keys.push_back(key);
    settings.login = "station-1";
    settings.password = "s3cret";
    settings.my_compress_trafic = 0;
    settings.my_crypt_trafic = over_tls ? 1 : 0;
    if (over_tls)
        settings.certificates.insert(tls().certificate);
    settings.try_next_server = false;
    client->connect("tcp/127.0.0.1:" + std::to_string(port), settings);
    std::thread agent([&] { loop.run(); });

    const int fd = accept_one(listener);
    ::close(listener);
    if (fd >= 0) {
        bench_login::line_reader_t in(fd);
        std::vector<std::string> lines;
        bool announced = false;
        SSL* server_end = nullptr;
        std::function<bool()> start_tls;
        if (over_tls)
            start_tls = [&] {
                server_end = ::SSL_new(tls().server);
                ::SSL_set_fd(server_end, fd);
                if (::SSL_accept(server_end) != 1)
                    return false;
                tls().agent_cipher = cipher_of(server_end);
                in.use_tls(server_end);
                return true;
            };
        if (bench_login::play_login(fd, in, *key, lines, start_tls))
            // The back-ends are there once SFTPVFSLIST is written.
            for (std::string line = in.next(); !line.empty(); line = in.next())
                if (line.find(" SFTPVFSLIST ") != std::string::npos) {
                    announced = true;
                    break;
                }
        command_channel_t channel(in);
        const double cpu_before = cpu_of(RUSAGE_SELF) - cpu_of(RUSAGE_THREAD);
        run.ok = announced && read_file(channel, "/t/big", run.wall);
        run.cpu = cpu_of(RUSAGE_SELF) - cpu_of(RUSAGE_THREAD) - cpu_before;
        ::shutdown(fd, SHUT_RDWR);
        if (server_end)
            ::SSL_free(server_end);
    }
    boost::asio::post(loop, [&] { session->low_level_disconnect(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work.reset();
    loop.stop();
    agent.join();
    if (fd >= 0)
        ::close(fd);
    return run;
}

// ---- OpenSSH's side

// The TLS terminator in front of OpenSSH's server: the server's end of TLS on `served`, relayed
// both ways to the server's standard input and output; returns once either side ended and the
// server exited.
[[noreturn]] void terminate_tls(int served)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        ::_exit(1);
    const pid_t server = ::fork();
    if (server == 0) {
        ::dup2(pair[1], 0);
        ::dup2(pair[1], 1);
        ::execl(openssh_server, openssh_server, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pair[1]);
    SSL* ssl = ::SSL_new(tls().server);
    ::SSL_set_fd(ssl, served);
    if (server > 0 && ::SSL_accept(ssl) == 1) {
        std::vector<char> block(65536);
        for (;;) {
            pollfd ends[2] = {{served, POLLIN, 0}, {pair[0], POLLIN, 0}};
            if (::SSL_pending(ssl) == 0 && ::poll(ends, 2, -1) < 0)
                break;
            if (::SSL_pending(ssl) > 0 || ends[0].revents) {
                const int n = ::SSL_read(ssl, block.data(), static_cast<int>(block.size()));
                if (n <= 0 || !bench_login::write_all(pair[0], std::string(block.data(), static_cast<std::size_t>(n))))
                    break;
            }
            if (ends[1].revents) {
                const ssize_t n = ::read(pair[0], block.data(), block.size());
                if (n <= 0 || ::SSL_write(ssl, block.data(), static_cast<int>(n)) <= 0)
                    break;
            }
        }
    }
    ::close(pair[0]);
    int status = 0;
    if (server > 0)
        ::waitpid(server, &status, 0);
    ::_exit(0);
}

agent_run_t read_through_openssh(bool over_tls)
{
    if (over_tls)
        tls(); // made before the terminator is forked, which uses it
    agent_run_t run;
    int port = 0;
    const int listener = listen_on_loopback(port);
    if (listener < 0)
        return run;
    const int driver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(driver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(listener);
        ::close(driver);
        return run;
    }
    bench_login::no_delay(driver);
    const int served = accept_one(listener);
    ::close(listener);
    const pid_t child = ::fork();
    if (child == 0 && over_tls) {
        ::close(driver);
        terminate_tls(served);
    }
    if (child == 0) {
        ::dup2(served, 0);
        ::dup2(served, 1);
        ::execl(openssh_server, openssh_server, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(served);
    SSL* client_end = nullptr;
    bool connected = child > 0;
    if (over_tls && connected) {
        client_end = ::SSL_new(tls().client);
        ::SSL_set_fd(client_end, driver);
        connected = ::SSL_connect(client_end) == 1;
        tls().openssh_cipher = cipher_of(client_end);
    }
    raw_channel_t channel(driver, client_end);
    run.ok = connected && read_file(channel, workspace().dir + "/big", run.wall);
    ::shutdown(driver, SHUT_RDWR);
    ::close(driver);
    if (client_end)
        ::SSL_free(client_end);
    int status = 0;
    rusage used{};
    if (child > 0)
        ::wait4(child, &status, 0, &used);
    run.cpu = seconds_of(used.ru_utime) + seconds_of(used.ru_stime);
    return run;
}

// Server CPU seconds of every repetition, by name.
std::map<std::string, std::vector<double>>& cpu_by_run()
{
    static std::map<std::string, std::vector<double>> m;
    return m;
}

void report(benchmark::State& state, const char* name, double cpu)
{
    const double n = static_cast<double>(state.iterations());
    state.counters["server_cpu_s"] = cpu / n;
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size_mb) * n, benchmark::Counter::kIsRate);
    cpu_by_run()[name].push_back(cpu / n);
}

void agent_rows(benchmark::State& state, bool over_tls)
{
    workspace();
    double cpu = 0;
    for (auto _ : state) {
        const agent_run_t run = read_through_agent(static_cast<std::uint64_t>(state.range(0)), over_tls);
        if (!run.ok) {
            state.SkipWithError("the read through the agent failed");
            return;
        }
        state.SetIterationTime(run.wall);
        cpu += run.cpu;
    }
    const std::string name = std::string(over_tls ? "BM_AgentTls/" : "BM_Agent/") + std::to_string(state.range(0));
    report(state, name.c_str(), cpu);
}

void openssh_rows(benchmark::State& state, bool over_tls)
{
    workspace();
    double cpu = 0;
    for (auto _ : state) {
        const agent_run_t run = read_through_openssh(over_tls);
        if (!run.ok) {
            state.SkipWithError("the read through OpenSSH's server failed");
            return;
        }
        state.SetIterationTime(run.wall);
        cpu += run.cpu;
    }
    report(state, over_tls ? "BM_OpenSSHTls" : "BM_OpenSSH", cpu);
}

void BM_Agent(benchmark::State& state) { agent_rows(state, false); }
void BM_OpenSSH(benchmark::State& state) { openssh_rows(state, false); }
void BM_AgentTls(benchmark::State& state) { agent_rows(state, true); }
void BM_OpenSSHTls(benchmark::State& state) { openssh_rows(state, true); }

BENCHMARK(BM_Agent)->Arg(8192)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenSSH)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AgentTls)->Arg(8192)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenSSHTls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size_mb=", 10) == 0)
            size_mb = std::strtoull(argv[i] + 10, nullptr, 10);
        else
            rest.push_back(argv[i]);
    }
    // The agent's lines of every connection stay out of the table.
    runtime::logging::set_level(runtime::logging::subsystems::root, runtime::logging::levels::error);
    std::printf("%llu MiB read in READs of %u bytes, %zu outstanding; BM_Agent/<block size>\n",
                static_cast<unsigned long long>(size_mb), read_length, outstanding);
    std::vector<char*> args(rest);
    static char three[] = "--benchmark_repetitions=3";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool repetitions = false;
    for (char* a : rest)
        repetitions = repetitions || std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    if (!repetitions)
        args.push_back(three);
    args.push_back(interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    // Wall seconds of every repetition, by name, from the reporter's runs.
    struct walls_t : benchmark::ConsoleReporter {
        void ReportRuns(const std::vector<Run>& runs) override
        {
            ConsoleReporter::ReportRuns(runs);
            for (const auto& run : runs)
                if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                    by_name[run.benchmark_name()].push_back(run.real_accumulated_time /
                                                            static_cast<double>(run.iterations));
        }
        std::map<std::string, std::vector<double>> by_name;
    } walls;
    benchmark::RunSpecifiedBenchmarks(&walls);
    benchmark::Shutdown();

    const auto wall_of = [&](const std::string& prefix) {
        std::vector<double> v;
        for (const auto& [name, seconds] : walls.by_name)
            if (name.rfind(prefix, 0) == 0 && name.find("_mean") == std::string::npos)
                v.insert(v.end(), seconds.begin(), seconds.end());
        return v;
    };
    std::printf("\n%-36s %8s  %-22s %8s  %-22s\n", "agent / OpenSSH's sftp-server", "wall", "spread", "CPU", "spread");
    const std::pair<const char*, const char*> rows[] = {
        {"BM_Agent/8192", "BM_OpenSSH"}, {"BM_Agent/0", "BM_OpenSSH"}, {"BM_AgentTls/8192", "BM_OpenSSHTls"}};
    for (const auto& [name, against] : rows) {
        const std::vector<double> openssh_wall = wall_of(std::string(against) + "/");
        const std::vector<double>& openssh_cpu = cpu_by_run()[against];
        const std::vector<double> wall = wall_of(std::string(name) + "/");
        const std::vector<double>& cpu = cpu_by_run()[name];
        std::vector<double> wall_ratios, cpu_ratios;
        for (std::size_t i = 0; i < wall.size() && i < openssh_wall.size(); ++i)
            wall_ratios.push_back(wall[i] / openssh_wall[i]);
        for (std::size_t i = 0; i < cpu.size() && i < openssh_cpu.size(); ++i)
            if (openssh_cpu[i] > 0)
                cpu_ratios.push_back(cpu[i] / openssh_cpu[i]);
        if (wall_ratios.empty() || cpu_ratios.empty())
            continue;
        std::sort(wall_ratios.begin(), wall_ratios.end());
        std::sort(cpu_ratios.begin(), cpu_ratios.end());
        std::printf("%-36s %7.3fx  %.3f-%.3f (%zu)   %7.3fx  %.3f-%.3f (%zu)   %.3f s CPU against %.3f s\n", name,
                    median(wall_ratios), wall_ratios.front(), wall_ratios.back(), wall_ratios.size(),
                    median(cpu_ratios), cpu_ratios.front(), cpu_ratios.back(), cpu_ratios.size(), median(cpu),
                    median(openssh_cpu));
    }
    if (!tls().agent_cipher.empty() || !tls().openssh_cipher.empty())
        std::printf("TLS cipher suites: the agent's %s, the terminator's %s\n", tls().agent_cipher.c_str(),
                    tls().openssh_cipher.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(workspace().dir, ignored);
    return 0;
}
