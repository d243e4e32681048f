#pragma once
// The stand-in central server (tests/peers/central_standin.py) as the tests of this area use it:
// its files, one set of keys and certificates made once per test program, and the program run
// with a list of scenarios, and its record read back.

#include <crypto/crypto_test_support.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin {

inline std::string python() { return "/usr/bin/python3"; }
inline std::string script(const std::string& name) { return std::string(CENTRAL_STANDIN_DIR) + "/" + name; }
inline std::string sign_tool() { return CENTRAL_SIGN_TOOL; }

// The PKI directory: central (the server's purpose), mesh (another purpose), stranger (not
// trusted); NAME.key, NAME.pem, NAME.crt each.
inline const std::string& pki()
{
    static crypto_test::scratch_dir* dir = [] {
        auto* made = new crypto_test::scratch_dir; // lives for the test program
        int status = 0;
        crypto_test::run(python() + " '" + script("central_standin.py") + "' pki '" + made->file("pki") +
                             "' --sign-tool '" + sign_tool() + "' 2>&1",
                         &status);
        if (status != 0)
            throw std::runtime_error("the stand-in's PKI could not be made");
        return made;
    }();
    static const std::string path = dir->file("pki");
    return path;
}

// One run of the stand-in serving the scenarios in order, one connection each.
class standin_run_t {
public:
    explicit standin_run_t(const std::vector<std::string>& scenarios, const std::string& password = "s3cret",
                           const std::string& listen = "127.0.0.1")
        : record_(dir_.file("record.jsonl")), listen_(listen)
    {
        std::string command = "exec " + python() + " '" + script("central_standin.py") + "' serve --pki '" + pki() +
            "' --sign-tool '" + sign_tool() + "' --record '" + record_ + "' --password '" + password + "' --listen '" +
            listen + "' --linger 4 --accept-timeout 15";
        for (const auto& name : scenarios)
            command += " --scenario " + name;
        pipe_ = ::popen(command.c_str(), "r");
        char line[64] = {};
        if (pipe_ && std::fgets(line, sizeof line, pipe_) && std::sscanf(line, "PORT %d", &port_) != 1)
            port_ = 0;
    }
    ~standin_run_t() { finish(); }

    std::string endpoint() const { return "tcp/" + listen_ + ":" + std::to_string(port_); }
    int port() const { return port_; }

    // Waits for the stand-in to end; its record, one object per event.
    std::vector<nlohmann::json> finish()
    {
        if (pipe_) {
            ::pclose(pipe_);
            pipe_ = nullptr;
        }
        std::vector<nlohmann::json> events;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line))
            events.push_back(nlohmann::json::parse(line));
        return events;
    }

private:
    crypto_test::scratch_dir dir_;
    std::string record_;
    std::string listen_;
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

// The events of one connection in the record: "sent KEYWORD", "received KEYWORD p1 p2", "tls
// CIPHER VERSION", "zlib", "gost", "tls_failed", "closed", "unexpected ...".
inline std::vector<std::string> story(const std::vector<nlohmann::json>& record, int connection)
{
    std::vector<std::string> lines;
    for (const auto& e : record) {
        if (e.value("connection", -1) != connection)
            continue;
        const std::string event = e["event"];
        if (event == "sent" || event == "received") {
            std::string text = event + " " + e.value("keyword", e.value("line", std::string("bytes")));
            if (event == "received" && e["params"].is_array())
                for (const auto& p : e["params"])
                    text += " " + p.get<std::string>();
            lines.push_back(text);
        } else if (event == "channel") {
            lines.push_back(e.contains("zlib") ? "zlib" : "gost");
        } else if (event == "tls") {
            lines.push_back("tls " + e["cipher"].get<std::string>() + " " + e["version"].get<std::string>());
        } else if (event != "accepted") {
            lines.push_back(event);
        }
    }
    return lines;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace standin
