// Throughput of the local IPC link framing against plain write/read loops on the same kind of
// socket pair: messages per second for 100-byte messages, bytes per second for 1 to 64 MiB.
// Both loops do the link's work without the event loop, with the link's buffer policy: each
// message sized and serialised behind its length into one pending buffer that keeps its storage,
// and on the reading side reads of at least 64 KiB into one buffer grown to a whole frame, the
// whole frames handed to the same receiver as a stream over their bytes, the buffer given back
// once it is empty and holds more than 1 MiB. The same-thread loop writes and reads in one
// thread with non-blocking calls and poll(); the plain loop writes from a writer thread of its
// own with blocking calls and reads with blocking calls. Ratios are printed at the end.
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
#include <condition_variable>
#include <cstring>
#include <mutex>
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

void write_all(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            throw std::runtime_error("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The link's sending side: `count` messages sized, framed and serialised into the pending
// buffer, which keeps its storage.
void frame_into(sx_ipc_buffer_t& pending, const zl::Error& message, int count)
{
    pending.clear();
    for (int i = 0; i < count; ++i) {
        const std::size_t size = message.ByteSizeLong();
        std::uint8_t* at = pending.append(4 + size);
        const auto length = static_cast<std::uint32_t>(size);
        std::memcpy(at, &length, 4);
        message.SerializeWithCachedSizesToArray(at + 4);
    }
}

// The link's reading side: reads of at least 64 KiB into one buffer grown to a whole frame, the
// whole frames handed to the receiver, the buffer given back once empty above 1 MiB.
class frame_reader_t {
public:
    // Where the next read goes; room_size() is then how much it may take.
    std::uint8_t* room()
    {
        input_.reserve(std::max(needed_, sx_ipc_link_t::read_chunk));
        return input_.data() + input_.size();
    }
    std::size_t room_size() const { return input_.capacity() - input_.size(); }

    // Takes n bytes read into room(); returns how many messages were handed on.
    int took(std::size_t n)
    {
        input_.resize(input_.size() + n);
        std::size_t at = 0;
        int messages = 0;
        needed_ = 4;
        while (input_.size() - at >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, input_.data() + at, 4);
            if (input_.size() - at - 4 < length) {
                needed_ = 4 + length;
                break;
            }
            google::protobuf::io::ArrayInputStream frame(input_.data() + at + 4, static_cast<int>(length));
            received_bytes += take_message(frame);
            ++received;
            ++messages;
            at += 4 + length;
        }
        const std::size_t rest = input_.size() - at;
        if (rest == 0 && input_.capacity() > sx_ipc_link_t::kept_input_capacity)
            input_.release();
        else if (at != 0) {
            std::memmove(input_.data(), input_.data() + at, rest);
            input_.resize(rest);
        }
        return messages;
    }

    std::size_t received = 0, received_bytes = 0;

private:
    sx_ipc_buffer_t input_;
    std::size_t needed_ = 4;
};

// The link's work with a writer thread: each round the writer thread frames `count` messages and
// writes them with blocking writes, the reading side takes them with blocking reads.
void plain_round(benchmark::State& state, const zl::Error& message, int count)
{
    socket_pair_t pair;
    std::mutex mutex;
    std::condition_variable wake;
    int rounds = 0;
    bool stop = false;
    std::thread writer([&] {
        // Grown to the round's size before the rounds, as the link's buffers are.
        sx_ipc_buffer_t pending;
        frame_into(pending, message, count);
        for (int done = 0;; ++done) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stop || rounds > done; });
                if (stop)
                    return;
            }
            frame_into(pending, message, count);
            write_all(pair.fds[0], pending.data(), pending.size());
        }
    });
    frame_reader_t reader;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++rounds;
        }
        wake.notify_one();
        for (int messages = 0; messages < count;) {
            std::uint8_t* const room = reader.room();
            const ssize_t r = ::read(pair.fds[1], room, reader.room_size());
            if (r <= 0)
                throw std::runtime_error("read");
            messages += reader.took(static_cast<std::size_t>(r));
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
    }
    wake.notify_one();
    writer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(reader.received));
    state.SetBytesProcessed(static_cast<std::int64_t>(reader.received_bytes));
}

// The link's work in one thread: the frames written with non-blocking writes and read back with
// non-blocking reads, with poll() where the socket has nothing to give or take.
void same_thread_round(benchmark::State& state, const zl::Error& message, int count)
{
    socket_pair_t pair;
    for (int fd : pair.fds)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Grown to the round's size before the rounds, as the link's buffers are.
    sx_ipc_buffer_t pending;
    frame_into(pending, message, count);
    frame_reader_t reader;
    for (auto _ : state) {
        frame_into(pending, message, count);
        std::size_t written = 0;
        int messages = 0;
        while (messages < count) {
            if (written < pending.size()) {
                const ssize_t w = ::write(pair.fds[0], pending.data() + written, pending.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                else if (errno != EAGAIN)
                    throw std::runtime_error("write");
            }
            std::uint8_t* const room = reader.room();
            const ssize_t r = ::read(pair.fds[1], room, reader.room_size());
            if (r < 0 && errno != EAGAIN)
                throw std::runtime_error("read");
            if (r <= 0) {
                struct pollfd fds[2] = {{pair.fds[1], POLLIN, 0}, {pair.fds[0], POLLOUT, 0}};
                ::poll(fds, written < pending.size() ? 2 : 1, -1);
                continue;
            }
            messages += reader.took(static_cast<std::size_t>(r));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(reader.received));
    state.SetBytesProcessed(static_cast<std::int64_t>(reader.received_bytes));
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
