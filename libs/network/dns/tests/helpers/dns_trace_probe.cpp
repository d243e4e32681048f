// A helper program of the resolver tests: resolves with the debug switches
// that the environment sets, so the test can read the trace lines.
//   dns_trace_probe <servers> <name>
// Asks for <name> through <servers> (one-second time-out, one try), then
// resolves "localhost" twice through an enabled cache.
#include <cstdio>

#include "network/dns/name_cache.hpp"
#include "network/dns/resolver.hpp"
#include "runtime/log/exceptions.hpp"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    dns::set_servers(argv[1]);
    dns::set_timeout_and_retry_count(1, 1);
    try {
        dns::resolve_ipv4(argv[2]);
    } catch (const ::exceptions::impl::exception::shell& e) {
        std::fprintf(stderr, "FAILED: %s\n", e.what());
    }
    dns::enable_cache(10, 0);
    dns::resolve_ipv4("localhost");
    dns::resolve_ipv4("localhost");
    dns::disable_cache();
    return 0;
}
