// The reports the agent writes to the server (components, jobs, threats, scans, logons, products,
// quarantine, devices, application control, location), byte for byte on both sides of every
// version step that changes one, through the client over a stand-in session. The same lines read
// by the stand-in central server's parser give the factories' inputs back, and the completions
// say what the report queue relies on.
#include <test_support/a2s_fake_session.hpp>

#include <crypto/crypto_test_support.hpp>

#include <network/proto/a2s/commands_quarantine.hpp>
#include <network/proto/a2s/commands_reports.hpp>

#include <runtime/time/time.hpp>
#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace commands = network::proto::a2s::commands;
using commands::command_ptr;
using network::proto::a2s::client;
using strings = std::vector<std::string>;

namespace {

// A protocol version as a pair of numbers, compared part by part. It must not be treated as a
// decimal fraction: 2.10 comes after 2.9, and the table of versions depends on that.
struct version_t {
    std::uint32_t major, minor;
    // Compares majors first and looks at the minors only when the majors are equal. So 2.20 <= 3.0
    // holds although 20 > 0, and 2.10 <= 2.9 does not. expected_line uses it to ask whether a step
    // has been reached.
    bool operator<=(const version_t& other) const
    {
        return major < other.major || (major == other.major && minor <= other.minor);
    }
    // Used only to label failures with the version being run, for example "3.13".
    std::string text() const { return std::to_string(major) + "." + std::to_string(minor); }
};

// Both sides of every version step that changes an outgoing command.
const version_t versions[] = {{2, 6},  {2, 7},  {2, 9},  {2, 10}, {2, 19}, {2, 20}, {3, 0},  {3, 1},
                              {3, 12}, {3, 13}, {3, 49}, {3, 50}, {3, 59}, {3, 60}, {3, 61}, {3, 62}};

// 2024-01-02 03:04:05.006
const runtime::timestamp_t when = runtime::make_time(5, 4, 3, 2, 1, 2024) + 6 * 100'000;
// Differs from the other stamp in every field, so swapped stamps show up in a line. One
// millisecond is 100'000 units, hence 999 * 100'000, and the expected text is 20251231235959999.
const runtime::timestamp_t later = runtime::make_time(59, 59, 23, 31, 12, 2025) + 999 * 100'000;

// The texts cover the quoting cases: a plain one, a blank (%S), an empty one (%Z) and a percent
// sign (%P). The number 7 is written in the device lists, but the DEVICEBLOCKED line leaves it
// out.
const network::proto::os_device_t disk{{"id1", "my disk", "", "x%"}, 7};
// The empty middle text checks that a hole in a group keeps its place, written as "g%S1 %Z G".
const network::proto::os_device_group_t group{{"g 1", "", "G"}};

// Builds a record whose first and twelfth texts are chosen by the caller, because these two decide
// how much of it is expected on the line. An empty first text reduces the record to a single %Z.
// An empty twelfth text ends it after the number 4096. With both set, the rest follows.
network::proto::appctl::fileinfo_t file_record(const std::string& first, const std::string& twelfth)
{
    network::proto::appctl::fileinfo_t file;
    // The order here is not the order on the line: t1 to t8 come first, then the number, then the
    // twelfth text, and only then t9, t10 and the empty eleventh, followed by the three times.
    file.texts = {first, "t2", "t 3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "", twelfth};
    file.number = 4096;
    file.times = {when, later, runtime::timestamp_t()}; // an unset stamp is written as 0
    return file;
}

// The first record has an empty first text, so its "x" and its 4096 never show up in the expected
// lines; only the second record varies. The kind also picks the word that suppresses the event,
// which SuppressingWordsByCode relies on.
command_ptr appctl_event(unsigned int kind, const std::string& first2, const std::string& twelfth2)
{
    // The value 1ull << 40 is 1099511627776, which would not survive a cut to 32 bits. The last
    // two arguments, 13 and 14, are expected on the line only from 3.60 on.
    return commands::appcontrol_event("user", "\xd0\x9f", "c3", "", file_record("", "x"), file_record(first2, twelfth2),
                                      when, 1, kind, 3, 1ull << 40, true, 13, 14);
}

// The parameters of an APPCTLEVENT of appctl_event with a full second record up to its number,
// then the rest.
strings appctl_params(const std::string& kind, const strings& rest)
{
    // These are the values after unquoting, so a %Z of the line is an empty string here and "t%S3"
    // is "t 3". The list fits only events made with "t1" as first2. The two empty strings after
    // "c3" are the empty fourth argument and the collapsed first record.
    strings params = {"user",
                      "\xd0\x9f",
                      "20240102030405006",
                      "1",
                      kind,
                      "3",
                      "1099511627776",
                      "1",
                      "c3",
                      "",
                      "",
                      "t1",
                      "t2",
                      "t 3",
                      "t4",
                      "t5",
                      "t6",
                      "t7",
                      "t8",
                      "4096"};
    params.insert(params.end(), rest.begin(), rest.end());
    return params;
}

// One report with its expected lines and what the parser should read from the newest of them. The
// lines must be sorted by version and begin at {0, 0}, because expected_line takes the last step
// that applies.
struct golden_t {
    const char* name;
    // A factory rather than a finished command, since the version test needs a new command for
    // every version it runs. The client is passed in because job_executed takes it as an argument.
    std::function<command_ptr(client&)> make;
    // The line from each version on ("" not sent), oldest first; the first applies from the start.
    std::vector<std::pair<version_t, std::string>> lines;
    // The parameters of the newest line sent, as the server reads them, and its body.
    strings params;
    // No value means the parser must report a null body, while an empty string means a body that
    // is present and has no bytes, as for "QFILE N n".
    std::optional<std::string> body = std::nullopt;
};

// An empty function, for commands whose completion is not looked at.
const std::function<void(bool)> no_callback;

// Both table tests use these rows, so a new report needs its lines and its parsed parameters
// together. At least one line of a row must be non-empty, or the parser test would pair the
// records after it with the wrong rows. Versions may change a value as well as add one: the 7 of
// CSTART is written as 4 before 2.7.
const std::vector<golden_t>& golden()
{
    // Built once and kept until the program ends, so the parser test can hold pointers to rows.
    static const std::vector<golden_t> table = {
        {"begin",
         [](client&) { return commands::begin("20240102030405006", "a b", 7, "", 1, 2, no_callback); },
         {{{0, 0}, "BEGIN 20240102030405006 a%Sb 7 %Z 1 2\r\n"}},
         {"20240102030405006", "a b", "7", "", "1", "2"}},
        {"end",
         [](client&) { return commands::end("t", "x%y", 3, 4, no_callback); },
         {{{0, 0}, "END t x%Py 3 4\r\n"}},
         {"t", "x%y", "3", "4"}},
        {"job_executed",
         [](client& c) { return commands::job_executed(c, 1, "task", "echo hi", "time", "res, ok", no_callback); },
         {{{0, 0}, "JOBEXECUTED 1 task time res%Mok\r\n"}, {{3, 1}, "JOBEXECUTED 1 task time res%Mok echo%Shi\r\n"}},
         {"1", "task", "time", "res, ok", "echo hi"}},
        {"virus",
         [](client&) {
             // The line break in the second text becomes one %L, and the two non-ASCII bytes are
             // written as %D0%9F. The last two arguments come after the callback and are written
             // from 3.13 on, the empty one as %Z so that the count of parameters stays the same.
             return commands::virus("t", "f\r\n", 1, 2, 3, 32, "a", "b", "c", "\xd0\x9f", no_callback, "e", "");
         },
         {{{0, 0}, "VIRUS t f%L 1 2 3 32 a b c %D0%9F\r\n"}, {{3, 13}, "VIRUS t f%L 1 2 3 32 a b c %D0%9F e %Z\r\n"}},
         {"t", "f\r\n", "1", "2", "3", "32", "a", "b", "c", "\xd0\x9f", "e", ""}},
        {"hips",
         [](client&) {
             // True and false are written as 1 and 0. The two texts after the callback join the
             // line at 3.13, one version after the event itself starts to be sent.
             return commands::hips("h", 1, "p", 2, "r", 3, true, false, 4, "x", "y", no_callback, "z", "w w");
         },
         {{{0, 0}, ""},
          {{3, 12}, "HIPSEVENT h 1 p 2 r 3 1 0 4 x y\r\n"},
          {{3, 13}, "HIPSEVENT h 1 p 2 r 3 1 0 4 x y z w%Sw\r\n"}},
         {"h", "1", "p", "2", "r", "3", "1", "0", "4", "x", "y", "z", "w w"}},
        {"deinstalled",
         [](client&) { return commands::deinstalled("comp", "", no_callback); },
         {{{0, 0}, "DEINSTALLED comp %Z\r\n"}},
         {"comp", ""}},
        {"statistics",
         [](client&) { return commands::statistics("a b", no_callback); },
         {{{0, 0}, "STATISTICS a b\r\n"}},
         {"a", "b"}},
        {"c_start",
         [](client&) { return commands::c_start(12, 7, 3, "started ok", "", when); },
         {{{0, 0}, "CSTART 20240102030405006 12 4 3 started%Sok %Z\r\n"},
          {{2, 7}, "CSTART 20240102030405006 12 7 3 started%Sok %Z\r\n"}},
         {"20240102030405006", "12", "7", "3", "started ok", ""}},
        {"c_end",
         [](client&) { return commands::c_end(4294967295u); },
         {{{0, 0}, "CEND 4294967295\r\n"}},
         {"4294967295"}},
        {"agent_status",
         [](client&) { return commands::agent_status("SUJ", 0); },
         {{{0, 0}, "AGENTSTATUS SUJ\r\n"}, {{3, 60}, "AGENTSTATUS SUJ 0\r\n"}},
         {"SUJ", "0"}},
        {"virus_bases",
         [](client&) { return commands::virus_bases("v 1"); },
         {{{0, 0}, "VIRUSBASES v 1\r\n"}},
         {"v", "1"}},
        {"base_status", [](client&) { return commands::base_status("ok"); }, {{{0, 0}, "BASESTATUS ok\r\n"}}, {"ok"}},
        {"installed", [](client&) { return commands::installed("a\nb"); }, {{{0, 0}, "INSTALLED a%0Ab\r\n"}}, {"a\nb"}},
        {"modules", [](client&) { return commands::modules(""); }, {{{0, 0}, "MODULES \r\n"}}, {}},
        {"iscan_state",
         [](client&) { return commands::iscan_state("STARTED", "id 1", "busy"); },
         {{{0, 0}, "ISCANSTATE STARTED id%S1 busy\r\n"}},
         {"STARTED", "id 1", "busy"}},
        {"iscan_stat",
         [](client&) { return commands::iscan_stat("id 1", "1 2 3"); },
         {{{0, 0}, "ISCANSTAT id%S1 1 2 3\r\n"}},
         {"id 1", "1", "2", "3"}},
        {"user_logon",
         [](client&) { return commands::user_logon("us er", 5, when, 6, "dom", true, nullptr); },
         {{{0, 0}, "USERLOGON 1 us%Ser 5 20240102030405006 6 dom\r\n"},
          {{3, 50}, "USERLOGON 1 us%Ser 5 20240102030405006 6 dom %Z\r\n"}},
         {"1", "us er", "5", "20240102030405006", "6", "dom", ""}},
        {"user_logon with an identifier",
         [](client&) {
             // The identifier goes in as raw bytes and is expected as text, from 3.50 on only.
             // Being static, the array outlives the lambda, so the row does not depend on when the
             // command reads it.
             static const unsigned char admins[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
             // The largest 64-bit value must come out unsigned, as 18446744073709551615. The flag
             // is the sixth argument but the first parameter on the line, here 0.
             return commands::user_logon("u", std::numeric_limits<std::uint64_t>::max(), later, 0, "", false, admins);
         },
         {{{0, 0}, "USERLOGON 0 u 18446744073709551615 20251231235959999 0 %Z\r\n"},
          {{3, 50}, "USERLOGON 0 u 18446744073709551615 20251231235959999 0 %Z S-1-5-32-544\r\n"}},
         {"0", "u", "18446744073709551615", "20251231235959999", "0", "", "S-1-5-32-544"}},
        {"reboot_status",
         [](client&) { return commands::reboot_status(network::proto::a2s::st_db_reboot_t(-1)); },
         {{{0, 0}, ""}, {{3, 1}, "REBOOTSTATUS -1\r\n"}, {{3, 60}, ""}},
         {"-1"}},
        {"product_state",
         [](client&) {
             // Three products for three steps. Before 2.10 only 30-other is written; from 2.10 on
             // all three are, in the order given. From 2.20 on the flag follows the state letter,
             // so 'F' with true becomes F1. The last number goes out only with state F: the 9 of
             // the S product never appears, while 8 and 2 do.
             return commands::product_state(
                 "lnx p",
                 {{"20-zlvagntd", 5, 'S', true, 9}, {"30-other", 6, 'F', false, 8}, {"10-zlvupgrade", 1, 'F', true, 2}},
                 true);
         },
         {{{0, 0}, "ANF_STATE lnx%Sp 6 F 8 30-other\r\n"},
          {{2, 10}, "ANF_STATE lnx%Sp 5 S 20-zlvagntd 6 F 8 30-other 1 F 2 10-zlvupgrade\r\n"},
          {{2, 20}, "ANF_STATE lnx%Sp 5 S1 20-zlvagntd 6 F0 8 30-other 1 F1 2 10-zlvupgrade\r\n"}},
         {"lnx p", "5", "S1", "20-zlvagntd", "6", "F0", "8", "30-other", "1", "F1", "2", "10-zlvupgrade"}},
        {"product_state, empty list",
         [](client&) { return commands::product_state("", {}, false); },
         {{{0, 0}, "PRODUCTSTATUS %Z\r\n"}},
         {""}},

        {"q_change", [](client&) { return commands::q_change("id 1"); }, {{{0, 0}, "QCHANGE id 1\r\n"}}, {"id", "1"}},
        {"q_rescan_result",
         [](client&) { return commands::q_rescan_result("r"); },
         {{{0, 0}, "QRESCANRESULT r\r\n"}},
         {"r"}},
        {"q_rescan_started",
         [](client&) { return commands::q_rescan_started("s"); },
         {{{0, 0}, "QRESCANSTARTED s\r\n"}},
         {"s"}},
        {"q_rescan_finished",
         [](client&) { return commands::q_rescan_finished("f"); },
         {{{0, 0}, "QRESCANFINISHED f\r\n"}},
         {"f"}},
        {"q_sync_check",
         [](client&) { return commands::q_sync_check(std::numeric_limits<std::uint64_t>::max()); },
         {{{0, 0}, "QSYNCCHECK 18446744073709551615\r\n"}},
         {"18446744073709551615"}},
        {"q_cleanack", [](client&) { return commands::q_cleanack("c"); }, {{{0, 0}, "QCLEANACK c\r\n"}}, {"c"}},
        {"q_restoreack", [](client&) { return commands::q_restoreack("r"); }, {{{0, 0}, "QRESTOREACK r\r\n"}}, {"r"}},
        {"q_file",
         [](client&) { return commands::q_file("name x", "kept", std::make_shared<std::string>("ab\r\ncd")); },
         {{{0, 0}, "QFILE T6 name x\r\nab\r\ncd\r\n"}},
         {"name", "x"},
         "ab\r\ncd"},
        {"q_file without a file",
         [](client&) { return commands::q_file("n", "kept", nullptr); },
         {{{0, 0}, "QFILE N n\r\n"}},
         {"n"},
         ""},
        {"devices",
         [](client&) {
             // The same device twice stays twice; nothing is merged. One \x03 leads the whole
             // list, and T45 counts the body without the line break after it: 1 for the mark, plus
             // 22 for each device with its leading blank.
             return commands::os_devices::devices({disk, disk});
         },
         {{{0, 0}, "OSDEVICES T45\r\n\x03 id1 my%Sdisk %Z x%P 7 id1 my%Sdisk %Z x%P 7\r\n"}},
         {},
         "\x03 id1 my%Sdisk %Z x%P 7 id1 my%Sdisk %Z x%P 7"},
        {"groups",
         [](client&) { return commands::os_devices::groups({group}); },
         {{{0, 0}, "OSDEVGROUPS T11\r\n\x03 g%S1 %Z G\r\n"}},
         {},
         "\x03 g%S1 %Z G"},
        {"devices_diff, added only",
         [](client&) { return commands::os_devices::devices_diff({}, {disk}); },
         {{{0, 0}, "OSDEVICES T23\r\n\x01 id1 my%Sdisk %Z x%P 7\r\n"}},
         {},
         "\x01 id1 my%Sdisk %Z x%P 7"},
        {"groups_diff, removed only",
         [](client&) {
             // Removed groups are given by name alone, behind the mark \x02. In these literals the
             // blank after the mark also ends the hex escape: "\x02a" would be one other
             // character.
             return commands::os_devices::groups_diff({"a", "b"}, {});
         },
         {{{0, 0}, "OSDEVGROUPS T5\r\n\x02 a b\r\n"}},
         {},
         "\x02 a b"},
        {"groups_diff, both",
         [](client&) {
             // The removed part comes before the added one, each behind its own mark and joined by
             // a blank. An empty removed name is kept as %Z. The length, 21, is counted after
             // quoting, so "a b" adds 4 bytes as a%Sb.
             return commands::os_devices::groups_diff({"a b", ""}, {group});
         },
         {{{0, 0}, "OSDEVGROUPS T21\r\n\x02 a%Sb %Z \x01 g%S1 %Z G\r\n"}},
         {},
         "\x02 a%Sb %Z \x01 g%S1 %Z G"},
        {"devices_diff, nothing",
         [](client&) { return commands::os_devices::devices_diff({}, {}); },
         {{{0, 0}, "OSDEVICES N\r\n"}},
         {},
         ""},
        {"os_device_blocked",
         [](client&) { return commands::os_device_blocked("user", disk, "why not"); },
         {{{0, 0}, "DEVICEBLOCKED user id1 my%Sdisk %Z x%P\r\n"},
          {{3, 50}, "DEVICEBLOCKED user id1 my%Sdisk %Z x%P why%Snot\r\n"}},
         {"user", "id1", "my disk", "", "x%", "why not"}},
        {"appcontrol_event",
         [](client&) { return appctl_event(4, "t1", "t12"); },
         {{{0, 0}, ""},
          {{3, 50},
           "APPCTLEVENT user %D0%9F 20240102030405006 1 4 3 1099511627776 1 c3 %Z %Z "
           "t1 t2 t%S3 t4 t5 t6 t7 t8 4096 t12 t9 t10 %Z 20240102030405006 20251231235959999 0\r\n"},
          {{3, 60},
           "APPCTLEVENT user %D0%9F 20240102030405006 1 4 3 1099511627776 1 c3 %Z %Z "
           "t1 t2 t%S3 t4 t5 t6 t7 t8 4096 t12 t9 t10 %Z 20240102030405006 20251231235959999 0 13 "
           "14\r\n"}},
         appctl_params("4", {"t12", "t9", "t10", "", "20240102030405006", "20251231235959999", "0", "13", "14"})},
        {"appcontrol_event, short record",
         [](client&) { return appctl_event(5, "t1", ""); },
         {{{0, 0}, ""},
          {{3, 50},
           "APPCTLEVENT user %D0%9F 20240102030405006 1 5 3 1099511627776 1 c3 %Z %Z "
           "t1 t2 t%S3 t4 t5 t6 t7 t8 4096\r\n"},
          {{3, 60},
           "APPCTLEVENT user %D0%9F 20240102030405006 1 5 3 1099511627776 1 c3 %Z %Z "
           "t1 t2 t%S3 t4 t5 t6 t7 t8 4096 13 14\r\n"}},
         appctl_params("5", {"13", "14"})},
        {"appcontrol_base_ready",
         [](client&) { return commands::appcontrol_base_ready("db 1", "", 5, "a, b", 6); },
         {{{0, 0}, "APPCTLBASEREADY db%S1 %Z 5 a%Mb 6\r\n"}},
         {"db 1", "", "5", "a, b", "6"}},
        {"geolocation",
         [](client&) { return commands::geolocation("a b", -3, "c"); },
         {{{0, 0}, "GEOLOCATION -3 a b c\r\n"}},
         {"-3", "a", "b", "c"}},
    };
    return table;
}

// Gives the line a row should produce on a version, or an empty string when nothing should be
// sent.
std::string expected_line(const golden_t& row, const version_t& version)
{
    std::string line;
    // Runs through all steps without stopping, so a later match replaces an earlier one.
    // REBOOTSTATUS gives "" on 3.0, its line on 3.1 to 3.59 and "" again from 3.60 on, which works
    // only with the steps sorted oldest first.
    for (const auto& [from, text] : row.lines)
        if (from <= version)
            line = text;
    return line;
}

// Every factory on both sides of every version step: the line written, or nothing.
TEST(ReportCommands, GoldenLinesAcrossVersions)
{
    for (const auto& version : versions) {
        // A new client and session for each version, so nothing queued or negotiated under one
        // version reaches the next.
        a2s_test::client_fixture_t f;
        // The version is set before the connection is raised, so it is already in place when the
        // client learns of the session.
        f.session->major = version.major;
        f.session->minor = version.minor;
        f.session->raise_connected();
        for (const auto& row : golden()) {
            SCOPED_TRACE(std::string(row.name) + " on " + version.text());
            // Drops what connecting or the row before has written, so the comparison below sees
            // this row alone.
            f.session->clear_lines();
            auto command = row.make(*f.client);
            f.client->send(command);
            const std::string line = expected_line(row, version);
            // Compares the whole list, so a second line or an unwanted one fails as well. Once
            // sent, a command with no line or no awaited reply already counts as accepted; one
            // that waits for a reply does not yet.
            EXPECT_EQ(f.session->lines(), line.empty() ? strings{} : strings{line});
            // A command without a line was dropped at queue time, as delivered.
            EXPECT_EQ(command->accepted, line.empty() || !command->want_reply());
            // A command that waits for its answer stays current and would hold back the following
            // rows on channel 0, so it is answered here.
            if (f.client->current_command(0) == command)
                f.client->got_reply(0, true);
            EXPECT_EQ(f.client->current_command(0), nullptr);
        }
    }
}

// The stand-in central server's parser, with its own unquoting, reads each newest line back as the
// factory's inputs (raw parameters with blanks as several) and its body.
TEST(ReportCommands, StandinParserReadsTheInputsBack)
{
    std::string stream;
    // Filled in step with the stream, one row per line, since the parser's records are matched to
    // rows by position.
    std::vector<const golden_t*> rows;
    for (const auto& row : golden()) {
        std::string newest;
        // Takes the last non-empty line, not simply the last: REBOOTSTATUS ends with "", and its
        // line from 3.1 is the one to read back.
        for (const auto& [from, text] : row.lines)
            if (!text.empty())
                newest = text;
        stream += newest;
        rows.push_back(&row);
    }
    crypto_test::scratch_dir dir;
    crypto_test::write_all(dir.file("lines"), stream);
    int status = 0;
    // The lines carry no number in front, hence --unnumbered. The three commands named with --body
    // are those followed by a counted block; their bytes may contain a line break, as in
    // "ab\r\ncd", and must not be split into commands.
    const std::string parsed =
        crypto_test::run(std::string("/usr/bin/python3 '") + CENTRAL_STANDIN_DIR +
                             "/c2s_wire.py' parse --unnumbered --body QFILE --body OSDEVICES --body OSDEVGROUPS '" +
                             dir.file("lines") + "'",
                         &status);
    // Stops here on failure, with the output in the message, because the loop below needs one JSON
    // record per line.
    ASSERT_EQ(status, 0) << parsed;
    std::istringstream records(parsed);
    std::string record;
    // Declared outside the loop so that the final check can see how many records were read.
    std::size_t index = 0;
    for (; std::getline(records, record); ++index) {
        // Guards the access to rows when the parser returns more records than there were lines.
        ASSERT_LT(index, rows.size());
        const golden_t& row = *rows[index];
        SCOPED_TRACE(row.name);
        const auto command = nlohmann::json::parse(record);
        // Must hold before the conversion below, which throws on anything but an array.
        ASSERT_TRUE(command["params"].is_array()) << record;
        // Raw text with blanks is read as several parameters: "1 2 3" of ISCANSTAT gives three,
        // and the empty MODULES gives none.
        EXPECT_EQ(command["params"].get<strings>(), row.params);
        if (row.body) {
            std::string hex;
            static const char digits[] = "0123456789abcdef";
            // The parser reports the body in hex. Bytes are taken as unsigned so that the shift
            // gives an index from 0 to 15 for values above 127 too; the mark \x03 becomes "03".
            for (const unsigned char c : *row.body) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            EXPECT_EQ(command["body"], hex);
        } else {
            EXPECT_TRUE(command["body"].is_null());
        }
    }
    // Catches the opposite case, fewer records than lines, which the loop alone would let pass.
    EXPECT_EQ(index, rows.size());
}

// The queue-time and write-time properties the catalogue gives each report.
TEST(ReportCommands, Properties)
{
    a2s_test::client_fixture_t f;
    // The commands are made but never sent, so only what the factory sets is tested. VIRUS is not
    // listed because its suppressing word depends on the code, which SuppressingWordsByCode
    // covers.
    const struct {
        const char* name;
        command_ptr command;
        const char* awaited; // "" for no reply
        const char* suppressed_by;
        bool restarts_idle;
    } cases[] = {
        {"BEGIN", commands::begin("", "", 0, "", 0, 0, no_callback), "ACCEPTED", "NORUN", false},
        {"END", commands::end("", "", 0, 0, no_callback), "ACCEPTED", "NORUN", false},
        {"JOBEXECUTED", commands::job_executed(*f.client, 0, "", "", "", "", no_callback), "ACCEPTED", "NOAJOBTRACK",
         false},
        {"HIPSEVENT", commands::hips("", 0, "", 0, "", 0, false, false, 0, "", "", no_callback, "", ""), "ACCEPTED",
         "NOINFECTION", false},
        {"DEINSTALLED", commands::deinstalled("", "", no_callback), "", "", true},
        {"STATISTICS", commands::statistics("", no_callback), "ACCEPTED", "NOSCANSTAT", false},
        {"CSTART", commands::c_start(0, 0, 0, "", "", when), "", "NORUN", true},
        {"CEND", commands::c_end(0), "", "NORUN", true},
        {"AGENTSTATUS", commands::agent_status("", 0), "", "", true},
        {"VIRUSBASES", commands::virus_bases(""), "", "", true},
        {"BASESTATUS", commands::base_status(""), "", "", true},
        {"INSTALLED", commands::installed(""), "", "NOCOMPONENTS", false},
        {"MODULES", commands::modules(""), "", "NOMODULES", false},
        {"ISCANSTATE", commands::iscan_state("", "", ""), "", "NOISCAN", true},
        {"ISCANSTAT", commands::iscan_stat("", ""), "", "NOISCAN", true},
        {"USERLOGON", commands::user_logon("", 0, when, 0, "", false, nullptr), "", "NOUSERLOGON", true},
        {"REBOOTSTATUS", commands::reboot_status({}), "", "", false},
        {"ANF_STATE", commands::product_state("", {}, true), "", "", true},
        {"QCHANGE", commands::q_change(""), "QCHANGEACK", "NOQUARANTINE", false},
        {"QRESCANRESULT", commands::q_rescan_result(""), "", "NOQUARANTINE", true},
        {"QRESCANSTARTED", commands::q_rescan_started(""), "", "NOQUARANTINE", true},
        {"QRESCANFINISHED", commands::q_rescan_finished(""), "", "NOQUARANTINE", true},
        {"QSYNCCHECK", commands::q_sync_check(0), "", "NOQUARANTINE", true},
        {"QCLEANACK", commands::q_cleanack(""), "", "NOQUARANTINE", false},
        {"QRESTOREACK", commands::q_restoreack(""), "", "NOQUARANTINE", false},
        {"QFILE", commands::q_file("", "", nullptr), "", "NOQUARANTINE", true},
        {"OSDEVICES", commands::os_devices::devices({}), "", "NODEVICES", true},
        {"OSDEVGROUPS", commands::os_devices::groups_diff({}, {}), "", "NODEVICES", true},
        {"DEVICEBLOCKED", commands::os_device_blocked("", {}, ""), "", "", true},
        {"APPCTLEVENT", appctl_event(0, "", ""), "ACCEPTED", "NOAPPCTLSTAT", false},
        {"APPCTLBASEREADY", commands::appcontrol_base_ready("", "", 0, "", 0), "", "", false},
        {"GEOLOCATION", commands::geolocation("", 0, ""), "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag and the name of the reply must agree: a command wants a reply exactly when the
        // name is not empty. The name is not the same for all of them, as QCHANGE waits for
        // QCHANGEACK and not for ACCEPTED.
        EXPECT_EQ(c.command->want_reply(), *c.awaited != 0);
        EXPECT_STREQ(c.command->awaited_reply(), c.awaited);
        EXPECT_STREQ(c.command->suppressed_by(), c.suppressed_by);
        EXPECT_EQ(c.command->restarts_idle_timer(), c.restarts_idle);
        // All of these share channel 0, which is why the other tests answer and inspect that
        // channel. One report waiting for its reply therefore holds back the ones behind it.
        EXPECT_EQ(c.command->channel(), 0u);
        EXPECT_FALSE(c.command->accepted);
    }
}

// VIRUS is a scan error for the server when its code is negative or has a bit of bits 5 to 8, 13
// to 18, 21 to 23, 25, 26 or 28 to 30; else an infection. APPCTLEVENT blocking kinds likewise.
TEST(ReportCommands, SuppressingWordsByCode)
{
    // Built from the bit ranges rather than written as a number, so that the constants below check
    // it independently. The ranges give 0x76E7E1E0.
    std::uint32_t scan_error_bits = 0;
    for (const auto& [first, last] :
         std::initializer_list<std::pair<int, int>>{{5, 8}, {13, 18}, {21, 23}, {25, 26}, {28, 30}})
        for (int bit = first; bit <= last; ++bit)
            scan_error_bits |= 1u << bit;
    // One bit at a time, so a wrong bit in the factory's mask is named in the failure message.
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t code = 1u << bit;
        // Bit 31 is outside the ranges and counts for another reason: it makes the code negative
        // when read as signed.
        const bool scan_error = (code & scan_error_bits) != 0 || bit == 31;
        EXPECT_STREQ(commands::virus("", "", 0, 0, 0, code, "", "", "", "", no_callback, "", "")->suppressed_by(),
                     scan_error ? "NOSCANERROR" : "NOINFECTION")
            << "bit " << bit;
    }
    // Mixed codes. 0x80000001 has the sign and one infection bit, and 0x89181E1F has the sign and
    // every bit outside the mask; in both the sign alone makes it a scan error. Zero has no bit
    // set and stays an infection.
    for (const std::uint32_t code : {0u, 0xFFFFFFFFu, 0x80000001u, 0x89181E1Fu})
        EXPECT_STREQ(commands::virus("", "", 0, 0, 0, code, "", "", "", "", no_callback, "", "")->suppressed_by(),
                     code == 0 ? "NOINFECTION" : "NOSCANERROR")
            << code;
    // Every bit outside the mask but the sign: still an infection.
    EXPECT_STREQ(commands::virus("", "", 0, 0, 0, 0x09181E1F, "", "", "", "", no_callback, "", "")->suppressed_by(),
                 "NOINFECTION");

    // Goes past the last blocking kind, 9, to show that 10 falls back to the other word, as 0
    // does.
    for (unsigned int kind = 0; kind <= 10; ++kind) {
        const bool blocking = kind == 2 || kind == 3 || kind == 5 || kind == 7 || kind == 9;
        EXPECT_STREQ(appctl_event(kind, "", "")->suppressed_by(), blocking ? "NOAPPCTLBLOCK" : "NOAPPCTLSTAT") << kind;
    }
}

// What the report queue learns from the completion callbacks: delivered when suppressed by the
// server's word or skipped by the version gate, as answered otherwise, not delivered when the
// session ends first; each callback once. A throwing callback is logged and the program goes on.
TEST(ReportCommands, Completions)
{
    // Collects the completions in the order they come. It is declared before the fixture and so
    // destroyed after it, which keeps it valid for a callback that runs while the client is torn
    // down.
    std::vector<std::string> ended;
    // Makes a callback that notes its name and result. The name is captured by copy because the
    // parameter is gone when the callback runs; the list is captured by reference so that all
    // callbacks add to the same one.
    auto record = [&ended](const std::string& name) {
        return [&ended, name](bool ok) { ended.push_back(name + (ok ? " true" : " false")); };
    };
    a2s_test::client_fixture_t f;
    // One version below the step at which HIPSEVENT starts to be sent.
    f.session->minor = 11;
    // With these words announced, BEGIN and an infection are dropped, while a scan error is still
    // written because NOSCANERROR is not among them.
    f.session->capabilities.insert("NORUN");
    f.session->capabilities.insert("NOINFECTION");
    f.session->raise_connected();
    f.session->clear_lines();

    f.client->send(commands::begin("", "", 0, "", 0, 0, record("begin under NORUN")));
    f.client->send(commands::hips("", 0, "", 0, "", 0, false, false, 0, "", "", record("hips on 3.11"), "", ""));
    f.client->send(commands::virus("", "", 0, 0, 0, 1, "", "", "", "", record("infection"), "", ""));
    // Code 32 is bit 5, a scan error, whereas the code 1 above is bit 0, an infection. This is the
    // first command that reaches the session, and it waits for its reply.
    f.client->send(commands::virus("", "", 0, 0, 0, 32, "", "", "", "", record("scan error"), "", ""));
    f.client->send(commands::statistics("s", record("statistics")));
    f.client->send(commands::job_executed(*f.client, 1, "", "", "", "", record("job")));
    f.client->send(commands::deinstalled("d", "", record("deinstalled")));
    // The dropped commands complete with true inside send, before any reply. Nothing else may have
    // completed yet.
    EXPECT_EQ(ended, (strings{"begin under NORUN true", "hips on 3.11 true", "infection true"}));
    // Only VIRUS is out. STATISTICS, JOBEXECUTED and DEINSTALLED wait behind it, including the
    // last, which wants no reply itself.
    ASSERT_EQ(f.session->lines().size(), 1u);
    EXPECT_EQ(f.session->lines()[0].substr(0, 6), "VIRUS ");

    f.client->got_reply(0, true);  // VIRUS
    // The first reply let STATISTICS go out, so this refusal is for it, and its callback gets
    // false. JOBEXECUTED then takes its place and is unanswered when the session ends.
    f.client->got_reply(0, false); // STATISTICS refused
    f.session->raise_disconnected();
    // Must hold before the sort, which starts at the sixth entry. Exactly seven also shows that no
    // callback ran twice.
    ASSERT_EQ(ended.size(), 7u);
    std::sort(ended.begin() + 5, ended.end()); // the session's end releases them in no set order
    EXPECT_EQ(ended,
              (strings{"begin under NORUN true", "hips on 3.11 true", "infection true", "scan error true",
                       "statistics false", "deinstalled false", "job false"}));

    // HIPSEVENT from 3.12 is written and waits for its answer.
    ended.clear();
    f.session->minor = 12;
    // Clears the words of the first session; NOINFECTION would otherwise suppress HIPSEVENT on
    // 3.12 as well.
    f.session->capabilities.assign("");
    f.session->raise_connected();
    f.session->clear_lines();
    f.client->send(commands::hips("", 0, "", 0, "", 0, false, false, 0, "", "", record("hips on 3.12"), "", ""));
    // Queued behind HIPSEVENT, so its callback runs only once that one has been answered.
    f.client->send(commands::deinstalled("d", "", [](bool) { throw std::runtime_error("no such component"); }));
    EXPECT_EQ(f.session->lines().size(), 1u);
    EXPECT_TRUE(ended.empty());
    // Starts capturing before the reply, because the reply is what leads to the throwing callback
    // and its log entry.
    test_support::log_capture_t log("TextProto/Client/A2S:ERROR");
    // Completes HIPSEVENT and lets DEINSTALLED go out. That one wants no reply, so it completes at
    // once and its callback throws within this call; the exception must not come out of got_reply.
    f.client->got_reply(0, true);
    EXPECT_EQ(ended, strings{"hips on 3.12 true"});
    // The second line is DEINSTALLED, written even though its callback failed.
    EXPECT_EQ(f.session->lines().size(), 2u);
    EXPECT_TRUE(log.contains("deinstalled: completion callback failed because of no such component"));
}

} // namespace
