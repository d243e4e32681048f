// The discovery responders on loopback: what each kind answers, to whom,
// what the access list refuses, bad datagrams, and the makers' refusals.
#include <unistd.h>

#include <random>
#include <string>

#include "discovery_support.hpp"
#include "network/ip/server_spec.hpp"
#include "runtime/log/exceptions.hpp"
#include "test_support/runtime_log.hpp"

namespace {

using namespace discovery_test;
using network::discovery::create_server;

// Puts discovery responders on loopback ports, sends them requests from a plain probe and checks
// the answers, the byte counters and the log lines. The last argument of create_server picks the
// kind: a callback makes a station that answers with the callback's bytes, while a string makes a
// server that answers its name to requests that are empty or match it. SetUp chooses the port that
// spec() and ask() share, so the responder must exist before ask() is called. A responder holds
// its port until its pointer is reset, which must happen before another one is created on the same
// port.
class responders : public loop_test {
protected:
    void SetUp() override
    {
        loop_test::SetUp();
        port = free_port();
        at = udp_endpoint(asio::ip::address_v4::loopback(), port);
    }

    network::datagram_server_spec spec(const std::string& acl = "") const
    {
        auto s = network::parse_server_spec("udp/127.0.0.1:" + std::to_string(port));
        // Without a text the parsed spec keeps the access list it came with.
        if (!acl.empty())
            network::ip::acl_t::parse(acl, &std::get<1>(s).acl);
        return s;
    }

    // Sends each request from the probe and waits until `answers` came.
    void ask(probe& p, const std::vector<std::string>& requests, std::size_t answers)
    {
        // Counts from the present size, so one probe can ask several times without being cleared.
        const std::size_t before = p.got.size();
        for (const auto& r : requests)
            p.send(r, at);
        // Running into the limit is not reported here; the caller sees it from the size of got.
        if (answers != 0)
            run_until([&] { return p.got.size() >= before + answers; }, 1000);
        run_for(50); // nothing more comes
    }

    unsigned short port = 0;
    udp_endpoint at;
};

TEST_F(responders, StationAnswersEveryRequestWithTheCallbackBytes)
{
    test_support::log_capture_t log("Discovery/Server:DEBUG");
    int calls = 0;
    auto station = create_server(io.get_executor(), spec(), [&calls] {
        ++calls;
        // The length is given because the text starts with a zero byte: two control bytes and the
        // seven letters of "station" make 9.
        return bytes(std::string("\0\1station", 9));
    });
    probe requester(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    ask(requester, {"", "Some Server", std::string(1400, 'z')}, 3);
    ASSERT_EQ(requester.got.size(), 3u);
    for (const auto& d : requester.got) {
        EXPECT_EQ(d.payload, std::string("\0\1station", 9));
        EXPECT_EQ(d.from, at); // from the discovery port, to the request's source
    }
    // The callback runs once for each request, so a station can give a fresh answer every time.
    EXPECT_EQ(calls, 3);
    // A station leaves both counters at 0 even after three answered requests, unlike a server,
    // which counts its bytes.
    EXPECT_EQ(station->bytes_received(), 0u);
    EXPECT_EQ(station->bytes_sent(), 0u);
    const std::string name = "udp://127.0.0.1:" + std::to_string(port);
    const std::string from = network::ip::udp_endpoint_text(requester.endpoint(), true, false, true);
    EXPECT_TRUE(log.contains(name + ": created"));
    // The log shows an empty request as %Z and a space as %S, so the text between the brackets is
    // never blank.
    EXPECT_TRUE(log.contains(name + ": request from " + from + " for <%Z>, answer it"));
    EXPECT_TRUE(log.contains(name + ": request from " + from + " for <Some%SServer>, answer it"));
    station.reset();
    EXPECT_TRUE(log.contains(name + ": dead"));
}

// A station's list refuses like a server's: nothing is sent, one line says
// why.
TEST_F(responders, AccessListRefusesBothKinds)
{
    test_support::log_capture_t log("Discovery/Server:DEBUG");
    auto station =
        create_server(io.get_executor(), spec("Priority deny Allow { tcp/192.0.2.0/24 }"), [] { return bytes("x"); });
    probe requester(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    ask(requester, {"a"}, 0);
    EXPECT_TRUE(requester.got.empty());
    const std::string from = network::ip::udp_endpoint_text(requester.endpoint(), true, false, true);
    EXPECT_EQ(log.count("udp://127.0.0.1:" + std::to_string(port) + ": request from " + from + ", disabled by ACL"),
              1u);
    station.reset();

    // The opposite case: the list allows by priority, but the Deny entry covers the requester.
    auto server = create_server(io.get_executor(), spec("Priority allow Deny { tcp/127.0.0.0/8 }"), "Central");
    ask(requester, {"Central"}, 0);
    EXPECT_TRUE(requester.got.empty());
    // A refused request still counts as received, here the 7 bytes of "Central".
    EXPECT_EQ(server->bytes_received(), 7u);
    EXPECT_EQ(server->bytes_sent(), 0u);
    server.reset();

    // An admitting list answers.
    auto admitted = create_server(io.get_executor(), spec("Priority deny Allow { tcp/127.0.0.1 }"), "Central");
    ask(requester, {"Central"}, 1);
    EXPECT_EQ(requester.got.size(), 1u);
}

TEST_F(responders, ServerAnswersItsNameToRequestsNamingIt)
{
    test_support::log_capture_t log("Discovery/Server:DEBUG");
    auto server = create_server(io.get_executor(), spec(), std::string("Zentrale-Ü"));
    probe requester(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    struct case_t {
        std::string request;
        bool answered;
    };
    // Letter case is ignored, also for Ü, but the accent counts and the whole name must match, so
    // "Zentral" is skipped. An empty request asks for any server. The bytes FF FE are not valid
    // UTF-8 and match nothing.
    const std::vector<case_t> cases = {
        {"Zentrale-Ü", true},  {"zentrale-ü", true},  {"ZENTRALE-Ü", true}, {"", true},
        {"Zentrale-U", false}, {"Zentrale-Ö", false}, {"Zentral", false},   {"\xff\xfe", false},
    };
    std::uint64_t received = 0, sent = 0;
    for (const auto& c : cases) {
        requester.got.clear();
        ask(requester, {c.request}, c.answered ? 1 : 0);
        EXPECT_EQ(requester.got.size(), c.answered ? 1u : 0u) << c.request;
        if (c.answered && !requester.got.empty()) {
            // The answer keeps the server's own spelling, whatever case the request used.
            EXPECT_EQ(requester.got[0].payload, "Zentrale-Ü");
            // Counted in bytes, not letters: Ü takes two in UTF-8, so each answer adds 11.
            sent += std::string("Zentrale-Ü").size();
        }
        // Skipped requests count as received too, so this stands outside the condition.
        received += c.request.size();
    }
    EXPECT_EQ(server->bytes_received(), received);
    EXPECT_EQ(server->bytes_sent(), sent);
    EXPECT_TRUE(log.contains("for <Zentrale-U>, skip it"));
}

// Empty, oversized and random datagrams: answered or skipped by the rules,
// never a crash; the responders keep working.
TEST_F(responders, BadDatagramsAreAnsweredOrSkipped)
{
    auto server = create_server(io.get_executor(), spec(), std::string("srv"));
    const auto other_port = free_port();
    auto station_spec = network::parse_server_spec("udp/127.0.0.1:" + std::to_string(other_port));
    // An empty answer is still a datagram, so the probe records it and it can be counted.
    auto station = create_server(io.get_executor(), station_spec, [] { return bytes(""); });
    const udp_endpoint station_at(asio::ip::address_v4::loopback(), other_port);
    probe requester(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    std::mt19937 random(99);
    std::size_t sent_to_station = 0;
    for (int i = 0; i < 200; ++i) {
        std::string payload(random() % 300, '\0');
        for (auto& c : payload)
            c = static_cast<char>(random());
        requester.send(payload, at);
        requester.send(payload, station_at);
        // Only the station answers whatever it gets, so its requests alone give a number of
        // answers to wait for.
        ++sent_to_station;
        // In bursts that the sockets' buffers hold.
        if (i % 20 == 19) {
            // Waits after every 20th round, the first time for 20 answers at i = 19. Answers of
            // the server would count here as well, so the number is a minimum.
            ASSERT_TRUE(run_until([&] { return requester.got.size() >= sent_to_station; }));
        }
    }
    // 65,507 bytes is the largest UDP payload over IPv4: 65,535 less 20 for the IP header and 8
    // for the UDP header.
    requester.send(std::string(65507, 's'), at);
    requester.send(std::string(65507, 's'), station_at);
    ++sent_to_station;
    requester.send("", at);
    // 200 random requests and the large one make 201 answers from the station; the empty request
    // adds one from the server, so at least 202.
    ASSERT_TRUE(run_until([&] { return requester.got.size() >= sent_to_station + 1; }));
    run_for(50);
    std::size_t from_station = 0, from_server = 0;
    for (const auto& d : requester.got) {
        // Each responder answers from its own port, so the source address tells whose answer it
        // is.
        if (d.from == station_at) {
            ++from_station;
            EXPECT_EQ(d.payload, "");
        } else {
            ++from_server;
            EXPECT_EQ(d.payload, "srv");
        }
    }
    EXPECT_EQ(from_station, sent_to_station);
    EXPECT_GE(from_server, 1u); // the empty request, and any random "SRV"-like one
}

TEST_F(responders, MakersRefuseAndUnixSpecsGetFakes)
{
    // Turns the refusal into its message; an exception of another type would pass through and fail
    // the test.
    const auto bug = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const exceptions_namespace::BUG_exception::shell& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // A default-made callback is empty, and the maker refuses it before it opens a socket.
    EXPECT_EQ(bug([&] { create_server(io.get_executor(), spec(), network::discovery::answer_callback()); }),
              "assertion failed: !!_cback");
    EXPECT_EQ(bug([&] { create_server(io.get_executor(), spec(), std::string()); }),
              "assertion failed: !_name.empty()");
    // Nothing was opened: the port is still free.
    EXPECT_NO_THROW(asio::ip::udp::socket(io, at));

    test_support::log_capture_t log("Discovery/Server:WARNING");
    auto station = create_server(io.get_executor(), network::parse_server_spec("udx//tmp/agent-discovery-1"),
                                 [] { return bytes("x"); });
    auto server =
        create_server(io.get_executor(), network::parse_server_spec("udx:///tmp/agent-discovery-2"), std::string("s"));
    // A Unix-domain spec still yields an object, whose counters read 0, so callers need no null
    // check for this case.
    EXPECT_EQ(station->bytes_received() + station->bytes_sent() + server->bytes_received() + server->bytes_sent(), 0u);
    EXPECT_TRUE(log.contains("udx:///tmp/agent-discovery-1: discovery on unix domain sockets is a nonsense"));
    EXPECT_TRUE(log.contains("udx:///tmp/agent-discovery-2: discovery on unix domain sockets is a nonsense"));
    // No file exists at the path, so no socket was bound there.
    EXPECT_NE(::access("/tmp/agent-discovery-1", F_OK), 0);

    // A port in use: the transport's error reaches the caller.
    asio::ip::udp::socket holder(io, udp_endpoint(asio::ip::address_v4::loopback(), 0));
    // `holder` stays open during the call below, which keeps the port taken. The failure is a
    // network_exception, not the BUG_exception that wrong arguments raise.
    const auto busy = network::parse_server_spec("udp/127.0.0.1:" + std::to_string(holder.local_endpoint().port()));
    EXPECT_THROW(create_server(io.get_executor(), busy, std::string("srv")),
                 exceptions_namespace::network_exception::shell);
}

} // namespace
