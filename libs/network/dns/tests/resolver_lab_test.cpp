// The resolver against real DNS servers in a private network namespace.
#include <future>
#include <thread>

#include "dns_lab_fixture.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/time/clock.hpp"

#include <test_support/tools.hpp>

namespace {

using namespace dns_test;
using ResolverLab = lab_test;

// Runs the calls in parallel threads (each lookup first waits out the
// silent server) and returns their results in order.
template <class T> std::vector<T> in_parallel(const std::vector<std::function<T()>>& calls)
{
    std::vector<std::future<T>> futures;
    // std::launch::async gives each call its own thread at once; the default policy may defer a
    // call until its get(), and the waits for the silent server would then add up.
    for (const auto& call : calls)
        futures.push_back(std::async(std::launch::async, call));
    std::vector<T> results;
    // get() blocks until its own call is done, so the results keep the order of the calls
    // whichever finishes first. An exception thrown inside a call comes out here.
    for (auto& f : futures)
        results.push_back(f.get());
    return results;
}

std::string v4_answer(const std::string& name)
{
    try {
        return "A " + [&] {
            std::string joined;
            for (const auto& t : sorted(texts_of(*dns::resolve_ipv4(name))))
                joined += t + " ";
            return joined;
        }();
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

// The IPv6 twin of v4_answer. Sorting is by text, not by address value, which is enough because
// dig_answer sorts the same way.
std::string v6_answer(const std::string& name)
{
    try {
        std::string joined;
        for (const auto& t : sorted(texts_of(*dns::resolve_ipv6(name))))
            joined += t + " ";
        return "AAAA " + joined;
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

// Joins dig's lines with the same sorting and trailing spaces as v4_answer, but without a prefix,
// so an empty result means that dig printed no record. The question goes straight to dnsmasq, past
// the silent server.
std::string dig_answer(const std::string& type, const std::string& name)
{
    const auto lines = command_lines("dig +short +time=1 +tries=1 @127.0.0.2 " + type + " " + name);
    std::string joined;
    for (const auto& t : sorted(lines))
        joined += t + " ";
    return joined;
}

// Forward and reverse answers agree with dig asking dnsmasq directly; the
// silent first server costs each lookup one deadline, nothing more.
TEST_F(ResolverLab, AnswersAgreeWithDig)
{
    TEST_SUPPORT_NEEDS_TOOL(!command_lines("dig -v 2>&1").empty(), "dig is not installed");
    // The last two names have one address family each, so the error branches below run too:
    // v4only.test has no AAAA record and v6only.test no A record.
    const std::vector<std::string> names = {"www.test", "multi.test", "v4only.test", "v6only.test"};
    std::vector<std::function<std::string()>> calls;
    for (const auto& n : names) {
        // Two calls per name, so name i has its A result at 2 * i and its AAAA result at 2 * i +
        // 1.
        calls.push_back([n] { return v4_answer(n); });
        calls.push_back([n] { return v6_answer(n); });
    }
    const auto ours = in_parallel(calls);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string a = dig_answer("A", names[i]), aaaa = dig_answer("AAAA", names[i]);
        // No record of this type: the resolver has to raise. rfind(text, 0) == 0 is a prefix test,
        // which leaves the host name and the reason after it open.
        if (a.empty())
            EXPECT_EQ(ours[2 * i].rfind("error unable to resolve address of host", 0), 0u) << ours[2 * i];
        else
            EXPECT_EQ(ours[2 * i], "A " + a);
        if (aaaa.empty())
            EXPECT_EQ(ours[2 * i + 1].rfind("error unable to resolve address of host", 0), 0u) << ours[2 * i + 1];
        else
            EXPECT_EQ(ours[2 * i + 1], "AAAA " + aaaa);
    }
    // Fixed values, so that the test cannot pass on two sides that are wrong in the same way.
    // Index 3 is 2 * 1 + 1, the AAAA answer of multi.test.
    EXPECT_EQ(ours[0], "A 192.0.2.1 ");
    EXPECT_EQ(ours[3], "AAAA 2001:db8::4 ");

    // Reverse lookups agree with dig -x.
    const auto reverse = in_parallel(std::vector<std::function<std::string()>>{
        [] {
            char name[256];
            return std::string(dns::reverse_ipv4(in_addr{htonl(0xc0000201)}, name, sizeof name));
        },
        [] {
            in6_addr a;
            ::inet_pton(AF_INET6, "2001:db8::1", &a);
            char name[256];
            return std::string(dns::reverse_ipv6(a, name, sizeof name, 0));
        },
        [] {
            // An IPv4-mapped address is answered without brackets.
            in6_addr a;
            ::inet_pton(AF_INET6, "::ffff:192.0.2.1", &a);
            char name[256];
            return std::string(dns::reverse_ipv6(a, name, sizeof name, 0));
        }});
    const auto dig_v4 = command_lines("dig +short +time=1 @127.0.0.2 -x 192.0.2.1");
    const auto dig_v6 = command_lines("dig +short +time=1 @127.0.0.2 -x 2001:db8::1");
    // ASSERT, because element 0 is read next. command_lines has already cut the final dot that dig
    // prints after a host name, so the texts compare directly.
    ASSERT_EQ(dig_v4.size(), 1u);
    ASSERT_EQ(dig_v6.size(), 1u);
    EXPECT_EQ(reverse[0], dig_v4[0]);
    EXPECT_EQ(reverse[1], "[" + dig_v6[0] + "]");
    EXPECT_EQ(reverse[2], "mapped.test");
}

TEST_F(ResolverLab, HostsFileNamesMakeNoQuery)
{
    // The lab puts this name in /etc/hosts and runs dnsmasq with --no-hosts, so the address cannot
    // have come from DNS.
    EXPECT_EQ(texts_of(*dns::resolve_ipv4("hosts-only.test")), std::vector<std::string>{"10.7.7.7"});
    EXPECT_EQ(lab().dnsmasq_queries("hosts-only.test"), 0u);
    // The punycode form is what DNS is asked for.
    EXPECT_EQ(texts_of(*dns::resolve_ipv4("bücher.test")), std::vector<std::string>{"192.0.2.9"});
    // dnsmasq's log covers the whole process, so this exact count holds as long as no earlier test
    // asks for the same name.
    EXPECT_EQ(lab().dnsmasq_queries("xn--bcher-kva.test"), 1u);
}

TEST_F(ResolverLab, MissingNamesAndSilentServers)
{
    // NXDOMAIN: not found, with c-ares' text tidied.
    dns::set_servers("127.0.0.2");
    EXPECT_EQ(failure<exceptions_namespace::host_not_found_exception>([] { dns::resolve_ipv4("nothere.test"); }),
              "unable to resolve address of host \"nothere.test\" because of domain name not found");
    // Only silent servers: each try is cancelled at its deadline; the host is not found, with
    // the text of the cancelled status.
    dns::set_servers("127.0.0.3,127.0.0.3:53");
    const std::int64_t start = runtime::now();
    EXPECT_EQ(failure<exceptions_namespace::host_not_found_exception>([] { dns::resolve_ipv6("www.test"); }),
              "unable to resolve address of host \"www.test\" because of " + dns::status_text(ARES_ECANCELLED));
    const std::int64_t elapsed = runtime::now() - start;
    // The fixture's time-out is one second and the list holds the silent address twice, with and
    // without its port, so two waits make at least 2 seconds. The upper limit is only a loose cap
    // for slow machines.
    EXPECT_GE(elapsed, 2 * runtime::ticks_per_second) << "one deadline per server";
    EXPECT_LT(elapsed, 20 * runtime::ticks_per_second);
}

TEST_F(ResolverLab, MalformedServerListIsReported)
{
    // set_servers does not report the bad entry; the error comes out of the next lookup, even
    // though the first entry is valid.
    dns::set_servers("127.0.0.2,not an address");
    const std::string text =
        failure<exceptions_namespace::host_not_found_exception>([] { dns::resolve_ipv4("www.test"); });
    EXPECT_EQ(text, "unable to resolve address of host \"www.test\" because of " + dns::status_text(ARES_EBADSTR));
    // A valid list is enough to recover: the earlier error does not stick.
    dns::set_servers("127.0.0.2");
    EXPECT_EQ(texts_of(*dns::resolve_ipv4("www.test")), std::vector<std::string>{"192.0.2.1"});
}

TEST_F(ResolverLab, UniversalResolveAppendsEveryAddressWithThePort)
{
    dns::set_servers("127.0.0.2");
    std::vector<std::string> out;
    // Starts non-empty, so a call that leaves the error text alone would be noticed.
    std::string error = "x";
    dns::universal_resolve("multi.test:80", out, &error);
    // The result is sorted because DNS may return the addresses in another order; '[' sorts after
    // the digits, which puts the IPv6 entry last.
    EXPECT_EQ(sorted(out), (std::vector<std::string>{"192.0.2.3:80", "192.0.2.4:80", "[2001:db8::4]:80"}));
    EXPECT_EQ(error, "");
    out.clear();
    dns::universal_resolve("v4only.test", out, &error);
    EXPECT_EQ(out, std::vector<std::string>{"192.0.2.5"});
    EXPECT_EQ(error, "");
}

TEST_F(ResolverLab, SearchDomainsCompleteShortNames)
{
    dns::set_servers("127.0.0.2");
    std::string first = "nowhere.test", second = "test";
    const char* domains[] = {first.c_str(), second.c_str()};
    dns::set_domains(domains, 2);
    EXPECT_EQ(texts_of(*dns::resolve_ipv4("www")), std::vector<std::string>{"192.0.2.1"});
    // TearDown does not reset the domains, so the test clears them itself and checks that the bare
    // name stops resolving.
    dns::set_domains(nullptr, 0);
    EXPECT_THROW(dns::resolve_ipv4("www"), exceptions_namespace::host_not_found_exception::shell);
}

// With ok TTL 10 and error TTL 0 a repeated lookup makes no query; a failure
// is asked again.
TEST_F(ResolverLab, CacheServesRepeatsAndAsksFailuresAgain)
{
    dns::set_servers("127.0.0.2");
    dns::enable_cache(10, 0);
    // Other tests in this process may have asked for these names already, so the checks below
    // compare growth, not totals.
    const std::size_t www = lab().dnsmasq_queries("www.test");
    const std::size_t ptr = lab().dnsmasq_queries("3.2.0.192.in-addr.arpa");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts_of(*dns::resolve_ipv4("www.test")), std::vector<std::string>{"192.0.2.1"});
        EXPECT_THROW(dns::resolve_ipv4("nothere-cached.test"), exceptions_namespace::host_not_found_exception::shell);
        char name[64];
        EXPECT_STREQ(dns::reverse_ipv4(in_addr{htonl(0xc0000203)}, name, sizeof name), "multi.test");
    }
    EXPECT_EQ(lab().dnsmasq_queries("www.test"), www + 1);
    // One query per round, three in all, since an error TTL of 0 keeps no failure.
    EXPECT_EQ(lab().dnsmasq_queries("nothere-cached.test"), 3u);
    EXPECT_EQ(lab().dnsmasq_queries("3.2.0.192.in-addr.arpa"), ptr + 1);

    // With an error TTL the failure raises from the cache.
    dns::enable_cache(10, 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(failure<exceptions_namespace::host_not_found_exception>([] { dns::resolve_ipv6("nothere6.test"); }),
                  "unable to resolve address of host \"nothere6.test\" because of domain name not found");
    EXPECT_EQ(lab().dnsmasq_queries("nothere6.test"), 1u);
}

// Eight threads resolving through the caches at once (run under
// ThreadSanitizer by its build).
TEST_F(ResolverLab, ThreadsShareTheCaches)
{
    dns::set_servers("127.0.0.2");
    dns::enable_cache(10, 1);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 20; ++i) {
                try {
                    if (dns::resolve_ipv4((t + i) % 2 ? "www.test" : "multi.test")->empty())
                        ++wrong;
                    char name[64];
                    dns::reverse_ipv4(in_addr{htonl(0xc0000201)}, name, sizeof name);
                    if (std::string(name) != "www.test")
                        ++wrong;
                    // This lookup has to throw; the increment after it is reached when it returns
                    // instead.
                    dns::resolve_ipv6("nothere.test");
                    ++wrong;
                } catch (const exceptions_namespace::host_not_found_exception::shell&) {
                }
                if (i == 10 && t == 0)
                    dns::enable_cache(10, 1); // a fresh set while others resolve
            }
        });
    // Joining comes first because the threads hold a reference to `wrong`.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    std::uint64_t hits = 0, misses = 0, entries = 0;
    dns::cache_statistics(hits, misses, entries);
    // How many hits there are depends on the timing of the threads and of the cache change, so
    // just their presence is checked.
    EXPECT_GT(hits, 0u);
}

} // namespace
