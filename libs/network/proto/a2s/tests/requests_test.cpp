// The requests, session services and system information steps, byte for byte, on sessions of
// each protocol version where their lines change; the stand-in server's parser reads the same
// parameters and bodies from them; secret configuration values stay out of the log lines.
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/time/time.hpp>
#include <test_support/child_process.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace commands = network::proto::a2s::commands;
using a2s_test::client_fixture_t;
using network::utils::interface_list;

namespace {

using version_t = std::pair<std::uint32_t, std::uint32_t>;

// The version pairs across which some line changes.
const version_t versions[] = {{2, 6},  {2, 7},  {2, 9},  {2, 10}, {2, 19}, {2, 20}, {3, 0},  {3, 1},
                              {3, 12}, {3, 13}, {3, 49}, {3, 50}, {3, 59}, {3, 60}, {3, 61}, {3, 62}};

network::sockaddr_t ipv4(const char* text)
{
    in_addr address{};
    ::inet_pton(AF_INET, text, &address);
    return network::sockaddr_t(address);
}

network::sockaddr_t ipv6(const char* text, std::uint32_t scope)
{
    in6_addr address{};
    ::inet_pton(AF_INET6, text, &address);
    return network::sockaddr_t(address, scope);
}

// Up and usable, a loopback, one that is down, and an IPv6 address with its scope.
std::shared_ptr<interface_list> host_interfaces()
{
    auto list = std::make_shared<interface_list>();
    network::utils::interface_t eth0;
    eth0.name = "eth0";
    eth0.address = ipv4("10.0.0.5");
    eth0.netmask = ipv4("255.255.255.0");
    eth0.hardware_address = "00:11:22:33:44:55";
    eth0.up = true;
    network::utils::interface_t lo = eth0;
    lo.name = "lo";
    lo.address = ipv4("127.0.0.1");
    lo.loopback = true;
    network::utils::interface_t down = eth0;
    down.name = "eth1";
    down.up = false;
    network::utils::interface_t v6 = eth0;
    v6.address = ipv6("fe80::1", 2);
    v6.netmask = ipv6("ffff:ffff:ffff:ffff::", 0);
    v6.description = "wired link";
    list->push_back(eth0);
    list->push_back(lo);
    list->push_back(down);
    list->push_back(v6);
    return list;
}

network::proto::cfg::config_t small_tree()
{
    network::proto::cfg::config_t tree;
    tree.masters = {"s"};
    tree.slaves["s"].attributes = {{"A", {"1", "2"}}, {"B", {"z"}}};
    return tree;
}

const std::string json_tree = R"({"mstr":["s"],"slav":{"s":{"attr":{"A":["1","2"],"B":["z"]}}}})";

std::string with_body(const std::string& head, const std::string& params, const std::string& body)
{
    return head + " T" + std::to_string(body.size()) + params + "\r\n" + body + "\r\n";
}

// The line a session of the version writes for the command, "" when it writes none.
std::string written(version_t version, const commands::command_ptr& command, const std::string& password = "")
{
    client_fixture_t f;
    f.session->major = version.first;
    f.session->minor = version.second;
    f.session->settings.password = password;
    f.session->raise_connected();
    f.session->clear_lines();
    f.client->send(command);
    const auto lines = f.session->lines();
    EXPECT_LE(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.front();
}

struct row_t {
    const char* name;
    std::function<commands::command_ptr()> make;
    // From each version on (in order), the line; "" for none.
    std::vector<std::pair<version_t, std::string>> lines;
    // Keywords whose lines carry a data descriptor, for the stand-in's parser.
    bool body = false;
};

const std::int64_t link_time = runtime::make_time(5, 4, 3, 2, 1, 2024) + 6 * 100'000; // 6 ms

std::vector<row_t> rows()
{
    using network::proto::cfg::config_t;
    const std::string format1 = "A 1 A 2 B z", format0 = "A 1,2 B z";
    const auto hmac_of_empty = "74e6f7298a9c2d168935f58c001bad88"; // HMAC-MD5, empty key and text
    return {
        {"GETCONFIG", [] { return commands::get_config(7); }, {{{0, 0}, "GETCONFIG 7\r\n"}}},
        {"GETPERUSERCFG",
         [] {
             return commands::get_peruser_config(5, {"a", "b c", ""});
         },
         {{{0, 0}, ""}, {{3, 50}, "GETPERUSERCFG 5 a b%Sc %Z\r\n"}}},
        {"GETPROFILECFG",
         [] { return commands::get_profile_config(6, {}); },
         {{{0, 0}, ""}, {{3, 50}, "GETPROFILECFG 6\r\n"}}},
        {"GETRIGHTS", [] { return commands::get_rights(); }, {{{0, 0}, "GETRIGHTS\r\n"}}},
        {"GETINSTALL", [] { return commands::get_install_list(); }, {{{0, 0}, "GETINSTALL\r\n"}}},
        {"GETMYSCHEDULE", [] { return commands::get_schedule(); }, {{{0, 0}, "GETMYSCHEDULE\r\n"}}},
        {"SAVECONFIGDIFF 10",
         [] { return commands::save_configdiff(10, small_tree(), {}); },
         {{{0, 0}, "SAVECONFIGDIFF 10 " + format1 + "\r\n"}, {{3, 50}, with_body("SAVECONFIGDIFF", " 10", json_tree)}},
         true},
        {"SAVECONFIGDIFF 11",
         [] { return commands::save_configdiff(11, small_tree(), {}); },
         {{{0, 0}, "SAVECONFIGDIFF 11 " + format0 + "\r\n"}, {{3, 50}, with_body("SAVECONFIGDIFF", " 11", json_tree)}},
         true},
        {"SAVECONFIG 105",
         [] { return commands::save_config(105, small_tree(), {}); },
         {{{0, 0}, "SAVECONFIG 105 " + format1 + "\r\n"}, {{3, 50}, with_body("SAVECONFIG", " 105", json_tree)}},
         true},
        {"SAVECONFIG 106",
         [] { return commands::save_config(106, small_tree(), {}); },
         {{{0, 0}, "SAVECONFIG 106 " + format0 + "\r\n"}, {{3, 50}, with_body("SAVECONFIG", " 106", json_tree)}},
         true},
        {"SIGNCERT empty request",
         [] { return commands::sign_certificate(nullptr); },
         {{{0, 0}, ""}, {{3, 62}, std::string("SIGNCERT N ") + hmac_of_empty + "\r\n"}},
         true},
        {"GETTIME",
         [] {
             auto command = std::make_shared<commands::time_sync>();
             command->clock = []() noexcept -> std::int64_t { return 638'000'000'000'000'000; };
             return command;
         },
         {{{0, 0}, "GETTIME 638000000000000000\r\n"}}},
        {"GETTIME before the clock's start",
         [] {
             auto command = std::make_shared<commands::time_sync>();
             command->clock = []() noexcept -> std::int64_t { return -5; };
             return command;
         },
         {{{0, 0}, "GETTIME 0\r\n"}}},
        {"ARQ_UPDATE with a range",
         [] {
             return std::make_shared<commands::update_download>("p 1", 7, -2, std::vector<char>{'a', ' ', 'b'}, nullptr,
                                                                nullptr, 100, 200);
         },
         {{{0, 0}, "ARQ_UPDATE T8 p%S1\r\n7 -2 a b\r\n"}, {{2, 20}, "ARQ_UPDATE T8 p%S1 100:200\r\n7 -2 a b\r\n"}},
         true},
        {"ARQ_UPDATE without a range",
         [] {
             return std::make_shared<commands::update_download>("p", 18446744073709551615ull, 3, std::vector<char>{},
                                                                nullptr, nullptr, 100, 0);
         },
         {{{0, 0}, "ARQ_UPDATE T23 p\r\n18446744073709551615 3 \r\n"}},
         true},
        {"GETPRODUCTSMETA", [] { return commands::get_products_meta("x y"); }, {{{0, 0}, "GETPRODUCTSMETA x%Sy\r\n"}}},
        {"OFFLINEDONE", [] { return commands::offline_done("%Z"); }, {{{0, 0}, "OFFLINEDONE %Z\r\n"}}},
        {"ADMINMESSAGE_ACCEPTED",
         [] { return commands::admin_msg_accepted("m-1"); },
         {{{0, 0}, "ADMINMESSAGE_ACCEPTED m-1\r\n"}}},
        {"MESSAGERECEIVED", [] { return commands::message_received("a b"); }, {{{0, 0}, "MESSAGERECEIVED a b\r\n"}}},
        {"NETINSTIDCHECK", [] { return commands::netinst_id_check("c"); }, {{{0, 0}, "NETINSTIDCHECK c\r\n"}}},
        {"NETINSTID", [] { return commands::netinst_id("a b%"); }, {{{0, 0}, "NETINSTID a%Sb%P\r\n"}}},
        {"NETADDRESS",
         [] { return commands::netaddress(); },
         {{{0, 0}, ""},
          {{2, 19},
           "NETADDRESS eth0 10.0.0.5 255.255.255.0 00:11:22:33:44:55 eth0 [fe80::1] [ffff:ffff:ffff:ffff::] "
           "00:11:22:33:44:55\r\n"},
          {{3, 1},
           "NETADDRESS eth0 10.0.0.5 255.255.255.0 00:11:22:33:44:55 %Z %Z eth0 [fe80::1] [ffff:ffff:ffff:ffff::] "
           "00:11:22:33:44:55 wired%Slink %Z\r\n"}}},
        {"STATIONLINK",
         [] { return commands::station_link("link a", link_time, true); },
         {{{0, 0}, ""}, {{3, 62}, "STATIONLINK link%Sa 20240102030405006 1\r\n"}}},
        {"SYSINFORC START",
         [] { return commands::sysinfo_status::start("1700000000.tgz"); },
         {{{0, 0}, ""}, {{3, 62}, "SYSINFORC START 1700000000.tgz\r\n"}}},
        {"SYSINFORC STOP",
         [] { return commands::sysinfo_status::stop("r"); },
         {{{0, 0}, ""}, {{3, 62}, "SYSINFORC STOP r\r\n"}}},
        {"SYSINFORC OK",
         [] { return commands::sysinfo_status::ok("r", "ABCDEF01"); },
         {{{0, 0}, ""}, {{3, 62}, "SYSINFORC OK r ABCDEF01\r\n"}}},
        {"SYSINFORC FAIL",
         [] { return commands::sysinfo_status::fail("r", "no space, sorry"); },
         {{{0, 0}, ""}, {{3, 62}, "SYSINFORC FAIL r no%Sspace%Msorry\r\n"}}},
        {"SYSINFORC PROGRESS",
         [] { return commands::sysinfo_status::progress("r", 50); },
         {{{0, 0}, ""}, {{3, 62}, "SYSINFORC PROGRESS r 50\r\n"}}},
        {"SYSINFORC PROGRESS negative",
         [] { return commands::sysinfo_status::progress("", -1); },
         {{{0, 0}, ""}, {{3, 62}, "SYSINFORC PROGRESS %Z -1\r\n"}}},
    };
}

std::string expected_at(const row_t& row, version_t version)
{
    std::string line;
    for (const auto& [from, text] : row.lines)
        if (version >= from)
            line = text;
    return line;
}

TEST(Requests, LinesAcrossVersions)
{
    for (const auto& row : rows())
        for (const auto& version : versions) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(version.first) + "." +
                         std::to_string(version.second));
            auto command = row.make();
            client_fixture_t f;
            f.session->major = version.first;
            f.session->minor = version.second;
            f.session->interfaces = host_interfaces();
            f.session->raise_connected();
            f.session->clear_lines();
            f.client->send(command);
            const auto lines = f.session->lines();
            const std::string expected = expected_at(row, version);
            ASSERT_EQ(lines.size(), expected.empty() ? 0u : 1u);
            if (expected.empty()) {
                // A command dropped at queue time counts as delivered.
                EXPECT_TRUE(command->accepted);
            } else {
                EXPECT_EQ(lines.front(), expected);
            }
        }
}

// The stand-in's parser and its own unquoter read the agent's lines: the same parameters as the
// agent's parameter splitter, and the same bodies.
TEST(Requests, StandinParserReadsTheLines)
{
    std::string stream;
    std::set<std::string> body_keywords;
    std::vector<std::pair<std::vector<std::string>, std::string>> expected; // parameters, body
    for (const auto& row : rows())
        for (const auto& [from, line] : row.lines) {
            if (line.empty())
                continue;
            stream += line;
            const std::string keyword = line.substr(0, line.find_first_of(" \r"));
            std::string rest = line.substr(keyword.size(), line.find("\r\n") - keyword.size());
            std::string body;
            if (row.body) {
                body_keywords.insert(keyword);
                // " T<length>" or " N" opens the parameters of a line with a body slot.
                std::istringstream words(rest);
                std::string marker;
                words >> marker;
                if (marker == "N" || marker[0] == 'T') {
                    rest = rest.substr(rest.find(marker) + marker.size());
                    if (marker[0] == 'T')
                        body = line.substr(line.find("\r\n") + 2, std::stoul(marker.substr(1)));
                }
            }
            expected.emplace_back(network::proto::split_params(runtime::lstr_t(rest), false).strings(), body);
        }
    test_support::temp_dir_t dir("requests-wire");
    test_support::write_file(dir.file("lines"), stream);
    std::string command = "/usr/bin/python3 '" CENTRAL_STANDIN_DIR "/c2s_wire.py' parse --unnumbered";
    for (const auto& keyword : body_keywords)
        command += " --body " + keyword;
    int status = -1;
    const std::string out = test_support::run_shell(command + " '" + dir.file("lines") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream records(out);
    std::string record;
    std::size_t index = 0;
    while (std::getline(records, record)) {
        ASSERT_LT(index, expected.size());
        const auto parsed = nlohmann::json::parse(record);
        EXPECT_EQ(parsed["params"].get<std::vector<std::string>>(), expected[index].first) << record;
        std::string body_hex;
        for (unsigned char c : expected[index].second) {
            static const char digits[] = "0123456789abcdef";
            body_hex += digits[c >> 4];
            body_hex += digits[c & 15];
        }
        if (!expected[index].second.empty()) {
            EXPECT_EQ(parsed["body"].get<std::string>(), body_hex) << record;
        }
        ++index;
    }
    EXPECT_EQ(index, expected.size());
}

TEST(Requests, ScheduleNotAskedInPrivacyMode)
{
    client_fixture_t f;
    f.session->raise_connected();
    f.session->clear_lines();
    f.client->privacy_mode = true;
    auto command = commands::get_schedule();
    f.client->send(command);
    EXPECT_TRUE(f.session->lines().empty());
    EXPECT_TRUE(command->accepted);
}

// Saved configuration: the payload format by version and section, and the callback's answer.
TEST(Requests, SaveConfigFormatAndCompletion)
{
    const struct {
        unsigned section;
        version_t version;
        int format;
    } cases[] = {{10, {3, 49}, 1},  {11, {3, 49}, 0}, {105, {3, 0}, 1}, {106, {3, 0}, 0},
                 {106, {3, 50}, 2}, {9, {2, 6}, 1},   {112, {2, 6}, 1}, {113, {2, 6}, 0}};
    for (const auto& c : cases) {
        commands::save_config_base_t command(c.section, small_tree(), {}, "SAVECONFIG", "save_config");
        command.stamp_version(c.version.first, c.version.second);
        EXPECT_EQ(command.payload_format(), c.format) << c.section;
    }
    std::vector<bool> endings;
    {
        client_fixture_t f;
        f.session->raise_connected();
        f.client->send(commands::save_configdiff(3, small_tree(), [&](bool ok) { endings.push_back(ok); }));
        f.client->send(commands::save_config(3, small_tree(), [&](bool ok) { endings.push_back(ok); }));
        EXPECT_EQ(std::string(f.client->current_command(0)->awaited_reply()), "CONFIGACCEPTED");
        f.client->got_reply(0, false); // refused: the next one is written
        f.client->current_command(0)->accepted = true;
        f.client->got_reply(0, true);
    }
    EXPECT_EQ(endings, (std::vector<bool>{false, true}));
}

// The trace of a saved configuration and the dump of a download request show no secret values;
// the wire carries them unchanged.
TEST(Requests, SecretsStayOutOfTheLog)
{
    test_support::log_capture_t log("TextProto/Client/A2S:DEBUG3");
    network::proto::cfg::config_t tree;
    tree.masters = {"s"};
    tree.slaves["s"].attributes = {{"ProxyPassword", {"s3cret-one"}},
                                   {"ProxyServer", {"http://agent:s3cret-two@proxy:3128"}},
                                   {"ApiKey", {"s3cret-three"}},
                                   {"Server", {"central:2193"}}};
    const std::string line = written({3, 50}, commands::save_configdiff(40, std::move(tree), {}));
    const std::string request = "user=agent\npassword=s3cret-four\nurl=ftp://agent:s3cret-five@host/x";
    const std::string download =
        written({3, 62},
                std::make_shared<commands::update_download>(
                    "p", 1, 2, std::vector<char>(request.begin(), request.end()), nullptr, nullptr, 0, 0));
    for (const char* secret : {"s3cret-one", "s3cret-two", "s3cret-three"})
        EXPECT_NE(line.find(secret), std::string::npos) << secret;
    for (const char* secret : {"s3cret-four", "s3cret-five"})
        EXPECT_NE(download.find(secret), std::string::npos) << secret;
    ASSERT_TRUE(log.contains("SAVECONFIGDIFF 40 -> "));
    ASSERT_TRUE(log.contains("ARQ_UPDATE body is:"));
    for (const auto& logged : log.lines())
        EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_TRUE(log.contains("central:2193"));
    EXPECT_TRUE(log.contains("http://agent:***@proxy:3128"));
    EXPECT_TRUE(log.contains("user=agent"));
}

} // namespace
