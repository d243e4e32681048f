// The agent's requests over a real session against the stand-in central server: once the session
// is ready the client sends every request and session service, the stand-in's parser reads each
// with its parameters and body, and the stand-in's canned answers (tests/peers/central_requests.py)
// complete them on the agent's side. The server's SYSINFO START and STOP reach the hooks, or only
// the log in privacy mode; nothing secret reaches the log at its highest level.
#include "session_fixture.hpp"

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/cfg/config_payload.hpp>
#include <network/proto/cmd/body_writer.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/x509.hpp>
#include <runtime/time/time.hpp>
#include <test_support/child_process.hpp>
#include <test_support/eventually.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

using namespace session_test;
namespace commands = network::proto::a2s::commands;

namespace {

using version_t = std::pair<std::uint32_t, std::uint32_t>;

// The stand-in's canned answers.
const std::string config_value = "central:2193";
const std::string proxy_password = "proxy pass word";
const std::string products_meta = R"({"products":["zlvagent"]})";
const std::string download = "update bytes";
constexpr std::int64_t server_clock_behind = 5 * runtime::ticks_per_second;

const std::string saved_secret = "s3cret-saved";
const std::int64_t link_time = runtime::make_time(5, 4, 3, 2, 1, 2024) + 6 * 100'000; // 6 ms

network::proto::cfg::config_t saved_tree()
{
    network::proto::cfg::config_t tree;
    tree.masters = {"s"};
    tree.slaves["s"].attributes = {{"ProxyPassword", {saved_secret}}, {"Server", {config_value}}};
    return tree;
}

std::string payload(int format)
{
    std::string text;
    network::proto::cfg::config_payload::write(saved_tree(), text, format);
    return text;
}

std::string unhex(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// One connection of the run: the session's version and whether the client is in privacy mode.
struct row_t {
    std::string scenario;
    version_t version;
    bool privacy = false;
};

bool at_least(version_t version, std::uint32_t major, std::uint32_t minor)
{
    return version >= version_t{major, minor};
}

// The station's side of one connection: the client over a real session, its signals, hooks and
// completions as text.
struct station_t {
    explicit station_t(bool privacy) : agent(road_t::login)
    {
        client = network::proto::a2s::client::make(agent.loop.get_executor(), agent.session);
        client->privacy_mode = privacy;
        const auto config_event = [this](const char* kind) {
            return [this, kind](std::uint32_t seq_ref, std::uint32_t component,
                                const network::proto::cfg::config_t& c) {
                events.push_back(std::string(kind) + " " + std::to_string(seq_ref) + " " + std::to_string(component) +
                                 " " + client->component_parameter(c, "Server", static_cast<int>(component)));
            };
        };
        client->connected.connect([this](network::proto::a2s::connection_errors code, const char*) {
            events.push_back("connected " + std::to_string(code));
        });
        client->disconnected.connect([this] { events.push_back("disconnected"); });
        client->violation.connect([this](const char* reason) { events.push_back(std::string("violation ") + reason); });
        client->component_config_received.connect(config_event("config"));
        client->peruser_config_received.connect(config_event("peruser"));
        client->profile_config_received.connect(config_event("profile"));
        client->rights_received.connect([this](const network::proto::a2s::rights::rights_t& rights) {
            std::string text = "rights";
            for (const auto& [number, on] : rights)
                text += " " + std::to_string(number) + "=" + std::to_string(on);
            events.push_back(text);
        });
        client->install_list_received.connect([this](std::vector<std::string>& list) {
            std::string text = "install";
            for (const auto& item : list)
                text += "|" + item;
            events.push_back(text);
        });
        client->schedule_received.connect([this](const std::string& text) { events.push_back("schedule " + text); });
        client->proxy_login_received.connect([this](const std::string& user, const std::string& password) {
            events.push_back("proxy " + user + "/" + password);
        });
        client->time_synchronized.connect([this](std::int64_t offset, bool adjust) {
            // The stand-in's clock runs five seconds behind: the agent's is five seconds ahead.
            const bool near = offset > server_clock_behind - runtime::ticks_per_second &&
                offset < server_clock_behind + runtime::ticks_per_second;
            events.push_back(std::string("time ") + (adjust ? "adjusted" : "kept") +
                             (near ? " 5 s ahead" : " offset " + std::to_string(offset)));
        });
        client->products_meta_received.connect([this](const std::string& text) { events.push_back("meta " + text); });
        client->set_hooks(hooks);
        hooks->on_signed_certificate = [this](network::proto::a2s::certificate_chain_t&& chain) {
            std::string text = "signed";
            for (const auto& certificate : chain)
                text += " [" + certificate->subject_text() + "]";
            events.push_back(text);
        };
        hooks->on_sysinfo_start = [this] { events.push_back("sysinfo start"); };
        hooks->on_sysinfo_stop = [this] { events.push_back("sysinfo stop"); };
    }

    // Runs the loop until done() holds, at most 20 s.
    bool run_until(const std::function<bool()>& done)
    {
        return test_support::eventually(
            [&] {
                agent.run_for(std::chrono::milliseconds(10));
                return done();
            },
            std::chrono::seconds(20));
    }
    bool seen(const std::string& event) const { return contains(events, event); }

    agent_t agent;
    std::shared_ptr<network::proto::a2s::client> client;
    std::shared_ptr<network::proto::a2s::client_hooks_t> hooks =
        std::make_shared<network::proto::a2s::client_hooks_t>();
    strings events;
};

// What one connection sends and what its answers must bring.
struct requests_t {
    explicit requests_t(test_support::temp_dir_t& dir) : download_path(dir.file("download"))
    {
        key.generate();
        request = std::make_shared<runtime::security::gost_cert_req_t>();
        request->create(key, "/CN=station-7/OU=Agents");
    }

    // The requests without an answer first: when the last answer is in, the stand-in has every
    // line. The client's own GETTIME goes last.
    void send(station_t& station)
    {
        auto& client = *station.client;
        client.send(commands::admin_msg_accepted("m-1"));
        client.send(commands::message_received("a b"));
        client.send(commands::netinst_id_check("c"));
        client.send(commands::netinst_id("a b%"));
        client.send(commands::station_link("link a", link_time, true));
        client.send(commands::get_config(7));
        client.send(commands::get_peruser_config(5, {"a", "b c"}));
        client.send(commands::get_profile_config(6, {}));
        client.send(commands::get_rights());
        client.send(commands::get_install_list());
        client.send(commands::get_schedule());
        auto& events = station.events;
        client.send(commands::save_configdiff(
            10, saved_tree(), [&events](bool ok) { events.push_back("saveconfigdiff " + std::to_string(ok)); }));
        client.send(commands::save_config(
            106, saved_tree(), [&events](bool ok) { events.push_back("saveconfig " + std::to_string(ok)); }));
        client.send(std::make_shared<commands::get_proxy_login_t>());
        client.send(commands::sign_certificate(request));
        client.send(std::make_shared<commands::update_download>(
            "zlv bases", 7, -2, std::vector<char>{'r', 'e', 'q'},
            std::make_shared<network::proto::attach_file_writer>(runtime::lstr_t(download_path), false, false),
            [&events](bool ok) { events.push_back("download " + std::to_string(ok)); }, 0, 0));
        client.send(commands::get_products_meta("x y"));
        client.send(commands::sysinfo_status::start("r.tgz"));
        client.send(commands::sysinfo_status::progress("r.tgz", 50));
        client.send(commands::sysinfo_status::ok("r.tgz", "ABCDEF01"));
        client.send(commands::sysinfo_status::fail("r.tgz", "no space, sorry"));
        client.send(commands::sysinfo_status::stop("r.tgz"));
        client.request_time_sync();
    }

    // The agent's side once every answer is in.
    static strings answered(const row_t& row)
    {
        strings events = {"config 41 7 " + config_value,
                          "rights 1=1 5=0",
                          "install|zlvagent|zlv bases",
                          "saveconfigdiff 1",
                          "saveconfig 0",
                          "proxy proxy-user/" + proxy_password,
                          "download 1",
                          "meta " + products_meta,
                          "time adjusted 5 s ahead"};
        if (!row.privacy)
            events.insert(events.end(), {"schedule daily 03:00", "sysinfo start", "sysinfo stop"});
        if (at_least(row.version, 3, 50))
            events.insert(events.end(), {"peruser 41 5 " + config_value, "profile 41 6 " + config_value});
        if (at_least(row.version, 3, 62))
            events.push_back("signed [/CN=station-7/OU=Agents] [/CN=central/O=Zelvor]");
        return events;
    }

    // The stand-in's reading of each request: keyword -> parameters (and body where it is known)
    // of each line of that keyword in order. SIGNCERT and GETPROXYLOGIN are checked on their own.
    struct line_t {
        strings params;
        std::optional<std::string> body = std::nullopt;
        bool operator==(const line_t&) const = default;
        friend void PrintTo(const line_t& line, std::ostream* out)
        {
            *out << nlohmann::json(line.params).dump() << (line.body ? " body " + *line.body : std::string());
        }
    };
    std::map<std::string, std::vector<line_t>> lines(const row_t& row) const
    {
        const auto v = row.version;
        std::map<std::string, std::vector<line_t>> out = {
            {"ADMINMESSAGE_ACCEPTED", {{{"m-1"}}}},
            {"MESSAGERECEIVED", {{{"a", "b"}}}},
            {"NETINSTIDCHECK", {{{"c"}}}},
            {"NETINSTID", {{{"a b%"}}}},
            {"GETCONFIG", {{{"7"}}}},
            {"GETRIGHTS", {{{}}}},
            {"GETINSTALL", {{{}}}},
            {"ARQ_UPDATE", {{{"zlv bases"}, "7 -2 req"}}},
            {"GETPRODUCTSMETA", {{{"x y"}}}},
        };
        if (!row.privacy)
            out["GETMYSCHEDULE"] = {{{}}};
        if (at_least(v, 3, 50)) {
            out["GETPERUSERCFG"] = {{{"5", "a", "b c"}}};
            out["GETPROFILECFG"] = {{{"6"}}};
            out["SAVECONFIGDIFF"] = {{{"10"}, payload(2)}};
            out["SAVECONFIG"] = {{{"106"}, payload(2)}};
        } else {
            // One raw parameter after the section: split at its blanks by the parser.
            const auto raw = [](const std::string& section, int format) {
                strings params = {section};
                for (const auto& p : network::proto::split_params(runtime::lstr_t(payload(format)), false).strings())
                    params.push_back(p);
                return params;
            };
            out["SAVECONFIGDIFF"] = {{raw("10", 1)}};
            out["SAVECONFIG"] = {{raw("106", 0)}};
        }
        if (at_least(v, 3, 62)) {
            out["STATIONLINK"] = {{{"link a", "20240102030405006", "1"}}};
            out["SYSINFORC"] = {{{"START", "r.tgz"}},
                                {{"PROGRESS", "r.tgz", "50"}},
                                {{"OK", "r.tgz", "ABCDEF01"}},
                                {{"FAIL", "r.tgz", "no space, sorry"}},
                                {{"STOP", "r.tgz"}}};
        }
        return out;
    }

    runtime::security::gost_signature_t key;
    runtime::security::sh_gost_cert_req_t request;
    std::string download_path;
};

// The commands the stand-in received on the connection after the session became ready.
std::vector<nlohmann::json> after_ready(const std::vector<nlohmann::json>& record, int connection)
{
    std::vector<nlohmann::json> out;
    bool ready = false;
    for (const auto& e : record) {
        if (e.value("connection", -1) != connection)
            continue;
        const std::string event = e.value("event", std::string());
        const std::string keyword = e.value("keyword", std::string());
        if (event == "sent" && keyword == "AUTHORIZE")
            ready = true;
        else if (ready && event == "received")
            out.push_back(e);
    }
    return out;
}

// Runs every row against one stand-in, one connection each; the record of the run.
std::vector<nlohmann::json> run_rows(const std::vector<row_t>& rows, requests_t& requests,
                                     std::vector<strings>& agent_events)
{
    strings scenarios;
    for (const auto& row : rows)
        scenarios.push_back(row.scenario);
    standin::standin_run_t standin(scenarios);
    EXPECT_NE(standin.port(), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.scenario + (row.privacy ? " in privacy mode" : ""));
        station_t station(row.privacy);
        station.client->connect(standin.endpoint(), station.agent.settings);
        const bool ready = station.run_until([&] { return station.seen("connected 0"); });
        EXPECT_TRUE(ready) << station.agent.text();
        if (ready) {
            requests.send(station);
            const auto expected = requests_t::answered(row);
            EXPECT_TRUE(station.run_until([&] {
                return std::all_of(expected.begin(), expected.end(), [&](const auto& e) { return station.seen(e); });
            }));
        }
        station.client->smart_disconnect();
        EXPECT_TRUE(station.run_until([&] { return station.seen("disconnected"); }));
        agent_events.push_back(station.events);
    }
    return standin.finish();
}

const std::vector<row_t> rows = {
    {"requests-3.0", {3, 0}}, {"requests-3.61", {3, 61}}, {"requests-3.63", {3, 63}}, {"requests-3.63", {3, 63}, true}};

TEST(SessionRequests, EveryRequestIsReadByTheServerAndItsAnswerCompletesIt)
{
    test_support::temp_dir_t dir("session-requests");
    requests_t requests(dir);
    test_support::log_capture_t log("TextProto/Client/A2S:WARNING");
    std::vector<strings> agent_events;
    const auto record = run_rows(rows, requests, agent_events);
    ASSERT_EQ(agent_events.size(), rows.size());

    for (std::size_t c = 0; c < rows.size(); ++c) {
        const auto& row = rows[c];
        SCOPED_TRACE(row.scenario + (row.privacy ? " in privacy mode" : ""));
        const int connection = static_cast<int>(c);
        // The agent: every answer completed its request, and nothing else happened.
        auto expected_events = requests_t::answered(row);
        expected_events.insert(expected_events.begin(), "connected 0");
        expected_events.push_back("disconnected");
        const auto& events = agent_events[c];
        EXPECT_EQ(std::multiset<std::string>(events.begin(), events.end()),
                  std::multiset<std::string>(expected_events.begin(), expected_events.end()));
        for (const auto& e : record)
            EXPECT_FALSE(e.value("connection", -1) == connection && e.value("event", std::string()) == "answer_failed")
                << e.dump();

        // The stand-in: each request as its parser read it, and none that the version or privacy
        // mode holds back.
        // Every request keyword, as a 3.63 session outside privacy mode sends them.
        const auto all = requests.lines({"", {3, 63}});
        std::map<std::string, std::vector<requests_t::line_t>> seen;
        std::vector<nlohmann::json> signcert, proxy_login, net_address;
        int gettime = 0;
        for (const auto& e : after_ready(record, connection)) {
            const std::string keyword = e["keyword"];
            ASSERT_TRUE(e["params"].is_array()) << e.dump();
            if (keyword == "SIGNCERT")
                signcert.push_back(e);
            else if (keyword == "GETPROXYLOGIN")
                proxy_login.push_back(e);
            else if (keyword == "NETADDRESS")
                net_address.push_back(e);
            else if (keyword == "GETTIME")
                ++gettime;
            else if (all.count(keyword)) {
                requests_t::line_t line{e["params"].get<strings>()};
                if (keyword == "ARQ_UPDATE" || (keyword.rfind("SAVECONFIG", 0) == 0 && at_least(row.version, 3, 50)))
                    line.body = unhex(e["body"].get<std::string>());
                seen[keyword].push_back(line);
            }
        }
        EXPECT_EQ(seen, requests.lines(row));
        EXPECT_EQ(gettime, 3);

        // NETADDRESS: four texts per interface below 3.1, six from 3.1.
        ASSERT_EQ(net_address.size(), 1u);
        EXPECT_EQ(net_address[0]["params"].size() % (at_least(row.version, 3, 1) ? 6 : 4), 0u) << net_address[0];

        // GETPROXYLOGIN: no parameters, the exchange's first message as the body (the answer proves
        // the stand-in opened it, with the HMAC from 3.62).
        ASSERT_EQ(proxy_login.size(), 1u);
        EXPECT_TRUE(proxy_login[0]["params"].empty());
        EXPECT_FALSE(proxy_login[0]["body"].get<std::string>().empty());

        // SIGNCERT from 3.62: openssl's HMAC-MD5 of the body under the station's password, and a
        // request openssl verifies.
        ASSERT_EQ(signcert.size(), at_least(row.version, 3, 62) ? 1u : 0u);
        if (!signcert.empty()) {
            const std::string pem = unhex(signcert[0]["body"].get<std::string>());
            EXPECT_EQ(pem, requests.request->to_pem());
            EXPECT_EQ(signcert[0]["params"], nlohmann::json({openssl_hmac_md5("s3cret", pem)}));
            test_support::write_file(dir.file("request.pem"), pem);
            int status = -1;
            const std::string verified = test_support::run_shell(
                "openssl req -engine gost -verify -noout -in '" + dir.file("request.pem") + "' 2>&1", &status);
            EXPECT_EQ(status, 0) << verified;
        }
    }
    // The transfer's data went into the request's target.
    EXPECT_EQ(test_support::read_file(requests.download_path), download);
    // In privacy mode the server's SYSINFO orders are only logged (the hooks saw none of them).
    const auto logged = log.lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find(": Ignore unexpected SYSINFO due to privacy reasons") != std::string::npos;
    }));
}

// Run by ctest a second time with every trace switch of the stack set (see CMakeLists.txt).
TEST(SessionSecrets, RequestsAndAnswersLeaveNoSecretInTheLog)
{
    test_support::temp_dir_t dir("session-requests-secrets");
    requests_t requests(dir);
    test_support::log_capture_t log("ALL:DEBUG3");
    std::vector<strings> agent_events;
    run_rows({{"requests-3.63", {3, 63}}}, requests, agent_events);
    ASSERT_EQ(agent_events.size(), 1u);
    // The secrets went where they belong: the saved configuration, the proxy login.
    EXPECT_TRUE(contains(agent_events[0], "saveconfigdiff 1"));
    EXPECT_TRUE(contains(agent_events[0], "proxy proxy-user/" + proxy_password));
    const auto lines = log.lines();
    ASSERT_GT(lines.size(), 100u);
    // The saved configuration's trace ran (with the secret value masked).
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("SAVECONFIGDIFF 10 -> ") != std::string::npos;
    }));
    // The station's password (which keys SIGNCERT and GETPROXYLOGIN), the saved secret value and
    // the proxy password, plain or quoted.
    for (const std::string secret : {"s3cret", "proxy pass word", "proxy%Spass%Sword"})
        for (const auto& line : lines)
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
}

} // namespace
