// Truth values, firewall marks, queue numbers, local users, log destinations, sizes, durations,
// SNMP settings, quoted pairs and connection matches.

#include "lex_test_util.hpp"
#include <test_support/child_process.hpp>

#include <framework/lex/lex.hpp>
#include <framework/lex/tuples.hpp>
#include <framework/lex/units.hpp>
#include <framework/log.hpp>

#include <gtest/gtest.h>

#include <limits>

using lextest::refused_68;
using lextest::thrown;
using lextest::thrown_t;

namespace {

// The tests convert single option values from text and back: sx_lex_cast fills a message from a
// list of items, sx_lex_print returns such a list, and plain numbers and truth values have parse
// and print functions of their own. This helper casts into a fresh message and lets exceptions
// through, so refusals are wrapped in refused_68, or in thrown where the kind, code or text
// matters. Tests that care about earlier content call sx_lex_cast on a message they have filled
// themselves. The log tests also set the global sx_log_threshold, which has to be put back for the
// tests that follow in the same process.
template <class T> T cast(const sx_lex_items_t& items)
{
    T value;
    sx_lex_cast(&value, items);
    return value;
}

// The text always becomes exactly one item, even when it is empty. An empty text therefore reaches
// the value's own parser and is not the empty list that the next test is about.
template <class T> T cast1(const std::string& text) { return cast<T>(sx_lex_items_t{text}); }

} // namespace

// No item at all is refused alike for each of these types, whereas one empty item gets the type's
// own answer: a firewall mark names the bad value, and a log destination complains about its path.
TEST(LexValues, EmptyListIsRefusedByEveryMember)
{
    const sx_lex_items_t none;
    EXPECT_TRUE(refused_68([&] { cast<zl::FwMark>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::FwMarkOptional>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::NfqueueNumber>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::LocalUser>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::Log>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::StringPair>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::StringBytesPair>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::ConnectionMatch>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::SnmpAuthProtocol>(none); }));
    EXPECT_TRUE(refused_68([&] { cast<zl::SnmpPrivProtocol>(none); }));
}

// Items before the last are not even checked: "bad" is no mark, yet the cast succeeds with 8.
TEST(LexValues, OnlyTheLastItemCounts)
{
    const auto q = cast<zl::NfqueueNumber>({"off", "auto"});
    EXPECT_EQ(q.num_case(), zl::NfqueueNumber::kAuto);
    const auto m = cast<zl::FwMark>({"bad", "8"});
    EXPECT_EQ(m.manual(), 8u);
}

// Letter case is ignored, but the text has to match as a whole: surrounding spaces, a single
// letter and the digits 1 and 0 are refused.
TEST(LexValues, TruthValues)
{
    struct {
        const char* text;
        bool value;
    } accepted[] = {{"on", true},   {"YES", true}, {"TRUE", true},  {"On", true},
                    {"off", false}, {"No", false}, {"FaLsE", false}};
    for (const auto& c : accepted)
        EXPECT_EQ(sx_parse_bool(c.text), c.value) << c.text;
    for (const char* text : {"", " yes", "yes ", "1", "0", "y"})
        EXPECT_TRUE(refused_68([&] { sx_parse_bool(text); })) << text;
    EXPECT_EQ(sx_print_on_off(true), "On");
    EXPECT_EQ(sx_print_on_off(false), "Off");
    EXPECT_EQ(sx_print_yes_no(true), "Yes");
    EXPECT_EQ(sx_print_yes_no(false), "No");
    // Both printed styles, On/Off and Yes/No, are words that the parser accepts.
    EXPECT_TRUE(sx_parse_bool(sx_print_on_off(true)));
    EXPECT_FALSE(sx_parse_bool(sx_print_yes_no(false)));
}

// A mark is a 32-bit number with a single bit set, or auto. A text that is no number and a number
// with the wrong bits are told apart by their messages, though both carry code 68.
TEST(LexValues, FirewallMarks)
{
    EXPECT_EQ(cast1<zl::FwMark>("4").manual(), 4u);
    EXPECT_EQ(cast1<zl::FwMark>("2147483648").manual(), 2147483648u);
    // The minus sign gives the two's complement within 32 bits: 4294967296 - 2147483648 =
    // 2147483648, which is the top bit alone and so a valid mark.
    EXPECT_EQ(cast1<zl::FwMark>("-2147483648").manual(), 2147483648u);
    EXPECT_EQ(cast1<zl::FwMark>("aUto").mark_case(), zl::FwMark::kAuto);

    // These are numbers but not single bits: 0 has none, 3 is binary 11, 6 is binary 110, and
    // 4294967295 has all 32.
    for (const char* text : {"0", "3", "6", "4294967295"}) {
        const thrown_t t = thrown([&] { cast1<zl::FwMark>(text); });
        EXPECT_EQ(t.kind, thrown_t::PROTO_EXCEPTION) << text;
        EXPECT_EQ(t.code, 68);
        EXPECT_EQ(t.what, "FwMark value must have exactly one non-zero bit");
    }
    // Only decimal digits count as a number, without a hexadecimal prefix, a size suffix or a
    // leading space. "NONE" is refused here because only FwMarkOptional knows it.
    for (const char* text : {"0x10", "4k", "NONE", " 4", ""}) {
        const thrown_t t = thrown([&] { cast1<zl::FwMark>(text); });
        EXPECT_EQ(t.kind, thrown_t::PROTO_EXCEPTION) << text;
        EXPECT_EQ(t.code, 68);
        EXPECT_EQ(t.what, std::string("Invalid fwmark value: ") + text);
        // Does not depend on the text of the loop: it checks that an exception built with
        // EC_INVALID_OPTION_VALUE is reported as 68 by sx_exception_error_value.
        EXPECT_EQ(sx_exception_error_value(sx_proto_exception_t(zl::EC_INVALID_OPTION_VALUE, "")), 68);
    }

    // The optional type takes everything tried here that the plain mark takes, and the word none
    // as a third case.
    EXPECT_EQ(cast1<zl::FwMarkOptional>("NONE").mark_case(), zl::FwMarkOptional::kNone);
    EXPECT_EQ(cast1<zl::FwMarkOptional>("auto").mark_case(), zl::FwMarkOptional::kAuto);
    EXPECT_EQ(cast1<zl::FwMarkOptional>("16").manual(), 16u);

    // A switch to auto destroys the manual member; auto stays auto.
    zl::FwMark mark;
    mark.set_manual(8);
    sx_lex_cast(&mark, {"Auto"});
    EXPECT_EQ(mark.mark_case(), zl::FwMark::kAuto);

    // Printing, and back.
    for (const char* text : {"Auto", "1", "2147483648"}) {
        EXPECT_EQ(sx_lex_print(cast1<zl::FwMark>(text)), sx_lex_items_t{text});
        EXPECT_EQ(sx_lex_print(cast1<zl::FwMarkOptional>(text)), sx_lex_items_t{text});
    }
    EXPECT_EQ(sx_lex_print(cast1<zl::FwMarkOptional>("none")), sx_lex_items_t{"None"});
    // A mark that was never set prints as an empty list, and that list is refused on reading, so
    // an unset mark cannot make the round trip.
    EXPECT_TRUE(sx_lex_print(zl::FwMark()).empty());
    EXPECT_TRUE(sx_lex_print(zl::FwMarkOptional()).empty());
}

// Queue numbers span the 16 bits from 0 to 65535, with auto as the other choice.
TEST(LexValues, NetfilterQueues)
{
    EXPECT_EQ(cast1<zl::NfqueueNumber>("65535").manual(), 65535u);
    EXPECT_EQ(cast1<zl::NfqueueNumber>("0").manual(), 0u);
    EXPECT_EQ(cast1<zl::NfqueueNumber>("aUtO").num_case(), zl::NfqueueNumber::kAuto);
    // Signs as in boost's conversion: "-" gives the two's complement within 16 bits.
    EXPECT_EQ(cast1<zl::NfqueueNumber>("+7").manual(), 7u);
    EXPECT_EQ(cast1<zl::NfqueueNumber>("-1").manual(), 65535u);
    EXPECT_EQ(cast1<zl::NfqueueNumber>("-0").manual(), 0u);
    // Leading zeros do not count towards an overflow, so the value decides and not the number of
    // digits.
    EXPECT_EQ(cast1<zl::NfqueueNumber>("00065535").manual(), 65535u);
    // Long texts, and texts whose digits come after other characters, are refused without
    // overflowing anything on the way.
    for (const char* text :
         {"65536", " 1", "x", "", "-", "+", "-65536", "1-", "99999999999999999999", "r\xff\xff: 12333", "12 333"}) {
        // "-65536" is refused although its two's complement within 16 bits would be 0: the digits
        // must fit before the sign is applied. The text with \xff bytes makes sure that characters
        // outside ASCII are handled as ordinary wrong characters.
        const thrown_t t = thrown([&] { cast1<zl::NfqueueNumber>(text); });
        EXPECT_EQ(t.kind, thrown_t::PROTO_EXCEPTION) << text;
        EXPECT_EQ(t.code, 68);
        // The message repeats the refused text unchanged, so an empty text leaves it ending in the
        // blank after the colon.
        EXPECT_EQ(t.what, std::string("Invalid nfqueue number: ") + text);
    }
    for (const char* text : {"Auto", "0", "65535"})
        EXPECT_EQ(sx_lex_print(cast1<zl::NfqueueNumber>(text)), sx_lex_items_t{text});
    EXPECT_TRUE(sx_lex_print(zl::NfqueueNumber()).empty());
}

// A text of digits is a user id, anything else a name. The prefix "name:" forces a name, which is
// the only way to write a user whose name consists of digits.
TEST(LexValues, LocalUsers)
{
    const auto uid = cast1<zl::LocalUser>("1000");
    EXPECT_TRUE(uid.has_uid());
    EXPECT_FALSE(uid.has_name());
    EXPECT_EQ(uid.uid(), 1000);

    const auto numeric_name = cast1<zl::LocalUser>("name:1000");
    EXPECT_EQ(numeric_name.name(), "1000");
    EXPECT_FALSE(numeric_name.has_uid());
    // The prefix is printed only where it is needed. Without it this name would be read back as
    // the id 1000, while "root" prints plain.
    EXPECT_EQ(sx_lex_print(numeric_name), sx_lex_items_t{"name:1000"});

    // The prefix is recognised in any letter case, and blanks behind it are not part of the name.
    EXPECT_EQ(cast1<zl::LocalUser>("NAME: root").name(), "root");
    EXPECT_EQ(cast1<zl::LocalUser>("www_data").name(), "www_data");
    // A name may hold an underscore but no hyphen, dot or inner blank, and it must not be empty
    // even behind the prefix.
    for (const char* text : {"www-data", "john.doe", "", "name:", "name: a b"})
        EXPECT_TRUE(refused_68([&] { cast1<zl::LocalUser>(text); })) << text;
    // Digits alone are always taken as an id, so a number too large for the field fails in the
    // conversion and does not fall back to being a name. The exception type differs from the other
    // refusals.
    EXPECT_EQ(thrown([] { cast1<zl::LocalUser>("99999999999999999999"); }).kind, thrown_t::BAD_LEXICAL_CAST);

    // The message is cleared first.
    zl::LocalUser user;
    user.set_uid(5);
    sx_lex_cast(&user, {"root"});
    EXPECT_FALSE(user.has_uid());

    // An empty user prints as one empty item, unlike an unset mark, which prints no item. Reading
    // it back is refused.
    EXPECT_EQ(sx_lex_print(zl::LocalUser()), sx_lex_items_t{""});
    for (const char* text : {"root", "1000", "name:42", "-5"}) {
        zl::LocalUser printed;
        // The negative id is set on the message directly and is left out of the round trip below,
        // which covers only the forms that the parser reads back.
        if (std::string(text) == "-5")
            printed.set_uid(-5);
        else
            printed = cast1<zl::LocalUser>(text);
        EXPECT_EQ(sx_lex_print(printed), sx_lex_items_t{text});
    }
    // Round trip of the forms the parser reads back.
    for (const char* text : {"root", "1000", "name:42"}) {
        const auto first = cast1<zl::LocalUser>(text);
        EXPECT_EQ(cast<zl::LocalUser>(sx_lex_print(first)).SerializeAsString(), first.SerializeAsString());
    }
}

// The parser tries the words syslog, stderr and auto in any letter case, with an option behind a
// colon for the first two. What matches none of them is treated as a file path and must start with
// a slash.
TEST(LexValues, LogDestinations)
{
    const auto local3 = cast1<zl::Log>("Syslog:local3");
    EXPECT_EQ(local3.type(), zl::Log::SYSLOG);
    EXPECT_EQ(local3.facility(), zl::Log::LOCAL3);
    EXPECT_EQ(sx_lex_print(local3), sx_lex_items_t{"Syslog:Local3"});

    const auto plain = cast1<zl::Log>("syslog");
    // The default facility is written into the message, so a reader finds the field present and
    // need not know the default.
    EXPECT_TRUE(plain.has_facility());
    EXPECT_EQ(plain.facility(), zl::Log::DAEMON);

    // An unknown facility keeps the one set before, else DAEMON.
    const int threshold = sx_log_threshold.load();
    // Unknown facilities cause a warning; this threshold keeps it out of the log while the two
    // casts run.
    sx_log_threshold = SX_LOG_ERROR;
    zl::Log kept;
    kept.set_facility(zl::Log::MAIL);
    sx_lex_cast(&kept, {"SYSLOG:foo"});
    EXPECT_EQ(kept.facility(), zl::Log::MAIL);
    EXPECT_EQ(cast1<zl::Log>("Syslog:foo").facility(), zl::Log::DAEMON);
    // Reached even when a check above fails, because EXPECT, unlike ASSERT, does not leave the
    // test.
    sx_log_threshold = threshold;

    const auto stamped = cast1<zl::Log>("STDERR:showTimestamp");
    EXPECT_EQ(stamped.type(), zl::Log::STDERR);
    EXPECT_TRUE(stamped.show_timestamp());
    EXPECT_EQ(sx_lex_print(stamped), sx_lex_items_t{"Stderr:ShowTimestamp"});
    const auto other_option = cast1<zl::Log>("stderr:x");
    // An unknown option is no error: the field is set, but to false, and the destination then
    // prints as plain "Stderr".
    EXPECT_TRUE(other_option.has_show_timestamp());
    EXPECT_FALSE(other_option.show_timestamp());
    EXPECT_EQ(sx_lex_print(other_option), sx_lex_items_t{"Stderr"});

    EXPECT_EQ(cast1<zl::Log>("AUTO").type(), zl::Log::AUTO);
    const auto file = cast1<zl::Log>("/var/log/x.log");
    EXPECT_EQ(file.type(), zl::Log::FILE);
    EXPECT_EQ(file.path(), "/var/log/x.log");

    // A colon with nothing behind it does not count as the syslog or stderr form, so "Syslog:"
    // ends up as a relative path and gets the error of the path branch.
    for (const char* text : {"var/log/x.log", "Syslog:", "stderr:", ""}) {
        zl::Log log;
        const thrown_t t = thrown([&] { sx_lex_cast(&log, {text}); });
        EXPECT_EQ(t.kind, thrown_t::SYSTEM_ERROR) << text;
        EXPECT_EQ(t.code, 20);
        EXPECT_EQ(t.what, "Log: Path must be absolute [zl.Error:20]");
        // The type is set before the path is checked, so a failed cast leaves FILE behind. That is
        // why the message is declared here and cast1 is not used.
        EXPECT_EQ(log.type(), zl::Log::FILE);
    }

    // The ident is not touched.
    zl::Log with_ident;
    with_ident.set_ident("agent");
    sx_lex_cast(&with_ident, {"auto"});
    EXPECT_EQ(with_ident.ident(), "agent");

    EXPECT_TRUE(sx_lex_print(zl::Log()).empty());
    for (const char* text : {"Syslog:Daemon", "Syslog:Local7", "Stderr", "Stderr:ShowTimestamp", "Auto", "/x"})
        EXPECT_EQ(sx_lex_print(cast1<zl::Log>(text)), sx_lex_items_t{text});
}

// Looks at the warning itself, which the test before keeps silent. The child has to finish before
// its standard error can be searched.
TEST(LexValues, LogWarnsOfAnUnknownFacility)
{
    // The process log holds the warning and writes it to standard error at exit.
    const auto warned = test_support::run_child([] {
        sx_log_threshold = SX_LOG_WARNING;
        cast1<zl::Log>("Syslog:nosuch");
        return 0;
    });
    // The first child shows that the warning names the bad value; the second, with only the
    // threshold changed, shows that the threshold holds it back.
    EXPECT_NE(warned.err.find("Bad syslog facility value: 'nosuch'"), std::string::npos) << warned.err;
    const auto quiet = test_support::run_child([] {
        sx_log_threshold = SX_LOG_ERROR;
        cast1<zl::Log>("Syslog:nosuch");
        return 0;
    });
    EXPECT_EQ(quiet.err.find("Bad syslog facility value"), std::string::npos) << quiet.err;
}

// ---- sizes and durations ------------------------------------------------------------------

TEST(LexUnits, Sizes)
{
    // Units are powers of 1024, and the parts of a text are added up: "1gb 512mb" is 1073741824 +
    // 536870912 = 1610612736. Printing takes the largest unit that divides the number evenly, here
    // 1536MB, so nothing is rounded. 1536 is not a multiple of 1024 and stays in bytes.
    struct {
        const char* text;
        std::uint64_t bytes;
        const char* printed;
    } cases[] = {
        {"1G", 1073741824ull, "1GB"},  {"1gb 512mb", 1610612736ull, "1536MB"},
        {"100", 100, "100B"},          {"100b", 100, "100B"},
        {"100B", 100, "100B"},         {"0", 0, "0"},
        {"2k", 2048, "2KB"},           {"1536", 1536, "1536B"},
        {"3G", 3221225472ull, "3GB"},  {"1G 1M 1K 1", 1074791425ull, "1074791425B"},
        {"1G ", 1073741824ull, "1GB"}, {"18446744073709551615", 18446744073709551615ull, "18446744073709551615B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sx_parse_size(c.text), c.bytes) << c.text;
        EXPECT_EQ(sx_print_size(c.bytes), c.printed) << c.text;
        // The printed text need not be the one that was parsed, but it must give the same number.
        EXPECT_EQ(sx_parse_size(sx_print_size(c.bytes)), c.bytes) << c.text;
    }
    // Units have to go from large to small, so "10K 1G" is refused. There is no unit above G, and
    // no blank may stand between a number and its unit. A trailing blank is accepted after a unit,
    // as in "1G ", but not after a bare number.
    for (const char* text : {"", "10 MB", "10K 1G", "1T", "100 ", " 1", "1 G", "K", "1GG"})
        EXPECT_TRUE(refused_68([&] { sx_parse_size(text); })) << text;
}

TEST(LexUnits, SizesBeyondSixtyFourBitsAreRefusedNotWrapped)
{
    // 17179869184 is 2^34, so that many G make 2^64, one more than fits. In "17179869183G 1024M"
    // each part fits alone, and only the sum reaches 2^64.
    for (const char* text : {"17179869184G", "18446744073709551616", "99999999999999999999999", "16777216T",
                             "17179869183G 1024M", "18446744073709551615 1"})
        EXPECT_TRUE(refused_68([&] { sx_parse_size(text); })) << text;
    // The largest value that fits: each part is one short of the next larger unit, so together
    // they make exactly 2^64 - 1.
    EXPECT_EQ(sx_parse_size("17179869183G 1023M 1023K 1023"), std::numeric_limits<std::uint64_t>::max());
}

TEST(LexUnits, Durations)
{
    const std::uint64_t day = 86400000;
    // The result is in milliseconds, and a number without a unit means seconds. Printing takes the
    // largest unit that divides evenly: 5400000 ms are 90 minutes but no whole number of hours, so
    // "1h30m" comes back as "90m", and 17 days do not make whole weeks.
    struct {
        // The digits behind the point are thousandths filled up on the right: "1.05" is 1050 ms
        // and "1.5" is 1500 ms. Trailing zeros are dropped again when printing.
        const char* text;
        std::uint64_t ms;
        const char* printed;
    } cases[] = {
        {"1h30m", 5400000, "90m"},  {"1.5", 1500, "1.5s"},
        {"1.5s", 1500, "1.5s"},     {"1.05", 1050, "1.05s"},
        {"1.001S", 1001, "1.001s"}, {"90", 90000, "90s"},
        {"2m", 120000, "2m"},       {"2h", 7200000, "2h"},
        {"2d", 2 * day, "2d"},      {"2w", 14 * day, "2w"},
        {"2W 3D", 17 * day, "17d"}, {"0", 0, "0"},
        {"0.999", 999, "0.999s"},   {"1w 1d 1h 1m 1s ", 694861000, "694861s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sx_parse_duration(c.text), c.ms) << c.text;
        EXPECT_EQ(sx_print_duration(c.ms), c.printed) << c.text;
        EXPECT_EQ(sx_parse_duration(sx_print_duration(c.ms)), c.ms) << c.text;
    }
    // At most three decimals are allowed, with a digit on both sides of the point. Milliseconds
    // have no unit of their own, and larger units must come first, so "1s 1m" is refused.
    for (const char* text : {"", "1.2345s", ".5s", "5ms", "1h 2x", "1 h", " 1s", "1s 1m", "1.", "1.s"})
        EXPECT_TRUE(refused_68([&] { sx_parse_duration(text); })) << text;

    EXPECT_EQ(sx_parse_optional_duration("None"), 0u);
    EXPECT_EQ(sx_parse_optional_duration("nOnE"), 0u);
    EXPECT_EQ(sx_parse_optional_duration("5s"), 5000u);
    // Zero stands for None in an optional duration, so it can only be written as that word. The
    // sum is what is tested, as "0w 0s" in the next check shows.
    EXPECT_TRUE(refused_68([] { sx_parse_optional_duration("0"); }));
    EXPECT_TRUE(refused_68([] { sx_parse_optional_duration("0w 0s"); }));
    EXPECT_EQ(sx_print_optional_duration(0), "None");
    EXPECT_EQ(sx_print_optional_duration(1500), "1.5s");
    EXPECT_EQ(sx_print_duration(0), "0");
    EXPECT_EQ(sx_print_duration(999), "0.999s");
    EXPECT_EQ(sx_print_duration(1100), "1.1s");
}

TEST(LexUnits, DurationsBeyondSixtyFourBitsAreRefusedNotWrapped)
{
    // A week has 604800000 ms, and 30500568905 weeks are the first whole number beyond 64 bits. In
    // "18446744073709551615s" the digits still fit; multiplying by 1000 to get milliseconds is
    // what goes too far.
    for (const char* text :
         {"30500568905w", "18446744073709551616", "18446744073709551615s", "99999999999999999999999m"})
        EXPECT_TRUE(refused_68([&] { sx_parse_duration(text); })) << text;
    // With three decimals this text names exactly 2^64 - 1 milliseconds, the upper limit.
    EXPECT_EQ(sx_parse_duration("18446744073709551.615"), 18446744073709551615ull);
}

// A setting is the word none or a protocol with its passphrase in parentheses. Letter case and
// outer blanks do not matter; inside the parentheses each character counts.
TEST(LexUnits, SnmpSettings)
{
    zl::SnmpAuthProtocol none;
    sx_lex_cast(&none, {"  NONE \t"});
    EXPECT_EQ(none.protocol(), zl::SnmpAuthProtocol::SNMP_AUTH_NONE);
    // None also sets the passphrase field, to an empty string, so the field is present in the
    // message.
    EXPECT_TRUE(none.has_passphrase());
    EXPECT_EQ(none.passphrase(), "");
    EXPECT_EQ(sx_lex_print(none), sx_lex_items_t{"None"});

    zl::SnmpAuthProtocol sha;
    sx_lex_cast(&sha, {"sha(se(cr)et)"});
    EXPECT_EQ(sha.protocol(), zl::SnmpAuthProtocol::SNMP_AUTH_SHA);
    // The passphrase runs to the last closing parenthesis, so it may contain parentheses itself.
    EXPECT_EQ(sha.passphrase(), "se(cr)et");
    EXPECT_EQ(sx_lex_print(sha), sx_lex_items_t{"SHA(se(cr)et)"});
    // The masked form shows the protocol and three asterisks for the passphrase. It is a one-way
    // form; only sx_lex_print gives text that can be read back to the same value.
    EXPECT_EQ(sx_lex_print_masked(sha), sx_lex_items_t{"SHA(***)"});

    zl::SnmpAuthProtocol md5;
    sx_lex_cast(&md5, {" md5 ( pass ) "});
    EXPECT_EQ(md5.protocol(), zl::SnmpAuthProtocol::SNMP_AUTH_MD5);
    // The blanks inside the parentheses belong to the passphrase, while those around the protocol
    // name are skipped.
    EXPECT_EQ(md5.passphrase(), " pass ");
    // A protocol needs a passphrase that is not empty, and nothing but blanks may follow the
    // closing parenthesis. DES is refused because it is a privacy protocol, just as SHA is refused
    // for privacy below.
    for (const char* text : {"MD5()", "MD5", "DES(x)", "md5(x", "md5(x) y", "none x", ""})
        EXPECT_TRUE(refused_68([&] { cast1<zl::SnmpAuthProtocol>(text); })) << text;

    zl::SnmpPrivProtocol aes;
    sx_lex_cast(&aes, {"AES128(p) \t"});
    EXPECT_EQ(aes.protocol(), zl::SnmpPrivProtocol::SNMP_PRIV_AES128);
    EXPECT_EQ(aes.passphrase(), "p");
    EXPECT_EQ(sx_lex_print(aes), sx_lex_items_t{"AES128(p)"});
    EXPECT_EQ(sx_lex_print_masked(aes), sx_lex_items_t{"AES128(***)"});
    EXPECT_EQ(cast1<zl::SnmpPrivProtocol>("des(x)").protocol(), zl::SnmpPrivProtocol::SNMP_PRIV_DES);
    EXPECT_TRUE(refused_68([] { cast1<zl::SnmpPrivProtocol>("SHA(x)"); }));

    // Round trips.
    for (const char* text : {"None", "MD5(a b)", "SHA(x)"})
        EXPECT_EQ(sx_lex_print(cast1<zl::SnmpAuthProtocol>(text)), sx_lex_items_t{text});
    for (const char* text : {"None", "DES(1)", "AES128((x))"})
        EXPECT_EQ(sx_lex_print(cast1<zl::SnmpPrivProtocol>(text)), sx_lex_items_t{text});
}

// ---- quoted pairs and connection matches ---------------------------------------------------

TEST(LexTuples, Quoting)
{
    // A quote inside a string is doubled, with no backslash escapes.
    EXPECT_EQ(sx_quote("a\"b\"c"), "\"a\"\"b\"\"c\"");
    EXPECT_EQ(sx_quote(""), "\"\"");
    EXPECT_EQ(sx_unquote("\"a\"\"b\""), "a\"b");
    EXPECT_EQ(sx_unquote("'it''s'"), "it's");
    // Only the quote character that encloses the string is undoubled. Inside single quotes a pair
    // of double quotes is plain text.
    EXPECT_EQ(sx_unquote("'say \"\"hi'"), "say \"\"hi");
}

// A pair is two quoted strings in braces, with either kind of quote for each. It is printed in
// double quotes with one blank after the comma.
TEST(LexTuples, Pairs)
{
    const auto single = cast1<zl::StringPair>("{'it''s', \"x\"}");
    EXPECT_EQ(single.first(), "it's");
    EXPECT_EQ(single.second(), "x");
    EXPECT_EQ(sx_lex_print(single), sx_lex_items_t{"{\"it's\", \"x\"}"});

    const auto tight = cast1<zl::StringPair>("{\"a\",\"b\"}");
    const auto loose = cast1<zl::StringPair>(" \t{ \"a\" ,\n \"b\" } ");
    // Blanks, tabs and line feeds between the parts are free, so both spellings must give the same
    // message.
    EXPECT_EQ(tight.SerializeAsString(), loose.SerializeAsString());
    // Commas and braces inside quotes are part of the string and do not end the pair.
    EXPECT_EQ(cast1<zl::StringPair>("{\"a, }\", \"{b\"}").first(), "a, }");
    EXPECT_EQ(cast1<zl::StringPair>("{\"\", ''}").second(), "");
    EXPECT_EQ(cast1<zl::StringPair>("{\"a\"\"\", \"b\"}").first(), "a\"");

    // A line feed is allowed between the parts but not inside a string, and both the comma and the
    // closing brace are required.
    for (const char* text : {"{\"a\", \"b\"},", "{\"a\", \"b\", \"c\"}", "{\"a\nb\", \"c\"}", "{a, b}", "",
                             "{\"a\" \"b\"}", "{\"a\", \"b\""})
        EXPECT_TRUE(refused_68([&] { cast1<zl::StringPair>(text); })) << text;

    zl::StringBytesPair bytes;
    bytes.set_first("k");
    // The length 10 counts "line", the line feed, "feed" and the byte 0x80.
    bytes.set_second(std::string("line\nfeed\x80", 10));
    const auto printed = sx_lex_print(bytes);
    EXPECT_EQ(printed, sx_lex_items_t{"{\"k\", \"" + bytes.second() + "\"}"});
    // The printer writes the bytes raw. The line feed inside the quotes then keeps the text from
    // being read back, so such a value can be printed but not restored.
    EXPECT_TRUE(refused_68([&] { cast<zl::StringBytesPair>(printed); }));

    for (const char* text : {"{\"a\"\"b\", \"c\"}", "{\"\", \"'\"}", "{\"x y\", \"{z}\"}"}) {
        const auto first = cast1<zl::StringPair>(text);
        EXPECT_EQ(sx_lex_print(first), sx_lex_items_t{text});
        EXPECT_EQ(cast<zl::StringPair>(sx_lex_print(first)).SerializeAsString(), first.SerializeAsString());
        EXPECT_EQ(cast<zl::StringBytesPair>(sx_lex_print(first)).second(), first.second());
    }
}

// A match is an executable path, an address and a port in braces, where "*" leaves a field unset.
// An unset field prints as "*" again.
TEST(LexTuples, ConnectionMatches)
{
    EXPECT_EQ(sx_lex_print(zl::ConnectionMatch()), sx_lex_items_t{"{*, *, *}"});
    const auto nothing = cast1<zl::ConnectionMatch>("{*, *, *}");
    EXPECT_FALSE(nothing.has_exe_path() || nothing.has_address() || nothing.has_port());

    const auto path = cast1<zl::ConnectionMatch>("{'/usr/bin/a,b', *, *}");
    EXPECT_EQ(path.exe_path(), "/usr/bin/a,b");
    EXPECT_EQ(cast1<zl::ConnectionMatch>("{*, *, 65535}").port(), 65535u);
    // The address is taken as any quoted text; nothing at this level checks that it is one.
    EXPECT_EQ(cast1<zl::ConnectionMatch>("{*,\"not an address\",*}").address(), "not an address");

    // Digits in the place of the port get past the syntax check, so a number above 65535 fails
    // only in the conversion, with another exception than a refusal. An empty port takes the same
    // way, whereas "-1" is already refused as syntax.
    EXPECT_EQ(thrown([] { cast1<zl::ConnectionMatch>("{*, *, 65536}"); }).kind, thrown_t::BAD_LEXICAL_CAST);
    EXPECT_EQ(thrown([] { cast1<zl::ConnectionMatch>("{*, *, 1234567890123}"); }).kind, thrown_t::BAD_LEXICAL_CAST);
    EXPECT_EQ(thrown([] { cast1<zl::ConnectionMatch>("{*, *, }"); }).kind, thrown_t::BAD_LEXICAL_CAST);
    for (const char* text : {"{*, *, -1}", "{*, *}", "{a, *, *}", "", "{*, *, *} x"})
        EXPECT_TRUE(refused_68([&] { cast1<zl::ConnectionMatch>(text); })) << text;

    // The port error comes after the texts took effect; "*" keeps a field.
    zl::ConnectionMatch partial;
    partial.set_address("kept");
    EXPECT_EQ(thrown([&] { sx_lex_cast(&partial, {"{'/p', *, 70000}"}); }).kind, thrown_t::BAD_LEXICAL_CAST);
    // The message is not cleared before a cast, in contrast to LocalUser. Reading into a used
    // message mixes old and new fields, so a fresh one is needed to get just what the text says.
    EXPECT_EQ(partial.exe_path(), "/p");
    EXPECT_EQ(partial.address(), "kept");

    // The last text shows that an empty path and port 0 are values of their own: they print as ""
    // and 0, not as "*".
    for (const char* text : {"{\"/bin/x\", \"10.0.0.1\", 443}", "{*, \"a\"\"b\", *}", "{\"\", *, 0}"}) {
        const auto first = cast1<zl::ConnectionMatch>(text);
        EXPECT_EQ(sx_lex_print(first), sx_lex_items_t{text});
        EXPECT_EQ(cast<zl::ConnectionMatch>(sx_lex_print(first)).SerializeAsString(), first.SerializeAsString());
    }
}
