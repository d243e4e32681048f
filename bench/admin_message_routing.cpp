// Administrator messages from the server: 10k ADMINMESSAGE lines through the protocol client's
// handler into the server connection's routing (fields split and unquoted, the logotype read as
// strict base64) and on into the server messages store, beside the same lines through the same
// client with nobody subscribed to its signal: the parser, the dispatch and the handler's own
// parameter check alone. Both measure with logging at the agent's usual level. Prints the ratio
// at the end.
#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/logger.hpp>
#include <ov/messages/server_messages_store.hpp>

#include <test_support/a2s_fake_session.hpp>

#include <benchmark/benchmark.h>

#include <framework/log.hpp>

#include <runtime/log/logging.hpp>

#include <boost/asio/io_context.hpp>

#include "ratio.hpp"
#include <string>

namespace {

constexpr int lines = 10000;

// Nine fields, a logotype of 51 bytes among them, every line another message.
const std::string& stream()
{
    static const std::string bytes = [] {
        std::string out;
        for (int i = 0; i < lines; ++i)
            out += "ADMINMESSAGE 1 https://example.test/logo.bmp Company%Slogo "
                   "Qk0AAAAAAAAAAAA2AAAAKAAAAAEAAAABAAAAAQAYAAAAAAAEAAAAEwsAABMLAAAAAAAA 5 https://example.test/news "
                   "Read%Smore Reboot%Stonight%Sat%S22:00%M" +
                std::to_string(i) + " " + std::to_string(1700000000 + i) + "\r\n";
        return out;
    }();
    return bytes;
}

// The level the agent runs at unless told to debug, in the process-wide log and in the runtime's
// (the agent object sets the runtime's to its most verbose when it is made).
void quiet_log()
{
    sx_log_threshold.store(SX_LOG_NOTICE);
    runtime::logging::set_level(runtime::logging::subsystems::root, ov_logger_t::runtime_level(SX_LOG_NOTICE));
}

// A client over the stand-in session, ready, with the lines' handler in place.
struct client_t {
    client_t()
    {
        fixture.session->raise_connected();
        fixture.session->clear_lines();
    }
    void feed(benchmark::State& state)
    {
        const std::string reason = fixture.session->receive(stream());
        if (!reason.empty())
            state.SkipWithError(reason.c_str());
    }
    a2s_test::client_fixture_t fixture;
};

void BM_RouteAdminMessages(benchmark::State& state)
{
    boost::asio::io_context io;
    auto agent = ov_inventory_t::create(io);
    quiet_log();
    client_t client;
    auto& connection = agent->server_connection();
    client.fixture.client->admin_message_received.connect(
        [&connection](const std::string& text) { connection.on_admin_message(text); });
    for (auto _ : state)
        client.feed(state);
    const auto& kept = agent->server_messages_store().admin_messages();
    if (kept.empty() || kept.back().acquisition_time() != 1700000000u + lines - 1 ||
        kept.back().logotype_bmp_file().size() != 51)
        state.SkipWithError("the last message did not reach the store whole");
    state.SetItemsProcessed(state.iterations() * lines);
}

void BM_ParseAdminMessages(benchmark::State& state)
{
    quiet_log();
    client_t client;
    for (auto _ : state)
        client.feed(state);
    state.SetItemsProcessed(state.iterations() * lines);
}

} // namespace

BENCHMARK(BM_RouteAdminMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAdminMessages)->Unit(benchmark::kMillisecond);
BENCH_RATIO(BM_RouteAdminMessages, BM_ParseAdminMessages);
BENCH_RATIO_MAIN();
