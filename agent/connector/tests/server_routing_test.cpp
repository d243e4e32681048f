// The server connection's routing of the server's orders to the neighbours the test plays: the
// strict base64 reader of the administrator message's logotype (checked against coreutils'
// base64), administrator and server messages for the store, scan orders and their interruption
// through the scanner and the scheduler, the schedule and update orders, and the signals emitted
// again.
#include "connection_links.hpp"

#include <ov/connector/server_connection.hpp>
#include <ov/connector/strict_base64.hpp>

#include <network/proto/a2s/client.hpp>

#include <runtime/time/time.hpp>

#include <test_support/a2s_fake_session.hpp>
#include <test_support/captured_log.hpp>
#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using network::proto::a2s::alert_type_t;
using network::proto::a2s::message_attributes_t;

// Each text goes through the strict reader, and each accepted one also through the base64 command,
// so the table's expected bytes are themselves checked by a second decoder.
TEST(StrictBase64, Table)
{
    struct row_t {
        std::string text;
        std::optional<std::string> bytes; // none: refused
    };
    // The row "AP8A/w+/" covers both '/' and '+': its first four characters give 00 FF 00, the
    // other four FF 0F BF. Its length of 6 is given explicitly because the literal contains zero
    // bytes, at the first of which a plain C string would end.
    const std::vector<row_t> rows = {
        {"", std::string()},
        {"QUJD", std::string("ABC")},
        {"QUI=", std::string("AB")},
        {"QQ==", std::string("A")},
        {"QUJDRA==", std::string("ABCD")},
        {"AP8A/w+/", std::string("\x00\xff\x00\xff\x0f\xbf", 6)},
        {"QUJ", std::nullopt},      // length not a multiple of four
        {"QUJDR", std::nullopt},    // likewise
        {"QU=D", std::nullopt},     // '=' as third character, then a letter
        {"Q===", std::nullopt},     // three equals signs
        {"====", std::nullopt},     // nothing but padding
        {"QQ==QUJD", std::nullopt}, // padding in a group that is not the last
        {"QUJ\xc3", std::nullopt},  // a byte from 0x80
        {"QU JD", std::nullopt},    // a blank
        {"QUJD\n", std::nullopt},   // a line end
        {"QU-_", std::nullopt},     // the URL alphabet
    };
    test_support::temp_dir_t dir("base64");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The output starts filled, so a refused text shows that the reader empties it and leaves
        // neither old content nor a partly decoded result.
        std::string out = "left over";
        EXPECT_EQ(ov::connector::decode_base64_strict(row.text, out), row.bytes.has_value());
        EXPECT_EQ(out, row.bytes.value_or(std::string()));
        if (!row.bytes)
            continue;
        // coreutils reads every valid row the same way.
        const std::string file = dir.path() + "/in";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the command reads it. Opening it truncates what the previous row wrote.
        std::ofstream(file, std::ios::binary) << row.text;
        const auto decoded = test_support::run_command("base64 -d < " + file);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.out, *row.bytes);
    }
}

// The tests call the connector's handlers directly, as the session's client would, and read the
// outcome from the recorded neighbours, the signals or the log. The connector is created but never
// configured or connected, so nothing here depends on a ready session.
class ServerRouting : public ::testing::Test {
protected:
    ServerRouting()
    {
        // The fake session is not kept: a test that needs the protocol side reaches it through
        // connection().client().
        ov_server_connection_t::set_session_maker(
            [](const boost::asio::any_io_executor&) { return std::make_shared<a2s_test::fake_session_t>(); });
    }
    // The maker is static, so it is taken back to keep it from serving later tests.
    ~ServerRouting() override { ov_server_connection_t::set_session_maker({}); }

    void SetUp() override
    {
        // The capture is at debug level because several tests look for the low-level lines that
        // announce an order.
        log_ = test_support::capture_log(SX_LOG_DEBUG);
        connection_ = ov_server_connection_t::create(io_, neighbours_.links());
    }
    void TearDown() override { connection_.reset(); }

    ov_server_connection_t& connection() { return *connection_; }
    connector_test::recorded_t& recorded() { return neighbours_.recorded(); }

    // Handles everything already posted to the event loop.
    void settle()
    {
        // poll() runs the handlers that are ready and returns without waiting, so timers that are
        // still pending do not hold up the test.
        for (int i = 0; i < 10; ++i)
            io_.poll();
    }

    boost::asio::io_context io_;
    connector_test::neighbours_t neighbours_{io_};
    std::shared_ptr<ov_server_connection_t> connection_;
    std::shared_ptr<test_support::memory_log_t> log_;
};

TEST_F(ServerRouting, AdminMessageFields)
{
    // An empty stored value means that the order must leave the store as it was.
    struct row_t {
        const char* name;
        std::string text;
        // What the store receives; none when the text is refused.
        std::optional<std::string> stored;
        std::string log_line; // a line the handler must log, or empty
    };
    // Stored messages in protobuf's short debug form.
    const std::vector<row_t> rows = {
        {"nine fields, tabs, blanks and a double blank",
         "x\thttp://l%Sogo T - y\thttp://link link%Stext  Hello%Sworld 42",
         std::string("acquisition_time: 42 message: \"Hello world\" logotype_url: \"http://l ogo\" "
                     "logotype_text: \"T\" link_url: \"http://link\" link_text: \"link text\""),
         ""},
        {"eight fields", "a b c - e f g h", std::nullopt,
         "4|[Connector] Invalid number of admin message parameters: 8"},
        {"one field", "", std::nullopt, "4|[Connector] Invalid number of admin message parameters: 1"},
        {"ten fields", "a u t - e l lt m 7 extra",
         std::string("acquisition_time: 7 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" link_url: \"l\" "
                     "link_text: \"lt\""),
         ""},
        {"leading blank: empty first field", " u t - e l lt m 8",
         std::string("acquisition_time: 8 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" link_url: \"l\" "
                     "link_text: \"lt\""),
         ""},
        {"logotype", "a u t QUJD e l lt m 9",
         std::string("acquisition_time: 9 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" "
                     "logotype_bmp_file: \"ABC\" link_url: \"l\" link_text: \"lt\""),
         ""},
        {"logotype length not a multiple of four", "a u t QUJ e l lt m 10",
         std::string("acquisition_time: 10 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" link_url: \"l\" "
                     "link_text: \"lt\""),
         "4|[Connector] Cannot decode logotype_bmp_file"},
        {"logotype with '=' in the middle", "a u t QU=D e l lt m 11",
         std::string("acquisition_time: 11 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" link_url: \"l\" "
                     "link_text: \"lt\""),
         "4|[Connector] Cannot decode logotype_bmp_file"},
        {"logotype with a byte from 0x80", "a u t QUJ\xc3 e l lt m 12",
         std::string("acquisition_time: 12 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" link_url: \"l\" "
                     "link_text: \"lt\""),
         "4|[Connector] Cannot decode logotype_bmp_file"},
        {"time with '+'", "a u t - e l lt m +13",
         std::string("acquisition_time: 13 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" link_url: \"l\" "
                     "link_text: \"lt\""),
         ""},
        {"time with '-': modulo 2^64", "a u t - e l lt m -1",
         std::string("acquisition_time: 18446744073709551615 message: \"m\" logotype_url: \"u\" logotype_text: \"t\" "
                     "link_url: \"l\" link_text: \"lt\""),
         ""},
        {"quoted empty fields", "%Z %Z %Z - %Z %Z %Z %Z 14",
         std::string("acquisition_time: 14 message: \"\" logotype_url: \"\" logotype_text: \"\" link_url: \"\" "
                     "link_text: \"\""),
         ""},
    };
    // The reference follows the store's list, so the size taken before each call shows whether
    // that call added a message.
    const auto& added = recorded().admin_messages;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_->clear();
        const std::size_t before = added.size();
        connection().on_admin_message(row.text);
        ASSERT_EQ(added.size(), before + (row.stored ? 1 : 0));
        if (row.stored) {
            EXPECT_EQ(added.back().ShortDebugString(), *row.stored);
        }
        // With no line expected, any line of the connector fails the row, not just an error.
        if (!row.log_line.empty())
            EXPECT_TRUE(log_->contains(row.log_line)) << log_->text();
        else
            EXPECT_EQ(log_->count("|[Connector] "), 0u) << log_->text();
    }
    // A logotype dropped for bad base64 leaves the field unset, not empty.
    EXPECT_FALSE(added.back().has_logotype_bmp_file());
}

TEST_F(ServerRouting, AdminMessageConversionFailuresReachTheCaller)
{
    // Bad numbers are not logged and dropped like a bad logotype; they throw. "1x" has a trailing
    // letter, and 18446744073709551616 is 2^64, one more than the field can hold.
    EXPECT_THROW(connection().on_admin_message("a u t - e l lt m 1x"), boost::bad_lexical_cast);
    EXPECT_THROW(connection().on_admin_message("a u t - e l lt m 18446744073709551616"), boost::bad_lexical_cast);
    // "%Q" is not an escape the reader knows; which exception it throws is left open here.
    EXPECT_THROW(connection().on_admin_message("a u t - e l lt bad%Q 1"), std::exception);
    // The failure must come before the message is handed to the store, so no partly filled message
    // remains.
    EXPECT_TRUE(recorded().admin_messages.empty());
}

TEST_F(ServerRouting, ServerMessagesReachTheStore)
{
    const auto& added = recorded().server_messages;
    // Times arrive in the runtime's own count and are stored as seconds since 1970, so the rows
    // build them as this offset plus a number of seconds.
    const std::int64_t epoch = runtime::unix_epoch_time;
    struct row_t {
        std::string id;
        std::uint32_t type;
        std::int64_t time;
        message_attributes_t attributes;
        // The stored type, time and station identifier, name and address.
        int stored_type;
        std::uint64_t stored_time;
        std::vector<std::string> station;
    };
    // Types the store does not know, 99 and 0x80000000, become 0, while 64 is kept. Times are held
    // within 0 and 2147483647: a day before 1970 gives 0, and 2147483648 gives 2147483647. Only
    // the three station attributes are taken over; "X" has no effect.
    const std::vector<row_t> rows = {
        {"no-attributes", 35, epoch + runtime::from_seconds(1700000000), {}, 35, 1700000000, {"", "", ""}},
        {"station",
         1,
         epoch + runtime::from_seconds(5),
         {{"GEN.StationID", "st-1"}, {"GEN.StationName", "host"}, {"GEN.StationAddress", "192.0.2.10"}, {"X", "y"}},
         1,
         5,
         {"st-1", "host", "192.0.2.10"}},
        {"unknown-type", 99, epoch, {}, 0, 0, {"", "", ""}},
        {"largest-type", 64, epoch + runtime::from_seconds(2147483647), {}, 64, 2147483647, {"", "", ""}},
        {"type-beyond-int", 0x80000000u, epoch, {}, 0, 0, {"", "", ""}},
        {"before-1970", 2, epoch - runtime::from_seconds(86400), {}, 2, 0, {"", "", ""}},
        {"after-2038", 2, epoch + runtime::from_seconds(2147483648LL), {}, 2, 2147483647, {"", "", ""}},
    };
    // All messages are sent before any is checked, so comparing by index below also proves that
    // their order is kept.
    for (const auto& row : rows)
        connection().on_server_message(row.id, "Subject " + row.id, "Body", static_cast<alert_type_t>(row.type),
                                       row.time, row.attributes);
    // This has to stop the test on a mismatch, because the loop below indexes the stored messages
    // by row.
    ASSERT_EQ(added.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        const ov::Notification& n = added[i];
        EXPECT_EQ(n.uuid(), rows[i].id);
        EXPECT_EQ(n.subject(), "Subject " + rows[i].id);
        EXPECT_EQ(n.body(), "Body");
        EXPECT_EQ(n.server(), connection().server_address());
        EXPECT_EQ(static_cast<int>(n.type()), rows[i].stored_type);
        EXPECT_EQ(n.timestamp(), rows[i].stored_time);
        EXPECT_EQ((std::vector<std::string>{n.station_id(), n.station_name(), n.station_ip()}), rows[i].station);
        EXPECT_FALSE(n.is_read());
    }
    EXPECT_TRUE(log_->contains("0|[Connector] Got new srv message: no-attributes: Subject no-attributes (35)"));
    // The line shows the type as received, 99, although 0 was stored.
    EXPECT_TRUE(log_->contains("0|[Connector] Got new srv message: unknown-type: Subject unknown-type (99)"));
    // A huge message shows excerpts in its line and reaches the store whole.
    log_->clear();
    // The identifier is 100000 letters and a line feed, hence 100001 bytes; the subject is 2^20,
    // hence 1048576. Each is shown by its first 256 bytes and its full length.
    connection().on_server_message(std::string(100000, 'i') + "\n", std::string(1 << 20, 's'), "Body",
                                   static_cast<alert_type_t>(35), epoch, {});
    EXPECT_EQ(added.back().subject().size(), std::size_t{1} << 20);
    EXPECT_TRUE(log_->contains("0|[Connector] Got new srv message: " + std::string(256, 'i') +
                               "... (100001 bytes): " + std::string(256, 's') + "... (1048576 bytes) (35)"))
        << log_->text().substr(0, 1000);
    // Two excerpts of 256 bytes and the text around them come to about 600 characters, so the
    // bound fails if either value is logged whole.
    EXPECT_LT(log_->text().size(), 1000u);
}

TEST_F(ServerRouting, BreakScanMasks)
{
    auto& scanner = neighbours_.scanner();
    // Bit 1 of the mask ends the server's scan and bit 2 interrupts the scheduled ones; 3 does
    // both, while 0 and 4 contain neither bit and change nothing.
    struct row_t {
        zelvor32::child_type_t mask;
        bool server_scan_ends;
        bool scheduled_scans_interrupted;
    };
    const std::vector<row_t> rows = {
        {0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mask);
        // Each row needs a scan of its own, and a new order is taken only when no server scan is
        // left, which is why the row ends by breaking it.
        connection().on_scan_request("OvScanPaths /srv ScanInteractive 1");
        ASSERT_EQ(connection().server_scans.size(), 1u);
        ASSERT_TRUE(connection().server_scans.front().handle.has_value());
        // The handle is copied before the interruption, since the list element that holds it may
        // be gone afterwards.
        const std::uint64_t handle = *connection().server_scans.front().handle;
        // This counter runs on over all rows, so only the difference counts for one of them.
        const int scheduled_before = recorded().scheduled_scans_interrupted;
        scanner.interrupted.clear();

        connection().on_break_scan(row.mask);
        // The element leaves the list when the scan's end is handled in the event loop, so the
        // list is checked only after that.
        settle();
        EXPECT_EQ(connection().server_scans.empty(), row.server_scan_ends);
        EXPECT_EQ(scanner.interrupted,
                  row.server_scan_ends ? std::vector<std::uint64_t>{handle} : std::vector<std::uint64_t>{});
        EXPECT_EQ(recorded().scheduled_scans_interrupted - scheduled_before, row.scheduled_scans_interrupted ? 1 : 0);

        // The scan ended before the next row.
        connection().on_break_scan(1);
        settle();
        ASSERT_TRUE(connection().server_scans.empty());
        ASSERT_EQ(scanner.running(), 0u);
    }
}

TEST_F(ServerRouting, SecondScanOrderIsRefusedAndTheFirstStays)
{
    auto& scanner = neighbours_.scanner();
    connection().on_scan_request("OvScanPaths /a ScanInteractive 1");
    ASSERT_EQ(connection().server_scans.size(), 1u);
    // A copy, not a reference, so that the comparison below would notice if the second order
    // replaced the element.
    const auto first = connection().server_scans.front();
    ASSERT_TRUE(first.handle.has_value());
    ASSERT_EQ(scanner.orders.size(), 1u);
    EXPECT_TRUE(scanner.orders[0].report);

    connection().on_scan_request("OvScanPaths /b ScanInteractive 1");
    // Only one server scan may exist at a time; the second order is logged as refused instead of
    // being queued.
    EXPECT_TRUE(log_->contains("3|[Connector] Cannot process scan request: Not ready")) << log_->text();
    ASSERT_EQ(connection().server_scans.size(), 1u);
    EXPECT_EQ(connection().server_scans.front().entry, first.entry);
    EXPECT_EQ(connection().server_scans.front().handle, first.handle);

    // Settings that cannot be converted leave no element either, and reach no scanner.
    connection().on_scan_request("OvScanPaths /c InfectedFiles 3");
    EXPECT_TRUE(log_->contains("3|[Connector] Cannot process scan request: unknown action")) << log_->text();
    EXPECT_EQ(connection().server_scans.size(), 1u);
    // Still the one order from the start: neither the refused nor the unconvertible request got as
    // far as the scanner.
    EXPECT_EQ(scanner.orders.size(), 1u);

    // The first one's end removes it.
    connection().on_break_scan(1);
    settle();
    EXPECT_TRUE(connection().server_scans.empty());
}

TEST_F(ServerRouting, ScheduleAndUpdateOrdersReachTheirComponents)
{
    // The event loop is not run in this test, so each order must reach its component within the
    // call itself.
    connection().on_schedule("schedule text");
    connection().on_instant_job("job text");
    connection().on_force_update(network::proto::a2s::update_mode_t::all);
    connection().on_force_update(network::proto::a2s::update_mode_t::virus_bases);
    // Two default entries are enough, since only the product's name is checked on the other side.
    std::vector<network::proto::a2s::file_state_t> files(2);
    connection().on_server_updates("10-zlvbases", 7, 1, files, "unused");
    EXPECT_EQ(recorded().schedules, std::vector<std::string>{"schedule text"});
    EXPECT_EQ(recorded().instant_jobs, std::vector<std::string>{"job text"});
    // The protocol and the updater each have their own mode type; this checks that the connector
    // translates one into the other, value by value and in order.
    EXPECT_EQ(recorded().forced_updates,
              (std::vector<ov::update::update_mode_t>{ov::update::update_mode_t::all,
                                                      ov::update::update_mode_t::virus_bases}));
    EXPECT_EQ(recorded().offered_products, std::vector<std::string>{"10-zlvbases"});
}

TEST_F(ServerRouting, SignalsAreEmittedAgain)
{
    // Every handler appends to this one list, so the comparison at the end covers the number of
    // signals, their arguments and their order together.
    std::vector<std::string> seen;
    connection().rights_changed.connect([&](const network::proto::a2s::rights::rights_t& rights) {
        seen.push_back("rights " + std::to_string(rights.size()));
    });
    connection().component_config_received.connect(
        [&](unsigned code, const network::proto::cfg::config_t&) { seen.push_back("config " + std::to_string(code)); });
    connection().sysinfo_start_requested.connect([&] { seen.push_back("sysinfo start"); });
    connection().sysinfo_stop_requested.connect([&] { seen.push_back("sysinfo stop"); });
    connection().primary_group_changed.connect([&] { seen.push_back("primary group"); });

    // The two entries give "rights 2"; the handler records only the size, so the contents are not
    // checked here.
    connection().on_rights({{50, 1}, {48, 0}});
    // The signal carries the second number, 1201, as the component's code; the first, 77, is not
    // passed on to the handler.
    connection().on_component_config(77, 1201, network::proto::cfg::config_t());
    connection().on_sysinfo_start();
    connection().on_sysinfo_stop();
    connection().on_primary_group_changed();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"rights 2", "config 1201", "sysinfo start", "sysinfo stop", "primary group"}));
    // Four of the five orders have a line that is checked; the change of the primary group is
    // checked by its signal alone.
    for (const char* line :
         {"0|[Connector] Got new rights", "0|[Connector] Got new config for component: 1201",
          "0|[Connector] Got start collecting sysinfo request", "0|[Connector] Got stop collecting sysinfo request"})
        EXPECT_TRUE(log_->contains(line)) << line;
}

TEST_F(ServerRouting, TransferErrorIsLoggedWithWhatItConcerns)
{
    // The client exists as soon as the connector is created, without configuration or a connect
    // request.
    ASSERT_TRUE(connection().client());
    // The error enters through the client, so this also proves that the connector listens to it.
    connection().client()->snf_error_received("bases/b.vdb.lzma", "file is gone");
    EXPECT_TRUE(log_->contains("4|[Connector] Server refused the download of \"bases/b.vdb.lzma\": file is gone"))
        << log_->text();
}

// Every line that quotes what the server sent is one line of a bounded size: a value with a line
// feed, an ESC and 100 KB is escaped and cut with its length.
TEST_F(ServerRouting, PeerTextsReachTheLogAsOneBoundedLine)
{
    ASSERT_TRUE(connection().client());
    // The part before the letters x has 18 bytes: "a", the line feed, the 12 of "ERROR forged",
    // ESC and "[2J". With 102400 letters the value is 102418 bytes long.
    const std::string value = "a\nERROR forged\x1b[2J" + std::string(100 * 1024, 'x');
    const std::string shown = "a\\x0AERROR forged\\x1B[2J";
    // Each row pairs the start of the line it expects, already in escaped form, with the call that
    // provokes it.
    const struct {
        const char* line;
        std::function<void()> feed;
    } rows[] = {
        {"4|[Connector] Server refused the download of \"a\\x0AERROR",
         [&] { connection().client()->snf_error_received(value, value); }},
        {"0|[Connector] Got new srv message: a\\x0AERROR",
         [&] { connection().on_server_message(value, value, value, static_cast<alert_type_t>(1), 0, {}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        log_->clear();
        row.feed();
        settle();
        bool seen = false;
        // The first two checks hold for every line the call produced, not only for the one looked
        // for, so an unescaped or overlong side message fails as well.
        for (const auto& line : log_->take()) {
            EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line.substr(0, 80);
            EXPECT_LE(line.size(), 4096u) << line.substr(0, 80);
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a test for the prefix.
            if (line.rfind(row.line, 0) == 0) {
                seen = true;
                // The excerpt is measured in bytes as received, before escaping: 18 of the 256 go
                // to the beginning and 238 to letters x, although the escaped form is longer. The
                // length in brackets is that of the whole value.
                EXPECT_NE(
                    line.find(shown + std::string(256 - 18, 'x') + "... (" + std::to_string(value.size()) + " bytes)"),
                    std::string::npos)
                    << line.substr(0, 80);
            }
        }
        // Without this, a row whose line never appeared would pass unnoticed, as the checks on it
        // sit inside the condition.
        EXPECT_TRUE(seen);
    }
}

} // namespace
