// Option value codecs, comma lists, action codes, mode parsers and option-map helpers.

#include <ov/options/codecs.hpp>

#include <test_support/captured_log.hpp>

#include <framework/log.hpp>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using texts_t = std::vector<std::string>;

// Collects what decode_value hands to its sink, so a test can tell a dropped value (an empty
// vector) from an empty result (one empty string).
texts_t decode(std::uint32_t codec, const std::string& text)
{
    texts_t out;
    ov::conf::decode_value(codec, text, [&](const std::string& value) { out.push_back(value); });
    return out;
}

// Counterpart of decode for the other direction; the vector's size shows how often the sink was
// called.
texts_t encode(std::uint32_t codec, const std::string& text)
{
    texts_t out;
    ov::conf::encode_value(codec, text, [&](const std::string& value) { out.push_back(value); });
    return out;
}

// One codec call and its outcome. The optional keeps an empty result apart from no result:
// codec_text turns "" into "", while codec 1000 hands on nothing for the same input.
struct codec_row_t {
    std::uint32_t codec;
    std::string input;
    std::optional<std::string> output; // none: nothing handed on
};

// Quotes the input so that a trailing blank, as in "yes ", shows in a failure message.
std::string describe(const codec_row_t& row) { return "codec " + std::to_string(row.codec) + " \"" + row.input + "\""; }

// Uses EXPECT_TRUE because a fatal ASSERT needs a function returning void. Text that does not
// parse is recorded as a failure, and the test goes on with what the map then holds.
zl::LexMap lexmap(const std::string& text)
{
    zl::LexMap map;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &map)) << text;
    return map;
}

// The text form keeps the order of options and shows an empty value or map differently from no
// data, so comparing two dumps compares structure as well as content.
std::string dump(const zl::LexMap& map) { return map.ShortDebugString(); }

// ---- codecs ---------------------------------------------------------------------------------

TEST(ValueCodecs, DecodeTable)
{
    // The threshold is error because a relative path does write a line at debug level. Neither
    // that nor an unknown codec may be reported as an error.
    auto log = test_support::capture_log(SX_LOG_ERROR);
    // Action and flag words match in any case but only as a whole: "IGNORE" gives "Report", while
    // "Moved" passes through unchanged and "yes " with its blank counts as off. The number "1" is
    // not an accepted word for a flag, so it gives "0".
    const std::vector<codec_row_t> rows = {
        {ov::conf::codec_text, "any Text", "any Text"},
        {ov::conf::codec_text, "", ""},
        {ov::conf::codec_absolute_path, "/var/run", "/var/run"},
        {ov::conf::codec_absolute_path, "", ""},
        {ov::conf::codec_absolute_path, "var/run", std::nullopt},
        {ov::conf::codec_absolute_path, "./x", std::nullopt},
        {ov::conf::codec_quarantine_action, "move", "Quarantine"},
        {ov::conf::codec_quarantine_action, "Move", "Quarantine"},
        {ov::conf::codec_quarantine_action, "IGNORE", "Report"},
        {ov::conf::codec_quarantine_action, "Delete", "Delete"},
        {ov::conf::codec_quarantine_action, "Moved", "Moved"},
        {ov::conf::codec_flag, "yes", "8"},
        {ov::conf::codec_flag, "ON", "8"},
        {ov::conf::codec_flag, "True", "8"},
        {ov::conf::codec_flag, "1", "0"},
        {ov::conf::codec_flag, "No", "0"},
        {ov::conf::codec_flag, "", "0"},
        {ov::conf::codec_flag, "yes ", "0"},
        {ov::conf::codec_duration, "30", "30"},
        {ov::conf::codec_duration, "-5", "-5"},
        {ov::conf::codec_size, "1mb", "1mb"},
        {ov::conf::codec_block_action, "REJECT", "Block"},
        {ov::conf::codec_block_action, "rename", "Block"},
        {ov::conf::codec_block_action, "Discard", "Delete"},
        {ov::conf::codec_block_action, "Block", "Block"},
        {7, "Yes", std::nullopt},
        {1000, "", std::nullopt},
    };
    for (const codec_row_t& row : rows) {
        // A missing output becomes an empty vector, so the comparison checks the number of sink
        // calls as well as the text.
        const texts_t expected = row.output ? texts_t{*row.output} : texts_t{};
        EXPECT_EQ(decode(row.codec, row.input), expected) << describe(row);
    }
    EXPECT_TRUE(log->lines.empty());
}

TEST(ValueCodecs, EncodeTable)
{
    // With the debug threshold even debug lines would be captured. Encoding hands a relative path
    // on without the line that decoding writes for it.
    auto log = test_support::capture_log(SX_LOG_DEBUG);
    // Durations become seconds and sizes bytes: "1m30s" is 60 + 30 = 90, "2w" is 2 * 7 * 86400 =
    // 1209600 and "2kb" is 2 * 1024 = 2048. A fraction is written with three digits, so "1.05s"
    // gives "1.050", while whole seconds get none. The flag codec answers "No" for exactly "0";
    // "00" and the empty text give "Yes".
    const std::vector<codec_row_t> rows = {
        {ov::conf::codec_text, "any Text", "any Text"},
        {ov::conf::codec_absolute_path, "var/run", "var/run"},
        {ov::conf::codec_absolute_path, "/var/run", "/var/run"},
        {ov::conf::codec_quarantine_action, "Quarantine", "Move"},
        {ov::conf::codec_quarantine_action, "quarantine", "Move"},
        {ov::conf::codec_quarantine_action, "Report", "Report"},
        {ov::conf::codec_quarantine_action, "Cure", "Cure"},
        {ov::conf::codec_flag, "8", "Yes"},
        {ov::conf::codec_flag, "1", "Yes"},
        {ov::conf::codec_flag, "", "Yes"},
        {ov::conf::codec_flag, "No", "Yes"},
        {ov::conf::codec_flag, "0", "No"},
        {ov::conf::codec_flag, "00", "Yes"},
        {ov::conf::codec_duration, "30s", "30"},
        {ov::conf::codec_duration, "1.5s", "1.500"},
        {ov::conf::codec_duration, "1.05s", "1.050"},
        {ov::conf::codec_duration, "0.25s", "0.250"},
        {ov::conf::codec_duration, "0.001s", "0.001"},
        {ov::conf::codec_duration, "0s", "0"},
        {ov::conf::codec_duration, "1m30s", "90"},
        {ov::conf::codec_duration, "1h", "3600"},
        {ov::conf::codec_duration, "1d", "86400"},
        {ov::conf::codec_duration, "2w", "1209600"},
        {ov::conf::codec_size, "1mb", "1048576"},
        {ov::conf::codec_size, "2kb", "2048"},
        {ov::conf::codec_size, "1gb", "1073741824"},
        {ov::conf::codec_size, "10b", "10"},
        {ov::conf::codec_size, "0", "0"},
        {ov::conf::codec_block_action, "Block", "Reject"},
        {ov::conf::codec_block_action, "delete", "Discard"},
        {ov::conf::codec_block_action, "Quarantine", "Quarantine"},
        {7, "x", std::nullopt},
        {7, "", std::nullopt},
    };
    for (const codec_row_t& row : rows) {
        const texts_t expected = row.output ? texts_t{*row.output} : texts_t{};
        EXPECT_EQ(encode(row.codec, row.input), expected) << describe(row);
    }
    // An unknown codec drops its value silently, unlike a duration or size that cannot be parsed.
    EXPECT_TRUE(log->lines.empty());
}

// The trip starts from the local word because decoding folds several server words into one:
// "reject" and "rename" both give "Block", which encodes to "Reject". Starting from the server's
// side would not always return the input.
TEST(ValueCodecs, RoundTripsOfWordCodecs)
{
    struct row_t {
        std::uint32_t codec;
        std::string local;
    };
    const std::vector<row_t> rows = {
        {ov::conf::codec_quarantine_action, "Quarantine"},
        {ov::conf::codec_quarantine_action, "Cure"},
        {ov::conf::codec_block_action, "Block"},
        {ov::conf::codec_block_action, "Delete"},
        {ov::conf::codec_block_action, "Pass"},
        {ov::conf::codec_flag, "8"},
        {ov::conf::codec_flag, "0"},
        {ov::conf::codec_text, "a b"},
        {ov::conf::codec_absolute_path, "/opt"},
    };
    for (const row_t& row : rows) {
        const texts_t server = encode(row.codec, row.local);
        // Must be fatal, since front() below is undefined on an empty vector.
        ASSERT_EQ(server.size(), 1u) << row.local;
        EXPECT_EQ(decode(row.codec, server.front()), texts_t{row.local}) << row.local;
    }
}

TEST(ValueCodecs, RelativePathIsLoggedAtDebugOnly)
{
    auto log = test_support::capture_log(SX_LOG_DEBUG);
    EXPECT_TRUE(decode(ov::conf::codec_absolute_path, "var/run").empty());
    EXPECT_TRUE(decode(ov::conf::codec_absolute_path, "a\"b&c").empty());
    // One line for each dropped path, in call order. In the logged text an & stands before each
    // quote and each & of the input, so a"b&c appears as a&"b&&c between the outer quotes.
    EXPECT_EQ(log->lines,
              (texts_t{"0|Absolute path decoding: relative path: \"var/run\"",
                       "0|Absolute path decoding: relative path: \"a&\"b&&c\""}));

    // The same capture goes on, so the two earlier lines have to go before the log can be checked
    // for silence.
    log->lines.clear();
    // Raising the threshold may only silence the message; the path must still be dropped.
    sx_log_threshold = SX_LOG_INFO;
    EXPECT_TRUE(decode(ov::conf::codec_absolute_path, "var/run").empty());
    EXPECT_TRUE(log->lines.empty());
}

TEST(ValueCodecs, FailuresAreLoggedAndDropped)
{
    auto log = test_support::capture_log(SX_LOG_DEBUG);
    struct row_t {
        std::uint32_t codec;
        std::string input;
        std::string reason; // part of the logged exception text
    };
    // Empty text is a failure for durations and sizes alike, not a zero. The row " -30" makes sure
    // that a minus sign is also noticed behind a leading blank.
    const std::vector<row_t> rows = {
        {ov::conf::codec_duration, "soon", "Invalid option value"},
        {ov::conf::codec_duration, "", "Invalid option value"},
        {ov::conf::codec_duration, "5x", "Invalid option value"},
        {ov::conf::codec_size, "big", "Invalid option value"},
        {ov::conf::codec_size, "", "Invalid option value"},
        // Negative numbers are refused, never wrapped around.
        {ov::conf::codec_duration, "-1s", "negative number"},
        {ov::conf::codec_duration, " -30", "negative number"},
        {ov::conf::codec_size, "-1", "negative number"},
        {ov::conf::codec_size, "-1mb", "negative number"},
    };
    for (const row_t& row : rows) {
        // Cleared for each row so that exactly one line per failure can be required.
        log->lines.clear();
        EXPECT_TRUE(encode(row.codec, row.input).empty()) << row.input;
        ASSERT_EQ(log->lines.size(), 1u) << row.input;
        // None of these inputs contains a quote or an &, so they appear in the log line unchanged.
        // Only the start is compared exactly; the exception text behind it is checked in parts.
        const std::string prefix = "4|Cannot encode value: \"" + row.input + "\": ";
        EXPECT_EQ(log->lines.front().substr(0, prefix.size()), prefix) << log->lines.front();
        EXPECT_NE(log->lines.front().find(row.reason), std::string::npos) << log->lines.front();
        // Required of the negative rows too, whose reason is "negative number": their message has
        // to carry both texts.
        EXPECT_NE(log->lines.front().find("Invalid option value"), std::string::npos) << log->lines.front();
    }

    // Below the error threshold nothing is written, and the value is still dropped.
    log->lines.clear();
    // These failure lines begin with level 4, so a threshold of 5 filters them out.
    sx_log_threshold = 5;
    EXPECT_TRUE(encode(ov::conf::codec_size, "-1").empty());
    EXPECT_TRUE(log->lines.empty());
}

TEST(ValueCodecs, FailingSinkIsCaughtAndLogged)
{
    auto log = test_support::capture_log(SX_LOG_ERROR);
    // Here the conversion succeeds and the receiver throws. The exception has to stop inside
    // decode_value and encode_value; if it escaped, the test would fail at the call.
    const ov::conf::value_sink_t throwing = [](const std::string&) { throw std::runtime_error("sink full"); };
    ov::conf::decode_value(ov::conf::codec_text, "abc", throwing);
    ov::conf::encode_value(ov::conf::codec_flag, "0", throwing);
    // The lines quote the input, not the converted text: the second shows "0", although the sink
    // was given "No".
    EXPECT_EQ(log->lines,
              (texts_t{"4|Cannot decode value: \"abc\": sink full", "4|Cannot encode value: \"0\": sink full"}));
}

// ---- lists ----------------------------------------------------------------------------------

TEST(CommaLists, Split)
{
    struct row_t {
        std::string text;
        texts_t pieces;
    };
    // Empty text yields one empty piece, yet empty pieces around commas are skipped: ",a,,b,"
    // gives a and b, and "," gives nothing. Blanks are kept as part of a piece, and quotes do not
    // hold a text together, so a quoted text with a comma is cut in two.
    const std::vector<row_t> rows = {
        {"", {""}},
        {"abc", {"abc"}},
        {"a, b", {"a", " b"}},
        {"a,b,c", {"a", "b", "c"}},
        {",", {}},
        {",,,", {}},
        {",a,,b,", {"a", "b"}},
        {" ", {" "}},
        {" , ", {" ", " "}},
        {"\"a,b\"", {"\"a", "b\""}},
    };
    for (const row_t& row : rows) {
        texts_t out;
        ov::conf::split_comma_list(row.text, [&](const std::string& piece) { out.push_back(piece); });
        EXPECT_EQ(out, row.pieces) << '"' << row.text << '"';
    }
}

TEST(CommaLists, DecodeModes)
{
    struct row_t {
        std::uint32_t mode;
        std::string text;
        texts_t out;
    };
    // Mode 0 hands the text on whole, mode 1 splits it at commas and mode 2 hands on nothing. An
    // empty text still gives one empty value in modes 0 and 1, while a lone comma in mode 1 gives
    // none.
    const std::vector<row_t> rows = {
        {0, "a,b", {"a,b"}}, {0, "", {""}}, {1, "a,b", {"a", "b"}}, {1, "", {""}}, {1, ",", {}}, {2, "a,b", {}},
    };
    for (const row_t& row : rows) {
        texts_t out;
        ov::conf::decode_list_value(row.mode, row.text, [&](const std::string& piece) { out.push_back(piece); });
        EXPECT_EQ(out, row.out) << row.mode << " \"" << row.text << '"';
    }
}

// The comma depends on what has been built so far, not on the position in the list. For the values
// "", a, "", b the first adds nothing, a adds itself, the second empty one adds just a comma and b
// adds ",b", which gives "a,,b".
TEST(CommaLists, EncodeModes)
{
    struct row_t {
        std::uint32_t mode;
        std::list<std::string> values;
        texts_t out;
    };
    // Mode 0 calls the sink once per value, so an empty list causes no call. Mode 1 calls it once
    // with the joined text, so an empty list gives one empty text. Quoting is decided for each
    // value: in the list of "a b" and "c" only the first gets quotes.
    const std::vector<row_t> rows = {
        {0, {"a", "b c"}, {"a", "b c"}},
        {0, {}, {}},
        {1, {}, {""}},
        {1, {"a"}, {"a"}},
        {1, {"a", "b", "c"}, {"a,b,c"}},
        {1, {"a b", "c"}, {"\"a b\",c"}},
        {1, {"x-y", "p|q", "tab\there"}, {"\"x-y\",\"p|q\",\"tab\there\""}},
        {1, {"with,comma"}, {"\"with,comma\""}},
        {1, {"say \"hi\""}, {"\"say \"hi\"\""}},
        {1, {"/usr/bin", "C:\\x", "a.b_c"}, {"/usr/bin,C:\\x,a.b_c"}},
        // Nothing built yet: no comma before the next text.
        {1, {"", "a", "", "b"}, {"a,,b"}},
        {2, {"a"}, {}},
    };
    for (const row_t& row : rows) {
        texts_t out;
        ov::conf::encode_list_value(row.mode, row.values, [&](const std::string& text) { out.push_back(text); });
        // The guard keeps front() away from an empty vector in the rows that expect no output.
        EXPECT_EQ(out, row.out) << row.mode << " " << (row.out.empty() ? "" : row.out.front());
    }

    // Every one of the thirty special characters makes a text quoted; others do not.
    const std::string special = std::string(" \t\r\n\f\v") + "*,;#@$%^()-+{}[]'?<>`~=|";
    // Six white-space characters and 24 marks; the check catches a character lost or doubled when
    // the literal is edited.
    ASSERT_EQ(special.size(), 30u);
    // Runs over each byte value except zero, including those above 127. The double quote,
    // backslash, slash, dot and underscore are not in the special set, so they must come out
    // unquoted.
    for (int c = 1; c < 256; ++c) {
        const std::string text(1, static_cast<char>(c));
        texts_t out;
        ov::conf::encode_list_value(1, {text}, [&](const std::string& joined) { out.push_back(joined); });
        const bool quoted = special.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(out, texts_t{quoted ? "\"" + text + "\"" : text}) << c;
    }
}

TEST(CommaLists, EncodedPlainListSplitsBack)
{
    // The values contain no special characters and are not empty. A quoted value would come back
    // with its quotes, and an empty one would be skipped by the split, so neither would survive
    // this trip.
    const std::list<std::string> values = {"alpha", "/var/lib", "x.y"};
    std::string joined;
    ov::conf::encode_list_value(1, values, [&](const std::string& text) { joined = text; });
    texts_t back;
    ov::conf::decode_list_value(1, joined, [&](const std::string& piece) { back.push_back(piece); });
    EXPECT_EQ(back, texts_t(values.begin(), values.end()));
}

// ---- other values ---------------------------------------------------------------------------

TEST(ActionCodec, Table)
{
    // Report is zero and each other action has a single bit of its own.
    EXPECT_EQ(ov::conf::action_codec(0), zl::FILE_ACTION_REPORT);
    EXPECT_EQ(ov::conf::action_codec(1), zl::FILE_ACTION_CURE);
    EXPECT_EQ(ov::conf::action_codec(2), zl::FILE_ACTION_QUARANTINE);
    EXPECT_EQ(ov::conf::action_codec(4), zl::FILE_ACTION_DELETE);
    EXPECT_EQ(ov::conf::action_codec(8), zl::FILE_ACTION_IGNORE);
    // Codes are not combined as bits: 3 would be cure with quarantine and 5 cure with delete, and
    // both are refused. 16 is the first bit beyond the known ones, and the last value is the
    // largest that fits.
    for (const std::uint32_t code : {3u, 5u, 6u, 7u, 9u, 16u, 0xffffffffu}) {
        try {
            ov::conf::action_codec(code);
            // Reached only if the call returned normally; the code is printed to show which one
            // was accepted.
            ADD_FAILURE() << code;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unknown action");
        }
    }
}

TEST(ModeParsers, ExactDigitsOnly)
{
    struct row_t {
        std::string text;
        std::int32_t expected; // starting from 7
    };
    // Only the exact one-character texts "0", "1" and "2" are taken. A blank, a leading zero, a
    // sign or a word leaves the variable as it was.
    const std::vector<row_t> rows = {
        {"0", 0}, {"1", 1}, {"2", 2}, {"3", 7}, {"", 7}, {" 1", 7}, {"01", 7}, {"1 ", 7}, {"-1", 7}, {"yes", 7},
    };
    for (const row_t& row : rows) {
        // 7 is not a mode that either parser can produce from these rows, so finding it afterwards
        // proves that the argument was not written.
        std::int32_t compression = 7;
        std::int32_t encryption = 7;
        ov::conf::parse_compression_mode(row.text, compression);
        ov::conf::parse_encryption_mode(row.text, encryption);
        EXPECT_EQ(compression, row.expected) << row.text;
        EXPECT_EQ(encryption, row.expected) << row.text;
    }
}

// ---- option maps ----------------------------------------------------------------------------

TEST(OptionMaps, FindOptionAndSubmap)
{
    // Key A occurs twice, first with a value and then with a map, so the two kinds of lookup must
    // arrive at different options. B has no data at all, and C has a map without options.
    zl::LexMap map = lexmap(R"(
        option { key: "A" value { item: "1" } }
        option { key: "A" map { option { key: "x" } } }
        option { key: "B" }
        option { key: "C" map { } })");
    // The const reference selects the const overloads, which are tested beside the mutable ones.
    const zl::LexMap& cmap = map;

    ASSERT_NE(ov::conf::find_option("A", map), nullptr);
    // Addresses are compared, so the result has to be the option inside the map itself and not one
    // with equal content.
    EXPECT_EQ(ov::conf::find_option("A", map), map.mutable_option(0));
    EXPECT_EQ(ov::conf::find_option("A", cmap), &map.option(0));
    EXPECT_EQ(ov::conf::find_option("B", map), map.mutable_option(2));
    // Keys are compared with case.
    EXPECT_EQ(ov::conf::find_option("a", map), nullptr);
    EXPECT_TRUE(ov::conf::has_option("B", map));
    EXPECT_FALSE(ov::conf::has_option("D", map));

    // The first option with the key that holds a map.
    EXPECT_EQ(ov::conf::find_submap("A", map), map.mutable_option(1)->mutable_map());
    EXPECT_EQ(ov::conf::find_submap("A", cmap), &map.option(1).map());
    EXPECT_EQ(ov::conf::find_submap("B", map), nullptr);
    // An empty map is still a map, so the result differs from that for B, which has none.
    EXPECT_NE(ov::conf::find_submap("C", map), nullptr);
    EXPECT_EQ(ov::conf::find_submap("D", cmap), nullptr);
}

TEST(OptionMaps, FindOrAddOption)
{
    zl::LexMap map = lexmap(R"(option { key: "A" value { item: "1" } })");
    EXPECT_EQ(ov::conf::find_or_add_option("A", map), map.mutable_option(0));
    zl::LexOption* added = ov::conf::find_or_add_option("B", map);
    ASSERT_EQ(map.option_size(), 2);
    EXPECT_EQ(added, map.mutable_option(1));
    EXPECT_EQ(added->key(), "B");
    // The new option gets its key but neither a value nor a map; choosing the data is left to the
    // caller.
    EXPECT_EQ(added->data_case(), zl::LexOption::DATA_NOT_SET);
    // A second call finds the option that the first one appended, so the size below stays at 2.
    EXPECT_EQ(ov::conf::find_or_add_option("B", map), added);
    EXPECT_EQ(map.option_size(), 2);
}

TEST(OptionMaps, Paths)
{
    // Root and Key each occur twice with different kinds of data, and in opposite order. A lookup
    // that stopped at the first matching key would therefore fail: Root has its map second, and
    // Key has its value second.
    zl::LexMap map = lexmap(R"(
        option { key: "Root" value { item: "v" } }
        option { key: "Root" map {
            option { key: "Inner" map { option { key: "Key" map { } } option { key: "Key" value { item: "deep" } } } }
            option { key: "Leaf" value { item: "x" } } } })");
    const zl::LexMap& cmap = map;
    // This pointer and the next point into map, so they hold only while nothing changes it.
    const zl::LexMap* root = &map.option(1).map();
    const zl::LexMap* inner = &root->option(0).map();

    struct map_row_t {
        std::string path;
        const zl::LexMap* expected;
    };
    // Empty steps are skipped, so "", "." and ".." all name the starting map and "Root..Inner"
    // equals "Root.Inner". A step that is missing or holds only a value ends in null.
    const std::vector<map_row_t> map_rows = {
        {"", &map},
        {".", &map},
        {"..", &map},
        {"Root", root},
        {"Root.Inner", inner},
        {"Root..Inner", inner},
        {".Root.Inner.", inner},
        {"Root.Leaf", nullptr},
        {"Root.Missing", nullptr},
        {"Missing.Inner", nullptr},
        {"root", nullptr},
    };
    for (const map_row_t& row : map_rows) {
        EXPECT_EQ(ov::conf::find_map_by_path(row.path, cmap), row.expected) << row.path;
        EXPECT_EQ(ov::conf::find_map_by_path(row.path, map), row.expected) << row.path;
    }

    struct value_row_t {
        std::string path;
        const zl::LexValue* expected;
    };
    // A path without any step names no value. For "Root.Inner.Key" the walk passes the first Root,
    // which is a value, enters the map of the second and then of Inner, and there passes the Key
    // with a map to reach the one with the value.
    const std::vector<value_row_t> value_rows = {
        {"", nullptr},
        {".", nullptr},
        {"Root", &map.option(0).value()},
        {"Root.Leaf", &root->option(1).value()},
        {"Root..Leaf", &root->option(1).value()},
        {"Root.Inner.Key", &inner->option(1).value()},
        {"Root.Inner", nullptr},
        {"Root.Missing", nullptr},
        {"Missing.Leaf", nullptr},
    };
    for (const value_row_t& row : value_rows) {
        EXPECT_EQ(ov::conf::find_value_by_path(row.path, cmap), row.expected) << row.path;
        EXPECT_EQ(ov::conf::find_value_by_path(row.path, map), row.expected) << row.path;
    }
    EXPECT_EQ(map.option_size(), 2); // lookups add nothing
}

TEST(OptionMaps, MergeOfEqualMapsChangesNothing)
{
    // Two options are key-only and missing from the target, k inside M and E at the top. They show
    // what the merge does with options that bring no data.
    const zl::LexMap source = lexmap(R"(
        option { key: "A" value { item: "1" item: "2" } }
        option { key: "M" map { option { key: "x" value { item: "y" } } option { key: "k" } } }
        option { key: "E" })");
    zl::LexMap target = lexmap(R"(
        option { key: "A" value { item: "1" item: "2" } }
        option { key: "M" map { option { key: "x" value { item: "y" } } } }
        option { key: "Other" value { item: "kept" } })");
    // The result is false although two options are added: it reports changes of data, and a key
    // without data does not count. It is therefore no sign that the target kept its exact form.
    EXPECT_FALSE(ov::conf::merge_options(source, target));
    // Only the key-only options were added, without data.
    EXPECT_EQ(dump(target), dump(lexmap(R"(
        option { key: "A" value { item: "1" item: "2" } }
        option { key: "M" map { option { key: "x" value { item: "y" } } option { key: "k" } } }
        option { key: "Other" value { item: "kept" } }
        option { key: "E" })")));
    const std::string after = dump(target);
    // Now each source option is present, so a repeated merge must leave the text alone as well.
    EXPECT_FALSE(ov::conf::merge_options(source, target));
    EXPECT_EQ(dump(target), after);

    // A copy already holds the key-only options too, so here not even a key is added.
    zl::LexMap copy = source;
    EXPECT_FALSE(ov::conf::merge_options(source, copy));
    EXPECT_EQ(dump(copy), dump(source));
}

TEST(OptionMaps, MergeCases)
{
    struct row_t {
        std::string name;
        std::string source;
        std::string target;
        // The expected return value, which stays false in the row "equal maps", where the data
        // already agree.
        bool changed;
        std::string result;
    };
    // Source data replace data of the other kind, while two maps are merged option by option. A
    // key-only source option clears the target's data, and an empty value counts as data, so
    // putting one over nothing is a change. New options go to the end. With a doubled key only the
    // first is touched: 1 becomes 2, and the later 3 stays.
    const std::vector<row_t> rows = {
        {"values differ", R"(option { key: "A" value { item: "2" } })", R"(option { key: "A" value { item: "1" } })",
         true, R"(option { key: "A" value { item: "2" } })"},
        {"value added", R"(option { key: "A" value { item: "2" } })", R"(option { key: "B" value { item: "1" } })",
         true, R"(option { key: "B" value { item: "1" } } option { key: "A" value { item: "2" } })"},
        {"value over map", R"(option { key: "A" value { item: "2" } })",
         R"(option { key: "A" map { option { key: "x" } } })", true, R"(option { key: "A" value { item: "2" } })"},
        {"value over nothing", R"(option { key: "A" value { } })", R"(option { key: "A" })", true,
         R"(option { key: "A" value { } })"},
        {"map over value", R"(option { key: "A" map { option { key: "x" value { item: "1" } } } })",
         R"(option { key: "A" value { item: "2" } })", true,
         R"(option { key: "A" map { option { key: "x" value { item: "1" } } } })"},
        {"maps merged", R"(option { key: "A" map { option { key: "x" value { item: "1" } } } })",
         R"(option { key: "A" map { option { key: "y" value { item: "2" } } option { key: "x" value { item: "0" } } } })",
         true,
         R"(option { key: "A" map { option { key: "y" value { item: "2" } } option { key: "x" value { item: "1" } } } })"},
        {"equal maps", R"(option { key: "A" map { option { key: "x" value { item: "1" } } } })",
         R"(option { key: "A" map { option { key: "x" value { item: "1" } } option { key: "z" } } })", false,
         R"(option { key: "A" map { option { key: "x" value { item: "1" } } option { key: "z" } } })"},
        {"key-only clears value", R"(option { key: "A" })", R"(option { key: "A" value { item: "1" } })", true,
         R"(option { key: "A" })"},
        {"key-only clears map", R"(option { key: "A" })", R"(option { key: "A" map { } })", true,
         R"(option { key: "A" })"},
        {"first of two keys", R"(option { key: "A" value { item: "2" } })",
         R"(option { key: "A" value { item: "1" } } option { key: "A" value { item: "3" } })", true,
         R"(option { key: "A" value { item: "2" } } option { key: "A" value { item: "3" } })"},
    };
    for (const row_t& row : rows) {
        zl::LexMap target = lexmap(row.target);
        EXPECT_EQ(ov::conf::merge_options(lexmap(row.source), target), row.changed) << row.name;
        // The expected text is parsed and dumped as well, so its spacing does not matter.
        EXPECT_EQ(dump(target), dump(lexmap(row.result))) << row.name;
    }
}

TEST(OptionMaps, Overwrite)
{
    // In contrast to the merge, key-only options are passed over here: Skipped must not clear the
    // target's value, and skip must not be added inside M.
    const zl::LexMap source = lexmap(R"(
        option { key: "A" value { item: "new" } }
        option { key: "M" map { option { key: "x" value { item: "1" } } option { key: "skip" } } }
        option { key: "N" map { option { key: "y" value { item: "2" } } } }
        option { key: "Skipped" }
        option { key: "Fresh" map { option { key: "z" value { } } } })");
    zl::LexMap target = lexmap(R"(
        option { key: "A" map { option { key: "old" } } }
        option { key: "M" map { option { key: "keep" value { item: "k" } } option { key: "x" value { item: "0" } } } }
        option { key: "N" value { item: "was a value" } }
        option { key: "Skipped" value { item: "untouched" } })");
    ov::conf::overwrite_options(source, target);
    // A changes from map to value and N from value to map. Within M only x is replaced, 0 becoming
    // 1 in its old place, while keep stays. Fresh is appended, and the empty value of its z is
    // carried over as data.
    EXPECT_EQ(dump(target), dump(lexmap(R"(
        option { key: "A" value { item: "new" } }
        option { key: "M" map { option { key: "keep" value { item: "k" } } option { key: "x" value { item: "1" } } } }
        option { key: "N" map { option { key: "y" value { item: "2" } } } }
        option { key: "Skipped" value { item: "untouched" } }
        option { key: "Fresh" map { option { key: "z" value { } } } })")));
}

TEST(OptionMaps, EraseCommonValues)
{
    // Only the keys and the kind of data matter in this source, not the items: "whatever" still
    // clears the target's "1".
    const zl::LexMap source = lexmap(R"(
        option { key: "A" value { item: "whatever" } }
        option { key: "M" map { option { key: "x" value { } } option { key: "missing" value { } } } }
        option { key: "N" map { option { key: "y" value { } } } }
        option { key: "V" value { item: "1" } }
        option { key: "K" }
        option { key: "Absent" value { item: "1" } })");
    zl::LexMap target = lexmap(R"(
        option { key: "A" value { item: "1" } }
        option { key: "M" map { option { key: "x" value { item: "2" } } option { key: "keep" value { item: "3" } } } }
        option { key: "N" value { item: "dropped" } }
        option { key: "V" map { option { key: "stays" } } }
        option { key: "K" value { item: "stays" } })");
    ov::conf::erase_common_values(source, target);
    // Erased values leave their keys behind, as for A and x. N had a value where the source has a
    // map, so it ends as an empty map, without y. V stays because a value in the source does not
    // clear a map, and K because its source option has no data. Options missing from the target
    // are not created.
    EXPECT_EQ(dump(target), dump(lexmap(R"(
        option { key: "A" }
        option { key: "M" map { option { key: "x" } option { key: "keep" value { item: "3" } } } }
        option { key: "N" map { } }
        option { key: "V" map { option { key: "stays" } } }
        option { key: "K" value { item: "stays" } })")));
}

// Large levels are looked up through a key index; the result must be what applying the source
// options one at a time (each a one-option level, searched front to back) gives: the first
// option with a key is the one used, and an option added for one source option is found by a
// later one with the same key.
TEST(OptionMaps, LargeLevelsKeepFirstMatch)
{
    // Makes one of four kinds of data, chosen by i % 4: none, a value with one item, a map with
    // one option, or an empty value. The items contain i, so it stays visible which option a
    // result came from.
    auto data = [](int i) {
        zl::LexOption option;
        switch (i % 4) {
        case 0:
            break;
        case 1:
            option.mutable_value()->add_item("v" + std::to_string(i));
            break;
        case 2:
            // Just three inner keys are possible, so maps that meet under one outer key can also
            // collide inside.
            option.mutable_map()->add_option()->set_key("m" + std::to_string(i % 3));
            option.mutable_map()->mutable_option(0)->mutable_value()->add_item(std::to_string(i));
            break;
        default:
            // The call alone makes the value present though empty, which is different from the
            // case without data.
            option.mutable_value();
            break;
        }
        return option;
    };
    zl::LexMap source;
    // The second use of a key brings another kind of data: K0 comes first with a value, as 1 % 4 =
    // 1, and again at i = 23 with a map, as 162 % 4 = 2. Later source options thus have to work on
    // what earlier ones left.
    for (int i = 0; i < 40; ++i) {
        zl::LexOption* option = source.add_option();
        *option = data(i * 7 + 1);
        // Set after the assignment above, which replaces the whole option and would wipe the key.
        option->set_key("K" + std::to_string(i % 23)); // keys 0..16 twice
    }
    zl::LexMap target;
    // K0 to K4 exist only in the source and K23 only in the target, so additions and options left
    // alone both occur.
    for (int i = 0; i < 30; ++i) {
        zl::LexOption* option = target.add_option();
        *option = data(i * 5 + 2);
        option->set_key("K" + std::to_string(i % 19 + 5)); // keys 5..15 twice, up to K23
    }

    // Gives the three operations one signature so that a single loop can test them.
    struct op_t {
        const char* name;
        std::function<bool(const zl::LexMap&, zl::LexMap&)> apply;
    };
    // Overwriting and erasing are run for their effect on the target. Their constant false makes
    // the later comparison of flags meaningful for the merge alone.
    const std::vector<op_t> ops = {
        {"merge", [](const zl::LexMap& s, zl::LexMap& t) { return ov::conf::merge_options(s, t); }},
        {"overwrite",
         [](const zl::LexMap& s, zl::LexMap& t) {
             ov::conf::overwrite_options(s, t);
             return false;
         }},
        {"erase",
         [](const zl::LexMap& s, zl::LexMap& t) {
             ov::conf::erase_common_values(s, t);
             return false;
         }},
    };
    for (const op_t& op : ops) {
        // Each run works on its own copy, and target stays unchanged as the baseline for the last
        // check.
        zl::LexMap whole = target;
        const bool whole_changed = op.apply(source, whole);
        zl::LexMap stepwise = target;
        bool stepwise_changed = false;
        for (const zl::LexOption& option : source.option()) {
            zl::LexMap one;
            *one.add_option() = option;
            // The call stands left of || so that it runs for each option; the other way round, the
            // first change would keep the remaining options from being applied.
            stepwise_changed = op.apply(one, stepwise) || stepwise_changed;
        }
        EXPECT_EQ(dump(whole), dump(stepwise)) << op.name;
        // The merge of the whole source has to report a change exactly when at least one single
        // step did.
        EXPECT_EQ(whole_changed, stepwise_changed) << op.name;
        // Rules out an operation that does nothing, which would pass the two comparisons above.
        EXPECT_NE(dump(whole), dump(target)) << op.name;
    }
}

} // namespace
