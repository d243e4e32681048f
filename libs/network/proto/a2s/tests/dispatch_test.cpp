// The keyword table of the protocol client: exact, case-sensitive keywords, the unknown-command
// rejection, the parameter rules and body rules of the table, and the handler stack across the
// end of a connection. Start-up with a keyword registered twice is refused (a helper program).
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/client.hpp>

#include <test_support/child_process.hpp>

#include <gtest/gtest.h>

#include <string>

using a2s_test::client_fixture_t;

namespace {

TEST(Dispatch, TableOfKeywords)
{
    EXPECT_EQ(network::proto::a2s::client::get_handler_ctors().size(), 56u);
    EXPECT_NE(network::proto::a2s::client::unknown_handler_ctor(), nullptr);
}

TEST(Dispatch, ReceivedLines)
{
    const struct {
        std::uint32_t minor;
        const char* bytes;
        const char* violation; // "" when the command is taken
    } cases[] = {
        {62, "SCAN\r\n", ""},
        {62, "scan\r\n", "unknown command scan"},
        {62, "Scan x\r\n", "unknown command Scan"},
        {62, "NOSUCH 1 2\r\n", "unknown command NOSUCH"},
        {62, "OVSCAN a b\r\n", ""},
        {62, "OVSCAN a\r\n", "command OVSCAN wants 2 parameters at least instead of 1 received"},
        {62, "OVSCAN a b c\r\n", "command OVSCAN wants no more than 2 parameters instead of 3 received"},
        {62, "UNINSTALL a b c\r\n", "command UNINSTALL wants 1 or 5 parameters instead of 3 received"},
        {62, "UNINSTALL a b c d e\r\n", ""},
        {62, "BREAKSCAN\r\n", "command BREAKSCAN wants 1 parameter at least instead of 0 received"},
        {62, "ADMINMESSAGE 1 2 3 4 5 6 7 8 9 10 11\r\n",
         "command ADMINMESSAGE wants no more than 10 parameters instead of 11 received"},
        // A body from 3.1: the data descriptor is read only then.
        {0, "MESSAGE a b c 1 2\r\n", ""},
        {1, "MESSAGE T3 a b c 1 2\r\nabc\r\n", ""},
        {62, "SNF_UPDATE T3 x\r\n1 2\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        client_fixture_t f;
        f.session->minor = c.minor;
        std::string violation;
        f.client->violation.connect([&](const char* reason) { violation = reason; });
        f.session->raise_connected();
        EXPECT_EQ(f.session->receive(c.bytes), c.violation);
        EXPECT_EQ(violation, c.violation);
        EXPECT_EQ(f.client->handlers_in_progress(), 0u);
        if (*c.violation) {
            // The next connection works.
            f.session->clear_lines();
            f.session->raise_connected();
            EXPECT_EQ(f.session->lines().size(), 3u);
            EXPECT_EQ(f.session->receive("SCAN\r\n"), "");
        }
    }
}

// The connection ends in the middle of a body: the handler waiting for it is dropped unexecuted.
TEST(Dispatch, DisconnectInsideABody)
{
    client_fixture_t f;
    f.session->raise_connected();
    EXPECT_EQ(f.session->receive("SNF_UPDATE T10 x\r\nabc"), "");
    EXPECT_EQ(f.client->handlers_in_progress(), 1u);
    f.session->raise_disconnected();
    EXPECT_EQ(f.client->handlers_in_progress(), 0u);
}

TEST(Dispatch, DuplicateKeywordStopsStartUp)
{
    const auto result = test_support::run_program({test_support::own_directory() + "/a2s_duplicate_keyword"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("get_handler_ctors().emplace( lstr_t( name ), ctor ).second"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("main ran"), std::string::npos);
}

} // namespace
