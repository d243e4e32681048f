#pragma once
// A table row runner for the handlers of the server's commands: a client over the stand-in
// session, a request "REQ" in flight that awaits a given keyword (or none), every signal and hook
// of the client recorded as a line of text in the order they came, with the request's end, the
// violation and the disconnection among them, and the lines the client wrote meanwhile.

#include "test_commands.hpp"
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/cfg/config.hpp>

#include <string>
#include <vector>

namespace a2s_test {

using strings = std::vector<std::string>;

inline std::string joined(const strings& items, const char* separator)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : separator) + item;
    return out;
}

// The command line with its data descriptor, then the body and its line end.
inline std::string with_body(const std::string& keyword, const std::string& parameters, const std::string& body)
{
    return keyword + " T" + std::to_string(body.size()) + " " + parameters + "\r\n" + body + "\r\n";
}

// "section{key=value|value;key=...}" per section.
inline std::string tree_text(const network::proto::cfg::config_t& config)
{
    std::string out;
    for (const auto& [name, node] : config.slaves) {
        out += name + "{";
        std::string attributes;
        for (const auto& [key, values] : node.attributes)
            attributes += (attributes.empty() ? "" : ";") + key + "=" + joined(values, "|");
        out += attributes + "}";
    }
    return out;
}

struct handler_run_t {
    // Connects to a 3.<minor> session (the opening lines are cleared) and, with `awaited`, sends
    // REQ awaiting that keyword.
    handler_run_t(std::uint32_t major, std::uint32_t minor, const char* awaited, bool hooks)
    {
        f.session->major = major;
        f.session->minor = minor;
        record_signals();
        if (hooks)
            record_hooks();
        f.session->raise_connected();
        if (awaited)
            f.client->send(
                make_cmd("REQ", endings, {.reply = true, .awaited_reply = awaited, .on_end = [this](bool accepted) {
                                              events.push_back(accepted ? "REQ accepted" : "REQ not accepted");
                                          }}));
        f.session->clear_lines();
    }

    // Feeds the bytes; the lines written meanwhile, without their CR LF.
    strings receive(const std::string& bytes)
    {
        f.session->receive(bytes);
        strings out;
        for (auto line : f.session->lines())
            out.push_back(line.substr(0, line.find("\r\n")));
        return out;
    }

    void record(std::string line) { events.push_back(std::move(line)); }

    void record_signals()
    {
        auto& c = *f.client;
        c.violation.connect([this](const char* reason) { record(std::string("violation ") + reason); });
        c.disconnected.connect([this] { record("disconnected"); });
        c.schedule_received.connect([this](const std::string& text) { record("schedule " + text); });
        c.install_list_received.connect(
            [this](std::vector<std::string>& items) { record("install_list " + joined(items, "|")); });
        c.rights_received.connect([this](const network::proto::a2s::rights::rights_t& rights) {
            std::string text = "rights";
            for (const auto& [number, value] : rights)
                text += " " + std::to_string(number) + "=" + std::to_string(value);
            record(text);
        });
        c.proxy_login_received.connect([this](const std::string& user, const std::string& password) {
            record("proxy_login " + user + "/" + password);
        });
        c.time_synchronized.connect([this](std::int64_t offset, bool adjust) {
            record("time_synchronized " + std::to_string(offset) + (adjust ? " adjust" : " keep"));
        });
        c.time_corrected.connect([this](std::int64_t offset) { record("time_corrected " + std::to_string(offset)); });
        using config_t = network::proto::cfg::config_t;
        c.component_config_received.connect([this](std::uint32_t seq, std::uint32_t component, const config_t& config) {
            record("config " + std::to_string(seq) + " " + std::to_string(component) + " " + tree_text(config));
        });
        c.peruser_config_received.connect([this](std::uint32_t seq, std::uint32_t component, const config_t& config) {
            record("peruser " + std::to_string(seq) + " " + std::to_string(component) + " " + tree_text(config));
        });
        c.profile_config_received.connect([this](std::uint32_t seq, std::uint32_t component, const config_t& config) {
            record("profile " + std::to_string(seq) + " " + std::to_string(component) + " " + tree_text(config));
        });
        c.reboot_requested.connect(
            [this](const std::string& text, int number) { record("reboot " + text + " " + std::to_string(number)); });
        c.component_control.connect([this](std::uint32_t component, network::proto::a2s::cmp_control_t action) {
            record("component_control " + std::to_string(component) + " " + std::to_string(action));
        });
    }

    void record_hooks()
    {
        auto& c = *f.hooks;
        const auto item = [this](const char* name) {
            return [this, name](const std::string& a, const std::string& b, std::uint64_t n) {
                record(std::string(name) + " " + a + " " + b + " " + std::to_string(n));
            };
        };
        c.on_qclean = item("qclean");
        c.on_qrescan = item("qrescan");
        c.on_qsendfile = item("qsendfile");
        c.on_qrestore = [this](const std::string& a, const std::string& b, const std::string& d) {
            record("qrestore " + a + " " + b + " " + d);
        };
        c.on_qsyncreq = [this] { record("qsyncreq"); };
        c.on_qchange_ack = [this](const std::string& a, const std::string& b) { record("qchange_ack " + a + " " + b); };
        c.on_rate_group = [this](const std::string& group, bool full) {
            record("rate_group " + group + (full ? " full" : " limited"));
        };
        c.on_resetpwd = [this] { record("resetpwd"); };
        c.on_netinst_id_resync = [this] { record("netinst_id_resync"); };
        c.on_message = [this](const std::string& id, const std::string& subject, const std::string& text,
                              network::proto::a2s::alert_type_t type, std::int64_t time,
                              const network::proto::a2s::message_attributes_t& attributes) {
            std::string line =
                "message " + id + " " + subject + " " + text + " " + std::to_string(type) + " " + std::to_string(time);
            for (const auto& [key, value] : attributes)
                line += " [" + key + "=" + value + "]";
            record(line);
        };
    }

    // Before the client: a request still in flight ends when the client goes, and records it.
    strings events;
    endings_t endings;
    client_fixture_t f;
};

} // namespace a2s_test
