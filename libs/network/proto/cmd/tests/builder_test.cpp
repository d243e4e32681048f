// The command builder: its lines byte for byte, its body forms, the completion callback after the
// last byte, and the checks of the body slot and of the reserved room.
#include <crypto/crypto_test_support.hpp>

#include <network/proto/cmd/builder.hpp>
#include <network/queue/factories.hpp>
#include <runtime/log/exceptions.hpp>

#include <gtest/gtest.h>

#include <functional>

using crypto_test::reason_of;
using network::proto::text_proto_cmd_builder_t;

namespace {

std::string bytes_of(const network::request_queue& queue)
{
    // Joins the bytes of all queued requests, header and body alike, and leaves the queue as it
    // was.
    std::string text;
    queue.copy_to(text);
    return text;
}

// Reserves quoted_size + 1 for each parameter, then appends them.
std::string line_of(const char* keyword, bool body_slot, std::vector<std::pair<std::string, bool>> params,
                    const std::function<void(text_proto_cmd_builder_t&)>& body = {})
{
    text_proto_cmd_builder_t builder(keyword, body_slot);
    for (const auto& [text, quoted] : params) {
        // The extra byte pays for the separator, which draws on the same reserved room as the
        // text.
        builder.reserve(text_proto_cmd_builder_t::quoted_size(text) + 1);
        builder.append_separator();
        builder.append_param(text, quoted);
    }
    // The body comes after the parameters, yet its length stands before them in the line ("SEND
    // T10 p q"), so the header can't be complete until finish().
    if (body)
        body(builder);
    return bytes_of(builder.finish());
}

} // namespace

TEST(CmdBuilder, LinesByteForByte)
{
    const auto ten = [](text_proto_cmd_builder_t& b) { b.set_body("0123456789"); };
    // A body slot left empty gives N, a filled one T and the byte count, and no slot gives
    // neither. Quoting turns a space into %S, a percent sign into %P, a CR LF pair into %L and an
    // empty text into %Z. Unquoted text keeps spaces and percent signs, but CR and LF still become
    // %0D and %0A, as raw ones would end the line.
    const struct {
        std::string line, expected;
    } cases[] = {
        {line_of("PING", false, {}), "PING\r\n"},
        {line_of("LIST", true, {{"a", true}}), "LIST N a\r\n"},
        {line_of("SEND", true, {{"p", true}, {"q", false}}, ten), "SEND T10 p q\r\n0123456789\r\n"},
        {line_of("SEND", true, {}, ten), "SEND T10\r\n0123456789\r\n"},
        {line_of("X", false, {{"", true}}), "X %Z\r\n"},
        {line_of("X", false, {{"", false}}), "X \r\n"},
        {line_of("X", false, {{"a b%", true}, {"a b%", false}}), "X a%Sb%P a b%\r\n"},
        {line_of("X", false, {{"ab\ncd\r\n", false}}), "X ab%0Acd%0D%0A\r\n"},
        {line_of("X", false, {{"ab\r\n, \x01\xff", true}}), "X ab%L%M%01%FF\r\n"},
        {line_of("X", false, {{std::string("\0z", 2), false}}), "X %00z\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line, c.expected);

    text_proto_cmd_builder_t numbers("NUM", false);
    // Room for two separators and two numbers of up to ten digits: 2 * (1 + 10) = 22.
    numbers.reserve(22);
    numbers.append_separator();
    numbers.append_number(0);
    numbers.append_separator();
    numbers.append_number(4294967295u);
    numbers.add_reserved_param("x y");
    numbers.add_reserved_param("");
    EXPECT_EQ(bytes_of(numbers.finish()), "NUM 0 4294967295 x%Sy %Z\r\n");
}

TEST(CmdBuilder, BodyForms)
{
    // The array deleter is needed because the memory comes from new[]; the default one would call
    // plain delete.
    auto shared =
        std::shared_ptr<unsigned char>(new unsigned char[3]{'s', 'h', 'd'}, std::default_delete<unsigned char[]>());
    auto array = runtime::make_shared_char_array(2);
    array.get()[0] = 'a';
    array.get()[1] = 'r';
    auto owned = std::make_unique<char[]>(1);
    owned[0] = 'o';

    text_proto_cmd_builder_t builder("BODY", true);
    builder.set_body("str");
    builder.set_shared_body(shared, 3);
    builder.set_body_from_array(array, 2);
    builder.set_owned_body(std::move(owned), 1);
    builder.append_body(network::queue::make_cloned_request("q", 1));
    // Each call adds to the body instead of replacing it, in call order: 3 + 3 + 2 + 1 + 1 = 10.
    EXPECT_EQ(builder.body_size(), 10u);
    EXPECT_EQ(bytes_of(builder.finish()), "BODY T10\r\nstrshdaroq\r\n");

    // The longest length still fits the front room.
    static const char nothing = 0;
    text_proto_cmd_builder_t huge("HUGE", true);
    // The request claims 2^64 - 1 bytes (20 digits) but points at a single one, so only the front
    // request may be read here, never the whole queue.
    huge.append_body(network::queue::make_const_request(&nothing, 18446744073709551615ull));
    huge.add_reserved_param("p");
    auto queue = huge.finish();
    const auto header = queue.front()->view();
    EXPECT_EQ(std::string(header.first, header.second), "HUGE T18446744073709551615 p\r\n");
}

TEST(CmdBuilder, CallbackRunsAfterTheLastRequest)
{
    // Without a body the last request belongs to the command line itself; with one it is the body.
    for (bool with_body : {false, true}) {
        std::vector<std::string> seen;
        text_proto_cmd_builder_t builder("CB", with_body,
                                         [&](bool sent) { seen.push_back(sent ? "sent" : "dropped"); });
        builder.add_reserved_param("p");
        builder.add_reserved_param("q");
        if (with_body)
            builder.set_body("body");
        auto queue = builder.finish();
        while (true) {
            // Each popped request is destroyed at the end of its turn without being marked sent,
            // and that must not fire the callback while others remain.
            auto one = queue.pop_front();
            if (queue.empty()) {
                EXPECT_TRUE(seen.empty());
                one.front()->mark_sent();
                break;
            }
        }
        // By now the last request is destroyed too, so a single "sent" also shows that its
        // destruction adds no second call.
        EXPECT_EQ(seen, (std::vector<std::string>{"sent"})) << with_body;
    }
}

TEST(CmdBuilder, MisuseRaisesInsteadOfWriting)
{
    text_proto_cmd_builder_t plain("PLAIN", false);
    EXPECT_EQ(reason_of([&] { plain.set_body("x"); }), "assertion failed: has_a_body_");
    EXPECT_EQ(reason_of([&] { plain.body_size(); }), "assertion failed: has_a_body_");
    EXPECT_EQ(reason_of([&] { plain.append_separator(); }), "assertion failed: !queue_.empty()");

    plain.reserve(2);
    plain.append_separator();
    // The count left includes two bytes for the closing CR LF: 2 reserved + 2 - 1 for the
    // separator = 3. The text is refused whole, so none of "abcd" gets in.
    EXPECT_EQ(reason_of([&] { plain.append_param("abcd", true); }),
              "text command PLAIN overruns its reserved room: 4 bytes to append, 3 left");
    // Here "a" is written first, leaving 2, and then the three bytes of %0A do not fit. The "a"
    // stays, and finish() fills the last two bytes with CR LF.
    EXPECT_EQ(reason_of([&] { plain.append_param("a\n", false); }),
              "text command PLAIN overruns its reserved room: 3 bytes to append, 2 left");
    EXPECT_EQ(bytes_of(plain.finish()), "PLAIN a\r\n");
}
