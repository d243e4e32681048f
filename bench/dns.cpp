// Name resolution: one lookup of the resolver, without and with its cache,
// beside glibc's getaddrinfo of the same name from the same dnsmasq, all in
// a private network namespace (needs root; reports the reason otherwise).
// Prints the ratios to the getaddrinfo baseline at the end.
#include <benchmark/benchmark.h>
#include <netdb.h>

#include <cstdio>
#include <map>
#include <string>

#include "dns_lab.hpp"
#include "network/dns/name_cache.hpp"
#include "network/dns/resolver.hpp"
#include "ratio.hpp"

namespace {

// Times three ways of looking up an IPv4 address for this name: the system's getaddrinfo, the
// resolver with its cache off and the resolver with it on. Each benchmark first brings up the
// shared lab through in_lab and returns before its loop if that fails. The resolver's server and
// cache settings are not tied to one benchmark, so each resolver run sets them itself. Afterwards
// main divides the resolver times by the getaddrinfo time.
const char* const name = "www.test";

bool in_lab(benchmark::State& state)
{
    std::string why;
    if (test_netns::dns_lab_t::instance().start(why))
        return true;
    state.SkipWithError(("no network namespace here: " + why).c_str());
    return false;
}

void BM_getaddrinfo(benchmark::State& state)
{
    if (!in_lab(state))
        return;
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    // With one socket type asked for, getaddrinfo gives one entry per address instead of one for
    // each type.
    hints.ai_socktype = SOCK_STREAM;
    for (auto _ : state) {
        struct addrinfo* found = nullptr;
        if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) {
            state.SkipWithError("getaddrinfo failed");
            break;
        }
        benchmark::DoNotOptimize(found->ai_addr);
        ::freeaddrinfo(found);
    }
}

void BM_resolve_ipv4_cold(benchmark::State& state)
{
    if (!in_lab(state))
        return;
    dns::set_servers("127.0.0.2");
    dns::disable_cache();
    for (auto _ : state)
        benchmark::DoNotOptimize(dns::resolve_ipv4(name));
}

void BM_resolve_ipv4_cached(benchmark::State& state)
{
    if (!in_lab(state))
        return;
    dns::set_servers("127.0.0.2");
    dns::enable_cache(10, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(dns::resolve_ipv4(name));
    // Switched off again so that a benchmark run later does not find the cache on.
    dns::disable_cache();
}

BENCHMARK(BM_getaddrinfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_resolve_ipv4_cold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_resolve_ipv4_cached)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    bench_ratio::per_run_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto baseline = reporter.seconds.find("BM_getaddrinfo");
    // A benchmark filter can leave the baseline out, and a zero cannot be divided by; no ratios
    // are printed then. A run of 20 microseconds against a baseline of 80 prints 0.250.
    if (baseline != reporter.seconds.end() && baseline->second > 0)
        for (const char* run : {"BM_resolve_ipv4_cold", "BM_resolve_ipv4_cached"})
            if (auto it = reporter.seconds.find(run); it != reporter.seconds.end())
                std::printf("%s / BM_getaddrinfo: %.3f\n", run, it->second / baseline->second);
    benchmark::Shutdown();
    return 0;
}
