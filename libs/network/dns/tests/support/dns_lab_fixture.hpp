// The gtest side of the DNS lab (support/dns_lab.hpp): a fixture that runs
// the test inside the lab's network namespace, with the resolver asking the
// silent server first and dnsmasq second under a one-second time-out, and
// skips the test where the namespace cannot be made (test_support/tools.hpp: fails it under CI=true).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dns_lab.hpp"
#include "network/dns/name_cache.hpp"
#include "network/dns/resolver.hpp"
#include "test_support/tools.hpp"

namespace dns_test {

class lab_test : public ::testing::Test {
protected:
    static constexpr const char* default_servers = "127.0.0.3,127.0.0.2";

    void SetUp() override
    {
        std::string why;
        TEST_SUPPORT_NEEDS_TOOL(lab().start(why), "no network namespace here: " + why);
        // Names with non-ASCII characters are UTF-8 in these tests.
        ucnv_setDefaultName("UTF-8");
        dns::disable_cache();
        dns::set_servers(default_servers);
        dns::set_timeout_and_retry_count(1, 3);
    }
    void TearDown() override
    {
        dns::disable_cache();
        dns::set_servers("");
    }

    // For tests that need the misbehaving responder as well.
    void need_responder()
    {
        std::string why;
        TEST_SUPPORT_NEEDS_TOOL(lab().start_responder(why), "the DNS responder cannot run here: " + why);
    }

    static test_netns::dns_lab_t& lab() { return test_netns::dns_lab_t::instance(); }
};

// Lines of a command's standard output (run in the namespace).
inline std::vector<std::string> command_lines(const std::string& command)
{
    std::vector<std::string> lines;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line(buffer);
            while (!line.empty() && (line.back() == '\n' || line.back() == '.'))
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
        }
        ::pclose(pipe);
    }
    return lines;
}

inline std::vector<std::string> sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

inline std::vector<std::string> texts_of(const dns::ip4_list_t& list)
{
    std::vector<std::string> out;
    for (const auto& a : list) {
        char buffer[16];
        out.push_back(network::ip::ipv4_text(a.s_addr, buffer, true));
    }
    return out;
}

inline std::vector<std::string> texts_of(const dns::ip6_list_t& list)
{
    std::vector<std::string> out;
    for (const auto& a : list) {
        char buffer[INET6_ADDRSTRLEN];
        out.push_back(::inet_ntop(AF_INET6, &a.address, buffer, sizeof buffer));
    }
    return out;
}

// The failure text of a call, with the kind it was raised as.
template <class Kind, class F> std::string failure(F&& call)
{
    try {
        call();
    } catch (const typename Kind::shell& e) {
        return e.what();
    }
    return "no failure of that kind";
}

} // namespace dns_test
