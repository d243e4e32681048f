// Discovery datagrams over loopback. The first byte chooses (by its low bit), the rest is the
// datagram: 0 a request to both responder kinds (a server named "Zentrale-Ü" and a station),
// 1 an answer to an explorer that seeks "Zentrale-Ü" (the requested peer answers with the input,
// then a second peer with the server's name in other letter case). Holds: no crash or leak, the
// station answers every request, the server answers a request that names it or nobody, and the
// explorer ends with the first acceptable answer.
#include "fuzz_support.hpp"

#include <network/discovery/explorer.hpp>
#include <network/discovery/server.hpp>
#include <network/ip/server_spec.hpp>
#include <network/strand/strand.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>

namespace {

namespace asio = boost::asio;
using udp_endpoint = asio::ip::udp::endpoint;

const std::string server_name = "Zentrale-\xc3\x9c";

struct world_t {
    world_t()
    {
        // As under the agent's UTF-8 locale.
        ucnv_setDefaultName("UTF-8");
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
        network::discovery::explorer::set_cache_ttl(0, 0);
        server_at = udp_endpoint(asio::ip::address_v4::loopback(), free_port());
        server = network::discovery::create_server(
            io.get_executor(), network::parse_server_spec("udp/127.0.0.1:" + std::to_string(server_at.port())),
            server_name);
        station_at = udp_endpoint(asio::ip::address_v4::loopback(), free_port());
        station = network::discovery::create_server(
            io.get_executor(), network::parse_server_spec("udp/127.0.0.1:" + std::to_string(station_at.port())), [] {
                return std::make_shared<network::ip::vbuffer>(std::initializer_list<std::uint8_t>{0, 1, 'i', 'd'});
            });
        receive();
        peer.async_receive_from(asio::buffer(peer_buffer), peer_from,
                                [this](auto ec, std::size_t n) { on_peer(ec, n); });
    }

    unsigned short free_port()
    {
        asio::ip::udp::socket s(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
        return s.local_endpoint().port();
    }

    // The requester's socket: counts the answers of each responder.
    void receive()
    {
        requester.async_receive_from(asio::buffer(buffer), from, [this](auto ec, std::size_t) {
            if (ec)
                return;
            if (from == station_at)
                ++station_answers;
            receive();
        });
    }

    // The explored peer: answers a request with the input, then its twin with the server's name.
    void on_peer(const boost::system::error_code& ec, std::size_t)
    {
        if (ec)
            return;
        peer.send_to(asio::buffer(answer), peer_from);
        twin.send_to(asio::buffer(std::string("zENTRALE-\xc3\xbc")), peer_from);
        peer.async_receive_from(asio::buffer(peer_buffer), peer_from, [this](auto e, std::size_t n) { on_peer(e, n); });
    }

    bool run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    asio::io_context io;
    udp_endpoint server_at, station_at;
    std::shared_ptr<network::discovery::server> server, station;
    asio::ip::udp::socket requester{io, udp_endpoint(asio::ip::address_v4::loopback(), 0)};
    std::array<char, 65536> buffer{};
    udp_endpoint from;
    std::size_t station_answers = 0;
    asio::ip::udp::socket peer{io, udp_endpoint(asio::ip::address_v4::loopback(), 0)};
    asio::ip::udp::socket twin{io, udp_endpoint(asio::ip::address_v4::loopback(), 0)};
    std::array<char, 65536> peer_buffer{};
    udp_endpoint peer_from;
    std::string answer;
};

void request(world_t& world, const std::string& datagram)
{
    // A one-byte request that names nobody the server knows follows the input; the server has
    // handled the input once it has counted both.
    const std::uint64_t received = world.server->bytes_received();
    const std::size_t answers = world.station_answers;
    for (const auto& at : {world.server_at, world.station_at}) {
        world.requester.send_to(asio::buffer(datagram), at);
        world.requester.send_to(asio::buffer(std::string("?")), at);
    }
    fuzz::require(world.run_until([&] {
        return world.server->bytes_received() == received + datagram.size() + 1 && world.station_answers == answers + 2;
    }),
                  "both responders handle every request, the station answers each");
}

void explore(world_t& world, const std::string& datagram)
{
    world.answer = datagram;
    network::discovery::explorer::settings options;
    options.timeout = 200'000'000; // 2 s
    options.retries = 1;
    options.ttl = 1;
    options.name = server_name;
    options.first = true;
    bool ended = false;
    std::size_t found = 0;
    auto explorer = network::discovery::explorer::create(
        world.io.get_executor(),
        network::discovery::datagram_endpoint(std::in_place_index<0>, world.peer.local_endpoint()), options,
        [&](const std::optional<network::discovery::explorer::record>& record, const boost::system::error_code&,
            const std::shared_ptr<network::discovery::explorer>&) {
            fuzz::require(!ended, "nothing is reported after the end");
            if (record)
                ++found;
            else
                ended = true;
        });
    fuzz::require(world.run_until([&] { return ended; }), "the exploration ends");
    fuzz::require(found == 1, "the first acceptable answer is the one found");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static world_t world;
    if (size == 0)
        return 0;
    const std::string datagram = fuzz::text_of(data + 1, size - 1);
    if (data[0] & 1)
        explore(world, datagram);
    else
        request(world, datagram);
    return 0;
}
