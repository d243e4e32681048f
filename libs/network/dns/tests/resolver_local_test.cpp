// What the resolver answers without asking DNS, its settings and texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "network/dns/name_cache.hpp"
#include "network/dns/result.hpp"
#include "runtime/log/exceptions.hpp"
#include <test_support/runtime_log.hpp>

namespace {

std::string text_of(const in_addr& a)
{
    char buffer[16];
    return network::ip::ipv4_text(a.s_addr, buffer, true);
}

// Returns the number of calls the resolver has timed and drops their total time. Earlier tests may
// have raised it, so callers compare it with a value taken before.
std::uint64_t timed_calls()
{
    std::uint64_t count = 0, total = 0;
    dns::call_statistics(count, total);
    return count;
}

// Returns the text of the exception that `call` raises. Only Kind's shell and types derived from
// it are caught; another exception leaves the function and fails the test. "no failure" matches
// none of the expected texts.
template <class Kind, class F> std::string failure(F&& call)
{
    try {
        call();
    } catch (const typename Kind::shell& e) {
        return e.what();
    }
    return "no failure";
}

TEST(ResolverLocal, SpecialNamesAndNumbers)
{
    // The capture has to exist before the lookups, as the checks below search it for lines they
    // did or did not write.
    test_support::log_capture_t log("DNS:DEBUG3");
    const std::uint64_t before = timed_calls();
    // Upper case on purpose: special names are matched without regard to case.
    auto v4 = dns::resolve_ipv4("LOCALHOST");
    ASSERT_EQ(v4->size(), 1u);
    EXPECT_EQ(text_of(v4->front()), "127.0.0.1");
    auto v6 = dns::resolve_ipv6("[localhost]");
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(std::memcmp(&v6->front().address, &in6addr_loopback, 16), 0);
    char name[64];
    EXPECT_STREQ(dns::reverse_ipv4(in_addr{htonl(INADDR_LOOPBACK)}, name, sizeof name), "localhost");
    EXPECT_STREQ(dns::reverse_ipv6(in6addr_loopback, name, sizeof name, 0), "[localhost]");
    // Five bytes take four characters and the terminator.
    EXPECT_STREQ(dns::reverse_ipv6(in6addr_loopback, name, 5, 0), "[loc"); // cut to the buffer
    EXPECT_EQ(timed_calls(), before) << "answered locally: not timed";

    // Numeric texts are answered without DNS but timed.
    EXPECT_EQ(text_of(dns::resolve_ipv4("127.0.0.1")->front()), "127.0.0.1");
    // The short classic form: the last number fills all remaining bytes, so 10.1 is 10.0.0.1.
    EXPECT_EQ(text_of(dns::to_ipv4("10.1")), "10.0.0.1");
    // 9 is a start value that the call has to replace; the expected index is looked up because
    // interface numbers belong to the machine.
    std::uint32_t scope = 9;
    const in6_addr a = dns::to_ipv6("[fe80::1%lo]", &scope);
    EXPECT_EQ(scope, if_nametoindex("lo"));
    EXPECT_EQ(a.s6_addr[0], 0xfe);
    // A scope may also be a number, which is taken as it stands.
    EXPECT_EQ(dns::resolve_ipv6("fe80::2%3")->front().scope, 3);
    // Of the four numeric calls above, the two resolve_ calls count; to_ipv4 and to_ipv6 with a
    // numeric text add nothing.
    EXPECT_EQ(timed_calls(), before + 2);
    EXPECT_FALSE(log.contains("\"LOCALHOST\""));
    EXPECT_TRUE(log.contains("Resolve IPv4 host \"127.0.0.1\" time is "));
    EXPECT_TRUE(log.contains("Resolve IPv6 host \"fe80::2%3\" time is "));
    dns::report_call_statistics();
    EXPECT_TRUE(log.contains("Total " + std::to_string(timed_calls()) + " calls, "));

    // The name "invalid", in any case and with or without brackets, fails as host not found
    // without a query, and the reason names the family that was asked for.
    EXPECT_EQ(failure<exceptions_namespace::host_not_found_exception>([] { dns::resolve_ipv6("[invalid]"); }),
              "unable to resolve address of host \"[invalid]\" because of Invalid IPv6 address");
    EXPECT_EQ(failure<exceptions_namespace::host_not_found_exception>([] { dns::first_ipv4("Invalid"); }),
              "unable to resolve address of host \"Invalid\" because of Invalid IPv4 address");
    // An unknown interface is a different kind of failure from an unknown host, so a handler for
    // one need not catch the other.
    EXPECT_EQ(failure<exceptions_namespace::invalid_scopedid_exception>([] { dns::resolve_ipv6("fe80::1%nosuch0"); }),
              "unknown interface/scoped ID \"nosuch0\" in IPv6 address \"fe80::1%nosuch0\"");
    // AF_UNIX is 1 on Linux, which gives the "#1" in the text.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(failure<exceptions_namespace::dns_exception>([&] { dns::reverse_address(&other, name, sizeof name); }),
              "unable to resolve address to host name because of unknown address family #1");
}

TEST(ResolverLocal, UniversalResolveOfNumbersAndLocalhost)
{
    std::vector<std::string> out;
    // Numeric texts leave the error string as it was, so this value has to survive the three calls
    // below; the localhost lookup after them resets it.
    std::string error = "kept";
    dns::universal_resolve("[::1]:2193", out, &error);
    dns::universal_resolve("192.0.2.1:80", out, &error);
    dns::universal_resolve("192.0.2.2", out, &error);
    // Results are appended in call order, and an address without a port comes back without one.
    EXPECT_EQ(out, (std::vector<std::string>{"[::1]:2193", "192.0.2.1:80", "192.0.2.2"}));
    EXPECT_EQ(error, "kept");
    out.clear();
    dns::universal_resolve("localhost:8080", out, &error);
    // localhost yields both families; sorting makes the check independent of which comes first.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080"}));
    EXPECT_EQ(error, "");
    out.clear();
    test_support::log_capture_t log("DNS:WARNING");
    // Here a failure does not throw: it goes to `error` and, with the same text, to the log, and
    // `out` gains nothing.
    dns::universal_resolve("invalid:1", out, &error);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error, "unable to resolve address of host \"invalid\" because of Invalid IPv4 address");
    EXPECT_TRUE(log.contains(error));
}

TEST(ResolverLocal, Settings)
{
    test_support::log_capture_t log("DNS:TRACE");
    dns::set_timeout_and_retry_count(2, 4);
    EXPECT_EQ(dns::timeout(), 2u);
    EXPECT_EQ(dns::retry_count(), 4u);
    EXPECT_TRUE(log.contains("Resolver timeout set to 2 seconds"));
    // Counting lines shows that repeating the current values logs nothing.
    const std::size_t lines = log.lines().size();
    dns::set_timeout_and_retry_count(2, 4); // the values in force: nothing changes
    EXPECT_EQ(log.lines().size(), lines);
    // Zero selects the default, separately for each value: the time-out becomes 1 while the retry
    // count returns to 3.
    dns::set_timeout_and_retry_count(1, 0);
    EXPECT_TRUE(log.contains("Resolver timeout set to 1 second"));
    EXPECT_TRUE(log.contains("Resolver retry count set to it's default value 3"));
    // Both defaults are also what later tests in this process then start with.
    dns::set_timeout_and_retry_count(0, 0);
    EXPECT_EQ(dns::timeout(), 5u);
    EXPECT_EQ(dns::retry_count(), 3u);
    EXPECT_TRUE(log.contains("Resolver timeout set to it's default value (5 seconds)"));

    std::vector<std::string> domains = {"a.test", "b.test"};
    const char* pointers[] = {domains[0].c_str(), domains[1].c_str()};
    dns::set_domains(pointers, 2);
    domains.clear(); // the setting keeps its own copy
    EXPECT_EQ(dns::domains(), (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_TRUE(log.contains("Resolver DNS domains list set to \"a.test,b.test\""));
    // A null pointer clears the list whatever the count says, so the 5 is not used to read
    // anything.
    dns::set_domains(nullptr, 5);
    EXPECT_TRUE(dns::domains().empty());
    EXPECT_TRUE(log.contains("Resolver DNS domains list cleared"));
}

TEST(ResolverLocal, ResultsAndTheirExceptions)
{
    EXPECT_EQ(dns::status_text(ARES_ENOTFOUND), "domain name not found");
    EXPECT_TRUE(dns::make_result(nullptr, ARES_SUCCESS, "gethostbyname")->ok());
    EXPECT_TRUE(dns::make_result(nullptr, ARES_ETIMEOUT, "gethostbyname")->timed_out());
    // A query cancelled at its deadline (no server answered) is a failure with c-ares' text, not
    // a time-out.
    const auto cancelled = dns::make_result(nullptr, ARES_ECANCELLED, "gethostbyname");
    EXPECT_FALSE(cancelled->timed_out());
    EXPECT_EQ(cancelled->text(), dns::status_text(ARES_ECANCELLED));
    const auto refused = dns::make_result(nullptr, ARES_EREFUSED, "gethostbyname");
    EXPECT_EQ(refused->text(), dns::status_text(ARES_EREFUSED));
    // The format gets the name for its first %s and the result's text for the second.
    EXPECT_EQ(failure<exceptions_namespace::dns_timeout_exception>([] {
                  dns::check_result(dns::result_t(dns::result_t::timed_out_t{}), "lookup of \"%s\" failed: %s",
                                    "x.test");
              }),
              std::string("lookup of \"x.test\" failed: ") + ares_strerror(ARES_ETIMEOUT));
    // A host-not-found failure is a network failure, not a DNS kind.
    try {
        // %% prints one percent sign. The call has to throw, otherwise FAIL() ends the test.
        dns::check_result(*refused, "%s: %s (100%%)", "x.test");
        FAIL();
    } catch (const exceptions_namespace::dns_exception::shell&) {
        FAIL() << "not a dns_exception";
    } catch (const exceptions_namespace::network_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()), "x.test: " + refused->text() + " (100%)");
    }
}

} // namespace

namespace {

// RFC 2782 order: priorities ascending; within one, each place drawn with a
// chance proportional to the weight among the targets left (a weight of 0
// only when the draw is 0).
TEST(ResolverLocal, SrvTargetsByPriorityAndWeight)
{
    // The outer key is the priority, the inner one the weight, and the value lists the targets
    // that share both.
    dns::srv_map_t records;
    records[10][60] = {"alpha:1"};
    records[10][20] = {"beta:2"};
    records[10][0] = {"delta:4"};
    records[5][0] = {"gamma:3"};
    records[20][1] = {"omega:9"};
    // A fixed seed repeats the same draws in each run, so the shares below do not vary by chance.
    std::mt19937 random(2782);
    std::map<std::string, int> first, second;
    const int rounds = 20000;
    for (int i = 0; i < rounds; ++i) {
        std::vector<std::string> out;
        dns::order_srv_targets(records, random, out);
        ASSERT_EQ(out.size(), 5u);
        // gamma and omega are alone in their priorities, so their places are fixed; just the three
        // targets of priority 10 compete for places 1 to 3.
        ASSERT_EQ(out.front(), "gamma:3");
        ASSERT_EQ(out.back(), "omega:9");
        ++first[out[1]];
        ++second[out[2]];
    }
    // Draws 0..80: delta takes 0, alpha 1..60, beta 61..80.
    EXPECT_NEAR(first["alpha:1"] / double(rounds), 60.0 / 81, 0.015);
    // Over 20000 rounds a share near 20/81 has a standard deviation of about 0.003, so 0.015 is
    // some five of them.
    EXPECT_NEAR(first["beta:2"] / double(rounds), 20.0 / 81, 0.015);
    // The expected count is about 247 (20000 / 81), hence the tighter tolerance.
    EXPECT_NEAR(first["delta:4"] / double(rounds), 1.0 / 81, 0.005);
    // After alpha, beta (20 of 20) nearly always comes before delta.
    EXPECT_GT(second["beta:2"], second["delta:4"] * 10);
}

} // namespace

namespace {

TEST(ResolverLocal, EmptyAnswersAndTheUnspecifiedAddress)
{
    // An answer without addresses (here planted in the cache) has no first.
    dns::enable_cache(10, 0);
    // The cache has to be enabled before get_cache() is used. A default result_t stands for
    // success, so the lookups take these empty lists as valid answers.
    dns::get_cache()->name_ip4.add("empty.test", std::make_shared<const dns::ip4_list_t>(),
                                   std::make_shared<const dns::result_t>());
    dns::get_cache()->name_ip6.add("empty.test", std::make_shared<const dns::ip6_list_t>(),
                                   std::make_shared<const dns::result_t>());
    EXPECT_TRUE(dns::resolve_ipv4("empty.test")->empty());
    // resolve_ipv4 may return an empty list, but first_ipv4 and to_ipv6 have to deliver one
    // address and so raise.
    EXPECT_EQ(failure<exceptions_namespace::empty_answer_exception>([] { dns::first_ipv4("empty.test"); }),
              "unable to resolve address of host \"empty.test\" because of empty answer received");
    EXPECT_EQ(failure<exceptions_namespace::empty_answer_exception>([] { dns::to_ipv6("empty.test"); }),
              "unable to resolve address of host \"empty.test\" because of empty answer received");
    // Drops the planted entries, so no later lookup can find them.
    dns::disable_cache();

    // 0.0.0.0 is "0" without asking anyone (nothing listens on port 1).
    dns::set_servers("127.0.0.1:1");
    // Constructed between the two set_servers calls, so the channel is made while the unreachable
    // server is in force.
    dns::utils::cares_t channel;
    dns::set_servers("");
    ASSERT_EQ(channel.status(), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    char name[dns::utils::cares_t::name_buffer_size] = "x";
    EXPECT_EQ(channel.getnameinfo(reinterpret_cast<sockaddr*>(&any), name), ARES_SUCCESS);
    EXPECT_STREQ(name, "0");
}

} // namespace
