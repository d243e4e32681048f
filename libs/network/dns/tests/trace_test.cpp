// The trace lines of the channel and the caches, written only under their
// debug switches (read once at start-up, so a helper program runs them).
#include <gtest/gtest.h>

#include <string>

#include <test_support/child_process.hpp>

namespace {

test_support::child_result_t probe(const std::string& switches)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZLVSRD_LOG_DEFAULT_LEVEL=DNS:ERROR"};
    if (!switches.empty())
        env.push_back(switches);
    // Nothing listens on port 1 of the loopback: the server refuses at once.
    return test_support::run_with_environment(
        {test_support::own_directory() + "/dns_trace_probe", "127.0.0.1:1", "www.test"}, env);
}

TEST(DnsTrace, ChannelAndCacheLinesOnlyUnderTheirSwitches)
{
    const auto traced = probe("ZLVSRD_DEBUG_DNS=1");
    const auto cached = probe("ZLVSRD_DEBUG_DNS_CACHE=1");
    const auto quiet = probe("");
    const std::string channel_lines[] = {
        "init c-ares DNS servers '127.0.0.1:1'",
        "init c-ares timeout=1s, tries=1 -> rc=0",
        "try DNS server '127.0.0.1'",
        "gethostbyname V4 c-ares name converted from 'www.test' to 'www.test'",
        "loop c-ares abort=0 nfds=1, timeout=",
        "gethostbyname V4 c-ares CB status=",
        "c-ares gethostbyname rc=",
        "die c-ares",
    };
    for (const auto& line : channel_lines) {
        EXPECT_NE((traced.out + traced.err).find(line), std::string::npos) << line << "\n" << traced.err;
        EXPECT_EQ((quiet.out + quiet.err).find(line), std::string::npos) << line;
    }
    const std::string cache_lines[] = {
        "{name -> ip4} ctor()",
        "{framework} ctor()",
        "{name -> ip4} entry \"localhost\" not found",
        "{name -> ip4} entry \"localhost\" added as \"<127.0.0.1>\"",
        "{name -> ip4} entry \"localhost\" found as \"<127.0.0.1>\"",
        "{framework} dtor() start",
    };
    for (const auto& line : cache_lines) {
        EXPECT_NE((cached.out + cached.err).find(line), std::string::npos) << line << "\n" << cached.err;
        EXPECT_EQ((traced.out + traced.err + quiet.out + quiet.err).find(line), std::string::npos) << line;
    }
    // The lookup failed cleanly in every run.
    for (const auto* run : {&traced, &cached, &quiet}) {
        EXPECT_EQ(run->status, 0);
        EXPECT_NE((run->out + run->err).find("FAILED: unable to resolve address of host \"www.test\" because of "),
                  std::string::npos);
    }
}

} // namespace
