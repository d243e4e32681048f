/*
 * Checks the endpoint text parsers, from splitting a bare host and port up to a full spec with
 * protocol, host, port and interface. Most cases are table rows run through outcome, which turns
 * the outputs or a thrown error into one string, so the wording of errors is checked together with
 * the results. One table feeds the same texts to split_tcp_spec and split_ip_spec to show where
 * the two differ.
 */
#include "network/ip/spec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/log/exceptions.hpp"

namespace {

// What a parser call did: "ok ..." with its outputs or the failure's class and text.
template <typename Call> std::string outcome(Call call)
{
    // The prefix records which handler caught the error, so a row pins the exception class as well
    // as its text. Exceptions of other types escape and fail the test.
    try {
        return "ok " + call();
    } catch (const exceptions_namespace::spec_parse_error::shell& e) {
        return std::string("spec: ") + e.what();
    } catch (const exceptions_namespace::network_exception::shell& e) {
        return std::string("network: ") + e.what();
    }
}

TEST(EndpointSpec, PrefixTableAndPrefixLength)
{
    ASSERT_EQ(network::spec_prefix_table.size(), 12u);
    // The length is stored beside the text, so the two can drift apart when an entry is edited.
    for (const auto& p : network::spec_prefix_table)
        EXPECT_EQ(std::string(p.text).size(), p.length) << p.text;
    EXPECT_EQ(network::ip_spec_prefix_length("unx:///tmp/s"), 0u);
    EXPECT_EQ(network::ip_spec_prefix_length("ssl://h:1"), 6u);
    EXPECT_EQ(network::ip_spec_prefix_length("udp/h:1"), 4u);
}

TEST(EndpointSpec, SplitHostPort)
{
    // The number after "ok" is the return value and tells the form of the host: 1 for square
    // brackets, 0 for round ones, 2 for none. Without brackets the split is at the first colon, so
    // "::1" becomes an empty host and the port ":1".
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "ok 2||"},
        {"h", "ok 2|h|"},
        {"h:", "ok 2|h|"},
        {"h:2193", "ok 2|h|2193"},
        {"::1", "ok 2||:1"},
        {"[::1]:2193", "ok 1|::1|2193"},
        {"[fe80::1%eth0]", "ok 1|fe80::1%eth0|"},
        {"(name):http", "ok 0|name|http"},
        {"[::1", "spec: invalid ip address \"[::1\" because of no finish bracket "},
        {"[::1]x", "spec: invalid IP address \"::1\" because of expecting ':' instead of 'x' just after ']'"},
        {"(h)-", "spec: invalid IP address \"h\" because of expecting ':' instead of '-' just after ']'"},
    };
    for (const auto& c : cases) {
        // The old contents must not show through: a missing part comes back empty, and a failed
        // split clears both strings.
        std::string host = "stale", port = "stale";
        const auto got = outcome([&] {
            const int r = network::split_host_port(c.text, host, port);
            return std::to_string(r) + "|" + host + "|" + port;
        });
        EXPECT_EQ(got, c.expected) << c.text;
        if (got.starts_with("spec")) {
            EXPECT_TRUE(host.empty() && port.empty()) << c.text;
        }
    }
}

TEST(EndpointSpec, SplitTcpAndIpSpec)
{
    // split_tcp_spec takes only a lower-case tcp prefix and keeps the brackets in the host, while
    // split_ip_spec strips them, accepts other protocols, and reports "TCP" as "tcp". Both return
    // 1 for the bracketed host.
    const struct {
        const char* text;
        const char* tcp;
        const char* ip;
    } cases[] = {
        {"tcp://[::1]:2193", "ok 1|[::1]|2193", "ok 1|::1|2193|tcp|"},
        {"tcp/h:1", "ok 2|h|1", "ok 2|h|1|tcp|"},
        {"TCP://h:1", "spec: address \"TCP://h:1\" contains unknown protocol \"TCP\"", "ok 2|h|1|tcp|"},
        {"ssl://h:1", "spec: address \"ssl://h:1\" contains unknown protocol \"ssl\"", "ok 2|h|1|ssl|"},
        {"udp/[::1]", "spec: address \"udp/[::1]\" contains unknown protocol \"udp\"", "ok 1|::1||udp|"},
        {"h:1", "ok 2|h|1", "ok 2|h|1|none|"},
        {"", "ok 2||", "ok 2|||none|"},
        {"unx:///tmp/s", "spec: address \"unx:///tmp/s\" contains unknown protocol \"unx\"",
         "spec: address \"unx:///tmp/s\" contains unknown protocol"},
    };
    for (const auto& c : cases) {
        // Both calls share these strings with no clearing between them, so the second has to
        // overwrite what the first left.
        std::string host, port;
        EXPECT_EQ(outcome([&] {
                      const int r = network::stream::split_tcp_spec(c.text, host, port);
                      return std::to_string(r) + "|" + host + "|" + port;
                  }),
                  c.tcp)
            << c.text;
        // The protocol is left untouched when the text has no prefix, so the value set beforehand
        // acts as the caller's default.
        std::string protocol = "none";
        std::string_view view = c.text;
        EXPECT_EQ(outcome([&] {
                      const int r = network::split_ip_spec(view, host, port, protocol);
                      return std::to_string(r) + "|" + host + "|" + port + "|" + protocol + "|";
                  }),
                  c.ip)
            << c.text;
    }
}

TEST(EndpointSpec, ParseSpec)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"udp://231.0.0.1:2193-eth0", "ok udp|231.0.0.1|2193|eth0"},
        {"udp://[ff18::1]:2193-eth0", "ok udp|[ff18::1]|2193|eth0"},
        {"udp/[ff18::1]", "ok udp|[ff18::1]||"},
        {"ssl://h:1-eth0", "ok ssl|h|1|eth0"},
        {"h:1", "ok tcp|h|1|"},
        {"tcp://h:1-eth0", "network: iface for tcp proto in spec \"tcp://h:1-eth0\""},
        {"h:1-eth0", "network: iface for tcp proto in spec \"h:1-eth0\""},
        {"ussl:///tmp/s", "ok ussl|/tmp/s||"},
        {"ussl//tmp/s", "ok ussl|/tmp/s||"},
        {"unx//tmp/zlvsrd", "ok unx|/tmp/zlvsrd||"},
        {"udx:///run/a:b-c", "ok udx|/run/a:b-c||"},
        {"tcp://[::1:2193", "network: missed closing bracket in spec \"tcp://[::1:2193\""},
        {"foo://x", "spec: address \"foo://x\" contains unknown protocol \"foo\""},
        {"/tmp/sock", "spec: address \"/tmp/sock\" contains unknown protocol \"/tmp\""},
        {"a/b://c", "spec: address \"a/b://c\" contains unknown protocol \"a/b\""},
    };
    for (const auto& c : cases) {
        // These views own no bytes; they are copied into the result string at once, while the
        // table text is still there.
        std::string_view protocol, host, port, iface;
        EXPECT_EQ(outcome([&] {
                      network::parse_spec(c.text, protocol, host, port, iface);
                      return std::string(protocol) + "|" + std::string(host) + "|" + std::string(port) + "|" +
                          std::string(iface);
                  }),
                  c.expected)
            << c.text;
    }
}

TEST(EndpointSpec, ProtocolCheck)
{
    // The second argument says whether a protocol is required: "h:1" passes with false and is
    // refused with true.
    EXPECT_NO_THROW(network::parse_spec_protocol("h:1", false));
    EXPECT_EQ(outcome([] {
                  network::parse_spec_protocol("h:1", true);
                  return std::string();
              }),
              "spec: unknown protocol in specification \"h:1\"");
    // Views name only their own bytes.
    const std::string whole = "x://yzzz";
    EXPECT_EQ(outcome([&] {
                  network::parse_spec_protocol(std::string_view(whole).substr(0, 5), false);
                  return std::string();
              }),
              "spec: address \"x://y\" contains unknown protocol \"x\"");
}

} // namespace
