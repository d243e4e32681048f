// The handlers of the server's orders, update offers and transfers, per-user and application-control
// commands, signed certificates and SFTP, over a stand-in session: one table of received bytes with
// the signals and hooks raised, the lines written, the state of the command that waits for an
// answer and, for a malformed command, the violation that ends the session (and that nothing was
// done before it).
#include "test_commands.hpp"
#include <test_support/a2s_fake_session.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/a2s/update_offer.hpp>

#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using a2s_test::client_fixture_t;
using strings = std::vector<std::string>;

namespace {

namespace a2s = network::proto::a2s;

// The text of boost::bad_lexical_cast, which ends the session unchanged when a number cannot be
// read. It has to be defined above the rows, since they copy it while the program's static objects
// are being initialised.
const std::string bad_cast = "bad lexical cast: source type value could not be interpreted as target";

// A command line; with a body the data descriptor follows the keyword.
std::string line(const std::string& text) { return text + "\r\n"; }
// Builds a command with its descriptor: "SRS_UPDATE", "e", "abcd" gives "SRS_UPDATE T4 e", a line
// end, "abcd" and a line end. The count leaves out the closing line end. An empty body becomes N
// with no body line at all, not T0.
std::string bodied(const std::string& keyword, const std::string& params, const std::string& body)
{
    std::string out = keyword + (body.empty() ? " N" : " T" + std::to_string(body.size()));
    if (!params.empty())
        out += " " + params;
    out += "\r\n";
    if (!body.empty())
        out += body + "\r\n";
    return out;
}

// Keeps every body byte the transfer receives.
class collecting_writer_t final : public network::proto::body_writer_iface {
public:
    // Appending by pointer and size keeps zero bytes and joins successive pieces, so the text
    // shows the order in which they arrived.
    void write(const void* data, std::uint64_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

// What waits for an answer when the bytes arrive.
enum class pending_t { none, transfer, products_meta, signed_cert, other };

// One case of the table. Fields left out keep their defaults, which describe a 3.62 session with
// the hooks installed, nothing waiting and no effect expected. The rows use designated
// initialisers, so they must name fields in the order declared here, and a new field needs a
// default to leave the existing rows valid.
struct row_t {
    const char* name;
    std::uint32_t major = 3;
    std::uint32_t minor = 62;
    pending_t pending = pending_t::none;
    bool privacy = false;
    // The four per-user and application-control hooks are installed.
    bool hooks = true;
    // Fed in a single call, so it may hold several commands, as the row of ignored orders does.
    std::string bytes;
    // Fed after bytes, as the next command on the connection.
    std::string next = {};
    // The reason the session ends with (a trailing '*': its beginning); empty when every command
    // is taken.
    std::string violation = {};
    // Compared as a whole and in order, so an unexpected extra signal fails the row as surely as
    // one that is absent.
    strings events = {};
    // Every line written after the opening ones, the shaper's acknowledgements included.
    strings lines = {};
    // How many of those were written before the event loop ran (-1: not checked).
    int at_once = -1;
    // The waiting command when the session ended or the bytes were handled: "open", "accepted",
    // "refused"; empty when none waits.
    std::string state = {};
    // What reached the transfer's download target.
    std::string data = {};
    // A text the client's log shows.
    std::string log = {};
};

std::string join(const strings& parts, const char* separator)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

// Every signal and hook of these commands, as text.
void record(a2s::client& client, a2s::client_hooks_t& set, strings& events, bool hooks)
{
    // Shows the parameters as received: "a%Sb" stays quoted here, while the scan signal below gets
    // "a b".
    client.admin_message_received.connect([&](const std::string& t) { events.push_back("admin_message " + t); });
    client.scan_requested.connect([&](const std::string& t) { events.push_back("scan " + t); });
    // Carries just the first parameter, decoded, whereas the unix_ovscan signal carries all of
    // them: "OVSCAN set%Stings other" gives "set tings", but "UNIXOVSCAN a%Sb c" gives "a b c".
    client.ovscan_requested.connect([&](const std::string& t) { events.push_back("ovscan " + t); });
    client.unix_ovscan_requested.connect([&](const std::string& t) { events.push_back("unix_ovscan " + t); });
    client.mac_ovscan_requested.connect([&](const std::string& t) { events.push_back("mac_ovscan " + t); });
    // The number arrives unsigned, which is why the order with -1 is recorded as 4294967295.
    client.break_scan_requested.connect([&](std::uint32_t k) { events.push_back("break_scan " + std::to_string(k)); });
    client.uninstall_requested.connect([&](const std::string& t) { events.push_back("uninstall " + t); });
    client.primary_group_changed.connect([&] { events.push_back("primary_group_changed"); });
    client.execute_job_requested.connect([&](const std::string& t) { events.push_back("execute_job " + t); });
    // The mode is recorded as its number: F gives 1, A gives 2, and the lowercase a falls to 0.
    // WRONGBASES raises this same signal with 3.
    client.force_update_requested.connect([&](a2s::update_mode_t mode) {
        events.push_back("force_update " + std::to_string(static_cast<unsigned>(mode)));
    });
    // The parameters are already split and decoded; the bar keeps them apart, so "a b%Sc" is
    // recorded as "a|b c" and cannot be confused with three parameters.
    client.snf_update_list_received.connect(
        [&](const strings& params) { events.push_back("snf_update_list " + join(params, "|")); });
    client.snf_update_received.connect([&](const std::string& product, std::uint64_t revision, int second,
                                           std::vector<a2s::file_state_t>& files, const std::string& xml) {
        // Each file is written as size:md5:name, for example "3:md5:f".
        strings listed;
        for (const auto& f : files)
            listed.push_back(std::to_string(f.size) + ":" + f.md5 + ":" + f.name);
        // The xml comes last after a blank, so an offer without that section leaves a blank at the
        // end of the expected text.
        events.push_back("snf_update " + product + " " + std::to_string(revision) + " " + std::to_string(second) +
                         " [" + join(listed, " ") + "] " + xml);
    });
    // Carries the first and third parameters: "SNF_ERROR p 2 failed" is recorded as "snf_error p
    // failed", without the 2.
    client.snf_error_received.connect(
        [&](const std::string& a, const std::string& b) { events.push_back("snf_error " + a + " " + b); });
    client.products_meta_received.connect([&](const std::string& t) { events.push_back("products_meta " + t); });
    // Set before the early return below, so this hook is present even in a row that turns the
    // other hooks off.
    set.on_signed_certificate = [&](a2s::certificate_chain_t&& chain) {
        events.push_back("signed_certificate " + std::to_string(chain.size()));
    };
    // The four hooks below then stay unset. Their commands are ignored in that state, malformed
    // ones included, which the row without hooks relies on.
    if (!hooks)
        return;
    // Components are separated by semicolons and their texts by commas: "12 alice bob 40 carol" is
    // recorded as "12:alice,bob;40:carol".
    set.on_perusercfglist = [&](const a2s::component_list_t& list) {
        strings entries;
        for (const auto& [component, texts] : list)
            entries.push_back(std::to_string(component) + ":" + join(texts, ","));
        events.push_back("perusercfglist " + join(entries, ";"));
    };
    // The component number is decoded with its prefix, so 0x1F is recorded as 31; the profile
    // variant below shows the octal form, where 010 is recorded as 8.
    set.on_perusercfgchanged = [&](std::uint32_t c, const std::string& t) {
        events.push_back("perusercfgchanged " + std::to_string(c) + " " + t);
    };
    set.on_profilecfgchanged = [&](std::uint32_t c, const std::string& t) {
        events.push_back("profilecfgchanged " + std::to_string(c) + " " + t);
    };
    // The three hash switches are printed without blanks as one group. In the GENERATE row the
    // argument 5 is binary 101 and is recorded as "101". FORGET ignores its further parameters,
    // which leaves zeros and an empty text.
    set.on_appcontrol = [&](std::int32_t op, const std::string& id, const network::proto::cfg::appcontrol_args_t& a) {
        events.push_back("appcontrol " + std::to_string(op) + " " + id + " " + std::to_string(a.flags) + " " +
                         std::to_string(a.file_masks) + " " + std::to_string(a.use_hash_0) +
                         std::to_string(a.use_hash_1) + std::to_string(a.use_hash_2) + " " + a.text);
    };
}

// An SNF_UPDATE body of n files.
std::string offer_body(int files)
{
    // The first line holds the revision and a second, signed number; the file lines that follow
    // have sizes counting up from 100, so a file's size identifies its position.
    std::string body = "77 -2\n";
    for (int i = 0; i < files; ++i)
        body += std::to_string(100 + i) + " 0123456789abcdef0123456789abcdef f" + std::to_string(i) + ".lzma\n";
    return body;
}

// Many rows fix the limits of number parsing. The revision is unsigned 64-bit and -1 wraps to
// 18446744073709551615, while 2147483648 is one too many for the signed second number. In a
// per-user list 4294967308 is 2^32 + 12 and keeps its low 32 bits, 12, but a sign there is
// refused. For transfers the version decides the form: flags at 3.1, where a lowercase e or l also
// ends the transfer, ranges such as R4:8 T8 at 2.20 to 2.40, where reaching the total ends it, and
// at 2.8 each chunk ends it.
const row_t rows[] = {
    // ---- scan, job and station orders
    {.name = "ADMINMESSAGE 8",
     .bytes = line("ADMINMESSAGE 1 2 3 4 5 6 7 a%Sb"),
     .events = {"admin_message 1 2 3 4 5 6 7 a%Sb"}},
    {.name = "ADMINMESSAGE 9",
     .bytes = line("ADMINMESSAGE 1 2 3 4 5 6 7 8 9"),
     .events = {"admin_message 1 2 3 4 5 6 7 8 9"}},
    {.name = "ADMINMESSAGE 10",
     .bytes = line("ADMINMESSAGE 1 2 3 4 5 6 7 8 9 id-10"),
     .events = {"admin_message 1 2 3 4 5 6 7 8 9 id-10"},
     .lines = {"ADMINMESSAGE_ACCEPTED id-10\r\n"}},
    {.name = "ADMINMESSAGE 7",
     .bytes = line("ADMINMESSAGE 1 2 3 4 5 6 7"),
     .violation = "command ADMINMESSAGE wants 8 parameters at least instead of 7 received"},
    {.name = "ADMINMESSAGE 11",
     .bytes = line("ADMINMESSAGE 1 2 3 4 5 6 7 8 9 10 11"),
     .violation = "command ADMINMESSAGE wants no more than 10 parameters instead of 11 received"},
    {.name = "SCAN blanks", .bytes = line("SCAN a%Sb c"), .events = {"scan a b c"}},
    {.name = "SCAN bad quoting", .bytes = line("SCAN a%Q"), .violation = "single char after %: \"a%Q\""},
    {.name = "OVSCAN", .bytes = line("OVSCAN set%Stings other"), .events = {"ovscan set tings"}},
    {.name = "OVSCAN 1",
     .bytes = line("OVSCAN settings"),
     .violation = "command OVSCAN wants 2 parameters at least instead of 1 received"},
    {.name = "UNIXOVSCAN", .bytes = line("UNIXOVSCAN a%Sb c"), .events = {"unix_ovscan a b c"}},
    {.name = "MACOVSCAN", .bytes = line("MACOVSCAN x"), .events = {"mac_ovscan x"}},
    {.name = "BREAKSCAN 3", .bytes = line("BREAKSCAN 3"), .events = {"break_scan 3"}},
    {.name = "BREAKSCAN -1", .bytes = line("BREAKSCAN -1"), .events = {"break_scan 4294967295"}},
    {.name = "BREAKSCAN +2", .bytes = line("BREAKSCAN +2"), .events = {"break_scan 2"}},
    {.name = "BREAKSCAN x", .bytes = line("BREAKSCAN x"), .violation = "error during processing breakscan type"},
    {.name = "BREAKSCAN 2^32",
     .bytes = line("BREAKSCAN 4294967296"),
     .violation = "error during processing breakscan type"},
    {.name = "BREAKSCAN none",
     .bytes = line("BREAKSCAN"),
     .violation = "command BREAKSCAN wants 1 parameter at least instead of 0 received"},
    {.name = "ignored orders",
     .bytes = line("INTERRUPTSCAN 1 2 3") + line("SETAGENTSTARTUP") + line("EMAILS a b") + line("EMAILSCHANGED x")},
    {.name = "UNINSTALL 1", .bytes = line("UNINSTALL a%Sb"), .events = {"uninstall a%Sb"}},
    {.name = "UNINSTALL 5", .bytes = line("UNINSTALL a b c d e"), .events = {"uninstall a b c d e"}},
    {.name = "UNINSTALL 3",
     .bytes = line("UNINSTALL a b c"),
     .violation = "command UNINSTALL wants 1 or 5 parameters instead of 3 received"},
    {.name = "PGROUPCHANGED", .bytes = line("PGROUPCHANGED 1"), .events = {"primary_group_changed"}},
    // The wrapped command runs completely before OFFLINEDONE echoes the first parameter.
    {.name = "OFFLINE",
     .bytes = line("OFFLINE 7 ADMINMESSAGE%S1%S2%S3%S4%S5%S6%S7%S8%S9%Sack"),
     .events = {"admin_message 1 2 3 4 5 6 7 8 9 ack"},
     .lines = {"ADMINMESSAGE_ACCEPTED ack\r\n", "OFFLINEDONE 7\r\n"}},
    {.name = "OFFLINE unknown", .bytes = line("OFFLINE 7 NOSUCH%S1"), .violation = "unknown command NOSUCH"},
    {.name = "OFFLINE failing",
     .bytes = line("OFFLINE 7 BREAKSCAN%Sx"),
     .violation = "error during processing breakscan type"},
    {.name = "OFFLINE 1",
     .bytes = line("OFFLINE 7"),
     .violation = "command OFFLINE wants 2 parameters at least instead of 1 received"},
    {.name = "EXECUTEJOB", .bytes = line("EXECUTEJOB job%S1 x"), .events = {"execute_job job%S1 x"}},
    {.name = "EXECUTEJOB privacy",
     .privacy = true,
     .bytes = line("EXECUTEJOB job"),
     .log = "tcp://192.0.2.1:2193: Ignore unexpected EXECUTEJOB due to privacy reasons"},
    {.name = "RIGHTSCHANGED", .bytes = line("RIGHTSCHANGED x"), .lines = {"GETRIGHTS\r\n"}},
    {.name = "INSTALLCHANGED", .bytes = line("INSTALLCHANGED"), .lines = {"GETINSTALL\r\n"}},
    {.name = "SCHEDULECHANGED", .bytes = line("SCHEDULECHANGED"), .lines = {"GETMYSCHEDULE\r\n"}},
    {.name = "SCHEDULECHANGED privacy", .privacy = true, .bytes = line("SCHEDULECHANGED")},
    {.name = "CONFIGCHANGED", .bytes = line("CONFIGCHANGED 17 x"), .lines = {"GETCONFIG 17\r\n"}},
    {.name = "CONFIGCHANGED x", .bytes = line("CONFIGCHANGED x 17"), .violation = bad_cast},
    {.name = "CONFIGCHANGED none",
     .bytes = line("CONFIGCHANGED"),
     .violation = "command CONFIGCHANGED wants 1 parameter at least instead of 0 received"},

    // ---- update offers
    {.name = "SNF_UPDATE_LIST", .bytes = line("SNF_UPDATE_LIST a b%Sc"), .events = {"snf_update_list a|b c"}},
    {.name = "SNF_UPDATE_LIST none", .bytes = line("SNF_UPDATE_LIST"), .events = {"snf_update_list "}},
    {.name = "SNF_UPDATE three files",
     .bytes = bodied("SNF_UPDATE", "10-zlvbases", offer_body(3)),
     .events = {"snf_update 10-zlvbases 77 -2 [100:0123456789abcdef0123456789abcdef:f0.lzma "
                "101:0123456789abcdef0123456789abcdef:f1.lzma 102:0123456789abcdef0123456789abcdef:f2.lzma] "}},
    {.name = "SNF_UPDATE numbers only", .bytes = bodied("SNF_UPDATE", "p", "+5 7"), .events = {"snf_update p 5 7 [] "}},
    {.name = "SNF_UPDATE revision -1",
     .bytes = bodied("SNF_UPDATE", "p", "-1 0\n"),
     .events = {"snf_update p 18446744073709551615 0 [] "}},
    {.name = "SNF_UPDATE products-xml",
     .bytes = bodied("SNF_UPDATE", "p", "1 2\n3 md5 f\n:Products-XML:<a b=\"c:d\">x:y</a>:tail1:tail2"),
     .events = {"snf_update p 1 2 [3:md5:f] <a b=\"c:d\">x:y</a>"}},
    {.name = "SNF_UPDATE other section",
     .bytes = bodied("SNF_UPDATE", "p", "1 2\n3 md5 f:other:x"),
     .events = {"snf_update p 1 2 [3:md5:f:other:x] "}},
    {.name = "SNF_UPDATE empty body", .bytes = bodied("SNF_UPDATE", "p", ""), .violation = bad_cast},
    {.name = "SNF_UPDATE second missing", .bytes = bodied("SNF_UPDATE", "p", "1\n"), .violation = bad_cast},
    {.name = "SNF_UPDATE second too big", .bytes = bodied("SNF_UPDATE", "p", "1 2147483648"), .violation = bad_cast},
    {.name = "SNF_UPDATE bad revision", .bytes = bodied("SNF_UPDATE", "p", "x 1"), .violation = bad_cast},
    {.name = "SNF_UPDATE bad size", .bytes = bodied("SNF_UPDATE", "p", "1 1\nbig md5 f"), .violation = bad_cast},
    {.name = "SNF_UPDATE last file cut",
     .bytes = bodied("SNF_UPDATE", "p", "1 1\n3 md5 f\n4 md5"),
     .violation = bad_cast},
    {.name = "SNF_UPDATE 2",
     .bytes = bodied("SNF_UPDATE", "p q", "1 1"),
     .violation = "command SNF_UPDATE wants no more than 1 parameter instead of 2 received"},
    {.name = "FORCEUPDATE A", .bytes = line("FORCEUPDATE A"), .events = {"force_update 2"}},
    {.name = "FORCEUPDATE F", .bytes = line("FORCEUPDATE F"), .events = {"force_update 1"}},
    {.name = "FORCEUPDATE a", .bytes = line("FORCEUPDATE a"), .events = {"force_update 0"}},
    {.name = "FORCEUPDATE none",
     .bytes = line("FORCEUPDATE"),
     .violation = "command FORCEUPDATE wants 1 parameter at least instead of 0 received"},
    {.name = "WRONGBASES", .bytes = line("WRONGBASES 1 2"), .events = {"force_update 3"}},

    // ---- update transfers
    {.name = "3.1 e ends without acknowledgement",
     .minor = 1,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "e", "abcd"),
     .lines = {},
     .state = "accepted",
     .data = "abcd"},
    {.name = "3.1 I acknowledges and stays open",
     .minor = 1,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "I", "abcd"),
     .lines = {"ACK_RANGE\r\n"},
     .at_once = 0,
     .state = "open",
     .data = "abcd"},
    {.name = "3.1 L both",
     .minor = 1,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "I", "ab"),
     .next = bodied("SRS_UPDATE", "l", "cd"),
     .lines = {"ACK_RANGE\r\n", "ACK_RANGE\r\n"},
     .state = "accepted",
     .data = "abcd"},
    {.name = "3.1 X",
     .minor = 1,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "X", "abcd"),
     .violation = "SRS_UPDATE: unknown flag 'X'",
     .state = "open"},
    {.name = "3.1 two parameters",
     .minor = 1,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "E x", "abcd"),
     .violation = "command SRS_UPDATE wants no more than 1 parameter instead of 2 received",
     .state = "open"},
    {.name = "3.1 nothing pending",
     .minor = 1,
     .bytes = bodied("SRS_UPDATE", "E", "ab"),
     .violation = "unexpected SRS_UPDATE"},
    {.name = "2.40 through the shaper",
     .major = 2,
     .minor = 40,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R0:4 T8 y", "abcd"),
     .next = bodied("SRS_UPDATE", "x R4:8 T8 y", "efgh"),
     .lines = {"ACK_RANGE 1 R0:4\r\n", "ACK_RANGE 2 R4:8\r\n"},
     .at_once = 0,
     .state = "accepted",
     .data = "abcdefgh"},
    {.name = "2.40 first chunk stays open",
     .major = 2,
     .minor = 40,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R0:4 T8 y", "abcd"),
     .lines = {"ACK_RANGE 1 R0:4\r\n"},
     .state = "open",
     .data = "abcd"},
    {.name = "2.33 through the shaper",
     .major = 2,
     .minor = 33,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R0:4 T4 y", "abcd"),
     .lines = {"ACK_RANGE 1 R0:4\r\n"},
     .at_once = 0,
     .state = "accepted",
     .data = "abcd"},
    {.name = "2.20 at once",
     .major = 2,
     .minor = 20,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R0:4 T8 y", "abcd"),
     .next = bodied("SRS_UPDATE", "x R4:8 T8 y", "efgh"),
     .lines = {"ACK_RANGE 1 R0:4\r\n", "ACK_RANGE 2 R4:8\r\n"},
     .at_once = 2,
     .state = "accepted",
     .data = "abcdefgh"},
    {.name = "2.40 bad range",
     .major = 2,
     .minor = 40,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x Rx:4 T8 y", "abcd"),
     .violation = bad_cast,
     .state = "open"},
    {.name = "2.40 range without end",
     .major = 2,
     .minor = 40,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R4 T8 y", "abcd"),
     .violation = bad_cast,
     .state = "open"},
    {.name = "2.40 range end below its start",
     .major = 2,
     .minor = 40,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R8:4 T8 y", "abcd"),
     .violation = "SRS_UPDATE: bad range 'R8:4'",
     .state = "open"},
    {.name = "2.40 three parameters",
     .major = 2,
     .minor = 40,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "x R0:4 T8", "abcd"),
     .violation = "command SRS_UPDATE wants 4 parameters at least instead of 3 received",
     .state = "open"},
    {.name = "2.8 every chunk ends",
     .major = 2,
     .minor = 8,
     .pending = pending_t::transfer,
     .bytes = bodied("SRS_UPDATE", "a b", "abcd"),
     .state = "accepted",
     .data = "abcd"},
    {.name = "ALIVE", .bytes = line("ALIVE 10 20 update")},
    {.name = "ALIVE 2",
     .bytes = line("ALIVE 10 20"),
     .violation = "command ALIVE wants 3 parameters at least instead of 2 received"},
    {.name = "SNF_ERROR",
     .pending = pending_t::transfer,
     .bytes = line("SNF_ERROR p 2 failed"),
     .events = {"snf_error p failed"},
     .state = "refused"},
    {.name = "SNF_ERROR nothing pending", .bytes = line("SNF_ERROR p 2 failed"), .events = {"snf_error p failed"}},
    {.name = "PRODUCTSMETA",
     .pending = pending_t::products_meta,
     .bytes = bodied("PRODUCTSMETA", "x", "<meta/>"),
     .events = {"products_meta <meta/>"},
     .state = "accepted"},
    {.name = "PRODUCTSMETA nothing pending",
     .bytes = bodied("PRODUCTSMETA", "", "m"),
     .violation = "unexpected PRODUCTSMETA"},
    {.name = "PRODUCTSMETA awaited elsewhere",
     .pending = pending_t::other,
     .bytes = bodied("PRODUCTSMETA", "", "m"),
     .violation = "unexpected PRODUCTSMETA",
     .state = "open"},

    // ---- per-user, profile and application control
    {.name = "PERUSERCFGLIST none", .bytes = line("PERUSERCFGLIST"), .events = {"perusercfglist "}},
    {.name = "PERUSERCFGLIST empty first", .bytes = line("PERUSERCFGLIST %Z x"), .events = {"perusercfglist "}},
    {.name = "PERUSERCFGLIST two",
     .bytes = line("PERUSERCFGLIST 12 alice bob 40 carol"),
     .events = {"perusercfglist 12:alice,bob;40:carol"}},
    {.name = "PERUSERCFGLIST wide number",
     .bytes = line("PERUSERCFGLIST 4294967308 a"),
     .events = {"perusercfglist 12:a"}},
    {.name = "PERUSERCFGLIST one",
     .bytes = line("PERUSERCFGLIST 12"),
     .violation = "invalid \"PERUSERCFGLIST\" command because of invalid parameters number (found #1)"},
    {.name = "PERUSERCFGLIST text first",
     .bytes = line("PERUSERCFGLIST alice 12"),
     .violation = "invalid \"PERUSERCFGLIST\" command because of list must start with component number"},
    {.name = "PERUSERCFGLIST signed",
     .bytes = line("PERUSERCFGLIST +12 alice"),
     .violation = "invalid \"PERUSERCFGLIST\" command because of list must start with component number"},
    {.name = "PERUSERCFGLIST last empty",
     .bytes = line("PERUSERCFGLIST 12 alice 40"),
     .violation = "invalid \"PERUSERCFGLIST\" command because of last list is empty"},
    {.name = "PERUSERCFGCHANGED", .bytes = line("PERUSERCFGCHANGED 0x1F a%Sb"), .events = {"perusercfgchanged 31 a b"}},
    {.name = "PROFILECFGCHANGED", .bytes = line("PROFILECFGCHANGED 010 t"), .events = {"profilecfgchanged 8 t"}},
    {.name = "PERUSERCFGCHANGED 1",
     .bytes = line("PERUSERCFGCHANGED 1"),
     .violation = "command PERUSERCFGCHANGED wants 2 parameters instead of 1 received"},
    {.name = "PROFILECFGCHANGED x",
     .bytes = line("PROFILECFGCHANGED x t"),
     .violation = "unable to decode component number because of invalid character 'x' (0x78) in \"unsigned int\" "
                  "number \"x\" at position 1"},
    {.name = "APPCONTROL generate",
     .bytes = line("APPCONTROL generate id 1 0x10 5 a%Sb"),
     .events = {"appcontrol 0 id 1 16 101 a b"}},
    {.name = "APPCONTROL forget", .bytes = line("APPCONTROL Forget id x y"), .events = {"appcontrol 1 id 0 0 000 "}},
    {.name = "APPCONTROL five",
     .bytes = line("APPCONTROL GENERATE id 1 2 3 t extra"),
     .violation = "command APPCONTROL:Arguments wants 4 parameters instead of 5 received"},
    {.name = "APPCONTROL bad flags",
     .bytes = line("APPCONTROL GENERATE id x 2 3 t"),
     .violation = "invalid Flags in command APPCONTROL because of invalid character 'x' (0x78) in \"unsigned int\" "
                  "number \"x\" at position 1"},
    {.name = "APPCONTROL one",
     .bytes = line("APPCONTROL FORGET"),
     .violation = "command APPCONTROL wants at least 2 parameters instead of 1 received"},
    {.name = "APPCONTROL operation",
     .bytes = line("APPCONTROL DROP id"),
     .violation = "invalid \"APPCONTROL\" command \"DROP\""},
    {.name = "no hooks: malformed and ignored",
     .hooks = false,
     .bytes = line("PERUSERCFGLIST alice") + line("PERUSERCFGCHANGED x") + line("PROFILECFGCHANGED") +
         line("APPCONTROL DROP")},

    // ---- signed certificates and SFTP (the certificate chains themselves: SignedCert below)
    {.name = "SIGNEDCERT 3.61 none",
     .minor = 61,
     .pending = pending_t::signed_cert,
     .bytes = bodied("SIGNEDCERT", "", "\n\n"),
     .events = {"signed_certificate 0"},
     .state = "accepted"},
    {.name = "SIGNEDCERT 3.61 one",
     .minor = 61,
     .pending = pending_t::signed_cert,
     .bytes = bodied("SIGNEDCERT", "0123", ""),
     .violation = "command SIGNEDCERT wants 0 parameters instead of 1 received",
     .state = "open"},
    {.name = "SIGNEDCERT 3.62 none",
     .pending = pending_t::signed_cert,
     .bytes = bodied("SIGNEDCERT", "", ""),
     .violation = "command SIGNEDCERT wants 1 parameter instead of 0 received",
     .state = "open"},
    {.name = "SIGNEDCERT 3.62 short digest",
     .pending = pending_t::signed_cert,
     .bytes = bodied("SIGNEDCERT", "0123456789abcdef0123456789abcde", ""),
     .violation = "signed certificate is not authentic",
     .state = "open"},
    {.name = "SIGNEDCERT 3.62 not hex",
     .pending = pending_t::signed_cert,
     .bytes = bodied("SIGNEDCERT", "0123456789abcdef0123456789abcdeg", ""),
     .violation = "signed certificate is not authentic",
     .state = "open"},
    {.name = "SIGNEDCERT 3.61 nothing pending",
     .minor = 61,
     .bytes = bodied("SIGNEDCERT", "", ""),
     .violation = "unexpected SIGNEDCERT"},
    {.name = "SIGNEDCERT 3.61 awaited elsewhere",
     .minor = 61,
     .pending = pending_t::other,
     .bytes = bodied("SIGNEDCERT", "", ""),
     .violation = "unexpected SIGNEDCERT",
     .state = "open"},
    {.name = "SIGNEDCERT 3.61 not a certificate",
     .minor = 61,
     .pending = pending_t::signed_cert,
     .bytes = bodied("SIGNEDCERT", "", "garbage"),
     .violation = "unable to load X509 structure because of *",
     .state = "open"},
    // Below 3.11 the client has no file service: the body is read and dropped.
    {.name = "SFTP 3.10",
     .minor = 10,
     .bytes = bodied("SFTP", "REAL", std::string("\x00\x00\x00\x05\x01\x00\x00\x00\x03", 9)) + line("SCAN x"),
     .events = {"scan x"}},
    {.name = "SFTP unknown", .bytes = bodied("SFTP", "NOPE", "abc"), .violation = "Unknown VFS \"NOPE\" requested"},
    {.name = "SFTP quoted name", .bytes = bodied("SFTP", "A%SB", "abc"), .violation = "Unknown VFS \"A%SB\" requested"},
    {.name = "SFTP 2",
     .bytes = bodied("SFTP", "REAL x", "abc"),
     .violation = "command SFTP wants 1 parameter instead of 2 received"},
};

// Plays each row against a fresh client: set the version, connect the recorders, open the session,
// put the waiting command in flight, feed the bytes, let the event loop run and compare all that
// was observed. A row thus cannot depend on the one before it.
TEST(Orders, Table)
{
    for (const auto& row : rows) {
        // Adds the row's name to each failure message, since all rows share the same checks.
        SCOPED_TRACE(row.name);
        // Declared before the client: commands still queued end (false) when it goes.
        a2s_test::endings_t endings;
        client_fixture_t f;
        test_support::log_capture_t log("TextProto/Client/A2S:DEBUG3");
        // The version, the privacy mode and the recorders are set before the session is raised, so
        // that nothing which happens on connecting is handled under other settings or missed.
        f.session->major = row.major;
        f.session->minor = row.minor;
        f.client->privacy_mode = row.privacy;
        strings events;
        record(*f.client, *f.hooks, events, row.hooks);
        f.session->raise_connected();

        // Shared with the waiting transfer, so the received text can still be read here after that
        // command has ended and been released.
        const auto target = std::make_shared<collecting_writer_t>();
        // The keyword of the command in flight, used as the key into endings; it stays empty when
        // the row has none.
        std::string waiting;
        unsigned channel = 0;
        switch (row.pending) {
        case pending_t::none:
            break;
        case pending_t::transfer:
            waiting = "ARQ_UPDATE";
            // The transfer runs on channel 1 and the other waiting commands on channel 0; state()
            // has to look at the same channel.
            channel = 1;
            f.client->send(a2s_test::make_cmd(waiting, endings, {.reply = true, .channel = 1, .target = target}));
            break;
        case pending_t::products_meta:
            waiting = "GETPRODUCTSMETA";
            f.client->send(a2s_test::make_cmd(waiting, endings, {.reply = true, .awaited_reply = "PRODUCTSMETA"}));
            break;
        case pending_t::signed_cert:
            waiting = "SIGNCERT";
            f.client->send(a2s_test::make_cmd(waiting, endings, {.reply = true, .awaited_reply = "SIGNEDCERT"}));
            break;
        // A command that waits for a different reply. It lets a row prove that PRODUCTSMETA or
        // SIGNEDCERT is refused when some command is waiting, but not for that keyword, and that
        // this command stays open.
        case pending_t::other:
            waiting = "GETRIGHTS";
            f.client->send(a2s_test::make_cmd(waiting, endings, {.reply = true, .awaited_reply = "RIGHTS"}));
            break;
        }
        // Drops the opening lines and the request just sent, leaving lines() with what the
        // received bytes cause.
        f.session->clear_lines();
        // Tells how the waiting command stands. As long as its end has not been reported it must
        // still be the channel's current command; "lost" means that it vanished without a report,
        // which no row expects and which therefore fails the comparison.
        const auto state = [&]() -> std::string {
            if (waiting.empty())
                return {};
            if (endings.runs[waiting] == 0)
                return f.client->current_command(channel) ? "open" : "lost";
            return endings.accepted[waiting] ? "accepted" : "refused";
        };
        std::string state_at_violation;
        std::size_t events_at_violation = 0;
        // Both values are taken at the moment of the signal, because the session's end may change
        // them afterwards. They show whether the bad command had touched the waiting one and
        // whether events were still raised later.
        f.client->violation.connect([&](const char*) {
            state_at_violation = state();
            events_at_violation = events.size();
        });

        // The text layer numbers the commands it receives: these are 1 and 2.
        f.session->set_receive_counter(2);
        std::string violation = f.session->receive(row.bytes);
        // The second command is fed separately because the counter has to be moved first. It is
        // skipped after a violation, since the session has ended by then.
        if (violation.empty() && !row.next.empty()) {
            f.session->set_receive_counter(3);
            violation = f.session->receive(row.next);
        }
        // Counted before the event loop gets a chance to run. Version 2.20 has written both
        // acknowledgements by now, while the rows that go through the shaper expect 0 here and
        // their lines later.
        const int at_once = static_cast<int>(f.session->lines().size());
        // The shaper acknowledges on the event loop.
        for (int round = 0; round < 200 && f.session->lines().size() < row.lines.size(); ++round) {
            // poll() runs what is ready and returns without blocking; the short sleep gives timers
            // time to expire.
            f.io.poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Runs once more even when enough lines are there, or none were expected, so that a
        // surplus line already due is caught by the comparison.
        f.io.poll();

        if (row.violation.empty()) {
            EXPECT_EQ(violation, "");
            EXPECT_EQ(state(), row.state);
        } else {
            // Used where the rest of the message comes from a library and may differ between its
            // versions. If the actual text is shorter than the beginning, substr returns all of it
            // and the comparison fails as it should.
            if (row.violation.ends_with('*')) {
                const std::string beginning = row.violation.substr(0, row.violation.size() - 1);
                EXPECT_EQ(violation.substr(0, beginning.size()), beginning) << violation;
            } else {
                EXPECT_EQ(violation, row.violation);
            }
            EXPECT_EQ(state_at_violation, row.state);
            // No event may follow the violation. Together with the full comparison below, an empty
            // expected list means that the bad command raised nothing before it either.
            EXPECT_EQ(events_at_violation, events.size());
        }
        EXPECT_EQ(events, row.events);
        EXPECT_EQ(f.session->lines(), row.lines);
        if (row.at_once >= 0) {
            EXPECT_EQ(at_once, row.at_once);
        }
        // Checked for rows without a transfer too, where the target must have stayed empty.
        EXPECT_EQ(target->text, row.data);
        if (!row.log.empty()) {
            EXPECT_TRUE(log.contains(row.log));
        }
        // Holds after a violation as well: a handler that ends the session must still be released.
        EXPECT_EQ(f.client->handlers_in_progress(), 0u);
    }
}

// The decoder keeps room for the usual offer up front and grows past it.
TEST(Orders, OfferOfManyFiles)
{
    a2s::snf_update_t offer;
    a2s::decode_snf_update(offer_body(1000), offer);
    // A body much longer than a usual offer. The last entry is file 999 with size 100 + 999 =
    // 1099, which shows that the order and the contents survive the growth.
    ASSERT_EQ(offer.files.size(), 1000u);
    EXPECT_EQ(offer.files[999].name, "f999.lzma");
    EXPECT_EQ(offer.files[999].size, 1099u);
    EXPECT_EQ(offer.revision, 77u);
    EXPECT_EQ(offer.second, -2);
    // Decoding into an offer already in use replaces its file list; the thousand earlier entries
    // must not remain beside the new revision.
    a2s::decode_snf_update("1 2", offer);
    EXPECT_TRUE(offer.files.empty());
    EXPECT_GE(offer.files.capacity(), 128u);
}

// The agent's own download request (not a test command) receives the transferred pieces.
TEST(Orders, TransferReachesTheDownloadRequest)
{
    client_fixture_t f;
    f.session->major = 3;
    f.session->minor = 1;
    f.session->raise_connected();
    const auto target = std::make_shared<collecting_writer_t>();
    // Two flags, since a callback that never ran and one that reported a refusal would look the
    // same with a single one.
    bool ended = false, accepted = false;
    f.client->send(std::make_shared<a2s::commands::update_download>(
        "product", 1, 2, std::vector<char>{'x'}, target, [&](bool ok) { ended = true, accepted = ok; }, 0, 0));
    // At version 3.1 the flag e marks the last piece, so one command both delivers the data and
    // completes the request.
    EXPECT_TRUE(f.session->receive(bodied("SRS_UPDATE", "e", "abcd")).empty());
    EXPECT_EQ(target->text, "abcd");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(accepted);
}

// The client forwards application-control databases to its "APPCTLDB" back-end while the session
// has a file service; before it has one nothing is forwarded.
TEST(Orders, AppctlDatabasesReachTheFileService)
{
    // Builds an SFTP packet: a four-byte length, the type, a four-byte request number and a string
    // with its own four-byte length. The outer length counts the type byte, so type 11 with "/"
    // has 4 + 4 + 1 = 9 bytes of fields and length 10. Just the lowest byte of each number is
    // filled in, which limits the text to 246 bytes. The brace lists are needed because the zeros
    // would end an ordinary string literal.
    auto packet = [](std::uint8_t type, std::uint32_t id, const std::string& text) {
        const std::string fields =
            std::string{0, 0, 0, static_cast<char>(id)} + std::string{0, 0, 0} + static_cast<char>(text.size()) + text;
        return std::string{0, 0, 0, static_cast<char>(fields.size() + 1), static_cast<char>(type)} + fields;
    };
    client_fixture_t f;
    f.session->major = 3;
    f.session->minor = 62;
    // The root listing as the server reads it: INIT, OPENDIR "/", READDIR, CLOSE; the replies' bytes.
    auto listing = [&] {
        f.session->clear_lines();
        // Length 5, type 1 and protocol version 3. The size is passed explicitly, since the text
        // begins with zero bytes.
        const std::string init("\0\0\0\5\1\0\0\0\3", 9);
        // The types are 11 for OPENDIR, 12 for READDIR and 4 for CLOSE. The last two name handle
        // "0" without reading it from the reply, so each listing relies on OPENDIR handing out "0"
        // again.
        EXPECT_TRUE(f.session
                        ->receive(bodied("SFTP", "APPCTLDB", init) + bodied("SFTP", "APPCTLDB", packet(11, 1, "/")) +
                                  bodied("SFTP", "APPCTLDB", packet(12, 2, "0")) +
                                  bodied("SFTP", "APPCTLDB", packet(4, 3, "0")))
                        .empty());
        f.io.poll();
        std::string replies;
        for (const auto& l : f.session->lines())
            replies += l;
        return replies;
    };
    // Called before the session is raised, when there is no file service. The call is dropped, not
    // kept for later, as the first listing shows.
    f.client->add_appctl_database("early", "/f", "v", 1, "", "", 0);
    f.session->raise_connected();
    ASSERT_NE(f.client->sftp_server(), nullptr);
    // A directory's entry starts with "dr-- ", so finding none means that the root holds no
    // database.
    EXPECT_EQ(listing().find("dr-- "), std::string::npos);
    f.client->add_appctl_database("db", "/files", "v1", 11, "/certificates", "v2", 22);
    EXPECT_NE(listing().find("dr-- db"), std::string::npos);
    f.client->remove_appctl_database("db");
    // Kept in a variable because the line count below belongs to this last listing: listing()
    // clears the lines first, and its four requests must bring four replies.
    const std::string after = listing();
    EXPECT_EQ(after.find("dr-- "), std::string::npos);
    EXPECT_EQ(f.session->lines().size(), 4u) << after;
}

// A bounded random-input run over the parsers of these commands (update offer bodies, transfer
// headers, per-user lists, application-control orders): mutated commands are taken or end the
// session as a violation, never crash, and leave no handler behind. ORDERS_FUZZ_ROUNDS=<n> runs n
// inputs instead of the default (for longer runs by hand, best in the sanitizer build).
TEST(Orders, MutatedCommands)
{
    // Valid commands, one or more per parser, so that a few edits land close to accepted input and
    // get past the first checks. The transfer headers appear in both forms, with ranges and with a
    // flag.
    const std::string seeds[] = {
        bodied("SNF_UPDATE", "p", offer_body(3) + ":products-xml:<x a='1:2'/>:t1:t2"),
        bodied("SNF_UPDATE", "p", "1 2\n3 md5 f"),
        bodied("SRS_UPDATE", "x R0:4 T8 y", "abcd"),
        bodied("SRS_UPDATE", "L", "abcd"),
        line("PERUSERCFGLIST 12 alice bob 40 carol"),
        line("APPCONTROL GENERATE id 1 0x10 5 a%Sb"),
        line("PERUSERCFGCHANGED 0x1F a%Sb"),
        line("OFFLINE 7 BREAKSCAN%S3"),
        line("SNF_ERROR p 2 failed"),
    };
    // Separators, quoting marks, signs and prefixes that the parsers react to, plus a number of
    // twenty nines, which exceeds 64 bits, and a byte outside ASCII.
    const char* const pieces[] = {
        " ", ":", "\n", "\r\n", "%", "%S", "%Z", "-", "+", "T", "N", "0x", "99999999999999999999", "\xff"};
    const char* rounds_text = std::getenv("ORDERS_FUZZ_ROUNDS");
    // The count must be large enough for both accepted and refused inputs to occur. Text that is
    // not a number gives 0 rounds, and the first check at the end then fails.
    const int rounds = rounds_text ? std::atoi(rounds_text) : 3000;
    // A fixed seed makes a run repeat the same inputs, so a failing round can be reached again.
    std::mt19937 random(20261216);
    a2s_test::endings_t endings;
    // One client serves all rounds, which lets anything left behind by one input affect the next
    // and be noticed.
    client_fixture_t f;
    // Empty hooks are enough, but they must be set: without them these commands are ignored before
    // their parameters are parsed, and the mutations would test nothing.
    f.hooks->on_perusercfglist = [](const a2s::component_list_t&) {};
    f.hooks->on_perusercfgchanged = [](std::uint32_t, const std::string&) {};
    f.hooks->on_appcontrol = [](std::int32_t, const std::string&, const network::proto::cfg::appcontrol_args_t&) {};
    int violations = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string input = seeds[random() % std::size(seeds)];
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            // The position may equal the length, meaning the end of the input. Inserting, erasing
            // and resizing accept that; replacing a byte does not and checks first.
            const std::size_t at = random() % (input.size() + 1);
            switch (random() % 4) {
            case 0:
                if (at < input.size())
                    input[at] = static_cast<char>(random());
                break;
            case 1:
                input.insert(at, pieces[random() % std::size(pieces)]);
                break;
            case 2:
                // Removes up to seven bytes, fewer near the end, and sometimes none.
                input.erase(at, random() % 8);
                break;
            default:
                // Cuts the input, which can leave a command without its line end, a body shorter
                // than announced or nothing at all.
                input.resize(at);
                break;
            }
        }
        // Version and minor are drawn separately, giving 3.1, 3.40, 2.1 or 2.40, so a transfer
        // header also meets versions that expect another form.
        f.session->major = random() % 2 ? 3 : 2;
        f.session->minor = random() % 2 ? 1 : 40;
        f.session->raise_connected();
        // Each round needs a transfer in flight; otherwise an intact SRS_UPDATE would be refused
        // as unexpected before its data went anywhere.
        f.client->send(a2s_test::make_cmd(
            "ARQ_UPDATE", endings, {.reply = true, .channel = 1, .target = std::make_shared<collecting_writer_t>()}));
        // The extra command supplies the bytes that a cut input still waits for, or shows that the
        // parser is back at the start of a line after a complete one.
        if (!f.session->receive(input + line("SCAN end")).empty())
            ++violations;
        // Closes the session in both outcomes, so the next round begins with a new connection and
        // half-read input does not carry over.
        f.session->raise_disconnected();
        // Stops at the first input that leaves a handler behind and prints it, as later rounds
        // would report the same leftover.
        ASSERT_EQ(f.client->handlers_in_progress(), 0u) << input;
    }
    // Some inputs must be refused and some accepted. If all went one way, the mutations would be
    // too weak or too destructive to exercise the parsers.
    EXPECT_GT(violations, 0);
    EXPECT_LT(violations, rounds);
}

} // namespace
