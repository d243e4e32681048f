/*
 * Checks how a textual server specification, or a list of name and value pairs, becomes a
 * descriptor for an IP or a Unix-domain server. Each table row runs through outcome(), which calls
 * the parser and hands the variant to describe(), or turns a known exception into text with a
 * prefix for its type. Success and failure can therefore be compared as plain strings. The last
 * test covers copying and renaming of descriptors.
 */
#include "network/ip/server_descriptor.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <sstream>
#include <string>

#include "runtime/log/exceptions.hpp"

namespace {

template <typename Endpoint> std::string text_of(const Endpoint& e)
{
    std::ostringstream out;
    out << e;
    return out.str();
}

// "ip name endpoint [udp endpoint [group]]", "unix name path", or the failure.
std::string describe(const network::server_descriptor_variant& v)
{
    // Alternative 2 is the Unix-domain descriptor and 1 the IP one. With any other index std::get
    // throws, and since outcome() does not catch that exception, the test fails.
    if (v.index() == 2) {
        const auto& d = std::get<2>(v);
        EXPECT_FALSE(d.discovery);
        return "unix " + d.name + " " + d.endpoint.path();
    }
    const auto& d = std::get<1>(v);
    std::string out = "ip " + d.name + " " + text_of(d.endpoint);
    // The multicast group lives inside the discovery part, so without discovery there is no place
    // for it: "multicast(yes)" alone changes nothing in the text.
    if (d.discovery) {
        out += " udp " + text_of(d.discovery->endpoint);
        if (d.discovery->group)
            out += " group " + text_of(*d.discovery->group);
        EXPECT_FALSE(d.discovery->acl.enabled);
    }
    return out;
}

template <typename Call> std::string outcome(Call call)
{
    try {
        return describe(call());
    } catch (const exceptions_namespace::spec_parse_error::shell& e) {
        return std::string("spec: ") + e.what();
    } catch (const exceptions_namespace::network_exception::shell& e) {
        // The cause is optional; when present, its text follows after an arrow, so a row can check
        // both levels of the error.
        const auto& cause = e.held()->cause();
        return std::string("network: ") + e.what() + (cause ? std::string(" <- ") + cause->what() : "");
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
        return std::string("bug: ") + e.what();
    } catch (const exceptions_namespace::number_format_exception::shell& e) {
        return std::string("number: ") + e.what();
    } catch (const boost::system::system_error& e) {
        // Only the error number is reported, which keeps the expected text free of the system's
        // message wording.
        return "system: " + std::to_string(e.code().value());
    }
}

TEST(ServerDescriptor, ClauseTexts)
{
    // This makes 5 + 103 = 108 characters. A Unix socket address on Linux has 108 bytes for the
    // path, including the closing null, so the full string is refused and its first 107 characters
    // are accepted.
    const std::string long_path = "/tmp/" + std::string(103, 'p');
    // The first clause selects the family, and later ones are applied in order on top of defaults
    // such as port 2193. An empty value keeps what was there for name() and multicast-group(), but
    // is an error for port(). Ports follow C prefixes, so 0x10 is 16 and 010 is 8. Text after a
    // closing brace is ignored, while a trailing comma creates an empty clause, which is refused.
    // The rows with "%lo" and "%1" need a machine whose interface number 1 is called lo.
    const struct {
        std::string text;
        const char* expected;
    } cases[] = {
        {"ip(192.0.2.10), port(4000)", "ip zlvsr 192.0.2.10:4000"},
        {"ip(192.0.2.10), port(4000), discovery(yes)", "ip zlvsr 192.0.2.10:4000 udp 192.0.2.10:4000"},
        {"ip(192.0.2.10), port(4000), discovery(yes), multicast(yes)",
         "ip zlvsr 192.0.2.10:4000 udp 192.0.2.10:4000 group 231.0.0.1:4000"},
        {"ip(192.0.2.10), multicast(yes)", "ip zlvsr 192.0.2.10:2193"},
        {"ip([fe80::1%lo]), discovery(yes), multicast(yes)",
         "ip zlvsr [fe80::1%lo]:2193 udp [fe80::1%lo]:2193 group [ff18::e700:1]:2193"},
        {"ip([fe80::1%1])", "ip zlvsr [fe80::1%lo]:2193"},
        {"ip([2001:db8::5]), discovery(yes), multicast(yes), multicast-group([ff18::7])",
         "ip zlvsr [2001:db8::5]:2193 udp [2001:db8::5]:2193 group [ff18::7]:2193"},
        {"ip([2001:db8::5]), discovery(yes), multicast(yes), multicast-group()",
         "ip zlvsr [2001:db8::5]:2193 udp [2001:db8::5]:2193 group [ff18::e700:1]:2193"},
        {"ip(192.0.2.10), discovery(yes), multicast(yes), multicast-group(239.1.2.3)",
         "ip zlvsr 192.0.2.10:2193 udp 192.0.2.10:2193 group 239.1.2.3:2193"},
        {"ip(), discovery(Yes), multicast(YES)", "ip zlvsr 0.0.0.0:2193 udp 0.0.0.0:2193 group 231.0.0.1:2193"},
        {"ip([])", "ip zlvsr [::]:2193"},
        {" ip ( 192.0.2.10 ) , name( east ), name()", "ip east 192.0.2.10:2193"},
        {"ip(192.0.2.10)x, port(0x10)", "ip zlvsr 192.0.2.10:16"},
        {"ip(192.0.2.10), port(010)", "ip zlvsr 192.0.2.10:8"},
        {"ip(192.0.2.10), port(65535)", "ip zlvsr 192.0.2.10:65535"},
        // A later plain address replaces a bracketed one whole.
        {"ip([2001:db8::5]), ip(192.0.2.10)", "ip zlvsr 192.0.2.10:2193"},
        {"ip(192.0.2.10), ip([2001:db8::5])", "ip zlvsr [2001:db8::5]:2193"},
        {"unix()", "unix zlvsr /tmp/zlvsrd"},
        {"unix(/run/x.sock), name(east)", "unix east /run/x.sock"},
        {"unix(" + long_path.substr(0, 107) + ")", nullptr},
        {"unix(" + long_path + ")", "system: 36"},
        {"unix(/run/x.sock), port(1)", "spec: unknown property port in server spec"},
        {"ip(192.0.2.10), unix(/run/x.sock)", "spec: unknown property unix in server spec"},
        {"ip(192.0.2.10), port(65536)", "number: \"unsigned short\" number \"65536\" out of range"},
        {"ip(192.0.2.10), port()", "number: scanned number empty"},
        {"ip(192.0.2.10), discovery(true)",
         "spec: attribute \"discovery\" value \"true\" invalid, 'yes' or 'no' expected"},
        {"ip(192.0.2.10), multicast(1)", "spec: attribute \"multicast\" value \"1\" invalid, 'yes' or 'no' expected"},
        {"ip([2001:db8::5]), multicast-group(239.1.2.3)",
         "spec: discovery property specify ipv4 address, and ip property has ipv6 address"},
        {"", "spec: there is no opening or closing brace in clause ''"},
        {"ip(192.0.2.10),", "spec: there is no opening or closing brace in clause ''"},
        {"ip)192.0.2.10(", "spec: there is no opening or closing brace in clause 'ip)192.0.2.10('"},
        {"ip(a(b)", "spec: unable to parse a(b because of Invalid argument"},
        {"ip(2001:db8::5)", "spec: unable to parse 2001:db8::5 because of Invalid argument"},
        {"ip([192.0.2.10])", "spec: unable to parse 192.0.2.10 because of Invalid argument"},
        {"ip([fe80::1%no-such-if])",
         "network: scope id \"no-such-if\" is invalid because of it is not an interface name <- invalid "
         "character 'n' (0x6e) in \"unsigned int\" number \"no-such-if\" at position 1"},
        {"port(1), ip(192.0.2.10)", "spec: unknown protocol family name port"},
        {"dns(example)", "bug: server spec is not supported"},
        {"ip(192.0.2.10), colour(red)", "spec: unknown property colour in server spec"},
    };
    for (const auto& c : cases) {
        // The call is wrapped in a lambda so that the parser runs inside outcome(), where its
        // exceptions are caught.
        const auto got = outcome([&] { return network::parse_server_descriptor(c.text); });
        // A null expectation marks the one accepted path that is computed at run time and so
        // cannot be a literal in the table.
        if (c.expected == nullptr)
            EXPECT_EQ(got, "unix zlvsr " + long_path.substr(0, 107)) << c.text;
        else
            EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(ServerDescriptor, PairsPutTheLastIpFirst)
{
    using pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        pairs clauses;
        const char* expected;
    } cases[] = {
        {{{"port", "1"}, {"ip", "192.0.2.10"}}, "ip zlvsr 192.0.2.10:1"},
        {{{" name ", " east "}, {"port", "4000"}, {"ip", "[2001:db8::5]"}, {"discovery", "yes"}},
         "ip east [2001:db8::5]:4000 udp [2001:db8::5]:4000"},
        // The later "ip" leads; the earlier one, now second, is applied after it.
        {{{"ip", "192.0.2.10"}, {"ip", "192.0.2.11"}}, "ip zlvsr 192.0.2.10:2193"},
        {{{"unix", ""}, {"name", "x"}}, "unix x /tmp/zlvsrd"},
        {{}, "spec: empty server spec"},
        {{{"port", "1"}}, "spec: unknown protocol family name port"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return network::make_server_descriptor(c.clauses); }), c.expected);
}

TEST(ServerDescriptor, CopiesAndTheDummyName)
{
    auto v = network::parse_server_descriptor("ip(192.0.2.10), discovery(yes), multicast(yes), name(east)");
    // The copy is taken before the rename and must keep "east" along with its own discovery part.
    auto copy = v;
    std::get<1>(v).rename_dummy();
    EXPECT_EQ(std::get<1>(v).name, "dummy");
    EXPECT_EQ(describe(copy), "ip east 192.0.2.10:2193 udp 192.0.2.10:2193 group 231.0.0.1:2193");
    network::local_server_descriptor local;
    // This is a reference into the variant, so renaming through it changes the copy itself; the
    // full text of the copy had to be checked before.
    network::ip_server_descriptor& as_base = std::get<1>(copy);
    as_base.rename_dummy();
    local.rename_dummy();
    EXPECT_EQ(as_base.name, "dummy");
    EXPECT_EQ(local.name, "dummy");
    // A descriptor built directly has port 0: the default 2193 comes from parsing, not from the
    // constructor.
    EXPECT_EQ(text_of(network::ip_server_descriptor().endpoint), "0.0.0.0:0");
}

} // namespace
