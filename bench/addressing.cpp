// The addressing helpers against what they wrap: the interface lister
// against a bare getifaddrs walk, and a numeric endpoint list against
// boost's address parser plus an endpoint.  Each benchmark times both in the
// same run and reports their ratio (ours / baseline).
#include <ifaddrs.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include "network/ip/interfaces.hpp"
#include "network/ip/server_spec.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

template <typename Ours, typename Baseline> void compare(benchmark::State& state, Ours ours, Baseline baseline)
{
    clock_type::duration ours_time{}, baseline_time{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        ours();
        const auto t1 = clock_type::now();
        baseline();
        const auto t2 = clock_type::now();
        ours_time += t1 - t0;
        baseline_time += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours_time).count() / n;
    state.counters["baseline_ns"] = std::chrono::duration<double, std::nano>(baseline_time).count() / n;
    state.counters["ratio"] = static_cast<double>(ours_time.count()) / static_cast<double>(baseline_time.count());
}

void BM_InterfacesVsGetifaddrs(benchmark::State& state)
{
    compare(
        state, [] { benchmark::DoNotOptimize(network::utils::interfaces()); },
        [] {
            struct ifaddrs* list = nullptr;
            if (getifaddrs(&list) == 0) {
                unsigned n = 0;
                for (auto* e = list; e != nullptr; e = e->ifa_next)
                    n += e->ifa_addr != nullptr;
                benchmark::DoNotOptimize(n);
                freeifaddrs(list);
            }
        });
}
BENCHMARK(BM_InterfacesVsGetifaddrs);

void BM_NumericEndpointListVsMakeAddress(benchmark::State& state)
{
    const std::string text = "tcp://192.0.2.10:4000";
    compare(
        state, [&] { benchmark::DoNotOptimize(network::parse_endpoint_list(text)); },
        [] {
            boost::asio::ip::tcp::endpoint e(boost::asio::ip::make_address("192.0.2.10"), 4000);
            benchmark::DoNotOptimize(e);
        });
}
BENCHMARK(BM_NumericEndpointListVsMakeAddress);

} // namespace
