// A program on the network library: makes and releases requests and runs a
// periodic timer for one cycle, so that the traces of the request pools and
// the timers show that the library's start-up ran.
#include <cstdio>

#include <boost/asio/io_context.hpp>

#include "network/queue/factories.hpp"
#include "network/queue/request_pools.hpp"
#include "network/timers/periodic.hpp"

int main()
{
    for (int i = 0; i < 2; ++i)
        network::queue::make_cloned_request("probe").clear();
    std::printf("pooling %s\n", network::impl::request_pools::pooling() ? "on" : "off");

    boost::asio::io_context io;
    auto timer = network::timers::create_periodic(io.get_executor(), 0);
    timer->subscribe([&timer](bool) { timer->stop(); }, false);
    timer->start();
    io.run();
    return 0;
}
