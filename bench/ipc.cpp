// Throughput of the local IPC link framing against plain write/read loops on the same kind of
// socket pair: messages per second for 100-byte messages, bytes per second for 1 to 64 MiB.
// The like-for-like loop does the link's work in one thread without the event loop (each
// message sized and serialised, whole frames taken from reads of at least 64 KiB and handed to the
// same receiver as a stream over their bytes, as the link does);
// the older plain loop moves ready-made frames from a writer thread.  Ratios are printed at the end.
#include <framework/ipc_link.hpp>

#include <benchmark/benchmark.h>

#include "ratio.hpp"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// What the receiving side does with a message: reads its bytes through the stream. Returns how many.
std::size_t take_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    const void* data = nullptr;
    int size = 0;
    std::size_t bytes = 0;
    while (input.Next(&data, &size))
        bytes += static_cast<std::size_t>(size);
    return bytes;
}

class bench_link_t : public sx_ipc_link_t, public std::enable_shared_from_this<bench_link_t> {
public:
    bench_link_t(boost::asio::io_context& io, int fd)
    {
        socket() = std::make_shared<sx_local_stream_socket_t>(io);
        socket()->assign(boost::asio::local::stream_protocol(), fd);
    }
    std::size_t received = 0;
    std::size_t received_bytes = 0;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        received_bytes += take_message(input);
        ++received;
    }
    void on_error(const boost::system::error_code& ec) override { throw boost::system::system_error(ec, "bench link"); }
    std::shared_ptr<sx_ipc_link_t> shared_self() override { return shared_from_this(); }
};

struct socket_pair_t {
    int fds[2] = {-1, -1};
    socket_pair_t()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
    }
    ~socket_pair_t()
    {
        for (int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// A message whose serialised size is the given number of bytes (at least 8).
zl::Error message_of_size(std::size_t total)
{
    zl::Error message;
    message.set_code(zl::EC_IO_ERROR);
    std::size_t text = total - 4;
    message.set_what(std::string(text, 'm'));
    while (message.ByteSizeLong() > total)
        message.set_what(std::string(--text, 'm'));
    return message;
}

constexpr int batch_of_small = 1000;

void link_round(benchmark::State& state, const zl::Error& message, int count)
{
    boost::asio::io_context io;
    socket_pair_t pair;
    auto sender = std::make_shared<bench_link_t>(io, pair.fds[0]);
    auto receiver = std::make_shared<bench_link_t>(io, pair.fds[1]);
    pair.fds[0] = pair.fds[1] = -1;
    receiver->start_read();
    // Untimed rounds first, so that the link's buffers (the pending and the in-flight one take
    // turns) have grown to the message size.
    std::size_t expected = 0;
    for (int round = 0; round < 2; ++round) {
        sender->async_send_message(message);
        ++expected;
        while (receiver->received < expected)
            io.run_one();
    }
    receiver->received = 0;
    receiver->received_bytes = 0;
    expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i)
            sender->async_send_message(message);
        expected += static_cast<std::size_t>(count);
        while (receiver->received < expected)
            io.run_one();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(receiver->received));
    state.SetBytesProcessed(static_cast<std::int64_t>(receiver->received_bytes));
    sender->socket()->close();
    receiver->socket()->close();
    io.run();
}

void write_all(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            throw std::runtime_error("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void read_all(int fd, char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            throw std::runtime_error("read");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// The same frames moved by a writer thread with write() and read back with read().
void plain_round(benchmark::State& state, const zl::Error& message, int count)
{
    socket_pair_t pair;
    const std::string body = message.SerializeAsString();
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += body;
    std::string input(body.size(), '\0');
    std::int64_t messages = 0;
    for (auto _ : state) {
        std::thread writer([&] {
            for (int i = 0; i < count; ++i)
                write_all(pair.fds[0], frame.data(), frame.size());
        });
        for (int i = 0; i < count; ++i) {
            std::uint32_t header = 0;
            read_all(pair.fds[1], reinterpret_cast<char*>(&header), 4);
            read_all(pair.fds[1], input.data(), header);
        }
        writer.join();
        messages += count;
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(messages * static_cast<std::int64_t>(body.size()));
}

// The link's own work without the event loop: in one thread, each message sized, framed and
// serialised into one pending buffer (as the link queues them), written with non-blocking
// writes, and read back as the link reads, by read() of at least 64 KiB at a time with the whole
// frames taken from what came and handed to the receiver, with poll() where the socket has
// nothing to give or take.
void same_thread_round(benchmark::State& state, const zl::Error& message, int count)
{
    socket_pair_t pair;
    for (int fd : pair.fds)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sx_ipc_buffer_t pending;
    std::string input;
    std::size_t received = 0, received_bytes = 0;
    for (auto _ : state) {
        pending.clear();
        for (int i = 0; i < count; ++i) {
            const std::size_t size = message.ByteSizeLong();
            std::uint8_t* at = pending.append(4 + size);
            const auto length = static_cast<std::uint32_t>(size);
            std::memcpy(at, &length, 4);
            message.SerializeWithCachedSizesToArray(at + 4);
        }
        const std::size_t size = pending.size() / static_cast<std::size_t>(count) - 4;
        std::size_t written = 0;
        std::size_t held = 0; // bytes read and not yet taken as frames
        int messages = 0;
        while (messages < count) {
            if (written < pending.size()) {
                const ssize_t w = ::write(pair.fds[0], pending.data() + written, pending.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                else if (errno != EAGAIN)
                    throw std::runtime_error("write");
            }
            if (input.size() < std::max<std::size_t>(held + 1, 65536))
                input.resize(std::max<std::size_t>(held + 1 + size, 65536));
            const ssize_t r = ::read(pair.fds[1], input.data() + held, input.size() - held);
            if (r < 0 && errno != EAGAIN)
                throw std::runtime_error("read");
            if (r <= 0) {
                struct pollfd fds[2] = {{pair.fds[1], POLLIN, 0}, {pair.fds[0], POLLOUT, 0}};
                ::poll(fds, written < pending.size() ? 2 : 1, -1);
                continue;
            }
            held += static_cast<std::size_t>(r);
            std::size_t taken = 0;
            while (held - taken >= 4) {
                std::uint32_t header = 0;
                std::memcpy(&header, input.data() + taken, 4);
                if (held - taken - 4 < header)
                    break;
                google::protobuf::io::ArrayInputStream frame(input.data() + taken + 4, static_cast<int>(header));
                received_bytes += take_message(frame);
                taken += 4 + header;
                ++messages;
                ++received;
            }
            if (taken != 0) {
                std::memmove(input.data(), input.data() + taken, held - taken);
                held -= taken;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(received));
    state.SetBytesProcessed(static_cast<std::int64_t>(received_bytes));
}

void BM_IpcLinkSmallMessages(benchmark::State& state) { link_round(state, message_of_size(100), batch_of_small); }
BENCHMARK(BM_IpcLinkSmallMessages);

void BM_PlainSmallMessages(benchmark::State& state) { plain_round(state, message_of_size(100), batch_of_small); }
BENCHMARK(BM_PlainSmallMessages);

void BM_SameThreadSmallMessages(benchmark::State& state)
{
    same_thread_round(state, message_of_size(100), batch_of_small);
}
BENCHMARK(BM_SameThreadSmallMessages);

void BM_IpcLinkLargeMessages(benchmark::State& state)
{
    link_round(state, message_of_size(static_cast<std::size_t>(state.range(0))), 1);
}
BENCHMARK(BM_IpcLinkLargeMessages)
    ->RangeMultiplier(4)
    ->Range(1 << 20, 64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_PlainLargeMessages(benchmark::State& state)
{
    plain_round(state, message_of_size(static_cast<std::size_t>(state.range(0))), 1);
}
BENCHMARK(BM_PlainLargeMessages)
    ->RangeMultiplier(4)
    ->Range(1 << 20, 64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_SameThreadLargeMessages(benchmark::State& state)
{
    same_thread_round(state, message_of_size(static_cast<std::size_t>(state.range(0))), 1);
}
BENCHMARK(BM_SameThreadLargeMessages)
    ->RangeMultiplier(4)
    ->Range(1 << 20, 64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace

BENCH_RATIO(BM_IpcLinkSmallMessages, BM_SameThreadSmallMessages);
BENCH_RATIO(BM_IpcLinkLargeMessages, BM_SameThreadLargeMessages);
BENCH_RATIO(BM_IpcLinkSmallMessages, BM_PlainSmallMessages);
BENCH_RATIO(BM_IpcLinkLargeMessages, BM_PlainLargeMessages);
BENCH_RATIO_MAIN()
