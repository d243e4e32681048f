/*
 * Checks how a network incident becomes a single threat tree with an owner, an origin text and
 * action flags, and how socket texts are parsed and printed. The helpers build small incidents: a
 * bare one, or one with an HTTP or mail payload that an optional callback then adjusts, so a test
 * sets just the fields it is about. The resulting tree is read back through detections(), which
 * shows the object paths it yields. Sockets appear in two roles: leniently, as part of an origin
 * text, and strictly, as configuration words.
 */
#include "test_trees.hpp"

#include <schema_rules/incident.hpp>
#include <schema_rules/scan_report.hpp>
#include <schema_rules/sockets.hpp>

#include <framework/lex/network.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace schema_rules;
using rules_test::add_item;
using rules_test::report;
using rules_test::with_virus;

namespace {

// No payload is set here, so the bare result is itself a case without threats; callers add one
// through a mutable_ accessor, which also marks it as present.
zl::NetIncident incident(zl::Application origin = zl::APP_TELLMARN)
{
    zl::NetIncident i;
    i.set_origin(origin);
    i.set_origin_pid(42);
    return i;
}

// Carries two viruses, one in the root report and one in a nested item, with a non-UTF-8 byte in
// both object names. The callback runs last, so it can override anything set before it.
zl::NetIncident http_block(const std::function<void(zl::NetIncident&)>& fill = {})
{
    zl::NetIncident i = incident();
    zl::HttpBlock* b = i.mutable_http_block();
    b->set_url("http://bad.example/x");
    b->set_direction(zl::HttpBlock_Direction_RESPONSE);
    b->set_bytes_passed_over(0);
    zl::ScanReport* r = b->mutable_report();
    r->set_object("ignored-root\xFF");
    with_virus(*r, zl::VR_KNOWN_VIRUS, "Root.Virus");
    with_virus(add_item(*r, "payload\xFE.js"), zl::VR_ADWARE, "Nested.Adware");
    // An empty std::function throws when called, and the default argument is empty.
    if (fill)
        fill(i);
    return i;
}

// The viruses part is created even when reports is 0, which gives a mail incident of the virus
// kind with nothing in it. Report k is named "partk" and holds the virus "Vk".
zl::NetIncident mail(int reports, const std::function<void(zl::NetIncident&)>& fill = {})
{
    zl::NetIncident i = incident();
    zl::MailIncident* m = i.mutable_mail_incident();
    zl::MailIncident_Viruses* v = m->mutable_viruses();
    for (int k = 0; k < reports; ++k)
        with_virus(*v->add_scan_report() = report("part" + std::to_string(k)), zl::VR_KNOWN_VIRUS,
                   "V" + std::to_string(k));
    if (fill)
        fill(i);
    return i;
}

// Nothing is checked here, so tests can also build sockets with an empty address or a host name.
zl::IPSocket socket_of(const std::string& address, unsigned port)
{
    zl::IPSocket s;
    s.set_address(address);
    s.set_port(port);
    return s;
}

} // namespace

// The kind of an incident does not decide whether it carries threats: an HTTP block by category
// and a virus mail with no reports count as having none. The three functions have to agree on each
// case, with nullopt rather than an empty tree from incident_threats().
TEST(Incident, KindsWithoutThreats)
{
    std::vector<zl::NetIncident> none;
    none.push_back(incident());
    {
        zl::NetIncident i = incident();
        i.mutable_connection_block();
        none.push_back(i);
    }
    {
        zl::NetIncident i = incident();
        zl::EncoderInfo* e = i.mutable_encoder();
        e->set_pid(1);
        none.push_back(i);
    }
    {
        zl::NetIncident i = incident();
        i.mutable_http_block()->set_url("u");
        i.mutable_http_block()->set_category(zl::UC_GAMBLING);
        none.push_back(i);
    }
    none.push_back(mail(0));
    {
        zl::NetIncident i = incident();
        i.mutable_mail_incident()->mutable_spam();
        none.push_back(i);
    }
    {
        zl::NetIncident i = incident();
        i.mutable_mail_incident()->mutable_other();
        none.push_back(i);
    }
    {
        zl::NetIncident i = incident();
        i.mutable_mail_incident()->mutable_url_categories()->add_url_category(zl::UC_CHATS);
        none.push_back(i);
    }
    for (const zl::NetIncident& i : none) {
        EXPECT_FALSE(carries_threats(i)) << i.ShortDebugString();
        EXPECT_TRUE(incident_reports(i).empty());
        EXPECT_FALSE(incident_threats(i).has_value());
    }
}

TEST(Incident, HttpBlockTreeAndPaths)
{
    const zl::NetIncident i = http_block();
    ASSERT_TRUE(carries_threats(i));
    EXPECT_EQ(incident_reports(i).size(), 1u);
    const auto threats = incident_threats(i);
    ASSERT_TRUE(threats);
    EXPECT_EQ(threats->action_flags, 0x1000000u);
    EXPECT_EQ(threats->owner, "");
    EXPECT_EQ(threats->origin, "");
    // With as_is the walk does not escape anything, so the \xFE seen as text in the second path
    // must already have been escaped in the tree that incident_threats() built.
    const std::vector<detection_t> found = detections(threats->tree, object_text_t::as_is);
    ASSERT_EQ(found.size(), 2u);
    // The URL takes the place of the report's own root name, so "ignored-root" appears in neither
    // path.
    EXPECT_EQ(found[0].object_path, "http://bad.example/x");
    EXPECT_EQ(found[1].object_path, "http://bad.example/x//payload\\xFE.js");
    // The incident's own report is left as it came.
    EXPECT_EQ(i.http_block().report().item(0).object(), "payload\xFE.js");
}

// The origin is the source socket and the user joined by a colon, with a missing part leaving no
// colon behind.
TEST(Incident, HttpBlockOriginTexts)
{
    struct case_t {
        const char* name;
        std::function<void(zl::Connection&)> fill;
        const char* origin;
    };
    const std::vector<case_t> cases = {
        {"no connection", nullptr, ""},
        {"socket and user",
         [](zl::Connection& c) {
             *c.mutable_src_endpoint() = socket_of("10.0.0.1", 3128);
             c.set_user("bob");
         },
         "10.0.0.1:3128:bob"},
        {"socket alone", [](zl::Connection& c) { *c.mutable_src_endpoint() = socket_of("::1", 80); }, "[::1]:80"},
        {"user alone", [](zl::Connection& c) { c.set_user("bob"); }, "bob"},
        {"empty address and user",
         [](zl::Connection& c) {
             *c.mutable_src_endpoint() = socket_of("", 0);
             c.set_user("bob");
         },
         ":bob"},
        {"connection without both", [](zl::Connection& c) { c.set_sni_host("x"); }, ""},
    };
    // The inner callback is run before http_block() returns, so capturing c by reference is fine.
    for (const case_t& c : cases) {
        const zl::NetIncident i = http_block([&](zl::NetIncident& n) {
            // For the empty callback mutable_connection() must not be called, since the call alone
            // would make the connection present and the "no connection" case would no longer test
            // its absence.
            if (c.fill)
                c.fill(*n.mutable_connection());
        });
        EXPECT_EQ(incident_threats(i)->origin, c.origin) << c.name;
    }
}

TEST(Incident, MailTreeOwnerAndOrigin)
{
    struct case_t {
        const char* name;
        zl::Application origin;
        // Takes the whole incident as well, because the origin label is a field of the incident
        // and not of its mail part.
        std::function<void(zl::MailIncident&, zl::NetIncident&)> fill;
        const char* owner;
        const char* origin_text;
    };
    const std::vector<case_t> cases = {
        {"three recipients: the first", zl::APP_TELLMARN,
         [](zl::MailIncident& m, zl::NetIncident&) {
             m.add_rcpt_to("a@x");
             m.add_rcpt_to("b@x");
             m.add_rcpt_to("c@x");
         },
         "a@x", ""},
        {"socket, no sender", zl::APP_TELLMARN,
         [](zl::MailIncident& m, zl::NetIncident&) { *m.mutable_socket() = socket_of("192.0.2.7", 25); }, "",
         "192.0.2.7:25"},
        {"socket, empty sender", zl::APP_TELLMARN,
         [](zl::MailIncident& m, zl::NetIncident&) {
             *m.mutable_socket() = socket_of("192.0.2.7", 25);
             m.set_mail_from("");
         },
         "", "192.0.2.7:25"},
        {"socket and sender", zl::APP_TELLMARN,
         [](zl::MailIncident& m, zl::NetIncident&) {
             *m.mutable_socket() = socket_of("2001:db8::1", 587);
             m.set_mail_from("s@x");
         },
         "", "[2001:db8::1]:587:s@x"},
        {"sender, no socket", zl::APP_TELLMARN, [](zl::MailIncident& m, zl::NetIncident&) { m.set_mail_from("s@x"); },
         "", "s@x"},
        {"Lotus with label", zl::APP_LOTUS,
         [](zl::MailIncident& m, zl::NetIncident& n) {
             n.set_origin_label("db/mail.nsf");
             m.add_rcpt_to("ignored@x");
             m.set_mail_from("ignored@x");
             *m.mutable_socket() = socket_of("not-an-address", 1);
         },
         "db/mail.nsf", "db/mail.nsf"},
        {"Lotus without label", zl::APP_LOTUS, [](zl::MailIncident& m, zl::NetIncident&) { m.add_rcpt_to("x@x"); }, "",
         ""},
    };
    for (const case_t& c : cases) {
        zl::NetIncident i = mail(1, [&](zl::NetIncident& n) {
            // Replaces the default origin from incident() before the case's own changes are made.
            n.set_origin(c.origin);
            c.fill(*n.mutable_mail_incident(), n);
        });
        const auto threats = incident_threats(i);
        ASSERT_TRUE(threats) << c.name;
        EXPECT_EQ(threats->owner, c.owner) << c.name;
        EXPECT_EQ(threats->origin, c.origin_text) << c.name;
    }
}

TEST(Incident, MailWithoutMessageIdAndActionFlags)
{
    // Two reports need a common root, so the tree gets a synthetic one named after the message,
    // and each report becomes an item below it. The root holds no virus of its own, hence two
    // detections and not three.
    zl::NetIncident i = mail(2);
    auto threats = incident_threats(i);
    ASSERT_TRUE(threats);
    EXPECT_EQ(threats->tree.object(), "<unidentified email message>");
    ASSERT_EQ(threats->tree.item_size(), 2);
    const std::vector<detection_t> found = detections(threats->tree, object_text_t::as_is);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].object_path, "<unidentified email message>//part0");
    EXPECT_EQ(found[1].object_path, "<unidentified email message>//part1");
    EXPECT_EQ(threats->action_flags, 0x80000u); // action unset reads as REPACKED

    // Once an id is present it replaces the placeholder as the root name, angle brackets included.
    i.mutable_mail_incident()->set_message_id("<id@host>");
    EXPECT_EQ(incident_threats(i)->tree.object(), "<id@host>");

    // Each value keeps the 0x80000 bit of plain mail and adds at most one more: 0x80000 | 0x200
    // gives 0x80200 for rejected, discarded and deleted alike, so these three cannot be told apart
    // by the flags.
    const std::vector<std::pair<zl::MailIncident_Action, std::uint32_t>> flags = {
        {zl::MailIncident_Action_REPACKED, 0x80000},    {zl::MailIncident_Action_REJECTED, 0x80200},
        {zl::MailIncident_Action_DISCARDED, 0x80200},   {zl::MailIncident_Action_CURED, 0x80008},
        {zl::MailIncident_Action_QUARANTINED, 0x80400}, {zl::MailIncident_Action_DELETED, 0x80200},
    };
    for (const auto& [action, expected] : flags) {
        i.mutable_mail_incident()->set_action(action);
        EXPECT_EQ(incident_threats(i)->action_flags, expected) << action;
    }
}

TEST(Incident, BadSocketAddressIsWrittenAsItIs)
{
    // One malformed sibling record gives a readable origin instead of ending the agent.
    const zl::NetIncident i = mail(1, [](zl::NetIncident& n) {
        *n.mutable_mail_incident()->mutable_socket() = socket_of("mail.example", 25);
        n.mutable_mail_incident()->set_mail_from("s@x");
    });
    // Declared outside the macro because EXPECT_NO_THROW puts its statement in a block of its own,
    // and the value is needed afterwards.
    std::optional<incident_threats_t> threats;
    EXPECT_NO_THROW(threats = incident_threats(i));
    ASSERT_TRUE(threats);
    EXPECT_EQ(threats->origin, "mail.example:25:s@x");

    // The HTTP path builds its origin from other fields than the mail path, so the lenient
    // printing is checked for it separately.
    const zl::NetIncident h = http_block([](zl::NetIncident& n) {
        *n.mutable_connection()->mutable_src_endpoint() = socket_of("bogus", 8080);
        n.mutable_connection()->set_user("u");
    });
    EXPECT_EQ(incident_threats(h)->origin, "bogus:8080:u");

    // The strict form still refuses it.
    EXPECT_ANY_THROW(socket_text(socket_of("bogus", 1)));
}

// parse_ip_socket() normalises the address, so "0:0::1" is stored as "::1" and printed in
// brackets. Empty text is accepted as an unset socket with port 0 and prints back as empty.
TEST(Sockets, ConfigurationTextForms)
{
    EXPECT_EQ(parse_ip_socket("1.2.3.4:80").address(), "1.2.3.4");
    EXPECT_EQ(socket_text(parse_ip_socket("1.2.3.4:80")), "1.2.3.4:80");
    EXPECT_EQ(parse_ip_socket("[0:0::1]:8080").address(), "::1");
    EXPECT_EQ(socket_text(parse_ip_socket("[0:0::1]:8080")), "[::1]:8080");
    EXPECT_EQ(socket_text(parse_ip_socket("")), "");
    EXPECT_EQ(parse_ip_socket("").port(), 0u);

    // Unlike parse_ip_socket(), the lex cast keeps the address as it was spelled, so the printed
    // item equals the configured one.
    zl::AnySocket any;
    sx_lex_cast(&any, {"[0:0::1]:8080"});
    EXPECT_EQ(any.ip().address(), "0:0::1");
    EXPECT_EQ(sx_lex_print(any), sx_lex_items_t{"[0:0::1]:8080"});

    // Refused in turn: port 0, an IPv6 address without brackets, a host name, and a port one above
    // the 16-bit maximum of 65535.
    for (const char* word : {"[::1]:0", "::1:80", "localhost:80", "1.2.3.4:65536"})
        EXPECT_ANY_THROW(parse_ip_socket(word)) << word;
    // Port 0 is valid for this type, while the same word is refused above.
    zl::IPSocketAnyPort any_port;
    sx_lex_cast(&any_port, {"[::1]:0"});
    EXPECT_EQ(any_port.port(), 0u);
}
