#pragma once
// An agent's session layer on its own event loop against the stand-in central server: its events
// as text, the settings of each road (login, registration, placement by group), and readers of
// the stand-in's record.

#include "standin_fixture.hpp"

#include <network/proto/a2s/session_layer.hpp>

#include <test_support/runtime_log.hpp>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace session_test {

using strings = std::vector<std::string>;
using network::proto::a2s::session_layer;
using standin::contains;

// The session's events as text: "connected CODE REASON", "state N", "newbie ID", "credentials
// LOGIN/PASSWORD", "reply RAW", "violation TEXT", "disconnected".
class recorder_t : public session_layer::events_t {
public:
    void on_connected(network::proto::a2s::connection_errors code, const std::string& reason) override
    {
        events.push_back("connected " + std::to_string(code) + " " + reason);
    }
    void on_connection_state_changed(network::proto::a2s::connection_event event) override
    {
        events.push_back("state " + std::to_string(event));
    }
    void on_newbie_id(const std::string& id) override { events.push_back("newbie " + id); }
    void on_credentials(const std::string& login, const std::string& password) override
    {
        events.push_back("credentials " + login + "/" + password);
    }
    void on_session_reply(const std::string& raw) override { events.push_back("reply " + raw); }
    void on_violation(const std::string& reason) override { events.push_back("violation " + reason); }
    void on_disconnected(const std::string&) override { events.push_back("disconnected"); }

    strings events;
};

enum class road_t { login, registration, emplace };

inline road_t road_of(const std::string& scenario)
{
    if (scenario.rfind("register", 0) == 0)
        return road_t::registration;
    if (scenario.rfind("emplace", 0) == 0)
        return road_t::emplace;
    return road_t::login;
}

struct agent_t {
    explicit agent_t(road_t road)
    {
        session = session_layer::make(loop.get_executor());
        recorder = std::make_shared<recorder_t>();
        session->add_subscriber(recorder);
        auto central = std::make_shared<runtime::security::gost_certificate_t>();
        central->load_pem_file(runtime::lstr_t(standin::pki() + "/central.crt"));
        settings.certificates.insert(central);
        settings.try_next_server = false;
        settings.mesh_mode = 3;
        use_road(road);
    }
    ~agent_t()
    {
        session->low_level_disconnect();
        run_for(std::chrono::milliseconds(50));
    }

    // A known station, a new one, or one that only knows its group.
    void use_road(road_t road)
    {
        settings.login = road == road_t::login ? "station-1" : "";
        settings.password = road == road_t::registration ? "" : "s3cret";
        settings.group_id = road == road_t::emplace ? "group-1" : "";
        settings.newbie_id.clear();
    }

    void run_for(std::chrono::milliseconds time)
    {
        loop.restart();
        loop.run_for(time);
    }
    // Connects and runs the loop until an event starting with the text is seen (at most 15 s).
    bool run_until(const std::string& event, const std::string& server)
    {
        recorder->events.clear();
        session->connect(server, settings);
        return run_more(event);
    }
    bool run_more(const std::string& event)
    {
        const auto seen = [&] {
            return std::any_of(recorder->events.begin(), recorder->events.end(),
                               [&](const std::string& e) { return e.rfind(event, 0) == 0; });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!seen() && std::chrono::steady_clock::now() < deadline)
            run_for(std::chrono::milliseconds(20));
        return seen();
    }
    std::string text() const
    {
        std::string all;
        for (const auto& e : recorder->events)
            all += e + "\n";
        return all;
    }

    boost::asio::io_context loop;
    std::shared_ptr<session_layer> session;
    std::shared_ptr<recorder_t> recorder;
    network::proto::c2s::connection_settings_t settings;
};

inline std::string first_starting(const strings& lines, const std::string& prefix)
{
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return {};
}

inline bool any_starts_with(const strings& lines, const std::string& prefix)
{
    return !first_starting(lines, prefix).empty();
}

// The parameters of the first command of that keyword the stand-in received (or sent) on the
// connection.
inline strings command_params(const std::vector<nlohmann::json>& record, int connection, const std::string& event,
                              const std::string& keyword)
{
    for (const auto& e : record)
        if (e.value("connection", -1) == connection && e.value("event", std::string()) == event &&
            e.value("keyword", std::string()) == keyword && e["params"].is_array())
            return e["params"].get<strings>();
    return {};
}
inline strings received(const std::vector<nlohmann::json>& record, int connection, const std::string& keyword)
{
    return command_params(record, connection, "received", keyword);
}
inline strings sent(const std::vector<nlohmann::json>& record, int connection, const std::string& keyword)
{
    return command_params(record, connection, "sent", keyword);
}

// The connection's record holds the event with that field value.
template <typename T>
bool has_event(const std::vector<nlohmann::json>& record, int connection, const std::string& event,
               const std::string& field, const T& value)
{
    return std::any_of(record.begin(), record.end(), [&](const nlohmann::json& e) {
        return e.value("connection", -1) == connection && e.value("event", std::string()) == event &&
            e.contains(field) && e[field] == value;
    });
}

// openssl's HMAC-MD5 of the message under the key, in hexadecimal.
inline std::string openssl_hmac_md5(const std::string& key, const std::string& message)
{
    const std::string out = crypto_test::run("printf %s '" + message + "' | openssl dgst -md5 -hmac '" + key + "'");
    const auto at = out.rfind("= ");
    std::string digest = at == std::string::npos ? out : out.substr(at + 2);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' '))
        digest.pop_back();
    return digest;
}

// The hardware address `ip -o link` shows for the loopback interface.
inline std::string loopback_hardware_address()
{
    const std::string out = crypto_test::run("ip -o link show lo");
    const auto at = out.find("link/loopback ");
    return at == std::string::npos ? std::string() : out.substr(at + 14, 17);
}

} // namespace session_test
