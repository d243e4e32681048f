// The c-ares channel asking one server after the other, against dnsmasq,
// a silent socket and the misbehaving responder.
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "dns_lab_fixture.hpp"
#include "network/dns/result.hpp"
#include "runtime/log/exceptions.hpp"

namespace {

using namespace dns_test;
using CaresLab = lab_test;

struct outcome_t {
    int status = -2;
    std::vector<std::string> addresses;
    std::string failure; // the front end's exception text, empty when ok
};

// One gethostbyname on a channel made with these servers.  The server
// setting is read only while a channel is made, so the cases may run in
// parallel threads.
outcome_t ask(const std::string& servers, const std::string& name)
{
    static std::mutex setting;
    std::unique_ptr<dns::utils::cares_t> made;
    {
        std::lock_guard<std::mutex> guard(setting);
        dns::set_servers(servers);
        made = std::make_unique<dns::utils::cares_t>();
    }
    outcome_t out;
    dns::ip4_list_t list;
    int family = 0;
    out.status = made->gethostbyname(name, list, family);
    out.addresses = texts_of(list);
    try {
        dns::check_result(*dns::make_result(made.get(), out.status, "gethostbyname"),
                          "unable to resolve address of host \"%s\" because of %s", name.c_str());
    } catch (const exceptions_namespace::network_exception::shell& e) {
        out.failure = e.what();
    }
    return out;
}

TEST_F(CaresLab, ServerAfterServer)
{
    need_responder();
    if (IsSkipped() || HasFatalFailure())
        return;
    const struct {
        const char* servers;
        const char* name;
        int status;
        const char* address; // the one address of a success
    } cases[] = {
        // SERVFAIL, then an answer: the third server is never asked.
        {"127.0.0.4,127.0.0.2,127.0.0.5", "servfail-ok.test", ARES_SUCCESS, "192.0.2.7"},
        // NXDOMAIN stays ahead of a later SERVFAIL.
        {"127.0.0.2,127.0.0.4", "servfail-nx.test", ARES_ENOTFOUND, nullptr},
        // ... but not ahead of a later deadline.
        {"127.0.0.2,127.0.0.3", "notfound-then-silent.test", ARES_ECANCELLED, nullptr},
        // Bad replies end in an error and the next server is asked.
        {"127.0.0.4,127.0.0.2", "refused-ok.test", ARES_SUCCESS, "192.0.2.8"},
        {"127.0.0.4,127.0.0.2", "truncated-ok.test", ARES_SUCCESS, "192.0.2.8"},
        {"127.0.0.4,127.0.0.2", "garbage-ok.test", ARES_SUCCESS, "192.0.2.8"},
        {"127.0.0.4,127.0.0.2", "noise-ok.test", ARES_SUCCESS, "192.0.2.8"},
        // Alone, each bad reply is a clear failure.  c-ares tries a server
        // that refused or failed again and then reports it unreachable.
        {"127.0.0.4", "refused-x.test", ARES_ECONNREFUSED, nullptr},
        {"127.0.0.4", "truncated-x.test", ARES_ECONNREFUSED, nullptr},
        {"127.0.0.4", "garbage-x.test", ARES_EBADRESP, nullptr},
        {"127.0.0.4", "noise-x.test", ARES_ECANCELLED, nullptr},
        {"127.0.0.4", "late-x.test", ARES_ECANCELLED, nullptr},
        {"127.0.0.4", "servfail-x.test", ARES_ECONNREFUSED, nullptr},
    };
    std::vector<std::future<outcome_t>> running;
    for (const auto& c : cases)
        running.push_back(std::async(std::launch::async, [&c] { return ask(c.servers, c.name); }));
    for (std::size_t i = 0; i < running.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.servers) + " " + c.name);
        const outcome_t out = running[i].get();
        EXPECT_EQ(out.status, c.status) << ares_strerror(out.status);
        const std::string prefix = std::string("unable to resolve address of host \"") + c.name + "\" because of ";
        if (c.address != nullptr) {
            EXPECT_EQ(out.addresses, std::vector<std::string>{c.address});
            EXPECT_EQ(out.failure, "");
        } else {
            EXPECT_EQ(out.failure, prefix + dns::status_text(c.status));
        }
    }
    EXPECT_GE(lab().responder_queries("servfail-ok.test", "127.0.0.4"), 1u);
    EXPECT_EQ(lab().responder_queries("servfail-ok.test", "127.0.0.5"), 0u);
}

TEST_F(CaresLab, SrvRecordsByPriorityThenWeight)
{
    dns::set_servers("127.0.0.2");
    const auto dig = command_lines("dig +short +time=1 @127.0.0.2 SRV _agent._tcp.test");
    ASSERT_EQ(dig.size(), 5u) << "dig is needed";
    dns::utils::cares_t made;
    std::vector<std::string> flat;
    ASSERT_EQ(made.getsrvrecord("_agent._tcp.test", flat), ARES_SUCCESS);
    EXPECT_EQ(flat,
              (std::vector<std::string>{"gamma.test:2195", "alpha.test:2193", "beta.test:2194", "delta.test:2196",
                                        "omega.test:2199"}));
    // The same records as dig's "priority weight port target" lines.
    std::vector<std::string> ours;
    dns::srv_map_t records;
    ASSERT_EQ(made.getsrvrecord("_agent._tcp.test", records), ARES_SUCCESS);
    for (const auto& [priority, weights] : records)
        for (const auto& [weight, targets] : weights)
            for (const auto& t : targets)
                ours.push_back(std::to_string(priority) + " " + std::to_string(weight) + " " +
                               t.substr(t.find(':') + 1) + " " + t.substr(0, t.find(':')));
    EXPECT_EQ(sorted(ours), sorted(dig));

    // The front end: priorities in order on every call; within priority 10
    // the first place goes by weight (60 : 20 : 0).
    std::map<std::string, int> first;
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> targets;
        dns::resolve_srv("_agent._tcp.test", targets);
        ASSERT_EQ(targets.size(), 5u);
        EXPECT_EQ(targets.front(), "gamma.test:2195");
        EXPECT_EQ(targets.back(), "omega.test:2199");
        ++first[targets[1]];
    }
    EXPECT_GT(first["alpha.test:2193"], first["beta.test:2194"]);
    EXPECT_LT(first["delta.test:2196"], 20);
    EXPECT_EQ(failure<exceptions_namespace::host_not_found_exception>([] {
                  std::vector<std::string> targets;
                  dns::resolve_srv("_none._tcp.test", targets);
              }),
              "unable to resolve DNS SRV record of host \"_none._tcp.test\" because of domain name not found");
}

// An answer naming more targets than the bound (40, over TCP) gives the bound's number, each once.
TEST_F(CaresLab, SrvAnswerGivesAtMostTheBoundOfTargets)
{
    dns::set_servers("127.0.0.2");
    std::vector<std::string> targets;
    dns::resolve_srv("_many._tcp.test", targets);
    EXPECT_EQ(targets.size(), dns::max_srv_targets);
    EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()).size(), targets.size());
    for (const auto& t : targets)
        EXPECT_TRUE(t.rfind("many-", 0) == 0 && t.size() == std::string("many-00.test:2200").size()) << t;
}

} // namespace
