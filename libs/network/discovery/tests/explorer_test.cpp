// The explorer over loopback unicast: retries and the end, the cache, first
// and all answers, which answers count, settings refused, the Unix-domain
// form and the cache dump.
#include <random>
#include <string>

#include "discovery_support.hpp"
#include "network/discovery/layer_common.hpp"
#include "network/ip/server_spec.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/excerpt.hpp"
#include "test_support/runtime_log.hpp"

namespace {

using namespace discovery_test;
using network::discovery::explorer;

// Runs an explorer against plain UDP probes on loopback and checks the handler calls, the requests
// sent and the log lines. A test scripts the answers through server->reply, starts an explorer
// with start() and turns the shared io_context with run_until, usually until calls::ended() sees
// the call without a record. The size of server->got tells a cached result from a new exploration,
// because a cache hit sends nothing. The cache outlives the explorer that filled it, so a test
// that explores twice with equal settings gets the stored result unless it clears the cache or
// sets the lifetimes to 0.
class explorer_test : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        // Port 0 lets the system pick a free port, so tests read the real address from
        // server->endpoint().
        server = std::make_unique<probe>(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
        strand = network::make_strand(io.get_executor());
    }

    // The defaults give three attempts of 100 ms, as ms(100) is 100 * 100,000 = 10,000,000 ticks
    // of 10 ns. The settings are filled by position, with 16 as the ttl, so the order of the
    // values must follow that of the fields.
    explorer::settings options(const std::string& name = "", bool first = false, std::uint32_t retries = 3,
                               std::int64_t timeout = ms(100)) const
    {
        return explorer::settings{timeout, retries, name, 16, first};
    }

    // The handler keeps a pointer to `into`, so that object must outlive the explorer. The tests
    // therefore declare their calls before the explorer, which is then destroyed first.
    std::shared_ptr<explorer> start(const explorer::settings& s, calls& into)
    {
        return explorer::create(strand, network::discovery::datagram_endpoint(server->endpoint()), s, into.handler());
    }

    // Members of the derived fixture go before those of the base, so the probe's socket is closed
    // while io still exists.
    std::unique_ptr<probe> server;
    network::sh_strand strand;
};

TEST_F(explorer_test, NoAnswerThreeRequestsThenTheEndAndTheCache)
{
    test_support::log_capture_t log("Discovery/Explorer:TRACE");
    calls first;
    const auto begun = std::chrono::steady_clock::now();
    auto e = start(options("Central"), first);
    ASSERT_TRUE(run_until([&] { return first.ended(); }));
    ASSERT_EQ(first.list.size(), 1u);
    EXPECT_FALSE(first.list[0].code);
    // Each of the three attempts must run out first, 3 * 100 ms. Only a lower bound is checked,
    // since a busy machine may take longer.
    EXPECT_GE(first.list[0].at - begun, std::chrono::milliseconds(300));
    ASSERT_EQ(server->got.size(), 3u);
    for (const auto& d : server->got)
        EXPECT_EQ(d.payload, "Central");
    const std::string target = network::ip::udp_endpoint_text(server->endpoint(), true, false, true);
    // The count in the trace is what remains after the send, so the first of three requests
    // already says 2.
    for (int left : {2, 1, 0})
        EXPECT_TRUE(log.contains("Send request to Central@" + target + ", " + std::to_string(left) + " attempts left"))
            << left;

    // Within the not-found lifetime: the same single call, posted, no traffic.
    calls second;
    auto again = start(options("Central"), second);
    EXPECT_TRUE(second.list.empty()); // posted, not called inside create
    ASSERT_TRUE(run_until([&] { return second.ended(); }));
    // Longer than one 100 ms attempt, so a stray request or a second handler call would show up in
    // the checks below.
    run_for(150);
    EXPECT_EQ(second.list.size(), 1u);
    EXPECT_EQ(server->got.size(), 3u);

    // Other settings are another key.
    calls other;
    // One attempt instead of three misses the stored entry and sends one request of its own, 3 + 1
    // = 4 in total.
    auto third = start(options("Central", false, 1), other);
    ASSERT_TRUE(run_until([&] { return other.ended(); }));
    EXPECT_EQ(server->got.size(), 4u);

    test_support::log_capture_t dump("Discovery/Explorer:DEBUG");
    explorer::dump_cache(runtime::logging::is_enabled(runtime::logging::subsystems::discovery_explorer,
                                                      runtime::logging::levels::debug));
    EXPECT_TRUE(dump.contains("Total 2 entries in discovery explorer cache"));
    EXPECT_TRUE(
        dump.contains("  127.0.0.1:" + std::to_string(server->endpoint().port()) + " (name='Central' timeout="));
    // Both entries, the one for three attempts and the one for a single attempt, are kept although
    // neither found a server.
    EXPECT_EQ(dump.count("    no data found"), 2u);
}

// What a sender answers reaches the traces and the cache dump as one line of a bounded size: a
// name with a line feed, an ESC and 60 KB is escaped and cut with its length.
TEST_F(explorer_test, AnswersReachTheLogAsOneBoundedLine)
{
    // 18 bytes of text and control characters plus 61,440 times 'x' make 61,458 bytes, which still
    // fits one UDP datagram over IPv4 (at most 65,507).
    const std::string name = "a\nERROR forged\x1b[2J" + std::string(60 * 1024, 'x');
    server->reply = [&](probe& p, const datagram& d) { p.send(name, d.from); };
    test_support::log_capture_t log("Discovery/Explorer:DEBUG3");
    calls found;
    auto e = start(options("", true), found);
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    // The results reach the cache once the cancelled wait has reported: dumped until they show.
    ASSERT_TRUE(run_until([&] {
        // Each pass dumps again, so the log may hold several dumps. The checks below therefore ask
        // for one matching line, not for an exact count.
        explorer::dump_cache(runtime::logging::is_enabled(runtime::logging::subsystems::discovery_explorer,
                                                          runtime::logging::levels::debug));
        return log.contains("    name '");
    }));
    const struct {
        // The doubled backslashes stand for the escaped text as logged: a backslash, x0A and so
        // on, not the control character itself.
        const char* part;
    } cases[] = {{"Received answer from "}, {"    name 'a\\x0AERROR forged\\x1B[2Jxxx"}};
    const auto lines = log.lines();
    for (const auto& line : lines) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
        // The 256 characters beyond the excerpt limit leave room for the rest of the line around
        // the cut name.
        EXPECT_LE(line.size(), runtime::trace_excerpt_limit + 256) << line.substr(0, 80);
    }
    for (const auto& c : cases) {
        bool seen = false;
        // Both texts must stand in the same line, because " bytes)" belongs to the length note of
        // a cut excerpt and proves that this very line was shortened.
        for (const auto& line : lines)
            seen = seen || (line.find(c.part) != std::string::npos && line.find(" bytes)") != std::string::npos);
        EXPECT_TRUE(seen) << c.part;
    }
}

TEST_F(explorer_test, FirstAnswerEndsTheExplorationAndIsCached)
{
    probe second_server(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    // Both senders answer the same request, so the second answer is already on its way when the
    // first one ends the exploration.
    server->reply = [&](probe& p, const datagram& d) {
        p.send("Central", d.from);
        second_server.send("central", d.from);
    };
    calls found;
    auto e = start(options("", true), found);
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    // Gives the answer of second_server time to appear as a third call, if it were still reported.
    run_for(150);
    ASSERT_EQ(found.list.size(), 2u);
    ASSERT_TRUE(found.list[0].found);
    const auto& r = *found.list[0].found;
    EXPECT_EQ(r.name, "Central");
    // The record holds a TCP endpoint made of the address and port the UDP answer came from, so a
    // server is expected to answer from the port it serves.
    const auto& tcp = std::get<0>(r.endpoint);
    EXPECT_EQ(tcp.address(), server->endpoint().address());
    EXPECT_EQ(tcp.port(), server->endpoint().port());
    EXPECT_GT(r.rtt, 0);
    // The first attempt was answered, so the round trip stays below its single 100 ms timeout.
    EXPECT_LT(r.rtt, ms(100));
    EXPECT_EQ(server->got.size(), 1u);

    calls cached;
    auto again = start(options("", true), cached);
    ASSERT_TRUE(run_until([&] { return cached.ended(); }));
    // A cached result is replayed in the same form as a fresh one, the record and then the end,
    // while the request count stays at 1.
    ASSERT_EQ(cached.list.size(), 2u);
    EXPECT_EQ(cached.list[0].found->name, "Central");
    EXPECT_EQ(server->got.size(), 1u);

    test_support::log_capture_t dump("Discovery/Explorer:DEBUG");
    explorer::dump_cache(runtime::logging::is_enabled(runtime::logging::subsystems::discovery_explorer,
                                                      runtime::logging::levels::debug));
    EXPECT_TRUE(dump.contains("Total 1 entry in discovery explorer cache"));
    EXPECT_TRUE(dump.contains("    name 'Central', RTT "));
    EXPECT_TRUE(dump.contains(", address tcp://127.0.0.1:" + std::to_string(server->endpoint().port())));
}

TEST_F(explorer_test, AllAnswersOfTheAttemptThenTheEndOneTimeoutLater)
{
    probe second_server(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    // With `first` unset the explorer goes on listening after an answer, so three datagrams from
    // two senders arrive within one attempt.
    server->reply = [&](probe& p, const datagram& d) {
        p.send("one", d.from);
        p.send("one again", d.from); // the same sender is reported once
        second_server.send("two", d.from);
    };
    calls found;
    const auto begun = std::chrono::steady_clock::now();
    auto e = start(options(), found);
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    ASSERT_EQ(found.list.size(), 3u);
    EXPECT_EQ(found.list[0].found->name, "one");
    EXPECT_EQ(found.list[1].found->name, "two");
    // The end comes only when the attempt's full 100 ms are over, even though the answers came at
    // once. The two attempts left are not used, hence the single request below.
    EXPECT_GE(found.list[2].at - begun, std::chrono::milliseconds(100));
    EXPECT_EQ(server->got.size(), 1u);
}

// Which answers count: station answers, other names and repeated senders
// are dropped; a later attempt's rtt includes the earlier timeouts.
TEST_F(explorer_test, WhichAnswersCount)
{
    struct case_t {
        std::string sought;
        std::string answer;
        bool accepted;
    };
    // Strings with zero bytes need an explicit length, or they would end at the first one. An
    // answer of two or more bytes that starts with 0 and then 0 or 1 is a station's and is
    // dropped; a lone zero byte or "\0\2x" counts. Names match without regard to case but with
    // regard to accents, and a match looks only at the part before a zero byte.
    const std::vector<case_t> cases = {
        {"", std::string("\0\1data", 6), false}, {"", std::string("\0\0", 2), false},
        {"", std::string("\0", 1), true},        {"", "", true},
        {"", std::string("\0\2x", 3), true},     {"Zentrale", "ZENTRALE", true},
        {"Zentrale", "Zentrale-2", false},       {"Zentrale-Ü", "zentrale-ü", true},
        {"Zentrale-Ü", "Zentrale-U", false},     {"Zentrale", std::string("Zentrale\0tail", 13), true},
    };
    for (const auto& c : cases) {
        // Several cases seek the same name with the same settings, so without this the later ones
        // would get the cached result of the first.
        explorer::clear_cache();
        server->got.clear();
        server->reply = [&c](probe& p, const datagram& d) { p.send(c.answer, d.from); };
        calls found;
        auto e = start(options(c.sought, false, 1, ms(60)), found);
        ASSERT_TRUE(run_until([&] { return found.ended(); })) << c.sought;
        EXPECT_EQ(found.records(), c.accepted ? 1u : 0u) << c.sought << " / " << c.answer;
        if (c.accepted && found.records() == 1) {
            // The record carries the answer's own bytes, not the name sought: "ZENTRALE" stays in
            // capitals and the 13 bytes of "Zentrale\0tail" stay whole.
            EXPECT_EQ(found.list[0].found->name, c.answer);
        }
    }

    // A station's answer to the first request: its sender is not heard
    // again, so the answer to the second request does not count either;
    // a second server's answer to the second request does, with an rtt
    // beyond the first timeout.
    explorer::clear_cache();
    server->got.clear();
    probe other(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    server->reply = [&](probe& p, const datagram& d) {
        // The probe stores a datagram before it calls `reply`, so the size is already 1 during the
        // first request.
        if (p.got.size() == 1) {
            p.send(std::string("\0\1", 2), d.from);
        } else {
            p.send("Central", d.from);
            other.send("Other", d.from);
        }
    };
    calls found;
    auto e = start(options("", false, 3, ms(80)), found);
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    ASSERT_EQ(found.records(), 1u);
    EXPECT_EQ(found.list[0].found->name, "Other");
    // The time runs from the first request, so an answer to the second one includes the 80 ms that
    // passed before it.
    EXPECT_GE(found.list[0].found->rtt, ms(80));
    // An answer that counts ends the retries, so the third attempt is never sent.
    EXPECT_EQ(server->got.size(), 2u);
}

TEST_F(explorer_test, ReleasingTheExplorerStopsIt)
{
    server->reply = [](probe& p, const datagram& d) { p.send("late", d.from); };
    calls found;
    auto e = start(options("", false, 3, ms(50)), found);
    // The loop has not run since create, so the explorer goes away before any answer could be
    // handled.
    e.reset();
    // Covers three attempts of 50 ms, so requests sent after the release would be seen.
    run_for(200);
    EXPECT_TRUE(found.list.empty());
    EXPECT_EQ(server->got.size(), 1u);
    // Nothing was stored: a new exploration sends again.
    calls again;
    auto e2 = start(options("", false, 3, ms(50)), again);
    ASSERT_TRUE(run_until([&] { return again.ended(); }));
    EXPECT_EQ(server->got.size(), 2u);
}

TEST_F(explorer_test, SettingsRefusedAndCacheLifetimes)
{
    // The prefix tells the exception type, so one comparison checks both type and message. An
    // accepted explorer would be dropped at once.
    const auto fails = [&](explorer::settings s) {
        calls unused;
        try {
            start(s, unused);
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
            return std::string("bug: ") + e.what();
        } catch (const std::out_of_range& e) {
            return std::string("range: ") + e.what();
        }
        return std::string("accepted");
    };
    auto s = options();
    s.retries = 0;
    EXPECT_EQ(fails(s), "bug: retries count in settings cannot be zero");
    s = options();
    s.timeout = 0;
    EXPECT_EQ(fails(s), "bug: timeout in settings cannot be zero");
    s = options();
    s.ttl = 0;
    EXPECT_EQ(fails(s), "bug: ttl in settings cannot be zero");
    // 256 and -1 lie just outside the 0 to 255 that Boost.Asio's hops option takes, and its
    // std::out_of_range reaches the caller. Zero is within that range and has a check of its own.
    s.ttl = 256;
    EXPECT_EQ(fails(s), "range: multicast hops value out of range");
    s.ttl = -1;
    EXPECT_EQ(fails(s), "range: multicast hops value out of range");
    EXPECT_TRUE(server->got.empty());

    const auto defaults = explorer::cache_ttl();
    // One second is 100,000,000 ticks of 10 ns, so the defaults are 180 s for a found server and
    // 10 s for none.
    EXPECT_EQ(defaults.found, 180 * std::int64_t{100'000'000});
    EXPECT_EQ(defaults.not_found, 10 * std::int64_t{100'000'000});
    // Lifetimes of 0: nothing is kept.
    explorer::set_cache_ttl(0, 0);
    // Two equal explorations, each with one attempt, must send two requests; a kept entry would
    // leave it at one.
    for (int i = 0; i < 2; ++i) {
        calls found;
        auto e = start(options("", false, 1, ms(30)), found);
        ASSERT_TRUE(run_until([&] { return found.ended(); }));
    }
    // The lifetimes belong to the class, not to an explorer, so they are put back for the tests
    // that rely on the cache.
    explorer::set_cache_ttl(defaults.found, defaults.not_found);
    EXPECT_EQ(server->got.size(), 2u);

    // The record the connection layers copy carries the discovery defaults.
    const network::layer_common_t common;
    EXPECT_EQ(common.discovery.timeout, 3 * std::int64_t{100'000'000});
    EXPECT_EQ(common.discovery.retries, 3u);
    EXPECT_EQ(common.discovery.ttl, 16);
    EXPECT_FALSE(common.discovery.first);
    EXPECT_EQ(common.idle_timeout, 60 * std::int64_t{100'000'000});
    EXPECT_EQ(common.block_size, 8192u);
    EXPECT_TRUE(common.sequence_numbers);
}

TEST_F(explorer_test, UnixDomainTargetOnlyReportsTheEnd)
{
    test_support::log_capture_t log("Discovery/Explorer:INFO");
    calls found;
    auto e = explorer::create(
        io.get_executor(),
        network::discovery::datagram_endpoint(asio::local::datagram_protocol::endpoint("/tmp/agent-explorer-test")),
        explorer::settings{}, found.handler());
    // The end is posted even when there is nothing to explore, so a caller never gets its handler
    // called inside create.
    EXPECT_TRUE(found.list.empty());
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    EXPECT_EQ(found.list.size(), 1u);
    EXPECT_FALSE(found.list[0].code);
    EXPECT_TRUE(log.contains("udx:///tmp/agent-explorer-test: discovery on unix domain sockets disabled"));
}

// Random answers: each is a record with its bytes as the name or is
// dropped as a station's; nothing else happens.
TEST_F(explorer_test, RandomAnswers)
{
    // A fixed seed gives the same lengths and bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<probe>> senders;
    for (int i = 0; i < 20; ++i)
        senders.push_back(std::make_unique<probe>(io, udp_endpoint(asio::ip::address_v4::loopback(), 0)));
    std::vector<std::string> answers;
    server->reply = [&](probe&, const datagram& d) {
        // Each answer comes from a socket of its own, since a repeated sender would be dropped and
        // spoil the count.
        for (auto& s : senders) {
            std::string payload(random() % 64, '\0');
            for (auto& ch : payload)
                ch = static_cast<char>(random());
            answers.push_back(payload);
            s->send(payload, d.from);
        }
    };
    calls found;
    auto e = start(options("", false, 1, ms(150)), found);
    ASSERT_TRUE(run_until([&] { return found.ended(); }));
    std::size_t expected = 0;
    // The same rule for station answers as in WhichAnswersCount. The cast matters where char is
    // signed: a byte 0xFF would read as -1 and pass for a value up to 1.
    for (const auto& a : answers)
        expected += !(a.size() >= 2 && a[0] == '\0' && static_cast<unsigned char>(a[1]) <= 1);
    EXPECT_EQ(found.records(), expected);
}

// Anyone on the network may answer, from as many addresses and ports as it likes: one explorer
// reports at most 256 senders, and says once that it ignores the rest.
TEST_F(explorer_test, SendersReportedAreBounded)
{
    constexpr std::size_t bound = 256, batch = 50, senders = 300;
    std::vector<std::unique_ptr<probe>> probes;
    for (std::size_t i = 0; i < senders; ++i)
        probes.push_back(std::make_unique<probe>(io, udp_endpoint(asio::ip::address_v4::loopback(), 0)));
    std::optional<udp_endpoint> explorer_at;
    // This probe does not answer. It only learns the explorer's address, so that the other probes
    // can send to it without having been asked.
    server->reply = [&](probe&, const datagram& d) { explorer_at = d.from; };
    test_support::log_capture_t log("Discovery/Explorer:WARNING");
    calls found;
    // A single long attempt keeps the explorer listening until the batches are through; the test
    // does not wait for its end.
    auto e = start(options("", false, 1, ms(5000)), found);
    ASSERT_TRUE(run_until([&] { return explorer_at.has_value(); }));
    // In batches the socket's buffer takes whole, each answered before the next.
    for (std::size_t sent = 0; sent < senders; sent += batch) {
        for (std::size_t i = sent; i < std::min(senders, sent + batch); ++i)
            probes[i]->send("server", *explorer_at);
        // After five batches 250 records are expected; the sixth brings the senders to 300, but
        // the expected count stops at 256.
        const std::size_t expected = std::min(bound, std::min(senders, sent + batch));
        ASSERT_TRUE(run_until([&] { return found.records() == expected; })) << found.records();
    }
    run_for(100);
    EXPECT_EQ(found.records(), bound);
    // The 44 senders over the bound cause a single warning, not one each.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Ignore answers of further senders: 256 have answered already"});
}

} // namespace
