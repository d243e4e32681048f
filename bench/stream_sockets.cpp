// Loopback throughput of the data sockets: 8 MiB per iteration from a data
// socket to one accepted by a listening socket of ours, TCP and Unix-domain,
// plain and TLS, read with max_read 1024 and 65536, beside plain boost.asio
// moving the same bytes with the same read size (its ssl::stream for TLS) in
// the same run.  CPU time is the whole process's (both ends, every thread),
// so the ratios compare CPU per MB.  A `socat -u` copy of zeros into a
// discarding sink gives the ceiling of the machine; its MB/s beside ours is
// printed at the end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/stream/buffers.hpp"
#include "network/stream/factories.hpp"
#include "network/tls/context.hpp"
#include "ratio.hpp"

namespace {

constexpr std::size_t total = 8 << 20;
constexpr std::size_t chunk = 64 << 10;
const std::string& zeros()
{
    static const std::string bytes(chunk, '\0');
    return bytes;
}

struct files_t {
    std::string dir, cert, key;
    files_t()
    {
        char pattern[] = "/tmp/bench_stream_XXXXXX";
        dir = ::mkdtemp(pattern);
        cert = dir + "/server.pem";
        key = dir + "/server.key";
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                                    "/CN=bench -days 1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "openssl req failed\n");
    }
    ~files_t()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};
const files_t& files()
{
    static files_t made;
    return made;
}

// A transfer that fails ends the program, with the benchmark's name and the reason, instead of
// being skipped: Google Benchmark 1.7.1 computes a benchmark's aggregates with the statistics of
// its first repetition, which a repetition skipped with an error lacks, and so crashes when a
// failure that passes (a stall under load) hits a first repetition and a later one runs.
[[noreturn]] void give_up(const std::string& which, const char* reason)
{
    std::fprintf(stderr, "%s: %s\n", which.c_str(), reason);
    std::fflush(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(files().dir, ignored);
    std::_Exit(1);
}

unsigned short free_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Counts received bytes, and knows whether the writer of a baseline is still writing; wakes the
// waiter at the target.
struct counter {
    std::mutex m;
    std::condition_variable cv;
    std::size_t got = 0;
    bool writing = false;
    void add(std::size_t n)
    {
        std::lock_guard<std::mutex> g(m);
        got += n;
        cv.notify_all();
    }
    std::size_t value()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    void start_writing()
    {
        std::lock_guard<std::mutex> g(m);
        writing = true;
    }
    void writer_done()
    {
        std::lock_guard<std::mutex> g(m);
        writing = false;
        cv.notify_all();
    }
    // Every byte arrived and the writer's last completion has run: the reader can see the last
    // bytes before the writer's handler that sent them returns, and a new transfer started then
    // would run two writers on one stream.
    bool wait_for(std::size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return got >= n && !writing; });
    }
};

struct event_loop {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    event_loop()
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~event_loop() { stop(); }
    // Ends the threads; pending handlers are not run any more.
    void stop()
    {
        work.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable())
                t.join();
    }
};

enum kind_t { tcp_plain = 0, unix_plain = 1, tcp_tls = 2, unix_tls = 3 };
const char* kind_name(int kind)
{
    static const char* names[] = {"tcp", "unix", "tcp+tls", "unix+tls"};
    return names[kind];
}

// ---- our sockets

struct our_link {
    // Declared before the loop: its threads run the callbacks that use them until it is gone.
    counter received;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;     // the listener handed over the accepted socket
    bool connected = false; // the client's own connection is up: a socket drops what it is sent before
    event_loop loop;
    network::stream::sh_listen_socket listener;
    network::stream::sh_data_socket client, accepted;

    our_link(int kind, std::uint64_t max_read, const std::string& path)
    {
        using namespace network::stream;
        const bool tls = kind >= tcp_tls, unix_domain = kind % 2 == 1;
        const auto ex = boost::asio::any_io_executor(loop.io.get_executor());
        const unsigned short port = free_port();
        listen_socket_args largs{ex, ex, nullptr, nullptr, runtime::logging::subsystems::socket, max_read, 8192};
        if (tls)
            largs.context = network::tls::create_server_context(runtime::lstr_t(files().cert),
                                                                runtime::lstr_t(files().key), {}, {}, {});
        largs.on_connected = [this](const sh_data_socket& s) {
            s->set_on_recv_callback([this](const shared_data& d) {
                received.add(d->size());
                return true;
            });
            std::lock_guard<std::mutex> g(m);
            accepted = s;
            ready = true;
            cv.notify_all();
            return true;
        };
        listener = unix_domain ? create_listen_socket(path, 0, largs)
                               : create_listen_socket("127.0.0.1:" + std::to_string(port), 0, largs);
        data_socket_args args{ex,
                              [this](const sh_data_socket&) {
                                  std::lock_guard<std::mutex> g(m);
                                  connected = true;
                                  cv.notify_all();
                                  return true;
                              },
                              [](const shared_data&) { return true; },
                              [](const std::string&) {},
                              runtime::logging::subsystems::socket,
                              max_read,
                              8192};
        const std::string spec = std::string(unix_domain ? (tls ? "ussl://" : "unx://") : (tls ? "ssl://" : "tcp://")) +
            (unix_domain ? path : "127.0.0.1:" + std::to_string(port));
        client = create_data_socket(spec, 0, tls ? network::tls::create_client_context(0, runtime::lstr_t()) : nullptr,
                                    args);
        start_connect(client);
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return ready && connected; });
    }
    ~our_link()
    {
        client->close();
        if (accepted)
            accepted->close();
        listener->close();
    }
    bool transfer()
    {
        const std::size_t base = received.value();
        for (std::size_t sent = 0; sent < total; sent += chunk)
            client->send(network::stream::make_data_block_buffer(
                std::make_shared<network::stream::basic_block>(zeros().data(), chunk)));
        return received.wait_for(base + total);
    }
};

void BM_DataSocket(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    // A path of its own: a closed listener removes its file up to a second later.
    const std::string path =
        files().dir + "/ours-" + std::to_string(kind) + "-" + std::to_string(state.range(1)) + ".sock";
    our_link link(kind, static_cast<std::uint64_t>(state.range(1)), path);
    const std::string which = std::string("BM_DataSocket ") + kind_name(kind) + " " + std::to_string(state.range(1));
    if (!link.ready || !link.connected)
        give_up(which, "no connection");
    for (auto _ : state)
        if (!link.transfer())
            give_up(which, "transfer stalled");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetLabel(kind_name(kind));
}

// ---- plain boost.asio

template <class Stream> struct asio_pump {
    Stream& writer;
    Stream& reader;
    std::vector<char> buffer;
    counter& received;
    std::size_t left = 0;

    void write_next()
    {
        if (left == 0) {
            received.writer_done();
            return;
        }
        left -= chunk;
        boost::asio::async_write(writer, boost::asio::buffer(zeros()),
                                 [this](const boost::system::error_code& ec, std::size_t) {
                                     if (ec)
                                         received.writer_done();
                                     else
                                         write_next();
                                 });
    }
    void read_next()
    {
        reader.async_read_some(boost::asio::buffer(buffer), [this](const boost::system::error_code& ec, std::size_t n) {
            if (ec)
                return;
            received.add(n);
            read_next();
        });
    }
};

template <class Protocol> struct raw_pair {
    using socket = typename Protocol::socket;
    std::optional<socket> a, b;
};

void BM_Asio(benchmark::State& state)
{
    namespace ssl = boost::asio::ssl;
    const int kind = static_cast<int>(state.range(0));
    const bool tls = kind >= tcp_tls, unix_domain = kind % 2 == 1;
    counter received; // outlives the loop whose threads count into it
    event_loop loop;
    ssl::context server_ctx(ssl::context::tls_server), client_ctx(ssl::context::tls_client);
    server_ctx.use_certificate_chain_file(files().cert);
    server_ctx.use_private_key_file(files().key, ssl::context::pem);
    auto run = [&](auto& writer, auto& reader) {
        using stream_t = std::remove_reference_t<decltype(writer)>;
        asio_pump<stream_t> pump{writer, reader, std::vector<char>(static_cast<std::size_t>(state.range(1))), received};
        boost::asio::post(loop.io, [&] { pump.read_next(); });
        for (auto _ : state) {
            const std::size_t base = received.value();
            pump.left = total;
            received.start_writing();
            boost::asio::post(loop.io, [&] { pump.write_next(); });
            if (!received.wait_for(base + total))
                give_up(std::string("BM_Asio ") + kind_name(kind) + " " + std::to_string(state.range(1)),
                        "transfer stalled");
        }
        // The pump's handlers refer to it: the loop stops before it goes.
        loop.stop();
    };
    auto connect = [&](auto& a, auto& b) {
        using socket_t = std::remove_reference_t<decltype(a)>;
        if (!tls) {
            run(a, b);
            return;
        }
        ssl::stream<socket_t&> sa(a, client_ctx), sb(b, server_ctx);
        std::thread server([&] { sb.handshake(ssl::stream_base::server); });
        sa.handshake(ssl::stream_base::client);
        server.join();
        run(sa, sb);
    };
    if (unix_domain) {
        using local = boost::asio::local::stream_protocol;
        const std::string path = files().dir + "/asio.sock";
        ::unlink(path.c_str());
        local::acceptor acceptor(loop.io, local::endpoint(path));
        local::socket a(loop.io), b(loop.io);
        a.connect(local::endpoint(path));
        acceptor.accept(b);
        connect(a, b);
    } else {
        using tcp = boost::asio::ip::tcp;
        tcp::acceptor acceptor(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket a(loop.io), b(loop.io);
        a.connect(acceptor.local_endpoint());
        acceptor.accept(b);
        a.set_option(tcp::no_delay(true));
        connect(a, b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetLabel(kind_name(kind));
}

// ---- the ceiling: socat copying zeros into a discarding sink

// True once a socket listens on the loopback port.
bool listening(unsigned short port)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, ":%04X ", port);
        std::FILE* table = std::fopen("/proc/net/tcp", "r");
        char line[512];
        bool found = false;
        while (table && std::fgets(line, sizeof line, table))
            found = found || (std::strstr(line, wanted) && std::strstr(line, " 0A "));
        if (table)
            std::fclose(table);
        if (found)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void BM_SocatCeiling(benchmark::State& state)
{
    const std::size_t bytes = 64 << 20;
    for (auto _ : state) {
        state.PauseTiming();
        const unsigned short port = free_port();
        const pid_t sink = ::fork();
        if (sink == 0) {
            const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1";
            ::execlp("socat", "socat", "-b", "131072", "-u", listen.c_str(), "OPEN:/dev/null",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool ready = listening(port);
        state.ResumeTiming();
        const std::string copy = "socat -b 131072 -u OPEN:/dev/zero,readbytes=" + std::to_string(bytes) +
            " TCP:127.0.0.1:" + std::to_string(port);
        const bool copied = ready && std::system(copy.c_str()) == 0;
        state.PauseTiming();
        ::waitpid(sink, nullptr, 0);
        state.ResumeTiming();
        if (!copied)
            give_up("BM_SocatCeiling", "socat failed");
    }
    // Each run includes starting one socat process: the ceiling is a lower bound.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void arguments(benchmark::internal::Benchmark* b)
{
    for (int kind = 0; kind < 4; ++kind)
        for (int max_read : {1024, 65536})
            b->Args({kind, max_read});
}

BENCHMARK(BM_DataSocket)->Apply(arguments)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Asio)->Apply(arguments)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatCeiling)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_DataSocket, BM_Asio);

// Also prints MB/s of every data-socket run beside the socat ceiling.
class ceiling_reporter : public bench_ratio::reporter_t {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        reporter_t::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            speeds_[run.run_name.function_name + "/" + run.run_name.args].push_back(it->second.value / 1e6);
        }
    }
    void Finalize() override
    {
        reporter_t::Finalize();
        const auto ceiling = speeds_.find("BM_SocatCeiling/");
        if (ceiling == speeds_.end() || ceiling->second.empty())
            return;
        const double top = *std::max_element(ceiling->second.begin(), ceiling->second.end());
        std::printf("\n%-60s %8s  %s\n", "MB/s against the socat ceiling", "MB/s", "ratio");
        std::printf("%-60s %8.0f\n", "socat -u /dev/zero -> /dev/null over TCP", top);
        for (const auto& [name, values] : speeds_) {
            if (name.rfind("BM_SocatCeiling", 0) == 0 || values.empty())
                continue;
            std::vector<double> v = values;
            std::sort(v.begin(), v.end());
            const double median = v[v.size() / 2];
            std::printf("%-60s %8.0f  %.3fx\n", name.c_str(), median, median / top);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::vector<double>> speeds_;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i)
        repetitions = repetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char three[] = "--benchmark_repetitions=3";
    if (!repetitions)
        args.push_back(three);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    ceiling_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
