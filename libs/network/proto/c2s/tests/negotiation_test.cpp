// What the server's PROTOCOL and SIGNATURE decide, as tables: the channel options against the
// server's offers (with their log lines), the negotiated version, flavour and machine-name kind,
// the agent's own version range, and the signature check with real GOST keys.
#include <crypto/crypto_test_support.hpp>
#include <test_support/runtime_log.hpp>

#include <network/proto/c2s/channel_option.hpp>
#include <network/proto/c2s/client_log.hpp>
#include <network/proto/c2s/protocol_version.hpp>
#include <network/proto/c2s/server_signature.hpp>

#include <gtest/gtest.h>

using crypto_test::reason_of;
using namespace network::proto::c2s;

TEST(ChannelOption, TextFormsAndNames)
{
    // The whole text has to match, in upper or lower case. The trailing space in "yes " makes it
    // an error, and so does an empty text.
    const std::pair<const char*, channel_option_t> texts[] = {
        {"yes", co_mandatory}, {"YES", co_mandatory}, {"Possible", co_possible}, {"no", co_no},
        {"", co_error},        {"maybe", co_error},   {"yes ", co_error}};
    for (const auto& [text, value] : texts)
        EXPECT_EQ(channel_option_from_text(runtime::lstr_t(text)), value) << text;
    // The value 3 has a name although it is not a usable setting; values outside 0 to 3 give
    // "Unknown" on both sides of the range.
    const std::pair<std::int32_t, const char*> names[] = {{0, "No"},    {1, "Yes"},     {2, "Possible"},
                                                          {3, "Error"}, {4, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [value, name] : names)
        EXPECT_STREQ(channel_option_name(value), name) << value;
}

TEST(ChannelNegotiation, DecisionTableWithItsLogLines)
{
    struct row {
        std::int32_t local;
        bool offered;
        bool ok, use;
        const char* line; // "%1" stands for the option's adjective
    };
    // A local "no" wins over any offer and still succeeds. The one combination that fails is a
    // mandatory channel the server does not offer; a possible channel simply follows the offer.
    const row rows[] = {
        {co_no, true, true, false, "conn: will not use %1 channel (local settings)"},
        {co_no, false, true, false, "conn: will not use %1 channel (local settings)"},
        {co_mandatory, true, true, true, "conn: will use %1 channel (mandatory)"},
        {co_mandatory, false, false, false, "conn: remote must use %1 channel"},
        {co_possible, true, true, true, "conn: will use %1 channel (possible)"},
        {co_possible, false, true, false, "conn: will not use %1 channel (remote settings)"},
    };
    // Both channels obey the same table and differ in the adjective of the log line and in the
    // name of the setting in the exception.
    for (const bool compression : {true, false}) {
        const std::string adjective = compression ? "compressed" : "crypted";
        auto decide = compression ? &negotiate_compression : &negotiate_encryption;
        for (const row& r : rows) {
            // A new capture for each row, so the comparison below also shows that a decision logs
            // exactly one line.
            test_support::log_capture_t capture("TextProtocol:TRACE3");
            // Starts as the opposite of the expected value, so a decision that forgets to set it
            // fails.
            bool use = !r.use;
            EXPECT_EQ(decide(r.offered, r.local, use, "conn"), r.ok) << r.line;
            // After a refusal the value of use is not part of the contract checked here.
            if (r.ok) {
                EXPECT_EQ(use, r.use) << r.line;
            }
            std::string line = r.line;
            line.replace(line.find("%1"), 2, adjective);
            EXPECT_EQ(capture.lines(), std::vector<std::string>{line});
        }
        bool use = false;
        // The two values next to the valid range 0 to 2 raise an exception instead of being taken
        // for a refusal, even though the server offers the channel.
        EXPECT_EQ(reason_of([&] { decide(true, 3, use, "conn"); }),
                  compression ? "invalid my_compress_trafic #3" : "invalid my_crypt_trafic #3");
        EXPECT_EQ(reason_of([&] { decide(true, -1, use, "conn"); }),
                  compression ? "invalid my_compress_trafic #-1" : "invalid my_crypt_trafic #-1");
    }
}

TEST(ProtocolVersion, DecisionTable)
{
    struct row {
        protocol_version_t own, server;
        const char* words;
        protocol_version_t negotiated;
        std::int32_t flavour;
        std::uint32_t kind;
        const char* relation;
        bool ancient, warning;
    };
    // The negotiated version is the lower of the two, with major compared before minor: 3.63
    // against 3.70 gives 3.63, against 2.35 gives 2.35. A server at 2.16 is too ancient and one at
    // 2.18 is not. Without a known FL word the flavour falls back to a default, with a warning in
    // the rows where the server is at 3.0 or above; "fl:vennix" in lower case is not recognised,
    // so 3.63 with it warns. With both CNAME:DNS and CNAME:NBT the NetBIOS kind wins.
    const row rows[] = {
        {{3, 63}, {3, 70}, "AGENT,FL:OVSUITE", {3, 63}, fl_ovsuite, mn_netbios, "newest", false, false},
        {{3, 63}, {3, 1}, "AGENT,FL:MARLOCK,CNAME:FQDN", {3, 1}, fl_marlock, mn_fqdn, "older", false, false},
        {{3, 63}, {3, 63}, "FL:VENNIX,FL:OVSUITE,CNAME:DNS", {3, 63}, fl_vennix, mn_host, "the same", false, false},
        {{3, 63}, {2, 16}, "AGENT", {2, 16}, fl_ovsuite, mn_netbios, "older", true, false},
        {{3, 63}, {2, 18}, "AGENT,CNAME:DNS,CNAME:NBT", {2, 18}, fl_ovsuite, mn_netbios, "older", false, false},
        {{3, 63}, {2, 35}, "AGENT", {2, 35}, fl_vennix, mn_netbios, "older", false, false},
        {{3, 63}, {1, 99}, "", {1, 99}, fl_ovsuite, mn_netbios, "older", true, false},
        {{3, 63}, {4, 1}, "AGENT", {3, 63}, fl_ovsuite, mn_netbios, "newest", false, true},
        {{3, 0}, {3, 63}, "AGENT,fl:vennix", {3, 0}, fl_ovsuite, mn_netbios, "newest", false, true},
        {{2, 20}, {3, 0}, "AGENT,FL:OVSUITE", {2, 20}, fl_ovsuite, mn_netbios, "newest", false, false},
    };
    for (const row& r : rows) {
        server_capabilities_t words;
        words.assign(runtime::lstr_t(r.words));
        const version_decision_t d = decide_version(r.own, r.server, words);
        // Names the row in a failure by the server's version and words, since the own version is
        // 3.63 in most rows.
        const std::string name = std::to_string(r.server.major) + "." + std::to_string(r.server.minor) + " " + r.words;
        EXPECT_EQ(d.negotiated, r.negotiated) << name;
        EXPECT_EQ(d.flavour, r.flavour) << name;
        EXPECT_EQ(d.machine_name_kind, r.kind) << name;
        EXPECT_STREQ(d.relation, r.relation) << name;
        EXPECT_EQ(d.too_ancient, r.ancient) << name;
        EXPECT_EQ(d.flavour_warning, r.warning) << name;
    }
    EXPECT_STREQ(flavour_name(fl_vennix), "Vennix");
    EXPECT_STREQ(flavour_name(3), "Unknown");
}

TEST(ProtocolVersion, OwnVersionRange)
{
    // The accepted range is 2.18 to 3.63, both ends included. Versions are compared as a whole, so
    // 2.99 passes although its minor is above 63.
    const std::pair<protocol_version_t, const char*> rows[] = {
        {{2, 18}, "no exception"},
        {{2, 99}, "no exception"},
        {{3, 0}, "no exception"},
        {{3, 63}, "no exception"},
        {{2, 17}, "requested the older version of the protocol supported (2.17)"},
        {{1, 40}, "requested the older version of the protocol supported (1.40)"},
        {{0, 0}, "requested the older version of the protocol supported (0.0)"},
        {{3, 64}, "requested the newer version of the protocol supported (3.64)"},
        {{4, 0}, "requested the newer version of the protocol supported (4.0)"},
    };
    // The rows without an error expect the text "no exception", which reason_of gives when the
    // call returns normally.
    for (const auto& [own, text] : rows)
        EXPECT_EQ(reason_of([&] { check_own_version(own); }), text);
}

TEST(ServerSignature, FirstKeyThatVerifiesAndTamperedParts)
{
    auto signer = std::make_shared<runtime::security::gost_signature_t>();
    auto other = std::make_shared<runtime::security::gost_signature_t>();
    signer->generate();
    other->generate();
    // The message and the two halves of the signature share one type, which lets the loop below
    // damage each of them in the same way.
    challenge_t message, r, s;
    make_challenge(message);
    signer->sign(message.data(), r.data(), s.data());

    EXPECT_TRUE(signature_valid(*signer, message, r, s));
    EXPECT_FALSE(signature_valid(*other, message, r, s));
    // The wrong key comes first, so the search has to go on past a key that does not verify. The
    // result is the very pointer from the list; with no match, or an empty list, it is null.
    EXPECT_EQ(find_server_key({other, signer}, message, r, s), signer);
    EXPECT_EQ(find_server_key({other}, message, r, s), nullptr);
    EXPECT_EQ(find_server_key({}, message, r, s), nullptr);

    // Flips the top bit of one word, checks that no key fits, and flips it back. Restoring it
    // keeps the damage to one part at a time, so each of the three is shown to matter on its own.
    for (challenge_t* part : {&message, &r, &s}) {
        (*part)[7] ^= 0x80000000u;
        EXPECT_EQ(find_server_key({other, signer}, message, r, s), nullptr);
        (*part)[7] ^= 0x80000000u;
    }
    // The signature is still genuine here but belongs to the earlier challenge. This is what makes
    // a recorded signature useless on a new connection.
    challenge_t fresh;
    make_challenge(fresh);
    EXPECT_EQ(find_server_key({signer}, fresh, r, s), nullptr) << "a signature of another challenge";

    // The limit lies between 2.29 and 2.30, which is why the 2.20 agent in the client tests
    // accepts the server's message and the 3.63 agent does not.
    EXPECT_TRUE(server_chosen_message_allowed({2, 29}));
    EXPECT_FALSE(server_chosen_message_allowed({2, 30}));
    EXPECT_FALSE(server_chosen_message_allowed({3, 63}));
}

TEST(ClientLog, SubsystemsUnderTextProtocol)
{
    EXPECT_EQ(runtime::logging::subsystem_name(client_log()), "TextProto/Client/C2S");
    EXPECT_EQ(runtime::logging::subsystem_name(client_log_parent()), "TextProto/Client");
    // Registering a name that already exists under the same parent returns the existing subsystem,
    // so the order in which modules register does not matter.
    EXPECT_EQ(runtime::logging::register_subsystem(runtime::logging::subsystems::text_protocol, "TextProto/Client"),
              client_log_parent());
    EXPECT_EQ(runtime::logging::register_subsystem(client_log_parent(), "TextProto/Client/C2S"), client_log());
}
