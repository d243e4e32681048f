// A program on the network library: makes and releases requests, so that
// the traces of the request pools show that the library's start-up ran.
#include <cstdio>

#include "network/queue/factories.hpp"
#include "network/queue/request_pools.hpp"

int main()
{
    for (int i = 0; i < 2; ++i)
        network::queue::make_cloned_request("probe").clear();
    std::printf("pooling %s\n", network::impl::request_pools::pooling() ? "on" : "off");
    return 0;
}
