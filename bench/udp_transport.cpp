// The UDP transport on loopback: one datagram of 64 or 1400 bytes from a
// client-form object to a server-form object per iteration, through the event
// loop (send completion, readiness wait, pending-size query, receive and the
// callback), beside a bare sendto/recvfrom pair of sockets in the same run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "network/udp/socket.hpp"
#include "ratio.hpp"

namespace {

namespace asio = boost::asio;
using network::udp::endpoint;

void BM_Transport(benchmark::State& state)
{
    asio::io_context io;
    // A port of 127.0.0.1 that is free: the server form names and binds the
    // port it is given.
    unsigned short port;
    {
        asio::ip::udp::socket finder(io, endpoint(asio::ip::address_v4::loopback(), 0));
        port = finder.local_endpoint().port();
    }
    const endpoint to(asio::ip::address_v4::loopback(), port);
    std::uint64_t received = 0;
    auto server = network::udp::create_server(
        io.get_executor(), to,
        [&received](const network::ip::sh_buffer&, const endpoint&, const network::udp::sh_socket&) { ++received; },
        runtime::logging::subsystems::socket, false);
    auto client = network::udp::create_client(io.get_executor(), asio::ip::udp::v4(), {},
                                              runtime::logging::subsystems::socket, false, true);
    const auto payload = std::make_shared<network::udp::socket::output>(
        std::make_shared<network::ip::vbuffer>(static_cast<std::size_t>(state.range(0)), 'x'));
    for (auto _ : state) {
        const std::uint64_t before = received;
        client->send(payload, to);
        while (received == before)
            io.run_one();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Transport)->Arg(64)->Arg(1400);

void BM_BareSocket(benchmark::State& state)
{
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &length);
    std::vector<char> out(static_cast<std::size_t>(state.range(0)), 'x'), in(65536);
    for (auto _ : state) {
        ::sendto(sender, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        benchmark::DoNotOptimize(
            ::recvfrom(receiver, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    ::close(sender);
    ::close(receiver);
}
BENCHMARK(BM_BareSocket)->Arg(64)->Arg(1400);

BENCH_RATIO(BM_Transport, BM_BareSocket);

} // namespace

BENCH_RATIO_MAIN()
