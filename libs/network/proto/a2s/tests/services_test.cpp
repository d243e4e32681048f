// The session services against real software and the host: the certificate request's HMAC and
// PEM against openssl, the proxy login exchange opened by the server side, the clock samples, the
// host's own addresses against `ip`, the client's requests of them, and the server's SYSINFO order.
#include <test_support/a2s_fake_session.hpp>

#include <crypto/crypto_test_support.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_exchange.hpp>
#include <runtime/crypto/hmac.hpp>
#include <runtime/crypto/x509.hpp>
#include <test_support/child_process.hpp>
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace commands = network::proto::a2s::commands;
using a2s_test::client_fixture_t;
using crypto_test::reason_of;

namespace {

// Takes an rvalue so that the queue a command has just built can be passed straight in, as in
// text_of(early.build_cmd()).
std::string text_of(network::request_queue&& queue)
{
    std::string text;
    queue.copy_to(text);
    return text;
}

// A ready session of the version with the station's password.
struct ready_t : client_fixture_t {
    // The version and password must be in place before raise_connected, because the client writes
    // its opening lines as soon as the session is ready and they depend on the version. Clearing
    // the lines afterwards leaves only what the test itself causes.
    ready_t(std::uint32_t major, std::uint32_t minor, const std::string& password = "")
    {
        session->major = major;
        session->minor = minor;
        session->settings.password = password;
        session->raise_connected();
        session->clear_lines();
    }
    // Empty when nothing was sent since the session became ready, so a test can also check that a
    // request stayed silent.
    std::string last_line()
    {
        const auto lines = session->lines();
        return lines.empty() ? std::string() : lines.back();
    }
};

// The header line and the body of a line with a body slot.
std::pair<std::string, std::string> split_body(const std::string& line)
{
    // Cuts at the first CRLF, since the body may hold more of them, and drops the body's last two
    // characters as the closing CRLF. "KEY T3\r\nabc\r\n" gives "KEY T3" and "abc". The line must
    // contain a CRLF.
    const auto end = line.find("\r\n");
    std::string body = line.substr(end + 2);
    if (body.size() >= 2)
        body.resize(body.size() - 2);
    return {line.substr(0, end), body};
}

TEST(Services, SignCertificateAgainstOpenssl)
{
    runtime::security::gost_signature_t key;
    ASSERT_TRUE(key.generate());
    auto request = std::make_shared<runtime::security::gost_cert_req_t>();
    request->create(key, "/CN=station-7/OU=Agents");
    // The space, quotes and dollar sign would all be altered by a shell if the password stood in
    // the command line itself.
    const std::string password = "pa ss'\"$word";

    ready_t f(3, 62, password);
    f.client->send(commands::sign_certificate(request));
    const auto [head, pem] = split_body(f.last_line());
    EXPECT_EQ(pem, request->to_pem());
    std::istringstream words(head);
    std::string keyword, marker, digest;
    words >> keyword >> marker >> digest;
    EXPECT_EQ(keyword, "SIGNCERT");
    // The marker counts the body's bytes without the closing CRLF, so it must equal the size of
    // the PEM.
    EXPECT_EQ(marker, "T" + std::to_string(pem.size()));

    test_support::temp_dir_t dir("signcert");
    test_support::write_file(dir.file("req.pem"), pem);
    test_support::write_file(dir.file("password"), password);
    int status = -1;
    // The password is read from a file through a quoted substitution, whose result the shell
    // neither splits nor expands again, so openssl gets the same bytes as the session settings.
    const std::string dgst = test_support::run_shell(
        "openssl dgst -md5 -hmac \"$(cat '" + dir.file("password") + "')\" '" + dir.file("req.pem") + "'", &status);
    ASSERT_EQ(status, 0) << dgst;
    // openssl prints the digest last, after a space. An MD5 digest is 16 bytes, so 32 hexadecimal
    // digits are taken and the newline after them is left out.
    EXPECT_EQ(dgst.substr(dgst.rfind(' ') + 1, 32), digest);
    // Checks the request's own signature, which needs the gost engine for this key type. The
    // verdict goes to stderr, hence the redirection.
    const std::string verified = test_support::run_shell(
        "openssl req -engine gost -verify -noout -in '" + dir.file("req.pem") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verified;
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;

    // Before 3.62 the request is not sent and counts as delivered; unprepared it cannot be written.
    ready_t old(3, 61, password);
    auto dropped = commands::sign_certificate(request);
    old.client->send(dropped);
    EXPECT_TRUE(old.session->lines().empty());
    EXPECT_TRUE(dropped->accepted);
    // A fresh command is written directly here, without passing through the client's send, so its
    // hmac_ is still null.
    EXPECT_EQ(reason_of([&] { commands::sign_certificate(request)->build_cmd(); }),
              "assertion failed: hmac_ && \"HMAC context missed\"");
}

// The body is the exchange's first message; from 3.62 sealed with an HMAC keyed with the password,
// which the server side must use to open it.
TEST(Services, ProxyLoginExchange)
{
    // One key pair serves both ends: the session holds it as the server's key, and the test later
    // opens the envelope with it.
    auto server_key = std::make_shared<runtime::security::gost_signature_t>();
    ASSERT_TRUE(server_key->generate());
    const std::string password = "station password";
    // The last version without the HMAC and the first one with it.
    for (const std::uint32_t minor : {61u, 62u}) {
        SCOPED_TRACE(minor);
        ready_t f(3, minor, password);
        // Must be set before the send, because the exchange is made from this key while the
        // command is being sent; the last case of the test shows what happens without it.
        f.session->server_key = server_key;
        auto command = std::make_shared<commands::get_proxy_login_t>();
        f.client->send(command);
        ASSERT_TRUE(command->exchange());
        EXPECT_EQ(minor == 62, command->exchange()->mac() != nullptr);
        const auto& exchange = *command->exchange();
        // The envelope is binary and may contain zero bytes, so the string is built with an
        // explicit size.
        const std::string envelope(reinterpret_cast<const char*>(exchange.envelope().get()), exchange.envelope_size());
        EXPECT_EQ(f.last_line(), "GETPROXYLOGIN T" + std::to_string(envelope.size()) + "\r\n" + envelope + "\r\n");
        EXPECT_EQ(std::string(f.client->current_command(0)->awaited_reply()), "PROXYLOGIN");

        // Stays null for 3.61, where the server side opens the envelope without a check.
        std::shared_ptr<runtime::if_hmac_t> mac;
        if (minor == 62)
            mac = std::make_shared<runtime::hmac_md5_t>(password.data(), password.size());
        runtime::security::exchange::server opened(*server_key, envelope.data(), envelope.size(), mac);
        // Both ends must arrive at the same 32-byte stream key; this shows that the envelope was
        // really opened and not merely accepted.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.stream_key()->bytes), 32),
                  std::string(reinterpret_cast<const char*>(exchange.stream_key()->bytes), 32));
        if (minor == 62) {
            const std::string wrong = "another password";
            // Any exception will do: the test requires that a wrong password is refused, not a
            // particular text.
            EXPECT_NE(reason_of([&] {
                          runtime::security::exchange::server(
                              *server_key, envelope.data(), envelope.size(),
                              std::make_shared<runtime::hmac_md5_t>(wrong.data(), wrong.size()));
                      }),
                      "no exception");
        }
    }
    // Without a verified server key there is no exchange to send.
    ready_t f(3, 62, password);
    EXPECT_EQ(reason_of([&] { f.client->send(std::make_shared<commands::get_proxy_login_t>()); }),
              "assertion failed: exchange_ && \"key exchange client missed\"");
}

TEST(Services, TimeSamples)
{
    // Static, so that the lambda below can read it without a capture while the test moves the
    // time.
    static std::int64_t clock_now = 0;
    commands::time_sync sync;
    sync.clock = []() noexcept { return clock_now; };
    clock_now = 1'000'000;
    // The sent time is the clock less the trip. Trips of 10, 11 and -3 add up to 18, half of which
    // is 9; halving each toward zero, 5 + 5 - 1, gives the same. Over three samples the mean is 3.
    // The negative trip stands for a clock that was set back in between.
    for (const std::int64_t rtt : {10, 11, -3}) {
        EXPECT_FALSE(sync.has_enough_samples());
        sync.add_sample(clock_now - rtt);
    }
    EXPECT_EQ(sync.sum(), 9);
    EXPECT_EQ(sync.samples(), 3);
    EXPECT_EQ(sync.mean_half_rtt(), 3);
    EXPECT_TRUE(sync.has_enough_samples());
    // The check holds at exactly three samples: a fourth, even with a trip of zero, makes it false
    // again.
    sync.add_sample(clock_now);
    EXPECT_FALSE(sync.has_enough_samples());
    // A clock before its start reads as 0, also for the samples.
    commands::time_sync early;
    early.clock = []() noexcept -> std::int64_t { return -5; };
    // With the clock read as 0 the trip is 0 - (-9) = 9 and its half 4; a reading of -5 would give
    // a trip of 4 and a half of 2.
    early.add_sample(-9);
    EXPECT_EQ(early.sum(), 4);
    EXPECT_EQ(text_of(early.build_cmd()), "GETTIME 0\r\n");
    // Sent times echoed from the far ends of the range saturate the sum.
    commands::time_sync far;
    far.clock = []() noexcept -> std::int64_t { return std::numeric_limits<std::int64_t>::max(); };
    // The trip from the lowest to the highest value is 2^64 - 1, too large for a signed 64-bit
    // number, but its half rounded down is 2^63 - 1, the maximum itself. The second sample must
    // then leave the sum there and not wrap it.
    far.add_sample(std::numeric_limits<std::int64_t>::min());
    far.add_sample(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(far.sum(), std::numeric_limits<std::int64_t>::max());
}

// The addresses of this host's interfaces that are up, without the loopback, as `ip` lists them.
TEST(Services, NetAddressListsThisHost)
{
    int status = -1;
    // The loopback flag appears in the link listing but not in the one-line address listing, so
    // the loopback names are collected first and used to filter the addresses.
    const std::string links = test_support::run_shell("ip -o link show 2>/dev/null", &status);
    const std::string addresses = test_support::run_shell("ip -o addr show up 2>/dev/null", &status);
    TEST_SUPPORT_NEEDS_TOOL(status == 0, "ip is not available");
    std::set<std::string> loopbacks;
    std::istringstream link_lines(links);
    for (std::string line; std::getline(link_lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        // The link listing writes the name with a colon and sometimes a peer, so "eth0@if5:"
        // becomes "eth0", the form the address lines are compared in.
        name = name.substr(0, name.find_first_of("@:"));
        if (line.find("LOOPBACK") != std::string::npos)
            loopbacks.insert(name);
    }
    // A multiset ignores the order of the two listings but still notices an entry that is missing
    // or repeated.
    std::multiset<std::string> expected;
    std::istringstream address_lines(addresses);
    for (std::string line; std::getline(address_lines, line);) {
        std::istringstream fields(line);
        std::string index, name, family, address;
        fields >> index >> name >> family >> address;
        name = name.substr(0, name.find('@'));
        // Keeps IPv4 and IPv6 lines and cuts the prefix length after the slash, which the
        // comparison leaves out.
        if (!loopbacks.count(name) && (family == "inet" || family == "inet6"))
            expected.insert(name + " " + address.substr(0, address.find('/')));
    }

    ready_t f(3, 1);
    f.session->interfaces = nullptr; // the real listing
    f.client->refresh_net_address();
    const std::string line = f.last_line();
    ASSERT_EQ(line.rfind("NETADDRESS", 0), 0u) << line;
    // Skips the 10 characters of the keyword and leaves out the closing CRLF: 10 + 2 = 12
    // characters less than the line.
    const auto params =
        network::proto::split_params(runtime::lstr_t(line.substr(10, line.size() - 12)), false).strings();
    // From 3.1 each address takes six texts, the interface name first and the address second;
    // these two are compared.
    ASSERT_EQ(params.size() % 6, 0u) << line;
    std::multiset<std::string> listed;
    for (std::size_t i = 0; i < params.size(); i += 6) {
        std::string address = params[i + 1];
        // Some addresses come in square brackets, which `ip` does not print, so the first and last
        // characters are removed.
        if (!address.empty() && address.front() == '[')
            address = address.substr(1, address.size() - 2);
        listed.insert(params[i] + " " + address);
    }
    EXPECT_EQ(listed, expected) << line;
    EXPECT_EQ(f.session->interface_drops, 1);
}

TEST(Services, ClientRequests)
{
    // Time requests begin with 2.7. At 2.6 no GETTIME may appear, and the awaited reply is looked
    // up just for the version that sent one.
    for (const std::uint32_t minor : {6u, 7u}) {
        ready_t f(2, minor);
        f.client->request_time_sync();
        const std::string line = f.last_line();
        EXPECT_EQ(minor == 7, line.rfind("GETTIME ", 0) == 0) << line;
        if (minor == 7) {
            EXPECT_EQ(std::string(f.client->current_command(0)->awaited_reply()), "TIME");
        }
    }
    ready_t f(3, 62);
    network::discovery::explorer::settings settings;
    settings.timeout = 30'000'000;
    settings.retries = 4;
    settings.name = "central";
    settings.ttl = 16;
    f.client->set_search_settings(settings);
    ASSERT_EQ(f.session->discovery_options.size(), 1u);
    EXPECT_EQ(f.session->discovery_options[0].retries, 4u);
    EXPECT_EQ(f.session->discovery_options[0].name, "central");
}

// SYSINFO START and STOP reach their hooks; anything else, or a wrong count, is a violation; in
// privacy mode the order is only logged.
TEST(Services, SysinfoOrders)
{
    // An empty text means that no hook ran or that no violation was raised. The keyword's
    // parameter is case-sensitive, as "start" shows, and the bare SYSINFO in privacy mode shows
    // that the order is dropped before its parameters are counted.
    const struct {
        const char* line;
        bool privacy;
        const char* called;
        const char* violation;
    } cases[] = {
        {"SYSINFO START\r\n", false, "start", ""},
        {"SYSINFO STOP\r\n", false, "stop", ""},
        {"SYSINFO start\r\n", false, "", "unexpected SYSINFO command \"start\""},
        {"SYSINFO\r\n", false, "", "command SYSINFO wants 1 parameter at least instead of 0 received"},
        {"SYSINFO START STOP\r\n", false, "", "command SYSINFO wants no more than 1 parameter instead of 2 received"},
        {"SYSINFO\r\n", true, "", ""},
        {"SYSINFO START\r\n", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Made anew for each row, so that a warning from one row cannot satisfy the next.
        test_support::log_capture_t log("TextProto/Client/A2S:WARNING");
        ready_t f(3, 62);
        // Set after the session is ready, so the client has to consult it when the order arrives.
        f.client->privacy_mode = c.privacy;
        std::string called;
        // Appends instead of assigning, so a hook that ran twice would show as "startstart".
        f.hooks->on_sysinfo_start = [&] { called += "start"; };
        f.hooks->on_sysinfo_stop = [&] { called += "stop"; };
        EXPECT_EQ(f.session->receive(c.line), c.violation);
        EXPECT_EQ(called, c.called);
        // Compared with the flag itself, so the warning must appear in privacy mode and must be
        // absent otherwise.
        EXPECT_EQ(log.contains("tcp://192.0.2.1:2193: Ignore unexpected SYSINFO due to privacy reasons"), c.privacy);
    }
    // Without hooks the order is accepted and dropped.
    ready_t f(3, 62);
    EXPECT_EQ(f.session->receive("SYSINFO START\r\n"), "");
}

} // namespace
