// The discovery responder on loopback, with socat as the requester: the answer's bytes as the
// payload and the newbie ID change, the access list of a server made from a spec with one, and
// when configure makes, keeps, replaces or drops the server.
#include <ov/connector/discovery.hpp>

#include <network/discovery/server.hpp>
#include <network/ip/server_spec.hpp>
#include <runtime/text/format.hpp>

#include <gtest/gtest.h>

#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/runtime_log.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string first_id = "0b6f2f3e-6a53-4a3b-9c1e-2f7d8a9b0c1d";
const std::string second_id = "9d1c6e2a-0f4b-4c8d-8e7f-1a2b3c4d5e6f";

std::string hex(const std::string& bytes) { return runtime::to_hex(bytes.data(), bytes.size(), false); }

// 0x00 0x01, the newbie ID, the payload: what a station answers, in hex.
std::string answer_hex(const std::string& id, const std::string& payload = {})
{
    return "0001" + hex(id) + hex(payload);
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = test_support::capture_log(SX_LOG_DEBUG);
        port = free_port();
        responder = ov_discovery_t::create(
            io,
            ov_discovery_links_t{[this] { return enabled; }, [this] { return text; }, [this] { return newbie_id; }});
    }

    // A UDP port of 127.0.0.1 that was free a moment ago.
    unsigned short free_port()
    {
        boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
        return s.local_endpoint().port();
    }

    std::string udp_text(unsigned short p) const { return "udp/127.0.0.1:" + std::to_string(p); }

    // Sends one request with socat from `source` to the port and returns what came back as hex
    // (empty when nothing did); the event loop runs meanwhile. socat waits a second for the
    // answer, the time-out ends a stuck one. socat sends nothing for empty input: an empty
    // request goes out from a plain socket instead.
    std::string ask(const std::string& request, unsigned short to, const std::string& source = "127.0.0.1")
    {
        if (request.empty())
            return ask_empty(to);
        std::atomic<bool> done{false};
        std::string out;
        std::thread requester([&] {
            out = test_support::run_shell("printf '%s' '" + request +
                                          "' | timeout 20 socat -t1 - UDP:127.0.0.1:" + std::to_string(to) +
                                          ",bind=" + source + " 2>/dev/null | xxd -p | tr -d '\\n'");
            done = true;
        });
        while (!done) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        requester.join();
        return out;
    }
    std::string ask(const std::string& request = "Central") { return ask(request, port); }

    // An empty datagram from 127.0.0.1; the answer as hex, empty when none came within a second.
    std::string ask_empty(unsigned short to)
    {
        boost::asio::ip::udp::socket requester(io, {boost::asio::ip::address_v4::loopback(), 0});
        requester.send_to(boost::asio::buffer(requester.local_endpoint().data(), 0),
                          {boost::asio::ip::address_v4::loopback(), to});
        std::string bytes(65536, '\0');
        std::optional<std::size_t> got;
        boost::asio::ip::udp::endpoint from;
        requester.async_receive_from(boost::asio::buffer(bytes), from,
                                     [&got](const boost::system::error_code& ec, std::size_t n) {
                                         if (!ec)
                                             got = n;
                                     });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!got && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        requester.close();
        io.restart();
        io.poll(); // the cancelled receive
        return got ? hex(bytes.substr(0, *got)) : std::string();
    }

    boost::asio::io_context io;
    std::shared_ptr<test_support::memory_log_t> log;
    unsigned short port = 0;
    bool enabled = true;
    std::string text;
    std::string newbie_id = first_id;
    std::shared_ptr<ov_discovery_t> responder;
};

// The answer at each step: what the request holds does not matter, the newbie ID is read at
// answer time, the payload is the last one given (bytes of any value, an empty one removes it).
TEST_F(Discovery, AnswersWithTheNewbieIdAndTheLastPayload)
{
    text = udp_text(port);
    responder->configure(true);
    ASSERT_TRUE(responder->listening());

    const std::string eight(std::string("\0\0\x03\xeb\xff\x00\x03\xea", 8));
    struct step_t {
        const char* name;
        std::optional<std::string> payload; // handed over before the request
        std::string id;
        std::string request;
        std::string expected;
    };
    const std::vector<step_t> steps = {
        {"before any payload, empty request", std::nullopt, first_id, "", answer_hex(first_id)},
        {"a request naming a server", std::nullopt, first_id, "Central", answer_hex(first_id)},
        {"eight payload bytes", eight, first_id, "?", answer_hex(first_id, eight)},
        {"a new newbie ID", std::nullopt, second_id, "?", answer_hex(second_id, eight)},
        {"a changed payload", std::string("\0\0\0\x07", 4), second_id, "?", answer_hex(second_id, "\0\0\0\x07"s)},
        {"an empty payload", std::string(), second_id, "", answer_hex(second_id)},
    };
    for (const auto& step : steps) {
        if (step.payload)
            responder->set_payload(*step.payload);
        newbie_id = step.id;
        EXPECT_EQ(ask(step.request), step.expected) << step.name;
    }
    EXPECT_EQ(log->count("0|Agent discovery service reply"), steps.size());
}

// The access list comes with the server's description: the agent's setting text carries none, so
// the test makes the server from a description that carries one, with the responder's answer.
TEST_F(Discovery, AccessListOfTheServerDescriptionDecidesWhoIsAnswered)
{
    test_support::log_capture_t network_log("Discovery/Server:DEBUG");
    auto spec = network::parse_server_spec(udp_text(port));
    network::ip::acl_t::parse("Priority deny Allow { tcp/127.0.0.1 }", &std::get<network::ip_discovery_spec>(spec).acl);
    const auto server =
        network::discovery::create_server(io.get_executor(), spec, [this] { return responder->on_request(); });
    responder->set_payload("\0\0\x03\xe9"s);

    struct case_t {
        std::string source;
        std::string expected;
    };
    const std::vector<case_t> cases = {
        {"127.0.0.1", answer_hex(first_id, "\0\0\x03\xe9"s)},
        {"127.0.0.2", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask("Central", port, c.source), c.expected) << c.source;
    EXPECT_EQ(network_log.count("disabled by ACL"), 1u);
    EXPECT_EQ(log->count("Agent discovery service reply"), 1u);
}

// Whether a server runs after one configuration: the agent setting, an empty text and NONE in
// any letter case keep it off.
TEST_F(Discovery, ListensOnlyWhenSettingAndTextAgree)
{
    struct case_t {
        bool enabled;
        std::string text;
        bool listening;
    };
    const std::string bare = "127.0.0.1:" + std::to_string(port); // a UDP spec too
    const std::vector<case_t> cases = {
        {false, udp_text(port), false}, {true, "", false},
        {true, "NONE", false},          {true, "none", false},
        {true, "nOnE", false},          {true, bare, true},
        {true, udp_text(port), true},   {false, udp_text(port), false},
    };
    for (const auto& c : cases) {
        enabled = c.enabled;
        text = c.text;
        responder->configure(false);
        EXPECT_EQ(responder->listening(), c.listening) << c.enabled << " " << c.text;
        EXPECT_EQ(responder->setting_text(), c.listening ? text : std::string()) << c.text;
    }
    EXPECT_EQ(log->count("Couldn't run discovery service"), 0u);
}

// One server per text: the same text keeps it, a new text replaces it, switching the setting
// off stops it (nobody answers any more).
TEST_F(Discovery, ServerIsMadeOncePerTextAndStopsWhenSwitchedOff)
{
    test_support::log_capture_t network_log("Discovery/Server:DEBUG");
    text = udp_text(port);
    responder->configure(true);
    responder->configure(false);
    EXPECT_EQ(network_log.count(": created"), 1u);

    const unsigned short second = free_port();
    text = udp_text(second);
    responder->configure(false);
    EXPECT_EQ(network_log.count(": created"), 2u);
    EXPECT_EQ(network_log.count(": dead"), 1u);
    EXPECT_EQ(responder->setting_text(), text);
    EXPECT_EQ(ask("Central", second), answer_hex(first_id));

    enabled = false;
    responder->configure(false);
    EXPECT_FALSE(responder->listening());
    EXPECT_EQ(network_log.count(": dead"), 2u);
    EXPECT_EQ(ask("Central", second), "");
}

// A text that cannot become a server: one error line with the reason each time, the running
// server goes on answering, and the same text is tried again at the next configuration.
TEST_F(Discovery, BadTextLeavesTheRunningServer)
{
    text = udp_text(port);
    responder->configure(true);
    const std::string good = text;

    struct case_t {
        std::string text;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        {"tcp/127.0.0.1:2193", "stream protocol tcp in datagram server spec"},
        {"srv/zlvsr", "server spec is not supported"},
        {"xyz/127.0.0.1:2193", "unknown protocol name xyz"},
        {udp_text(port).replace(4, 9, "192.0.2.1"), ""}, // a host address that is not ours
    };
    for (const auto& c : cases) {
        log->clear();
        text = c.text;
        responder->configure(false);
        responder->configure(false);
        EXPECT_EQ(log->count("4|Couldn't run discovery service: " + c.reason), 2u) << c.text << "\n" << log->text();
        EXPECT_TRUE(responder->listening()) << c.text;
        EXPECT_EQ(responder->setting_text(), good) << c.text;
    }
    EXPECT_EQ(ask(), answer_hex(first_id));
}

} // namespace
