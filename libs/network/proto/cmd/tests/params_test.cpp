// Splitting and counting of command parameters, and the quoted-token reader.
#include <crypto/crypto_test_support.hpp>

#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/sys/base.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using crypto_test::reason_of;
using strings = std::vector<std::string>;

// Pins how a command's parameter text is split, unquoted, counted and read token by token. The
// splitting tests take a whole text and compare the list it gives, first by value and then by
// where the bytes live. The count tests go through reason_of, which turns a raised exception into
// its text and gives "no exception" otherwise, so refusals and accepted counts share one table.
// The last test moves a cursor along a text, where the order of reads matters because each one
// starts where the previous stopped.
TEST(CmdParams, SplitParams)
{
    // With utf8 set, bytes that form no valid character are replaced after unquoting. "%E2%82A"
    // becomes E2 82 'A', a cut three-byte sequence, so both stray bytes turn into EF BF BD and the
    // A stays. That literal is written in two pieces because A is a hex digit and would extend the
    // \xBD escape.
    const struct {
        std::string text;
        bool utf8;
        strings expected;
    } cases[] = {
        {"  a%Sb   c ", false, {"a b", "c"}},
        {"", false, {}},
        {"   ", false, {}},
        {"%Z", false, {""}},
        {"%FF x", true, {"\xEF\xBF\xBD", "x"}},
        {"%FF", false, {"\xFF"}},
        {"%E2%82A",
         true,
         {"\xEF\xBF\xBD\xEF\xBF\xBD"
          "A"}},
        {"%C3%A9", true, {"\xC3\xA9"}},
        {"\xFF y\xC3", true, {"\xEF\xBF\xBD", "y\xEF\xBF\xBD"}},
        {"\xFF", false, {"\xFF"}},
        {"1 2 %33 4 5 6 7 8 %39 10", false, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    // Both passes must give the same strings, since profiling may change how a parameter is stored
    // but not its value.
    for (const bool profiling : {false, true}) {
        // With the runtime's profiling on every parameter is unquoted (and counted), none viewed.
        runtime::profiling = profiling;
        for (const auto& c : cases)
            EXPECT_EQ(network::proto::split_params(c.text, c.utf8).strings(), c.expected) << c.text;
    }
    // The flag is global to the process, so it is put back for the tests that follow.
    runtime::profiling = 0;
    EXPECT_THROW(network::proto::split_params("a %", false), exceptions_namespace::quoted_format_exception::shell);
    // Words are cut at every single space, so two spaces enclose an empty word, and quoting is
    // left as it stands.
    EXPECT_EQ(network::proto::split_words("a  %Sb"), (strings{"a", "", "%Sb"}));
}

TEST(CmdParams, ParametersViewTheTextUnlessUnquotingChangedThem)
{
    // Five parameters, of which the second needs unquoting, the third UTF-8 repair, and the fourth
    // is a quoted empty string. The text is a named variable because the views point into it.
    const std::string text = "plain a%Sb \xFF %Z last";
    const auto inside = [&](std::string_view param) {
        return param.data() >= text.data() && param.data() + param.size() <= text.data() + text.size();
    };
    const auto params = network::proto::split_params(text, true);
    ASSERT_EQ(params.size(), 5u);
    EXPECT_TRUE(inside(params[0]));
    EXPECT_FALSE(inside(params[1]));
    EXPECT_FALSE(inside(params[2]));
    EXPECT_TRUE(inside(params.back()));
    // The unquoted ones are kept by the list itself: a copy, or a list moved elsewhere, reads the same.
    const strings expected{"plain", "a b", "\xEF\xBF\xBD", "", "last"};
    auto copy = params;
    const auto moved = std::move(copy);
    EXPECT_EQ(moved.strings(), expected);
    EXPECT_EQ(params.strings(1), strings(expected.begin() + 1, expected.end()));
    EXPECT_EQ(strings(params.begin(), params.end()), expected);
}

TEST(CmdParams, CountChecks)
{
    using network::proto::check_param_count;
    using network::proto::check_param_count_op;
    const std::size_t one = 1, two = 2, three = 3, four = 4;
    // In check_param_count the numbers are received, minimum and maximum, and a maximum of 0 means
    // no upper bound: 4 received against 1 and 0 passes. In check_param_count_op they are wanted
    // and received, then after the name an operation: 0 exact, 1 at least, 2 one of two counts, 3
    // at most. Operation 7 is refused although 2 equals 2.
    const struct {
        std::function<void()> check;
        const char* text;
    } cases[] = {
        {[&] { check_param_count("OFFLINE", three, 2, 2, true); },
         "command OFFLINE wants no more than 2 parameters instead of 3 received"},
        {[&] { check_param_count("OFFLINE", one, 2, 2, true); },
         "command OFFLINE wants 2 parameters at least instead of 1 received"},
        {[&] { check_param_count("X", 0, 1, 0, true); }, "command X wants 1 parameter at least instead of 0 received"},
        {[&] { check_param_count("X", four, 1, 0, true); }, "no exception"},
        {[&] { check_param_count("X", three, 1, 2, false); },
         "command X wants 1 or 2 parameters instead of 3 received"},
        {[&] { check_param_count("X", two, 1, 2, false); }, "no exception"},
        {[&] { check_param_count_op(4, 3, "APPCONTROL:Arguments", 0, 0); },
         "command APPCONTROL:Arguments wants 4 parameters instead of 3 received"},
        {[&] { check_param_count_op(1, 0, "X", 1, 0); }, "command X wants at least 1 parameter instead of 0 received"},
        {[&] { check_param_count_op(1, 3, "X", 2, 2); }, "command X wants 1 or 2 parameters instead of 3 received"},
        {[&] { check_param_count_op(2, 3, "X", 3, 0); },
         "command X wants no more than 2 parameters instead of 3 received"},
        {[&] { check_param_count_op(2, 2, "X", 3, 0); }, "no exception"},
        {[&] { check_param_count_op(2, 2, "X", 7, 0); },
         "invalid parameters of \"X\" command because of unknown operation 7 specified"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason_of(c.check), c.text);
    // The table compares texts, so the exception's class is pinned here.
    EXPECT_THROW(check_param_count("X", one, 2, 0, true),
                 network::proto::exceptions_namespace::text_protocol_error::shell);
    EXPECT_EQ(network::proto::unknown_command_text("FOO"), "unknown command \"FOO\"");
}

TEST(CmdParams, TokenReaderAndWriter)
{
    network::proto::token_cursor_t cursor{"7 0x10 a%Sb 010", 0};
    std::string token;
    EXPECT_EQ(network::proto::read_number(cursor), 7u);
    // The prefix picks the base: 0x10 reads as 16, and 010 further on as octal 8.
    EXPECT_EQ(network::proto::read_number(cursor), 16u);
    network::proto::read_token(cursor, token);
    EXPECT_EQ(token, "a b");
    EXPECT_EQ(network::proto::read_number(cursor), 8u);
    EXPECT_TRUE(cursor.at_end());
    EXPECT_EQ(reason_of([&] { network::proto::read_token(cursor, token); }), "EOS before string detected");

    // The second value is the start offset. Offset 2 is the second space, so the token there has
    // no characters, which is an error unlike the written form %Z.
    network::proto::token_cursor_t empty{"1  2", 2};
    EXPECT_EQ(reason_of([&] { network::proto::read_token(empty, token); }), "empty quotted string");
    // Unquoting comes before conversion, so the message quotes "a x" and not "a%Sx".
    network::proto::token_cursor_t bad{"a%Sx", 0};
    EXPECT_EQ(reason_of([&] { network::proto::read_number(bad); }), "unable to convert \"a x\" to number");

    std::string out;
    network::proto::write_token(out, "a b%");
    // The writer adds no separator, so the caller puts the space between tokens.
    out += ' ';
    network::proto::write_number(out, 18446744073709551615ull);
    EXPECT_EQ(out, "a%Sb%P 18446744073709551615");
}
