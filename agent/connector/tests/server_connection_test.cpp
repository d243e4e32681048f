// The connector over a stand-in session: the connection results and their delays, the timer's
// rules, shutdown, credentials, reconnection, disconnection and the send operations on the wire.
#include "connection_links.hpp"

#include <ov/connector/server_connection.hpp>

#include <network/proto/a2s/client.hpp>

#include <test_support/a2s_fake_session.hpp>
#include <test_support/captured_log.hpp>
#include <test_support/run_until.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace a2s = network::proto::a2s;

// Each test drives one connector from both sides. The session maker set in the constructor hands
// it a fake session that stays reachable as session_, so a test raises session events there and
// reads the effects from the recorded neighbours, the signal counters and the captured log. The
// usual order is connect_request(), then raise_connected(), then the event under test. Work that
// the connector posts needs run_until() before it can be seen, while session events raised by the
// test take effect within the call.
class ServerConnection : public ::testing::Test {
protected:
    ServerConnection()
    {
        // The maker is static and must be in place before start() creates the connector. It
        // captures this, so the destructor has to take it away again.
        ov_server_connection_t::set_session_maker([this](const boost::asio::any_io_executor&) {
            // Each call replaces session_, so after a restart the tests look at the new
            // connector's session, not the earlier one.
            session_ = std::make_shared<a2s_test::fake_session_t>();
            return session_;
        });
    }
    ~ServerConnection() override
    {
        // Both hooks are static and outlive the fixture: a maker left behind would write into a
        // destroyed object, and a fixed clock would leak into the next test.
        ov_server_connection_t::set_session_maker({});
        ov_server_connection_t::set_clock({});
    }

    void SetUp() override
    {
        // The capture comes before start(), so lines written during creation and configuration are
        // recorded too.
        log_ = test_support::capture_log();
        start();
    }
    // The signal handlers write to station_ids_, which is declared after connection_ and would be
    // destroyed before it. The connector is therefore released while all members still exist.
    void TearDown() override { connection_.reset(); }

    // A connector over the neighbours, configured the first time, as the agent starts it.
    void start()
    {
        connection_ = ov_server_connection_t::create(io_, neighbours_.links());
        connection_->configure(true);
        // The handlers are attached after configure(true), so a signal emitted inside that call is
        // not counted. A second start() goes on with the same counters.
        connection().station_id_changed.connect([this](const std::string& id) { station_ids_.push_back(id); });
        connection().connected.connect([this] { ++connected_; });
        connection().disconnected.connect([this] { ++disconnected_; });
    }

    ov_server_connection_t& connection() { return *connection_; }

    // Runs the event loop until the predicate holds (30 s at most).
    bool run_until(const std::function<bool()>& done) { return test_support::run_until(io_, done); }

    // The daemon's connect request; returns the answer's error text (empty without error).
    std::string connect_request(const std::string& server = "192.0.2.1:2193")
    {
        zl::OVConnection request;
        request.set_server(server);
        // This text is no usable certificate, so every connection made through this helper runs
        // without a user certificate.
        request.set_certificate("not a certificate");
        auto& answers = neighbours_.recorded().connect_responses;
        // Clearing first makes the size check below prove that this one request was answered
        // exactly once, and before async_connect() returned.
        answers.clear();
        connection().async_connect(request);
        EXPECT_EQ(answers.size(), 1u);
        // A missing answer also gives an empty string, but the expectation above has already
        // failed the test by then.
        return answers.empty() || answers.back().code() == zl::EC_OK ? std::string() : answers.back().what();
    }

    // The states the agent's status recorded since the last call (the status keeps the last 16).
    std::vector<zl::OVLog> new_events()
    {
        // The ring drops its oldest entries, so a remembered index would not do. The old part is
        // found by comparing serialized events. Callers often drop the result just to set a new
        // starting point.
        const auto& ring = neighbours_.my_info().events();
        std::vector<std::string> all;
        for (const auto& e : ring)
            all.push_back(e.SerializeAsString());
        // The longest head of the ring that ends what was seen before is old.
        std::size_t old = std::min(all.size(), seen_.size());
        // With A B C seen and B C D in the ring, a length of 3 compares B C D with A B C and
        // fails, a length of 2 compares B C with B C and holds, so only D is new. If nothing
        // matches, old reaches 0 and the whole ring is new.
        while (old > 0 &&
               !std::equal(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(old),
                           seen_.end() - static_cast<std::ptrdiff_t>(old)))
            --old;
        std::vector<zl::OVLog> fresh(ring.begin() + static_cast<std::ptrdiff_t>(old), ring.end());
        seen_ = all;
        return fresh;
    }
    // The last error wins when several events carry one; without any the result is empty, which
    // the table test below uses for a code that records no error.
    static std::optional<zl::OVError> error_of(const std::vector<zl::OVLog>& events)
    {
        std::optional<zl::OVError> found;
        for (const auto& e : events)
            if (e.state_case() == zl::OVLog::kError)
                found = e.error();
        return found;
    }
    static std::optional<std::uint32_t> pause_of(const std::vector<zl::OVLog>& events)
    {
        std::optional<std::uint32_t> found;
        // The recorded milliseconds become whole seconds here, the unit in which the tests state
        // their ranges.
        for (const auto& e : events)
            if (e.state_case() == zl::OVLog::kPausedMs)
                found = e.paused_ms() / 1000;
        return found;
    }

    // The event loop is declared first because the neighbours are built on it and the connector on
    // both; it is thus destroyed after them.
    boost::asio::io_context io_;
    connector_test::neighbours_t neighbours_{io_};
    std::shared_ptr<ov_server_connection_t> connection_;
    std::shared_ptr<test_support::memory_log_t> log_;
    std::shared_ptr<a2s_test::fake_session_t> session_;
    std::vector<std::string> station_ids_;
    int connected_ = 0;
    int disconnected_ = 0;
    std::vector<std::string> seen_;
};

TEST_F(ServerConnection, ConnectRequestStartsTheSessionAndReadyAnnouncesItOnce)
{
    ASSERT_TRUE(session_);
    EXPECT_EQ(connect_request(), "");
    ASSERT_EQ(session_->servers, std::vector<std::string>{"192.0.2.1:2193"});
    // The unusable certificate is logged and left out, so the connection can start.
    EXPECT_TRUE(log_->contains("Cannot use certificate: "));
    EXPECT_TRUE(session_->settings.certificates.empty());
    EXPECT_TRUE(connection().user_cert_ids().empty());

    session_->raise_connected();
    EXPECT_TRUE(connection().is_connected());
    EXPECT_EQ(connection().server_address(), "tcp://192.0.2.1:2193");
    EXPECT_EQ(connected_, 1);
    ASSERT_EQ(station_ids_.size(), 1u);
    EXPECT_EQ(station_ids_[0], connection().station_id());
    EXPECT_FALSE(log_->contains("Will try to reconnect after"));

    // A second ready session with the same identity: connected again, the identity not again.
    session_->raise_state(a2s::cv_disconnected);
    // No new connect request is needed: a ready result on the same fake session is enough to be
    // connected again.
    session_->raise_connected();
    EXPECT_EQ(connected_, 2);
    EXPECT_EQ(disconnected_, 1);
    EXPECT_EQ(station_ids_.size(), 1u);
}

TEST_F(ServerConnection, EachResultRecordsItsErrorAndWaitsItsDelay)
{
    ASSERT_EQ(connect_request(), "");
    // The bounds are seconds and both inclusive; an empty error means that the status must record
    // no error at all.
    struct row_t {
        a2s::connection_errors code;
        std::optional<zl::OVError> error;
        std::uint32_t low, high;
    };
    // Three kinds of delay appear: 120 to 180 s as the ordinary one, 300 to 600 s for an expired
    // or blocked station, and a fixed 1200 s for a rejected registration. Code 11 shows that a
    // value without an error of its own still gets the ordinary pause.
    const row_t rows[] = {
        {a2s::ce_connect_failed, zl::OV_NETWORK_ERROR, 120, 180},
        {a2s::ce_other, zl::OV_NETWORK_ERROR, 120, 180},
        {a2s::ce_invalid_signature, zl::OV_BAD_CERTIFICATE, 120, 180},
        {a2s::ce_registration_rejected, zl::OV_REJECTED_NEWBIE, 1200, 1200},
        {a2s::ce_expired, zl::OV_ACCOUNT_EXPIRED, 300, 600},
        {a2s::ce_blocked, zl::OV_STATION_BLOCKED, 300, 600},
        {a2s::ce_already_logged_in, zl::OV_ALREADY_LOGGED_IN, 120, 180},
        {a2s::ce_authorization_failed, zl::OV_BAD_CREDENTIALS, 120, 180},
        {a2s::ce_overloaded, zl::OV_NETWORK_ERROR, 120, 180},
        {a2s::ce_not_connected, zl::OV_NETWORK_ERROR, 120, 180},
        {static_cast<a2s::connection_errors>(11), std::nullopt, 120, 180},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("code " + std::to_string(row.code));
        // Events and log lines of the previous row are dropped, otherwise its error, pause or
        // timer lines could satisfy this row's checks.
        new_events();
        log_->clear();
        session_->raise_connected(row.code, "refused");
        const auto events = new_events();
        EXPECT_EQ(error_of(events), row.error);
        const auto pause = pause_of(events);
        ASSERT_TRUE(pause);
        EXPECT_GE(*pause, row.low);
        EXPECT_LE(*pause, row.high);
        // A failure after a failure: the first timer is cancelled before the next is armed.
        EXPECT_TRUE(log_->contains("Canceling reconnection timer"));
        EXPECT_FALSE(log_->contains("Reconnection timer already raised"));
        // The line belongs to results that record an error, except expired and blocked. For code
        // 11 the error is empty, so the right side is false and the line must be absent.
        EXPECT_EQ(log_->contains("Non fatal error during connection establishment: "),
                  row.error && row.code != a2s::ce_expired && row.code != a2s::ce_blocked);
    }
    // None of the refused results may have emitted the connected signal.
    EXPECT_EQ(connected_, 0);
}

TEST_F(ServerConnection, DelayRangesReachBothEnds)
{
    // The fixed seed makes the draws repeatable, so a failure here can be reproduced.
    ov_server_connection_t::reconnection_engine().seed(20261216);
    for (const auto& [low, high] : {std::pair<std::uint32_t, std::uint32_t>{120, 180}, {300, 600}}) {
        std::set<std::uint32_t> drawn;
        // The loop stops once both ends were drawn. The wider range holds 301 values, which 20000
        // draws cover amply; a bound that is off by one would leave an end undrawn and fail below.
        for (int i = 0; i < 20000 && !(drawn.count(low) && drawn.count(high)); ++i) {
            const std::uint32_t t = ov_server_connection_t::reconnection_timeout(low, high);
            ASSERT_GE(t, low);
            ASSERT_LE(t, high);
            drawn.insert(t);
        }
        EXPECT_TRUE(drawn.count(low)) << low;
        EXPECT_TRUE(drawn.count(high)) << high;
    }
    // Equal bounds must give the bound itself; the fixed delay of a rejected registration rests on
    // this.
    EXPECT_EQ(ov_server_connection_t::reconnection_timeout(1200, 1200), 1200u);
}

TEST_F(ServerConnection, ViolationWhileTheTimerIsRaisedArmsNothing)
{
    ASSERT_EQ(connect_request(), "");
    // This failure arms the timer that the violation then finds raised.
    session_->raise_connected(a2s::ce_connect_failed, "refused");
    new_events();
    log_->clear();
    session_->on_violation("bad line");
    EXPECT_TRUE(log_->contains("Got VIOLATION: bad line"));
    EXPECT_TRUE(log_->contains("Reconnection timer already raised"));
    EXPECT_FALSE(pause_of(new_events()));
    // The disconnection that follows cancels and arms anew.
    session_->raise_state(a2s::cv_disconnected);
    const auto events = new_events();
    EXPECT_EQ(error_of(events), zl::OV_NETWORK_ERROR);
    EXPECT_TRUE(pause_of(events));
    // The disconnected signal is emitted although the session never became ready in this test.
    EXPECT_EQ(disconnected_, 1);
}

TEST_F(ServerConnection, ShutdownWhileReadyCompletesOnceTheSessionIsGone)
{
    ASSERT_EQ(connect_request(), "");
    session_->raise_connected();
    int completions = 0;
    // With a ready session the completion has to wait: shutdown first asks the session to
    // disconnect, and only its disconnected state calls the handler.
    connection().shutdown([&] { ++completions; });
    EXPECT_EQ(completions, 0);
    // The order to disconnect goes through the event loop, so it is not visible until the loop has
    // run.
    ASSERT_TRUE(run_until([&] { return session_->low_level_disconnects == 1; }));
    log_->clear();
    session_->raise_state(a2s::cv_disconnected);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(disconnected_, 1);
    // A repeated disconnected state must not call the completion a second time.
    session_->raise_state(a2s::cv_disconnected);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(log_->contains("Will try to reconnect after"));
}

TEST_F(ServerConnection, ShutdownWhileNotReadyCompletesAtOnce)
{
    ASSERT_EQ(connect_request(), "");
    int completions = 0;
    connection().shutdown([&] { ++completions; });
    // Without a ready session there is nothing to wait for, so the handler has run before
    // shutdown() returns.
    EXPECT_EQ(completions, 1);
    // A late failure, which would otherwise arm the timer, must not start reconnecting after a
    // shutdown.
    session_->raise_connected(a2s::ce_connect_failed, "refused");
    EXPECT_FALSE(log_->contains("Will try to reconnect after"));
}

TEST_F(ServerConnection, GoawayCredentialsAreNotStored)
{
    ASSERT_EQ(connect_request(), "");
    const std::string before = connection().station_id();
    station_ids_.clear();
    // The login is recognised in any letter case, and each attempt leaves the station identifier
    // as it was.
    for (const char* login : {"GOAWAY", "goaway", "GoAway"}) {
        session_->raise_credentials(login, "secret");
        EXPECT_EQ(connection().station_id(), before);
    }
    EXPECT_EQ(log_->count("Got GOAWAY from OV server"), 3u);
    EXPECT_TRUE(station_ids_.empty());

    // Other credentials replace the identifier at once and are announced, even without a ready
    // session.
    session_->raise_credentials("issued-login", "issued-password");
    EXPECT_EQ(connection().station_id(), "issued-login");
    EXPECT_EQ(station_ids_, std::vector<std::string>{"issued-login"});
    // The log has not been cleared since SetUp(), so this covers the whole test.
    EXPECT_FALSE(log_->contains("issued-password"));
}

TEST_F(ServerConnection, ReconnectIsRecordedAsTheServersRequestOnce)
{
    ASSERT_EQ(connect_request(), "");
    session_->raise_connected();
    connection().reconnect();
    ASSERT_TRUE(run_until([&] { return session_->low_level_disconnects == 1; }));
    new_events();
    session_->raise_state(a2s::cv_disconnected);
    EXPECT_EQ(error_of(new_events()), zl::OV_SERVER_REQUESTED_RECONNECT);
    // The request to reconnect explains one disconnection only; the next one, after a new ready
    // session, is an ordinary network error again.
    session_->raise_connected();
    session_->raise_state(a2s::cv_disconnected);
    EXPECT_EQ(error_of(new_events()), zl::OV_NETWORK_ERROR);
}

// A session the agent ends itself (a transfer the server holds past its deadline) ends as a failed
// one: a network error and the ordinary pause, not the server's request to reconnect. Without a
// ready session nothing happens.
TEST_F(ServerConnection, EndedSessionIsANetworkErrorWithTheOrdinaryPause)
{
    connection().end_session();
    // The loop is polled so that a disconnect posted by mistake would show in the count below.
    io_.poll();
    EXPECT_EQ(session_->low_level_disconnects, 0);
    ASSERT_EQ(connect_request(), "");
    session_->raise_connected();
    connection().end_session();
    ASSERT_TRUE(run_until([&] { return session_->low_level_disconnects == 1; }));
    new_events();
    session_->raise_state(a2s::cv_disconnected);
    const auto events = new_events();
    EXPECT_EQ(error_of(events), zl::OV_NETWORK_ERROR);
    ASSERT_TRUE(pause_of(events));
    EXPECT_GE(*pause_of(events), 120u);
    EXPECT_LE(*pause_of(events), 180u);
    EXPECT_FALSE(log_->contains("Reconnecting"));
}

TEST_F(ServerConnection, DisconnectRequestDropsTheSettingsSoNoConnectionFollows)
{
    ASSERT_EQ(connect_request(), "");
    session_->raise_connected();
    connection().disconnect();
    // The answer and the removal of the mesh certificate do not wait for the session to end.
    EXPECT_EQ(neighbours_.recorded().disconnect_responses, 1);
    EXPECT_EQ(neighbours_.recorded().mesh_certificates_deleted, 1);
    ASSERT_TRUE(run_until([&] { return session_->low_level_disconnects == 1; }));
    // The settings are gone before the session reports its end, so the disconnected state raised
    // next finds nothing to connect with.
    EXPECT_FALSE(connection().connection_settings().is_loaded());
    session_->raise_state(a2s::cv_disconnected);
    // The one entry is the first connection; a reconnection would have added a second.
    EXPECT_EQ(session_->servers.size(), 1u);
    EXPECT_EQ(disconnected_, 1);
}

// The enterprise settings keep the server's texts as they came: a FindRetry that is no number is
// left out of the search settings of every connect request, which connects and is answered as
// usual; it is said once (escaped), not at every request. Beside an empty FindTimeout it is as if
// both were absent: the search settings stay as they are.
TEST_F(ServerConnection, SearchSettingsThatAreNoNumbersAreLeftOutOfEveryConnectRequest)
{
    // The reference changes the neighbours' own settings, so each new value applies from the next
    // connect request on.
    auto& enterprise = neighbours_.enterprise();
    enterprise.find_retry_ = "x";
    for (std::size_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(connect_request(), "");
        ASSERT_EQ(session_->servers.size(), i);
        EXPECT_TRUE(session_->discovery_options.empty());
    }
    EXPECT_EQ(log_->count("3|[Connector] FindRetry \"x\" is not an unsigned decimal number, treated as absent"), 1u)
        << log_->text();

    // A changed value is reported anew although the message for "x" was given only once; the ESC
    // byte must appear as \x1B in the log.
    enterprise.find_retry_ = "\x1b[2J";
    EXPECT_EQ(connect_request(), "");
    EXPECT_TRUE(log_->contains("FindRetry \"\\x1B[2J\" is not an unsigned decimal number, treated as absent"))
        << log_->text();
    EXPECT_TRUE(session_->discovery_options.empty());

    enterprise.find_retry_ = "7";
    enterprise.find_timeout_ = "5";
    EXPECT_EQ(connect_request(), "");
    // One entry after four requests: only this one, with two usable numbers, passed search
    // settings on.
    ASSERT_EQ(session_->discovery_options.size(), 1u);
    EXPECT_EQ(session_->discovery_options.back().retries, 7u);
    // The timeout is the setting's number times 100'000'000, here 500'000'000. The ttl and the
    // first flag below come from neither of the two settings.
    EXPECT_EQ(session_->discovery_options.back().timeout, 5 * 100'000'000LL);
    EXPECT_EQ(session_->discovery_options.back().ttl, 16);
    EXPECT_FALSE(session_->discovery_options.back().first);
}

TEST_F(ServerConnection, StoredSettingsWithABadFindRetryStillConnectAfterARestart)
{
    ASSERT_EQ(connect_request(), "");
    // The bad value is set after the first connection, so only the restarted connector meets it.
    neighbours_.enterprise().find_retry_ = "x";
    neighbours_.enterprise().find_timeout_ = "4";

    // A restart over the same state: the first configuration connects from the stored settings.
    bool stopped = false;
    // The session never became ready, so the shutdown completes within the call and needs no event
    // loop.
    connection().shutdown([&] { stopped = true; });
    ASSERT_TRUE(stopped);
    connection_.reset();
    // Without this reset the wait below would be satisfied at once by the old session, which
    // already holds a server.
    session_.reset();
    log_->clear();
    start();
    ASSERT_TRUE(run_until([&] { return session_ && !session_->servers.empty(); }));
    EXPECT_TRUE(log_->contains("FindRetry \"x\" is not an unsigned decimal number, treated as absent")) << log_->text();
    EXPECT_EQ(session_->servers, std::vector<std::string>{"192.0.2.1:2193"});
    ASSERT_EQ(session_->discovery_options.size(), 1u);
    // Beside a usable FindTimeout the search settings are passed on, with 3 retries in place of
    // the unusable FindRetry; the timeout is 4 * 100'000'000.
    EXPECT_EQ(session_->discovery_options[0].retries, 3u);
    EXPECT_EQ(session_->discovery_options[0].timeout, 4 * 100'000'000LL);
}

// The keyword of each line the client wrote after its opening lines.
std::vector<std::string> keywords(const std::vector<std::string>& lines)
{
    // The cut is at the first blank or carriage return, so "CEND 42\r\n" gives "CEND"; a line with
    // neither is kept whole.
    std::vector<std::string> result;
    for (const auto& line : lines)
        result.push_back(line.substr(0, line.find_first_of(" \r")));
    return result;
}

TEST_F(ServerConnection, SendOperationsWriteTheirCommands)
{
    ASSERT_EQ(connect_request(), "");
    session_->raise_connected();
    ASSERT_TRUE(run_until([&] { return !session_->lines().empty(); })); // the opening lines
    session_->clear_lines();
    // The clock stands still, which is what makes the two CSTART lines below comparable byte for
    // byte.
    ov_server_connection_t::set_clock([] { return std::int64_t{638'000'000'000'000'000}; });
    // Requests that await their answers (none here, the configuration manager's in the agent) end.
    const auto& client = connection().client();
    // Each round answers the command that is waiting, which may let another one take its place;
    // the limit of 20 keeps the test from looping for ever.
    for (int i = 0; i < 20 && client->current_command(0); ++i)
        client->got_reply(0, true);
    ASSERT_TRUE(run_until([&] { return !client->current_command(0); }));
    // Lines written while the waiting commands were answered are dropped, so the list below starts
    // with the test's own first command.
    session_->clear_lines();
    auto& c = connection();
    c.send_virus_bases("bases");
    c.send_base_status("status");
    c.send_agent_status("agent");
    c.send_installed("installed");
    c.send_modules("modules");
    c.send_iscan_state("STARTED", "scan-1", "");
    c.send_iscan_stat("scan-1", "1 2 3");
    c.send_c_start(42, 1, 201, "event", "second");
    c.send_c_start(42, 1, 201, "event", "second");
    c.send_c_end(42);
    // Awaits its answer: the last one written.
    c.send_get_config(30);
    const std::vector<std::string> expected = {"VIRUSBASES", "BASESTATUS", "AGENTSTATUS", "INSTALLED",
                                               "MODULES",    "ISCANSTATE", "ISCANSTAT",   "CSTART",
                                               "CSTART",     "CEND",       "GETCONFIG"};
    // The wait accepts more lines than expected, and the comparison of the keywords then fails on
    // an extra, missing or misplaced one.
    ASSERT_TRUE(run_until([&] { return session_->lines().size() >= expected.size(); }));
    const auto lines = session_->lines();
    EXPECT_EQ(keywords(lines), expected);
    // Two starts within the same clock reading carry equal time stamps.
    EXPECT_EQ(lines[7], lines[8]);
}

TEST_F(ServerConnection, CommandsSentWithoutASessionEndNotAccepted)
{
    std::vector<bool> outcomes;
    // No connect request was made and the event loop never runs, so both handlers must be called
    // with false from within the send calls.
    connection().send_save_configdiff(30, network::proto::cfg::config_t{}, [&](bool ok) { outcomes.push_back(ok); });
    connection().send_save_config(30, network::proto::cfg::config_t{}, [&](bool ok) { outcomes.push_back(ok); });
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
}

} // namespace
