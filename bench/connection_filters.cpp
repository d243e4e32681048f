// The stream filters beside their raw library loops at identical parameters,
// and the connection stack's loopback throughput beside a plain boost.asio
// write loop, in the same run.
//
// Filters (CPU time): deflate of 64 KiB in eight 8 KiB requests and one sync
// flush (level 8, window 15, memory level 7) against deflate() called the same
// way into 8 KiB blocks; inflate of that stream (1 MiB plain) against
// inflate() into 8 KiB blocks; the GOST encryption filter over 64 KiB in
// eight requests against EVP_CipherUpdate with the engine's cipher.
//
// Stack (wall time): 1 MiB handed to a transformation layer connected to a
// loopback sink, until the request's completion runs. Plain, into a discarding
// sink, against 8 KiB async_write calls one after the other of the same 1 MiB
// to the same kind of sink. With the deflate filter, into a sink that inflates
// what comes, against raw zlib doing what the layer does with the same 1 MiB
// (one stream for the connection at the filter's settings; 8 KiB slices
// deflated without flush into fresh 8 KiB blocks until 8 KiB of output are
// held, then a sync flush and one gathered async_write, the next batch on its
// completion) to the same kind of sink. Both zlib runs check that the sink
// inflated every byte and count the wire bytes per iteration.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "network/layers/filters.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/queue/factories.hpp"
#include "ratio.hpp"
#include "runtime/compress/zlib.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/sys/startup.hpp"

namespace {

constexpr std::size_t block = 8192;
constexpr std::size_t batch = 64 << 10;

std::string sample(std::size_t n)
{
    std::string s;
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<char>('a' + (x >> 16) % 7 + (i / 97) % 3));
    }
    return s;
}

const std::string& data()
{
    static const std::string bytes = sample(batch);
    return bytes;
}

network::request_queue batch_queue()
{
    network::request_queue q;
    for (std::size_t at = 0; at < batch; at += block)
        q.append(network::queue::make_const_request(data().data() + at, block));
    return q;
}

// ---------------------------------------------------------------- zlib

void BM_DeflateFilter(benchmark::State& state)
{
    network::zlib_deflate_filter filter(8);
    const network::request_queue in = batch_queue();
    for (auto _ : state) {
        network::request_queue out = filter.transform(in);
        out.append(filter.flush());
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void deflate_into_blocks(z_stream& z, int mode, std::vector<std::unique_ptr<char[]>>& blocks)
{
    do {
        blocks.emplace_back(new char[block]);
        z.next_out = reinterpret_cast<Bytef*>(blocks.back().get());
        z.avail_out = block;
        ::deflate(&z, mode);
    } while (z.avail_out == 0);
}

void BM_DeflateRaw(benchmark::State& state)
{
    z_stream z{};
    ::deflateInit2(&z, 8, Z_DEFLATED, 15, 7, Z_DEFAULT_STRATEGY);
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t at = 0; at < batch; at += block) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data().data() + at));
            z.avail_in = block;
            deflate_into_blocks(z, Z_NO_FLUSH, blocks);
        }
        deflate_into_blocks(z, Z_SYNC_FLUSH, blocks);
        benchmark::DoNotOptimize(blocks.size());
    }
    ::deflateEnd(&z);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

// Sixteen sync-flushed batches of one stream: 1 MiB plain.
const std::string& stream_1m()
{
    static const std::string bytes = [] {
        network::zlib_deflate_filter filter(8);
        std::string out;
        for (int i = 0; i < 16; ++i) {
            network::request_queue q = filter.transform(batch_queue());
            q.append(filter.flush());
            std::string part;
            q.copy_to(part);
            out += part;
        }
        return out;
    }();
    return bytes;
}

void BM_InflateFilter(benchmark::State& state)
{
    for (auto _ : state) {
        network::zlib_inflate_filter filter;
        network::request_queue in = network::queue::make_const_request(stream_1m().data(), stream_1m().size());
        network::request_queue out = filter.transform(in);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * batch));
}

void BM_InflateRaw(benchmark::State& state)
{
    for (auto _ : state) {
        z_stream z{};
        ::inflateInit2(&z, 15);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream_1m().data()));
        z.avail_in = static_cast<uInt>(stream_1m().size());
        std::vector<std::unique_ptr<char[]>> blocks;
        do {
            blocks.emplace_back(new char[block]);
            z.next_out = reinterpret_cast<Bytef*>(blocks.back().get());
            z.avail_out = block;
            ::inflate(&z, Z_NO_FLUSH);
        } while (z.avail_out == 0);
        ::inflateEnd(&z);
        benchmark::DoNotOptimize(blocks.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 16 * batch));
}

// ---------------------------------------------------------------- GOST

void BM_GostEncryptFilter(benchmark::State& state)
{
    std::uint32_t slot[2] = {1, 2};
    network::gost_encrypt_filter filter("bench key", slot, false);
    const network::request_queue in = batch_queue();
    for (auto _ : state) {
        network::request_queue out = filter.transform(in);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_GostEncryptRaw(benchmark::State& state)
{
    runtime::gost::engine_t& engine = runtime::gost::engine_impl();
    const unsigned char key[32] = {1, 2, 3};
    const unsigned char iv[8] = {4, 5, 6};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, engine.cipher(), engine.engine(), key, iv, 1);
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> copies;
        for (std::size_t at = 0; at < batch; at += block) {
            copies.emplace_back(new char[block]);
            int produced = 0;
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(copies.back().get()), &produced,
                             reinterpret_cast<const unsigned char*>(data().data() + at), static_cast<int>(block));
        }
        benchmark::DoNotOptimize(copies.size());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

// ---------------------------------------------------------------- stack

constexpr std::size_t stack_total = 1 << 20;

// A listening TCP socket on the loopback at a port the system picks, which it writes to `port`.
int listen_on_loopback(int backlog, unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback listener whose thread accepts connections and discards all they send.
class sink_t {
public:
    sink_t()
    {
        listen_ = listen_on_loopback(8, port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([fd] {
                    static thread_local char buffer[1 << 16];
                    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {}
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~sink_t()
    {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

// A loopback listener whose thread takes one connection and inflates all it sends, into one
// 8 KiB block at a time, counting the bytes that came and the bytes they inflate to.
class inflating_sink_t {
public:
    inflating_sink_t()
    {
        listen_ = listen_on_loopback(1, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~inflating_sink_t()
    {
        ::shutdown(listen_, SHUT_RDWR);
        if (const int fd = connection_.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    unsigned short port() const { return port_; }
    std::uint64_t wire_bytes() const { return wire_.load(); }
    // Waits up to ten seconds until `plain` bytes have been inflated; false when they did not
    // come or the stream was damaged.
    bool wait_for(std::uint64_t plain)
    {
        for (int i = 0; i < 10000 && plain_.load() < plain && !damaged_.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return plain_.load() == plain && !damaged_.load();
    }

private:
    void serve()
    {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0)
            return;
        connection_ = fd;
        z_stream z{};
        ::inflateInit2(&z, 15);
        static thread_local char in[1 << 16];
        static thread_local char out[block];
        for (ssize_t n; (n = ::recv(fd, in, sizeof in, 0)) > 0;) {
            wire_ += static_cast<std::uint64_t>(n);
            z.next_in = reinterpret_cast<Bytef*>(in);
            z.avail_in = static_cast<uInt>(n);
            do {
                z.next_out = reinterpret_cast<Bytef*>(out);
                z.avail_out = block;
                const int rc = ::inflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_BUF_ERROR)
                    damaged_ = true;
                plain_ += block - z.avail_out;
            } while (z.avail_out == 0 && !damaged_.load());
        }
        ::inflateEnd(&z);
        connection_ = -1;
        ::close(fd);
    }

    int listen_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> connection_{-1};
    std::atomic<std::uint64_t> wire_{0}, plain_{0};
    std::atomic<bool> damaged_{false};
    std::thread thread_;
};

class loop_t {
public:
    loop_t() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~loop_t()
    {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

class connected_t : public network::transformation_layer_events {
public:
    void on_connected(bool ok, const std::string&) override { result.set_value(ok); }
    void on_disconnected(const std::string&) override {}
    void on_recv(network::request_queue&) override {}
    void on_handshake_done() override {}
    void on_violation(const char*) override {}
    void on_recv_stat(std::uint64_t, std::uint64_t) override {}
    void on_send_stat(std::uint64_t, std::uint64_t) override {}
    std::promise<bool> result;
};

// The bytes the inflating sink got back are checked once the run is over; the wire bytes per
// iteration are a counter.
void check_inflated(benchmark::State& state, inflating_sink_t& sink)
{
    const auto iterations = static_cast<std::uint64_t>(state.iterations());
    if (!sink.wait_for(iterations * stack_total))
        state.SkipWithError("the sink did not inflate every byte sent");
    state.counters["wire_bytes"] =
        static_cast<double>(sink.wire_bytes()) / static_cast<double>(std::max<std::uint64_t>(iterations, 1));
}

template <class Sink> void stack_run(benchmark::State& state, bool deflate)
{
    const std::string payload = sample(stack_total);
    Sink sink;
    loop_t loop;
    network::layer_common_t settings;
    settings.idle_timeout = std::numeric_limits<std::int64_t>::max();
    auto layer =
        network::transformation_layer::create(boost::asio::any_io_executor(loop.io().get_executor()), settings);
    auto events = std::make_shared<connected_t>();
    layer->set_subscriber(events);
    layer->connect("tcp://127.0.0.1:" + std::to_string(sink.port()));
    if (!events->result.get_future().get()) {
        state.SkipWithError("no connection");
        return;
    }
    if (deflate)
        layer->add_outcoming_filter(std::make_shared<network::zlib_deflate_filter>(8));
    for (auto _ : state) {
        std::promise<void> done;
        layer->async_send(
            network::queue::make_const_request(payload.data(), payload.size(), [&done](bool) { done.set_value(); }));
        done.get_future().wait();
    }
    if constexpr (std::is_same_v<Sink, inflating_sink_t>)
        check_inflated(state, sink);
    layer->close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stack_total));
}

void BM_StackPlain(benchmark::State& state) { stack_run<sink_t>(state, false); }
void BM_StackZlib(benchmark::State& state) { stack_run<inflating_sink_t>(state, true); }

void BM_AsioWriteLoop(benchmark::State& state)
{
    const std::string payload = sample(stack_total);
    sink_t sink;
    loop_t loop;
    boost::asio::ip::tcp::socket socket(loop.io());
    socket.connect({boost::asio::ip::address_v4::loopback(), sink.port()});
    for (auto _ : state) {
        std::promise<void> done;
        std::function<void(std::size_t)> write_from = [&](std::size_t at) {
            if (at == payload.size()) {
                done.set_value();
                return;
            }
            boost::asio::async_write(socket, boost::asio::buffer(payload.data() + at, block),
                                     [&, at](const boost::system::error_code& error, std::size_t) {
                                         if (error)
                                             done.set_value();
                                         else
                                             write_from(at + block);
                                     });
        };
        boost::asio::post(loop.io(), [&] { write_from(0); });
        done.get_future().wait();
    }
    socket.close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stack_total));
}

// What the layer does with the deflate filter, by hand: one deflate stream for the connection
// (level 8 at the filter's window and memory level), each 1 MiB cut into 8 KiB slices deflated
// without flush (the request's last one with a sync flush) into fresh 8 KiB blocks until 8 KiB
// of output are held, then a sync flush and one gathered write of the blocks; the next batch
// once the write is done.
void BM_AsioDeflateLoop(benchmark::State& state)
{
    const std::string payload = sample(stack_total);
    inflating_sink_t sink;
    loop_t loop;
    boost::asio::ip::tcp::socket socket(loop.io());
    socket.connect({boost::asio::ip::address_v4::loopback(), sink.port()});
    const auto& switches = runtime::switches();
    z_stream z{};
    ::deflateInit2(&z, 8, Z_DEFLATED, switches.zlib_window_size, switches.zlib_memory_level, Z_DEFAULT_STRATEGY);
    struct batch_t {
        std::vector<std::unique_ptr<char[]>> blocks;
        std::vector<boost::asio::const_buffer> buffers;
        std::size_t bytes = 0;
    };
    const auto pump = [&z](batch_t& out_batch, int mode) {
        for (;;) {
            std::unique_ptr<char[]> out(new char[block]);
            z.next_out = reinterpret_cast<Bytef*>(out.get());
            z.avail_out = block;
            ::deflate(&z, mode);
            const std::size_t produced = block - z.avail_out;
            if (produced == 0)
                return;
            out_batch.buffers.emplace_back(out.get(), produced);
            out_batch.blocks.push_back(std::move(out));
            out_batch.bytes += produced;
            if (z.avail_out != 0)
                return;
        }
    };
    for (auto _ : state) {
        std::promise<void> done;
        batch_t held;
        std::function<void(std::size_t)> send_from = [&](std::size_t at) {
            if (at == payload.size()) {
                done.set_value();
                return;
            }
            held = batch_t();
            while (at < payload.size() && held.bytes < block) {
                const std::size_t size = std::min(block, payload.size() - at);
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data() + at));
                z.avail_in = static_cast<uInt>(size);
                at += size;
                pump(held, at == payload.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            }
            z.next_in = nullptr;
            z.avail_in = 0;
            pump(held, Z_SYNC_FLUSH);
            boost::asio::async_write(socket, held.buffers,
                                     [&, at](const boost::system::error_code& error, std::size_t) {
                                         if (error)
                                             done.set_value();
                                         else
                                             send_from(at);
                                     });
        };
        boost::asio::post(loop.io(), [&] { send_from(0); });
        done.get_future().wait();
    }
    check_inflated(state, sink);
    ::deflateEnd(&z);
    socket.close();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stack_total));
}

} // namespace

BENCHMARK(BM_DeflateFilter);
BENCHMARK(BM_DeflateRaw);
BENCHMARK(BM_InflateFilter);
BENCHMARK(BM_InflateRaw);
BENCHMARK(BM_GostEncryptFilter);
BENCHMARK(BM_GostEncryptRaw);
BENCHMARK(BM_StackPlain)->UseRealTime();
BENCHMARK(BM_StackZlib)->UseRealTime();
BENCHMARK(BM_AsioWriteLoop)->UseRealTime();
BENCHMARK(BM_AsioDeflateLoop)->UseRealTime();

BENCH_RATIO(BM_DeflateFilter, BM_DeflateRaw);
BENCH_RATIO(BM_InflateFilter, BM_InflateRaw);
BENCH_RATIO(BM_GostEncryptFilter, BM_GostEncryptRaw);
BENCH_RATIO_WALL(BM_StackPlain, BM_AsioWriteLoop);
BENCH_RATIO_WALL(BM_StackZlib, BM_AsioDeflateLoop);
BENCH_RATIO_MAIN();
