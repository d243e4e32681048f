// The server's answers to the client's requests over a real session with the stand-in central
// server: configuration in both payload forms, the three clock samples and their outcome, and an
// update download paced by its acknowledgements, into a file compared with its source.
#include "session_fixture.hpp"

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/cmd/body_writer.hpp>

#include <runtime/time/clock.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

using namespace session_test;
namespace a2s = network::proto::a2s;

namespace {

// The protocol client over a real session logged in to the stand-in playing the scenarios, one
// session each.
struct client_run_t {
    explicit client_run_t(const std::vector<std::string>& scenarios) : standin(scenarios), agent(road_t::login)
    {
        client = a2s::client::make(agent.loop.get_executor(), agent.session);
        client->violation.connect([this](const char* reason) { violations.push_back(reason); });
    }
    // Runs until the next session is ready for application commands.
    bool connect()
    {
        if (standin.port() == 0)
            return false;
        agent.recorder->events.clear();
        client->connect(standin.endpoint(), agent.settings);
        return agent.run_more("connected 0 ");
    }
    // Runs until the session has ended.
    bool end() { return agent.run_more("disconnected"); }
    // Runs until the stand-in has stopped the last session; its record.
    std::vector<nlohmann::json> finish()
    {
        EXPECT_TRUE(end()) << agent.text();
        return standin.finish();
    }

    standin::standin_run_t standin;
    agent_t agent;
    std::shared_ptr<a2s::client> client;
    strings violations;
};

// The record's commands of one event ("sent", "received") and keyword, in order.
std::vector<nlohmann::json> commands_of(const std::vector<nlohmann::json>& record, const std::string& event,
                                        const std::string& keyword)
{
    std::vector<nlohmann::json> out;
    for (const auto& e : record)
        if (e.value("event", std::string()) == event && e.value("keyword", std::string()) == keyword)
            out.push_back(e);
    return out;
}

} // namespace

// Below 3.50 the settings come on the line (one pair per value for component 12, comma lists for
// 11, the numbers in hexadecimal), from 3.50 as a JSON body (the numbers in octal): the same tree,
// with the request's sequence number as the reference.
TEST(SessionAnswers, ConfigurationInBothFormsGivesTheSameTree)
{
    network::proto::cfg::config_t expected;
    expected.masters = {""};
    expected.slaves[""].attributes = {
        {"ProxyHost", {"proxy.example"}}, {"Port", {"8080"}}, {"Exclude", {"/tmp", "/var/cache x"}}};
    const struct {
        const char* scenario;
        unsigned component;
    } rows[] = {{"config-3.49", 12}, {"config-3.49", 11}, {"config-3.50", 11}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.scenario) + " component " + std::to_string(row.component));
        client_run_t run({row.scenario});
        std::vector<std::uint32_t> references, components;
        std::vector<network::proto::cfg::config_t> trees;
        run.client->component_config_received.connect(
            [&](std::uint32_t reference, std::uint32_t component, const network::proto::cfg::config_t& tree) {
                references.push_back(reference);
                components.push_back(component);
                trees.push_back(tree);
            });
        ASSERT_TRUE(run.connect()) << run.agent.text();
        run.client->send(a2s::commands::get_config(row.component));
        const auto record = run.finish();
        EXPECT_TRUE(run.violations.empty()) << run.violations.front();
        const auto requests = commands_of(record, "received", "GETCONFIG");
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(trees.size(), 1u);
        EXPECT_EQ(references[0], requests[0]["sequence"].get<std::uint32_t>());
        EXPECT_EQ(components[0], row.component);
        EXPECT_EQ(trees[0], expected);
    }
}

// Three TIME answers, then one outcome: the stand-in's clock the same as the host's (kept, the
// offset too small), 5 s ahead (adjusted by -5 s), or 2 s behind with a 6 s round trip (kept,
// within half the round trip).
TEST(SessionAnswers, ThreeTimeAnswersGiveOneOutcome)
{
    const struct {
        const char* scenario;
        double offset;
        bool adjust;
    } rows[] = {{"time-same", 0, false}, {"time-ahead", -5, true}, {"time-slow-trip", 2, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        client_run_t run({row.scenario});
        std::vector<std::int64_t> offsets, corrections;
        std::vector<bool> decisions;
        run.client->time_synchronized.connect([&](std::int64_t offset, bool adjust) {
            offsets.push_back(offset);
            decisions.push_back(adjust);
        });
        run.client->time_corrected.connect([&](std::int64_t offset) { corrections.push_back(offset); });
        ASSERT_TRUE(run.connect()) << run.agent.text();
        run.client->request_time_sync();
        const auto record = run.finish();
        EXPECT_TRUE(run.violations.empty()) << run.violations.front();
        EXPECT_EQ(commands_of(record, "received", "GETTIME").size(), 3u);
        EXPECT_EQ(commands_of(record, "sent", "TIME").size(), 3u);
        ASSERT_EQ(offsets.size(), 1u);
        EXPECT_NEAR(static_cast<double>(offsets[0]) / runtime::ticks_per_second, row.offset, 0.5);
        EXPECT_EQ(decisions[0], row.adjust);
        EXPECT_EQ(corrections, row.adjust ? offsets : std::vector<std::int64_t>{});
    }
}

// 1 MiB in 64 KiB chunks, each sent after the acknowledgement of the one before, with the range
// form (2.40) and the flag form (3.1): the file written equals its source. SNF_ERROR after three
// chunks ends the download as failed.
TEST(SessionAnswers, PacedDownloadEqualsItsSource)
{
    crypto_test::scratch_dir dir;
    const std::string source = dir.file("source.bin");
    {
        std::mt19937 random(7);
        std::string bytes(1 << 20, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random());
        std::ofstream(source, std::ios::binary) << bytes;
    }
    const struct {
        const char* scenario;
        bool accepted;
        // Below 3.1 each acknowledgement names the chunk's sequence number and range.
        bool ranged;
        std::size_t chunks;
    } rows[] = {
        {"download-2.40", true, true, 16}, {"download-3.1", true, false, 16}, {"download-failed", false, false, 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        client_run_t run({row.scenario});
        strings errors;
        run.client->snf_error_received.connect(
            [&](const std::string& product, const std::string& text) { errors.push_back(product + ": " + text); });
        ASSERT_TRUE(run.connect()) << run.agent.text();
        const std::string received = dir.file(std::string(row.scenario) + ".bin");
        auto target = std::make_shared<network::proto::attach_file_writer>(runtime::lstr_t(received), false, false);
        int ended = 0;
        bool accepted = false;
        run.client->send(std::make_shared<a2s::commands::update_download>(
            "zlvbases", 1, 2, std::vector<char>(source.begin(), source.end()), target,
            [&](bool ok) { ++ended, accepted = ok; }, 0, 0));
        const auto record = run.finish();
        target->close();
        EXPECT_TRUE(run.violations.empty()) << run.violations.front();
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(accepted, row.accepted);
        const auto acks = commands_of(record, "received", "ACK_RANGE");
        ASSERT_EQ(acks.size(), row.chunks);
        for (std::size_t i = 0; i < acks.size(); ++i) {
            const auto params = acks[i]["params"].get<strings>();
            if (!row.ranged) {
                EXPECT_TRUE(params.empty()) << i;
                continue;
            }
            ASSERT_EQ(params.size(), 2u) << i;
            EXPECT_EQ(params[1], "R" + std::to_string(i << 16) + ":" + std::to_string((i + 1) << 16));
            if (i > 0) {
                EXPECT_EQ(std::stoul(params[0]), std::stoul(acks[i - 1]["params"][0].get<std::string>()) + 1);
            }
        }
        if (row.accepted) {
            EXPECT_TRUE(errors.empty());
            int status = -1;
            crypto_test::run("cmp '" + source + "' '" + received + "'", &status);
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(errors, strings{"zlvbases: transfer failed"});
            EXPECT_EQ(std::filesystem::file_size(received), 3u << 16);
        }
    }
}

// A malformed command ends its session with VIOLATION and the reason (a download that awaited a
// malformed chunk ends as failed); the client's next session works.
TEST(SessionAnswers, MalformedCommandEndsOnlyItsSession)
{
    const struct {
        const char* scenario;
        const char* reason;
        bool download = false; // a download awaits its chunks
    } rows[] = {
        {"bad-breakscan", "error during processing breakscan type"},
        {"bad-time", "command TIME wants 2 parameters at least instead of 1 received"},
        {"bad-config", "unexpected CONFIG"},
        {"bad-transfer", "unexpected SRS_UPDATE"},
        {"bad-offer", "bad lexical cast: source type value could not be interpreted as target"},
        {"bad-sftp", "Unknown VFS \"NOPE\" requested"},
        {"bad-rategroup", "command RATEGROUP wants 2 parameters at least instead of 1 received"},
        {"bad-range", "SRS_UPDATE: bad range 'R8:4'", true},
    };
    std::vector<std::string> scenarios;
    for (const auto& row : rows)
        scenarios.push_back(row.scenario);
    scenarios.push_back("config-3.50");
    client_run_t run(scenarios);
    crypto_test::scratch_dir dir;
    // Outlive the download request, whichever way it goes.
    int ended = 0;
    bool accepted = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario);
        ASSERT_TRUE(run.connect()) << run.agent.text();
        if (row.download)
            run.client->send(std::make_shared<a2s::commands::update_download>(
                "zlvbases", 1, 2, std::vector<char>{'x'},
                std::make_shared<network::proto::attach_file_writer>(runtime::lstr_t(dir.file("range.bin")), false,
                                                                     false),
                [&](bool ok) { ++ended, accepted = ok; }, 0, 0));
        ASSERT_TRUE(run.end()) << run.agent.text();
        if (row.download) {
            EXPECT_EQ(ended, 1);
            EXPECT_FALSE(accepted);
        }
    }
    int configurations = 0;
    run.client->component_config_received.connect(
        [&](std::uint32_t, std::uint32_t, const network::proto::cfg::config_t&) { ++configurations; });
    ASSERT_TRUE(run.connect()) << run.agent.text();
    run.client->send(a2s::commands::get_config(12));
    const auto record = run.finish();
    EXPECT_EQ(configurations, 1);

    strings expected;
    for (const auto& row : rows)
        expected.push_back(row.reason);
    EXPECT_EQ(run.violations, expected);
    for (int connection = 0; connection < static_cast<int>(std::size(rows)); ++connection)
        EXPECT_EQ(received(record, connection, "VIOLATION"), strings{rows[connection].reason}) << connection;
}
